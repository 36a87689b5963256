#pragma once

// Logins: the one shape in which the application shows and offers every login, whether it comes
// from a row of the user's spreadsheet or from an entry of the vault.
//
// logins_from_sheet turns the rows below a mapping's header row into logins; login_from_entry
// does the same for a vault entry. login_name and display_title are the shared rules for the
// name used to sign in and the title shown. For the spreadsheet wizard there are the preview
// rows and the import review (warnings and duplicates against the vault), and entry_from_login
// turns an imported login into a new vault entry.
//
// A Login holds secrets: every text in it lives in a wiping type and is overwritten with zeros
// when the login is dropped. Nothing here keeps state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/secret.h"
#include "mapping/mapping.h"
#include "sheet/sheet.h"
#include "vault/vault_file.h"

namespace quillnest {

// ---- Logins ------------------------------------------------------------------------------------

// One extra detail of a spreadsheet login: the column's header (or its letters) and the value.
// Every login of a sheet has the same label for a column, so they share one copy of it: a header
// cell may hold 10,000 characters, and copied into each of 50,000 rows for each of 200 columns it
// would take a hundred gigabytes. The label is wiped when the last login holding it is dropped.
struct LoginExtra {
    std::shared_ptr<const SecretString> label;  // never null
    SecretString value;

    LoginExtra(std::shared_ptr<const SecretString> shared_label, SecretString text)
        : label(std::move(shared_label)), value(std::move(text)) {}
    LoginExtra(std::string_view label_text, std::string_view text)
        : label(std::make_shared<const SecretString>(label_text)), value(text) {}

    std::string_view label_text() const noexcept { return label->view(); }

    friend bool operator==(const LoginExtra& a, const LoginExtra& b) noexcept {
        return a.label_text() == b.label_text() && a.value == b.value;
    }
};

struct Login {
    // Spreadsheet logins: the caller's prefix, "r" and the 1-based row ("s3r12"); vault logins:
    // the entry's id.
    SecretString id;
    SecretString title;                  // trimmed cell text (may be empty), or the entry's title
    std::vector<SecretString> websites;  // as typed, not normalised
    SecretString username;               // trimmed cell text, or the entry's username
    SecretString email;                  // trimmed cell text; empty for vault logins
    SecretString password;               // the cell text exactly as stored, spaces included
    SecretString notes;                  // the notes cells joined with line feeds
    std::vector<LoginExtra> extras;      // one per non-empty extra cell; none for vault logins
    std::uint64_t row = 0;               // 1-based spreadsheet row; 0 for vault logins

    Login() = default;
    Login(const Login&) = default;
    Login(Login&&) noexcept = default;
    Login& operator=(const Login&) = default;
    Login& operator=(Login&&) noexcept = default;
    // The texts wipe themselves; the row goes too, so nothing of the login is left behind.
    ~Login();

    friend bool operator==(const Login&, const Login&) = default;
};

// The logins of the rows below the mapping's header row, in row order. A row none of whose
// mapped cells holds text is skipped. Ids are prefix + "r" + the 1-based row number.
std::vector<Login> logins_from_sheet(const Sheet& sheet, const SheetMapping& mapping,
                                     std::string_view prefix);

// A vault entry as a login: id, title, websites, username, password and notes; no email, no
// extras, row 0.
Login login_from_entry(const VaultEntry& entry);

// The name used to sign in: the trimmed username, else the trimmed email (possibly empty).
// Views the login.
std::string_view login_name(const Login& login) noexcept;

// The title shown for a login: the trimmed title; else the display form of the first website's
// host that normalises; else "(no name)".
SecretString display_title(const Login& login);

inline constexpr std::string_view kNoName = "(no name)";

// ---- Duplicates --------------------------------------------------------------------------------

// Two logins are taken for the same one when their keys are equal byte for byte.
struct DuplicateKey {
    // The host of the first website that normalises, without any leading "www."; else the
    // lower-cased trimmed title.
    SecretString site;
    SecretString name;  // the lower-cased trimmed sign-in name

    friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

DuplicateKey duplicate_key(std::string_view title, std::span<const SecretString> websites,
                           std::string_view name);

// ---- Preview -----------------------------------------------------------------------------------

// One row of the mapping preview.
struct PreviewRow {
    std::uint64_t row = 0;
    SecretString title;     // as read, possibly empty
    SecretString website;   // the websites joined with one space
    SecretString username;  // login_name
    std::string password;   // eight bullets when there is a password, else empty
    SecretString notes;     // the first 80 characters of the notes, no ellipsis
};

// How many logins the wizard's preview shows, and how much of their notes.
inline constexpr std::size_t kPreviewRows = 8;
inline constexpr std::size_t kPreviewNotesChars = 80;
// What the preview shows in place of a password: eight U+2022 bullets.
inline constexpr std::string_view kPasswordMask =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The preview of each of the first `limit` logins, in order.
std::vector<PreviewRow> preview_rows(std::span<const Login> logins, std::size_t limit);

// {"row":…,"title":…,"website":…,"username":…,"password":…,"notes":…}
json::Json to_json(const PreviewRow& row);

// ---- Import review -----------------------------------------------------------------------------

enum class ReviewWarning : std::uint8_t {
    NoPassword,      // the password is empty
    NotWebAddress,   // there are websites, and none of them normalises
    RepeatedInFile,  // an earlier login of the list has the same duplicate key
    InVault,         // a vault entry has the same duplicate key
};

// The sentence the user reads.
std::string_view review_warning_text(ReviewWarning warning) noexcept;

// One row of the import review.
struct ReviewItem {
    std::uint64_t index = 0;  // 0-based position in the reviewed list, sent back to import
    std::uint64_t row = 0;
    SecretString title;     // display_title
    SecretString website;   // the websites joined with one space
    SecretString username;  // login_name
    bool has_password = false;
    std::optional<SecretString> duplicate_of;  // title of the first vault entry with the same key
    std::vector<ReviewWarning> warnings;       // in the order listed in ReviewWarning
    bool selected = false;                     // true unless duplicate_of is set
};

// One item per login, in order, compared with the vault's entries.
std::vector<ReviewItem> review_import(std::span<const Login> logins,
                                      std::span<const VaultEntry> vault_entries);

// {"index":…,"row":…,"title":…,"website":…,"username":…,"has_password":…,"duplicate_of":…,
//  "warnings":[…],"selected":…}
json::Json to_json(const ReviewItem& item);

// ---- Import ------------------------------------------------------------------------------------

// A new vault entry for an imported login: a random version-4 UUID, created and modified now,
// the display title, and the email and extras kept as lines of the notes. Fails only when the
// system's random source does.
std::expected<VaultEntry, IoError> entry_from_login(const Login& login);

}  // namespace quillnest
