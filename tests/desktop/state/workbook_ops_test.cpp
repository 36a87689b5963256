// Workbook mode and the import flow through Core alone, on real files: the wizard's steps, the
// linked workbook (plain and encrypted) with its refresh, stale and overlapping loads and
// inspections forced with the state's hooks, and the import review and commit.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agile_encryptor.h"
#include "core/sheet/xlsx_package.h"
#include "state/core.h"
#include "state/state_view.h"
#include "support/temp_folder.h"

namespace quillnest::state {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Fixed KDF parameters passed to Core::create for every core in this file.
constexpr KdfParams kTestKdf{19456, 2, 1};
constexpr std::string_view kVaultPassword = "correct horse battery";
constexpr std::string_view kWorkbookPassword = "workbook pw";
// The shared sample workbook. Tests either copy it or read it in place; no test here writes to it.
const fs::path kAccounts = fs::path(QUILLNEST_TEST_DATA) / "logins" / "accounts.xlsx";

// The same workbook with other bytes: a ZIP comment, which no reader looks at.
void write_with_comment(const fs::path& from, const fs::path& to, std::string_view comment) {
    std::string bytes = read_file(from);
    // With an empty comment, the ZIP end-of-central-directory record is the file's last 22 bytes,
    // so this only works on a file with no comment yet; the ASSERT checks the record's signature.
    const std::size_t end = bytes.size() - 22;  // the end record, without a comment
    ASSERT_EQ(bytes.substr(end, 4), std::string("PK\x05\x06", 4));
    // Bytes 20 and 21 hold the comment length, low byte first. For example, "saved again" sets
    // byte 20 to 11 and byte 21 to 0, so any comment must stay under 256 bytes.
    bytes[end + 20] = static_cast<char>(comment.size());
    bytes[end + 21] = 0;
    bytes += comment;
    write_file(to, bytes);
}

std::string encrypted_bytes(std::string_view plain, std::string_view password) {
    testing::AgileOptions options;
    options.password = std::string(password);
    // The spin count sets the number of hash iterations in the agile key derivation.
    options.spin_count = 1000;
    const auto streams = testing::encrypt_agile(
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), options);
    const auto file = testing::encrypted_file(streams);
    return std::string(reinterpret_cast<const char*>(file.data()), file.size());
}

void write_encrypted(const fs::path& from, const fs::path& to, std::string_view password) {
    write_file(to, encrypted_bytes(read_file(from), password));
}

// Builds one inline-string cell. For example, ('B', 3, "user2") gives <c r="B3"
// t="inlineStr"><is><t>user2</t></is></c>; the text is inserted as it stands.
std::string text_cell(char column, std::size_t row, const std::string& text) {
    return std::string("<c r=\"") + column + std::to_string(row) + "\" t=\"inlineStr\"><is><t>" +
           text + "</t></is></c>";
}

// Version `version` of a workbook whose "Accounts" sheet has the headings Title (or the given
// one), Website, Username and Password, and `rows` logins titled "v<version> login <n>": the open
// logins tell which version was read.
std::string version_bytes(int version, std::size_t rows, const std::string& title = "Title") {
    // Row 1 holds the headings and logins fill rows 2 to rows+1. For example, version_bytes(2, 4)
    // has rows 2 to 5 with titles "v2 login 1" to "v2 login 4".
    std::string data = "<row r=\"1\">" + text_cell('A', 1, title) + text_cell('B', 1, "Website") +
                       text_cell('C', 1, "Username") + text_cell('D', 1, "Password") + "</row>";
    for (std::size_t n = 1; n <= rows; ++n) {
        const std::size_t row = n + 1;
        const std::string i = std::to_string(n);
        data += "<row r=\"" + std::to_string(row) + "\">" +
                text_cell('A', row, "v" + std::to_string(version) + " login " + i) +
                text_cell('B', row, "site" + i + ".example") + text_cell('C', row, "user" + i) +
                text_cell('D', row, "pw" + i) + "</row>";
    }
    const std::vector<std::uint8_t> zip = testing::XlsxParts({{"Accounts", data}}).zip();
    return std::string(zip.begin(), zip.end());
}

// Puts the bytes in the file's place with one rename, so a read never sees half a file.
void replace_file(const fs::path& path, std::string_view bytes) {
    // The ".next" sibling sits in the same folder, so the rename below stays within one
    // filesystem.
    const fs::path next = path.string() + ".next";
    write_file(next, bytes);
    // fs::rename replaces an existing target, so the path always names either the old bytes or the
    // new ones.
    fs::rename(next, path);
}

// Keeps list order, so comparing with a vector checks both the ids and their sorting.
std::vector<std::string> ids(const std::vector<EntrySummary>& list) {
    std::vector<std::string> out;
    for (const EntrySummary& summary : list)
        out.emplace_back(summary.id.view());
    return out;
}

constexpr std::string_view kChangedNote =
    "The spreadsheet had changed, and Quillnest now shows the latest version.";
constexpr std::string_view kUnchangedNote = "No changes since the last time.";

// What the list shows of the versions made by version_bytes: "v<version> x<count>" when every
// login is of one version and every listed id opens its login; otherwise what is wrong.
std::string shown_version(Core& core) {
    // An empty filter lists every login, so a failure here means the list is closed, e.g.
    // "Quillnest is locked.".
    auto list = core.list_entries("");
    if (!list)
        return list.error();
    std::set<std::string> versions;
    for (const EntrySummary& summary : *list) {
        if (!core.get_entry(summary.id.view()))
            return "no login with the listed id " + std::string(summary.id.view());
        const std::string_view title = summary.title.view();
        // The title's text before its first space is the version, e.g. "v2 login 3" gives "v2". A
        // single version over 4 logins gives "v2 x4".
        versions.emplace(title.substr(0, title.find(' ')));
    }
    if (versions.size() != 1)
        return "logins of " + std::to_string(versions.size()) + " versions";
    return *versions.begin() + " x" + std::to_string(list->size());
}

// A load's answer as a text: the number of logins, or the failure.
std::string said(const std::expected<std::uint64_t, std::string>& answer) {
    // Turns success and failure into one string, so that EXPECT_EQ can compare either outcome and
    // print it on a mismatch.
    return answer ? std::to_string(*answer) + " logins" : answer.error();
}

class WorkbookOpsTest : public ::testing::Test {
  protected:
    std::shared_ptr<Core> make() {
        // Every call builds a new Core over the same settings and vault files, so a second call
        // acts as a restart.
        return Core::create(folder_ / "settings.json", folder_ / "vault.quillnest", kTestKdf);
    }

    // Chooses the file and links it with the guessed mapping of the "Accounts" sheet.
    std::expected<std::uint64_t, std::string> link(Core& core, const fs::path& path,
                                                   std::optional<std::string_view> password = {}) {
        // Runs the wizard's three steps in order; the first step that fails ends the link and
        // returns its error text.
        auto inspected = core.inspect_file(path, password);
        if (!inspected)
            return std::unexpected(inspected.error());
        // With no header row and no mapping given, the core guesses both, and the guessed mapping
        // is what gets accepted.
        auto preview = core.preview_mapping("Accounts", std::nullopt, std::nullopt);
        if (!preview)
            return std::unexpected(preview.error());
        return core.excel_accept(preview->mapping);
    }

    testing::TempFolder folder_;
};

TEST_F(WorkbookOpsTest, FromAChosenWorkbookToListedLogins) {
    const fs::path path = folder_ / "accounts.xlsx";
    fs::copy_file(kAccounts, path);
    auto core = make();

    // Inspecting only chooses the file and reports its kind and sheets; nothing is linked yet.
    auto inspected = core->inspect_file(path, std::nullopt);
    ASSERT_TRUE(inspected);
    EXPECT_EQ(inspected->kind.variant, FileKind::Variant::xlsx);
    EXPECT_EQ(inspected->sheets, (std::vector<std::string>{"Read me", "Accounts"}));
    EXPECT_FALSE(inspected->needs_password);
    EXPECT_EQ(inspected->file_name, "accounts.xlsx");

    auto preview = core->preview_mapping("Accounts", std::nullopt, std::nullopt);
    ASSERT_TRUE(preview);
    // The sheet's headings are on row 2, its last used row is 8, and 5 of its rows count as
    // logins.
    EXPECT_EQ(preview->header_row, 2u);
    EXPECT_EQ(preview->max_row, 8u);
    EXPECT_EQ(preview->total, 5u);
    EXPECT_EQ(preview->mapping_error, std::nullopt);
    ASSERT_EQ(preview->headers.size(), 9u);
    EXPECT_EQ(preview->headers[5].letter, "F");
    EXPECT_EQ(preview->headers[5].header, "Password");
    // The preview shows a mask instead of the password, even before anything is linked.
    EXPECT_EQ(preview->rows[0].password, kPasswordMask);

    // Accepting switches the mode to excel and loads the logins at once, returning their count.
    auto count = core->excel_accept(preview->mapping);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 5u);
    const StateView view = core->state_view();
    EXPECT_EQ(view.mode, Mode::excel);
    EXPECT_EQ(view.lock, LockState::unlocked);
    EXPECT_TRUE(view.onboarded);
    ASSERT_TRUE(view.excel);
    EXPECT_EQ(view.excel->refresh_note, std::nullopt);
    EXPECT_EQ(view.excel->count, 5u);

    auto list = core->list_entries("");
    ASSERT_TRUE(list);
    // Sorted by title; the row without one shows its host, "www.bücher.example".
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"s1r4", "s1r9", "s1r7", "s1r5", "s1r6"}));
    // Found by email, listed by display title.
    EXPECT_EQ(ids(*core->list_entries("MAIL.example")), (std::vector<std::string>{"s1r4", "s1r5"}));
    auto shop = core->get_entry("s1r5");
    ASSERT_TRUE(shop);
    // Logins from a workbook are read-only, and row records the sheet row they came from.
    EXPECT_FALSE(shop->editable);
    EXPECT_EQ(shop->row, 5u);
    EXPECT_EQ(shop->email, "ann@mail.example");
    EXPECT_EQ(shop->websites.size(), 3u);
    ASSERT_EQ(shop->extras.size(), 0u);
    EXPECT_EQ(core->entry_secret("s1r5", "password").value(), " two spaces ");
    EXPECT_EQ(core->entry_secret("s1r5", "username").value(), "ann@mail.example");
    EXPECT_EQ(core->website_url("s1r7").error(), "This login doesn't have a web address.");
    // In excel mode no vault is unlocked, so a save answers with the locked text.
    EXPECT_EQ(core->save_entry(commands::EntryInput{std::nullopt, "t", {}, "", "", ""}).error(),
              "Quillnest is locked.");

    // A new start reads the unencrypted source at once.
    auto restarted = make();
    EXPECT_EQ(restarted->state_view().lock, LockState::unlocked);
    EXPECT_EQ(restarted->list_entries("")->size(), 5u);
}

TEST_F(WorkbookOpsTest, RefreshNotesAndStableIds) {
    const fs::path path = folder_ / "accounts.xlsx";
    fs::copy_file(kAccounts, path);
    auto core = make();
    // Linking is the first load, so ids start with "s1".
    ASSERT_TRUE(link(*core, path));
    EXPECT_EQ(core->get_entry("s1r4")->title, "Bank");

    // A refresh of the unchanged file still counts as a new load. Row 4's id becomes s2r4, and
    // s1r4 no longer resolves.
    ASSERT_TRUE(core->excel_refresh());
    EXPECT_EQ(core->state_view().excel->refresh_note, kUnchangedNote);
    EXPECT_EQ(core->get_entry("s1r4").error(),
              "That login is no longer available. It may have changed in the spreadsheet.");
    EXPECT_TRUE(core->get_entry("s2r4"));

    // Only the ZIP comment differs, but the bytes changed, so the note says the spreadsheet
    // changed; row 4 is now s3r4.
    write_with_comment(kAccounts, path, "saved again");
    ASSERT_TRUE(core->excel_refresh());
    EXPECT_EQ(core->state_view().excel->refresh_note, kChangedNote);
    EXPECT_TRUE(core->get_entry("s3r4"));

    // The saved headers no longer match: the error is kept and the logins are dropped.
    core->inner()->settings.excel->mapping.columns[0].header = "Name";
    // Renaming the saved heading makes the next load's headings fail to match the mapping.
    const std::string changed = core->excel_refresh().error();
    EXPECT_NE(changed.find("Name"), std::string::npos) << changed;
    EXPECT_EQ(core->state_view().lock, LockState::error);
    EXPECT_EQ(core->state_view().excel->error, changed);
    EXPECT_EQ(core->list_entries("").error(), "Quillnest is locked.");
    EXPECT_EQ(core->inner()->load_generation, 3u);  // a failed load is not counted

    fs::remove(path);
    // With the file gone, the refresh fails with the not-found text for that path.
    EXPECT_EQ(core->excel_refresh().error(), SheetError::not_found(path.string()).text());
}

TEST_F(WorkbookOpsTest, ARefreshAfterFailedOnesOpensTheFileAgain) {
    // Failed reads store their failure and open nothing; they must not hold back the next
    // read, however many came before it.
    const fs::path path = folder_ / "book.xlsx";
    replace_file(path, version_bytes(1, 4));
    auto core = make();
    ASSERT_TRUE(link(*core, path));
    fs::remove(path);
    // Three failures in a row, each storing its failure, must not keep the fourth refresh from
    // reading the file.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(said(core->excel_refresh()), SheetError::not_found(path.string()).text());

    // The new file is version 2, so the list must show only version 2's logins and the error must
    // be cleared.
    replace_file(path, version_bytes(2, 4));
    EXPECT_EQ(said(core->excel_refresh()), "4 logins");
    EXPECT_EQ(shown_version(*core), "v2 x4");
    EXPECT_EQ(core->state_view().excel->error, std::nullopt);
}

TEST_F(WorkbookOpsTest, EncryptedWorkbook) {
    const fs::path path = folder_ / "locked.xlsx";
    write_encrypted(kAccounts, path, kWorkbookPassword);
    auto core = make();
    const std::string wrong = SheetError::wrong_password().text();
    const std::string required = SheetError::password_required().text();

    ASSERT_TRUE(core->inspect_file(kAccounts, std::nullopt));
    auto asked = core->inspect_file(path, std::nullopt);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind.variant, FileKind::Variant::encrypted_xlsx);
    EXPECT_TRUE(asked->needs_password);
    EXPECT_TRUE(asked->encrypted);
    EXPECT_TRUE(asked->sheets.empty());
    EXPECT_EQ(asked->protection, std::nullopt);
    // An inspection that stops to ask for a password keeps the earlier pending choice.
    EXPECT_EQ(core->inner()->pending->path, kAccounts);  // the earlier choice stays
    // A wrong password is told apart from a missing one: wrong_password here, password_required on
    // 403.
    EXPECT_EQ(core->inspect_file(path, "nope").error(), wrong);

    ASSERT_TRUE(link(*core, path, kWorkbookPassword));
    EXPECT_TRUE(core->inner()->settings.excel->encrypted);
    EXPECT_EQ(core->list_entries("")->size(), 5u);
    EXPECT_TRUE(core->excel_refresh());  // with the kept password

    // Locking drops the kept password, so a refresh must now ask for it instead of reading the
    // file.
    core->lock();
    EXPECT_EQ(core->state_view().lock, LockState::locked);
    // Asking for the password leaves the state locked rather than in error.
    EXPECT_EQ(core->excel_refresh().error(), required);
    EXPECT_EQ(core->excel_unlock("nope").error(), wrong);
    EXPECT_EQ(core->state_view().lock, LockState::locked);
    EXPECT_EQ(core->excel_unlock(kWorkbookPassword).value(), 5u);
    EXPECT_EQ(core->state_view().lock, LockState::unlocked);

    // A restart does not read it; the password opens it.
    auto restarted = make();
    EXPECT_EQ(restarted->state_view().lock, LockState::locked);
    EXPECT_EQ(restarted->excel_unlock(kWorkbookPassword).value(), 5u);
}

TEST_F(WorkbookOpsTest, AWorkbookEncryptedSinceItWasLinked) {
    const fs::path path = folder_ / "accounts.xlsx";
    fs::copy_file(kAccounts, path);
    auto core = make();
    ASSERT_TRUE(link(*core, path));
    // The linked file is swapped for an encrypted copy of the same workbook, with no password kept
    // for it.
    write_encrypted(kAccounts, path, kWorkbookPassword);
    EXPECT_EQ(core->excel_refresh().error(), SheetError::password_required().text());
    EXPECT_EQ(core->state_view().lock, LockState::locked);
    // The refresh records in settings.json that the file is encrypted, so the unlock below and a
    // restart will ask for its password.
    EXPECT_NE(read_file(folder_ / "settings.json").find("\"encrypted\": true"), std::string::npos);
    EXPECT_EQ(core->excel_unlock(kWorkbookPassword).value(), 5u);
}

TEST_F(WorkbookOpsTest, OtherFilesAndTheWizardsEdges) {
    auto core = make();
    const fs::path csv = folder_ / "Logins.CSV";
    // The upper-case extension is still read as CSV, with the second data row's password left
    // empty.
    write_file(csv, "Site,User,Password\nexample.com,ann,pw\nshop.example,bob,\n");
    auto inspected = core->inspect_file(csv, std::nullopt);
    ASSERT_TRUE(inspected);
    // A CSV file is reported as one sheet of unknown variant with default protection.
    EXPECT_EQ(inspected->kind.variant, FileKind::Variant::unknown);
    EXPECT_EQ(inspected->sheets.size(), 1u);
    EXPECT_EQ(inspected->protection, WorkbookProtection{});
    const std::string sheet = inspected->sheets[0];
    auto preview = core->preview_mapping(sheet, std::nullopt, std::nullopt);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->total, 2u);
    // The file has three lines, so header row 9 is past its end.
    EXPECT_EQ(core->preview_mapping(sheet, 9, std::nullopt).error(),
              "That header row is past the end of the sheet.");
    EXPECT_EQ(core->preview_mapping(sheet, 2, std::nullopt)->total, 0u);
    EXPECT_EQ(core->preview_mapping("Nope", std::nullopt, std::nullopt).error(),
              SheetError::sheet_missing("Nope").text());

    // One column named as ignored: the preview keeps the other guesses, linking ignores the rest.
    const std::vector<ColumnMapping> only{{2, "Password", Field::ignore}};
    auto adjusted = core->preview_mapping(sheet, std::nullopt, only);
    ASSERT_TRUE(adjusted);
    EXPECT_EQ(adjusted->mapping.columns[0].field, Field::website);
    EXPECT_EQ(adjusted->mapping.columns[2].field, Field::ignore);
    EXPECT_EQ(adjusted->mapping_error, std::nullopt);  // the username still signs in
    EXPECT_EQ(adjusted->total, 2u);
    // Accepting a CSV for linking is refused, and the refusal also drops the chosen file, as the
    // next two calls show.
    EXPECT_EQ(core->excel_accept(preview->mapping).error(),
              "Use an Excel workbook (.xlsx or .xls) for this. CSV files can only be imported "
              "into a vault.");
    EXPECT_EQ(core->excel_accept(preview->mapping).error(), "Choose a file first.");
    EXPECT_EQ(core->preview_mapping(sheet, std::nullopt, std::nullopt).error(),
              "Choose a file first.");

    ASSERT_TRUE(core->inspect_file(kAccounts, std::nullopt));
    SheetMapping mapping = core->preview_mapping("Accounts", std::nullopt, std::nullopt)->mapping;
    mapping.columns = {{5, "Password", Field::ignore}};  // every other column ignored too
    EXPECT_EQ(core->excel_accept(mapping).error(), MappingError::no_login_column().text());

    // A file named only ".csv" is refused as not a workbook.
    write_file(folder_ / ".csv", "a,b\n");
    EXPECT_EQ(core->inspect_file(folder_ / ".csv", std::nullopt).error(),
              SheetError::not_workbook().text());

    // Protection is read from an .xls file too; this one has a password to modify.
    auto xls = core->inspect_file(
        fs::path(QUILLNEST_TEST_DATA) / "xls" / "poi-ReadOnlyRecommended.xls", std::nullopt);
    ASSERT_TRUE(xls);
    EXPECT_EQ(xls->kind.variant, FileKind::Variant::xls);
    EXPECT_TRUE(xls->protection->modify_password);

    // Nothing has been linked in this core, so both calls fail before reading anything.
    EXPECT_EQ(core->excel_unlock("x").error(), "No spreadsheet is set up.");
    EXPECT_EQ(core->excel_refresh().error(), "No spreadsheet is set up.");
}

// ---- Loads that finish after the user moved on --------------------------------------------------

TEST_F(WorkbookOpsTest, ALateLoadNeverReplacesWhatCameAfterIt) {
    // The file linked first; its refresh is the late load in every case.
    const fs::path path = folder_ / "accounts.xlsx";
    fs::copy_file(kAccounts, path);
    const fs::path other = folder_ / "other.xlsx";
    // The same workbook with other bytes, so its fingerprint differs from the first file's.
    write_with_comment(kAccounts, other, "another file");

    struct Case {
        const char* what;
        std::function<void(Core&)> meanwhile;
        Mode mode;
    } cases[] = {
        {"reset", [](Core& core) { ASSERT_TRUE(core.reset_mode()); }, Mode::none},
        {"vault unlocked", [](Core& core) { ASSERT_TRUE(core.vault_create(kVaultPassword)); },
         Mode::vault},
        {"another workbook linked",
         [&](Core& core) {
             ASSERT_TRUE(core.inspect_file(other, std::nullopt));
             auto preview = core.preview_mapping("Accounts", std::nullopt, std::nullopt);
             ASSERT_TRUE(core.excel_accept(preview->mapping));
         },
         Mode::excel},
    };
    for (const Case& c : cases) {
        testing::TempFolder data;
        auto core = Core::create(data / "settings.json", data / "vault.quillnest", kTestKdf);
        ASSERT_TRUE(link(*core, path)) << c.what;
        bool fired = false;
        // The hook fires during the refresh. std::exchange lets the case's change run only on its
        // first call, even if the change itself triggers the hook again.
        core->set_hooks(CoreHooks{{}, [&] {
                                      if (!std::exchange(fired, true))
                                          c.meanwhile(*core);
                                  }});
        // The refresh reports failure because the state moved on while it was loading.
        EXPECT_FALSE(core->excel_refresh()) << c.what;
        // The hooks are cleared before the state is read, so that later calls cannot fire them.
        core->set_hooks({});

        const StateView view = core->state_view();
        EXPECT_EQ(view.mode, c.mode) << c.what;
        if (c.mode == Mode::vault) {
            EXPECT_TRUE(core->inner()->vault()) << c.what;
        }
        if (c.mode == Mode::excel) {
            EXPECT_EQ(view.excel->path, other.string()) << c.what;
            EXPECT_EQ(view.excel->refresh_note, std::nullopt) << c.what;
            // The stored workbook's fingerprint is the other file's, so the late load of the first
            // file stored nothing.
            EXPECT_EQ(core->inner()->spreadsheet()->fingerprint,
                      load_spreadsheet(other, std::nullopt)->fingerprint)
                << c.what;
        }
        if (c.mode == Mode::none) {
            EXPECT_FALSE(core->inner()->session) << c.what;
        }
    }
}

TEST_F(WorkbookOpsTest, AReadOvertakenByANewerOneIsDropped) {
    // The older read is a refresh stopped after it read the file, or before it reads it (it has
    // started all the same). There a newer refresh reads the file as it was linked and stores
    // it; then the older one finishes with what it found: another version, or a failure.
    const fs::path path = folder_ / "book.xlsx";
    // Version 1 with 4 logins is what every newer read finds, because newer_read writes these
    // bytes back first.
    const std::string linked = version_bytes(1, 4);
    const std::string other = version_bytes(2, 40);
    const std::string renamed_heading = version_bytes(2, 4, "Service");
    const std::string encrypted = encrypted_bytes(other, kWorkbookPassword);
    struct Case {
        const char* older_finds;
        std::function<void()> make_it;
    } cases[] = {
        {"another version", [&] { replace_file(path, other); }},
        {"no file", [&] { fs::remove(path); }},
        {"the file encrypted", [&] { replace_file(path, encrypted); }},
        {"a heading renamed", [&] { replace_file(path, renamed_heading); }},
    };
    for (const Case& c : cases) {
        // Each case runs with the older read stopped before its read and stopped after it, so
        // eight runs in all.
        for (const bool stopped_before_reading : {false, true}) {
            SCOPED_TRACE(
                std::string("the older read finds ") + c.older_finds +
                (stopped_before_reading ? ", stopped before reading" : ", stopped after reading"));
            testing::TempFolder data;
            auto core = Core::create(data / "settings.json", data / "vault.quillnest", kTestKdf);
            // The path is restored before linking, because the previous run left it changed,
            // removed or encrypted.
            replace_file(path, linked);
            ASSERT_TRUE(link(*core, path));

            std::expected<std::uint64_t, std::string> newer;
            // The newer read restores the linked bytes before refreshing, so it always loads
            // version 1 with 4 logins.
            const auto newer_read = [&] {
                replace_file(path, linked);
                newer = core->excel_refresh();
            };
            bool fired = false;
            CoreHooks hooks;
            if (stopped_before_reading) {
                // Before the older read reads: the newer refresh runs and stores its load first.
                // Only then is the file changed, so the older read finds the change. The newer
                // refresh's own call of this hook returns at once.
                hooks.workbook_read_begins = [&] {
                    if (std::exchange(fired, true))
                        return;
                    newer_read();
                    c.make_it();
                };
            } else {
                // After reading: the file is changed before the older refresh starts, so it reads
                // the change. Its hook then runs the newer refresh, whose own call of the hook is
                // ignored.
                c.make_it();
                hooks.workbook_read = [&] {
                    if (!std::exchange(fired, true))
                        newer_read();
                };
            }
            core->set_hooks(std::move(hooks));
            const auto older = core->excel_refresh();
            core->set_hooks({});

            // Each older read, whatever it found, answers with the newer read's count and keeps
            // version 1 shown.
            ASSERT_EQ(said(newer), "4 logins");
            // Told what the list shows, not an error the user would take for the refresh's own.
            EXPECT_EQ(said(older), "4 logins");
            EXPECT_EQ(shown_version(*core), "v1 x4");
            const StateView view = core->state_view();
            EXPECT_EQ(view.lock, LockState::unlocked);
            EXPECT_EQ(view.excel->error, std::nullopt);
            EXPECT_EQ(view.excel->refresh_note, kUnchangedNote);
            EXPECT_FALSE(view.excel->encrypted);
            // The older read's encrypted finding must not reach the saved settings.
            EXPECT_EQ(read_file(data / "settings.json").find("\"encrypted\": true"),
                      std::string::npos);
        }
    }
}

TEST_F(WorkbookOpsTest, AnOlderReadThatSucceedsAfterANewerOneFailedIsDropped) {
    // The older refresh has read the file and stops; a newer one meets the file gone or now
    // encrypted and stores that. The older one's good read comes too late: the list stays
    // closed and the newer failure stays, and the older caller is told that failure.
    const fs::path path = folder_ / "book.xlsx";
    // Version 2 encrypted, so the newer read finds a password required and not a missing file.
    const std::string encrypted = encrypted_bytes(version_bytes(2, 4), kWorkbookPassword);
    struct Case {
        const char* newer_finds;
        std::function<void()> make_it;
        LockState lock;
        std::string failure;
    } cases[] = {
        {"no file", [&] { fs::remove(path); }, LockState::error,
         SheetError::not_found(path.string()).text()},
        {"the file encrypted", [&] { replace_file(path, encrypted); }, LockState::locked,
         SheetError::password_required().text()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("the newer read finds ") + c.newer_finds);
        testing::TempFolder data;
        auto core = Core::create(data / "settings.json", data / "vault.quillnest", kTestKdf);
        replace_file(path, version_bytes(1, 4));
        ASSERT_TRUE(link(*core, path));

        std::expected<std::uint64_t, std::string> newer;
        bool fired = false;
        // The older refresh has read version 1 when this runs. The newer refresh re-enters the
        // hook, and std::exchange makes that nested call return at once.
        core->set_hooks(CoreHooks{.workbook_read = [&] {
            if (std::exchange(fired, true))
                return;
            c.make_it();
            newer = core->excel_refresh();
        }});
        const auto older = core->excel_refresh();
        core->set_hooks({});

        ASSERT_EQ(said(newer), c.failure);
        EXPECT_EQ(said(older), c.failure);
        const StateView view = core->state_view();
        EXPECT_EQ(view.lock, c.lock);
        // Only the missing file stores an error; a password request locks without one.
        EXPECT_EQ(view.excel->error,
                  c.lock == LockState::error ? std::optional(c.failure) : std::nullopt);
        EXPECT_EQ(shown_version(*core), "Quillnest is locked.");
        // No session remains, so the older read's good result was not opened.
        EXPECT_FALSE(core->inner()->session);
    }
}

TEST_F(WorkbookOpsTest, OverlappingReadsThatFinishInTheirStartOrderNeverShareIds) {
    // A refresh reads version 2 and waits; a second one starts meanwhile and reads version 3.
    // The first stores its logins and the page takes their ids; then the second stores its
    // own. An id of the first would otherwise name a login of the second: the page would open,
    // fill or copy another login than the one it showed.
    const fs::path path = folder_ / "book.xlsx";
    replace_file(path, version_bytes(1, 4));
    auto core = make();
    // Linking is load 1 of version 1; the two threads below read versions 2 and 3.
    ASSERT_TRUE(link(*core, path));

    std::mutex mutex;
    std::condition_variable changed;
    int reads_done = 0;
    int let_go = 0;  // reads allowed to finish, in the order they read
    core->set_hooks(CoreHooks{.workbook_read = [&] {
        std::unique_lock lock(mutex);
        // Each read numbers itself in the order it arrives, starting at 1, and waits until let_go
        // reaches its number, so reads finish in the order they read.
        const int mine = ++reads_done;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go >= mine; });
    }});
    // Waits at most two minutes and returns false on a timeout, which ends the loop instead of
    // hanging the test.
    const auto wait_for = [&](const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(2), done);
    };
    const auto finish = [&](int reads) {
        {
            std::lock_guard lock(mutex);
            let_go = reads;
        }
        changed.notify_all();
    };
    // Each answer starts as a success of 0 and is overwritten by its thread.
    std::vector<std::expected<std::uint64_t, std::string>> answers(2, 0u);
    std::vector<std::thread> threads;
    bool both_read = true;
    // The loop stops starting threads once a read fails to arrive in time.
    for (int read = 0; read < 2 && both_read; ++read) {
        // Read 0 finds version 2 and read 1 finds version 3. The wait on the next line keeps the
        // file from changing before the current read has read it.
        replace_file(path, version_bytes(read + 2, 4));
        threads.emplace_back([&, read] { answers[read] = core->excel_refresh(); });
        both_read = wait_for([&] { return reads_done == read + 1; });
    }
    std::vector<std::string> first_ids;
    if (both_read) {
        // Only the first read is let go; once it is joined its logins are shown, and their ids are
        // kept for the check at the end.
        finish(1);
        threads[0].join();
        EXPECT_EQ(shown_version(*core), "v2 x4");
        if (auto list = core->list_entries(""))
            first_ids = ids(*list);
    }
    // Releases the second read, and also any thread left waiting when a read failed to arrive, so
    // that every joinable thread can end.
    finish(2);
    for (std::thread& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
    core->set_hooks({});
    ASSERT_TRUE(both_read) << "a read did not get to its file";

    EXPECT_EQ(said(answers[0]), "4 logins");
    EXPECT_EQ(said(answers[1]), "4 logins");
    EXPECT_EQ(shown_version(*core), "v3 x4");
    // After the second load, none of the first load's ids may resolve to any login.
    for (const std::string& id : first_ids)
        EXPECT_FALSE(core->get_entry(id)) << id << " names a login of the newer read";
}

TEST_F(WorkbookOpsTest, ManyOverlappingReadsEndOnTheFilesLastVersion) {
    // Refreshes and unlocks pressed while earlier ones still read, the file replaced before
    // each: every read, once it has read its version, waits until the last one has read; then
    // all finish together, in whatever order the machine gives them.
    constexpr int kReads = 20;
    // Odd versions have 4000 rows and even ones 80, so neighbouring reads differ in size; version
    // 20 has 80.
    const auto rows_of = [](int version) -> std::size_t { return version % 2 ? 4000 : 80; };
    const fs::path path = folder_ / "book.xlsx";
    replace_file(path, version_bytes(0, 10));
    auto core = make();
    ASSERT_TRUE(link(*core, path));

    std::mutex mutex;
    std::condition_variable changed;
    int reads_done = 0;
    bool release = false;
    core->set_hooks(CoreHooks{.workbook_read = [&] {
        std::unique_lock lock(mutex);
        ++reads_done;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    }});
    std::vector<std::expected<std::uint64_t, std::string>> answers(kReads, 0u);
    std::vector<std::thread> threads;
    bool all_read = true;
    for (int version = 1; version <= kReads && all_read; ++version) {
        replace_file(path, version_bytes(version, rows_of(version)));
        threads.emplace_back([&, version] {
            // Versions 3, 6, 9, 12, 15 and 18 go through excel_unlock. The workbook is plain, so
            // the password goes unused and these succeed like refreshes.
            answers[version - 1] =
                version % 3 ? core->excel_refresh() : core->excel_unlock("not needed");
        });
        std::unique_lock lock(mutex);
        // The file is replaced for the next version only once this version's read has reached the
        // hook.
        all_read =
            changed.wait_for(lock, std::chrono::minutes(2), [&] { return reads_done == version; });
    }
    {
        // One flag releases every waiting read together, so they finish in whatever order the
        // threads run.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    core->set_hooks({});
    ASSERT_TRUE(all_read) << "a read did not get to its file";

    for (int i = 0; i < kReads; ++i)
        EXPECT_TRUE(answers[i]) << "read " << i + 1 << ": " << said(answers[i]);
    // Whatever the finishing order, the last version read must be the one shown: "v20 x80".
    EXPECT_EQ(shown_version(*core), "v20 x" + std::to_string(rows_of(kReads)));
    const StateView view = core->state_view();
    EXPECT_EQ(view.excel->count, rows_of(kReads));
    EXPECT_EQ(view.excel->error, std::nullopt);
    // The last version differs from the one linked, so the note says the spreadsheet changed.
    EXPECT_EQ(view.excel->refresh_note, kChangedNote);
}

TEST_F(WorkbookOpsTest, ARefreshFinishingAfterALockDoesNotReopen) {
    const fs::path path = folder_ / "locked.xlsx";
    write_encrypted(kAccounts, path, kWorkbookPassword);
    auto core = make();
    ASSERT_TRUE(link(*core, path, kWorkbookPassword));
    // The hook locks in the middle of the refresh, which then reports failure and must not reopen
    // the workbook.
    core->set_hooks(CoreHooks{{}, [&] { core->lock(); }});
    EXPECT_FALSE(core->excel_refresh());
    core->set_hooks({});
    EXPECT_EQ(core->state_view().lock, LockState::locked);
    // Neither a session nor an unlocked state is left behind.
    EXPECT_FALSE(core->inner()->session);
}

TEST_F(WorkbookOpsTest, AnInspectionFinishingAfterItsFileWasLetGoKeepsNothing) {
    // The held file is an encrypted workbook inspected with its password: what the state would
    // keep is the decrypted workbook and the password.
    const fs::path held = folder_ / "held.xlsx";
    // The file whose inspection the hook interrupts; it needs a password, so a kept result would
    // also keep that password.
    write_encrypted(kAccounts, held, kWorkbookPassword);
    const fs::path other = folder_ / "other.xlsx";
    fs::copy_file(kAccounts, other);

    struct Case {
        const char* what;
        std::function<void(Core&)> meanwhile;
        std::optional<fs::path> kept;  // the chosen file afterwards
    } cases[] = {
        {"nothing", [](Core&) {}, held},
        {"cancelled", [](Core& core) { core.cancel_pending(); }, std::nullopt},
        {"locked", [](Core& core) { core.lock(); }, std::nullopt},
        {"reset", [](Core& core) { ASSERT_TRUE(core.reset_mode()); }, std::nullopt},
        {"set aside", [](Core& core) { ASSERT_TRUE(core.vault_set_aside()); }, std::nullopt},
        {"a newer inspection",
         [&](Core& core) { ASSERT_TRUE(core.inspect_file(other, std::nullopt)); }, other},
        {"cancelled, then a newer inspection",
         [&](Core& core) {
             core.cancel_pending();
             ASSERT_TRUE(core.inspect_file(other, std::nullopt));
         },
         other},
        // Nothing was chosen yet, so nothing was taken: the file on its way is still wanted.
        {"linked with no chosen file",
         [](Core& core) {
             EXPECT_EQ(core.excel_accept(SheetMapping{}).error(), "Choose a file first.");
         },
         held},
        {"imported with no chosen file",
         [](Core& core) {
             EXPECT_EQ(core.import_commit(std::vector<std::uint64_t>{0}).error(),
                       "Nothing to import. Start again.");
         },
         held},
    };
    for (const Case& c : cases) {
        testing::TempFolder data;
        auto core = Core::create(data / "settings.json", data / "vault.quillnest", kTestKdf);
        int fired = 0;
        // The path check keeps the newer inspection of "other" from firing the case again; fired
        // counts every call on held.
        core->set_hooks(CoreHooks{.file_inspected = [&](const fs::path& path) {
            if (path == held && fired++ == 0)
                c.meanwhile(*core);
        }});
        auto inspected = core->inspect_file(held, kWorkbookPassword);
        core->set_hooks({});
        ASSERT_TRUE(inspected) << c.what;
        EXPECT_TRUE(inspected->encrypted) << c.what;
        EXPECT_EQ(fired, 1) << c.what;
        auto preview = core->preview_mapping("Accounts", std::nullopt, std::nullopt);
        EXPECT_EQ(preview ? "a preview" : preview.error(),
                  c.kept ? "a preview" : "Choose a file first.")
            << c.what;

        const CoreGuard guard = core->inner();
        ASSERT_EQ(guard->pending.has_value(), c.kept.has_value()) << c.what;
        if (c.kept) {
            EXPECT_EQ(guard->pending->path, *c.kept) << c.what;
            // The password is kept only when the held file, inspected with one, is still the
            // chosen file.
            EXPECT_EQ(guard->pending->password.has_value(), *c.kept == held) << c.what;
        }
    }
}

TEST_F(WorkbookOpsTest, TakingTheChosenFileDropsAnInspectionOnItsWay) {
    // Linking or importing the chosen file while another inspection reads must not leave that
    // inspection's file behind, with no wizard left to use or cancel it.
    const fs::path path = folder_ / "accounts.xlsx";
    // The chosen file that each case takes, while the held file's inspection is on its way.
    fs::copy_file(kAccounts, path);
    const fs::path held = folder_ / "held.xlsx";
    fs::copy_file(kAccounts, held);

    struct Case {
        const char* what;
        std::function<void(Core&, const SheetMapping&)> take;
    } cases[] = {
        {"linked", [](Core& core,
                      const SheetMapping& mapping) { ASSERT_EQ(core.excel_accept(mapping), 5u); }},
        {"imported",
         [](Core& core, const SheetMapping& mapping) {
             ASSERT_TRUE(core.vault_create(kVaultPassword));
             ASSERT_TRUE(core.import_review(mapping));
             ASSERT_EQ(core.import_commit(std::vector<std::uint64_t>{0}), 1u);
         }},
    };
    for (const Case& c : cases) {
        testing::TempFolder data;
        auto core = Core::create(data / "settings.json", data / "vault.quillnest", kTestKdf);
        // This choice and its preview are what the hook links or imports during the next
        // inspection.
        ASSERT_TRUE(core->inspect_file(path, std::nullopt)) << c.what;
        auto preview = core->preview_mapping("Accounts", std::nullopt, std::nullopt);
        ASSERT_TRUE(preview) << c.what;
        bool fired = false;
        core->set_hooks(CoreHooks{.file_inspected = [&](const fs::path&) {
            if (!std::exchange(fired, true))
                c.take(*core, preview->mapping);
        }});
        ASSERT_TRUE(core->inspect_file(held, std::nullopt)) << c.what;
        core->set_hooks({});
        EXPECT_TRUE(fired) << c.what;
        // Taking the chosen file ends the wizard, so the held file's later inspection must not
        // become a new pending choice.
        EXPECT_FALSE(core->inner()->pending) << c.what;
        EXPECT_EQ(core->state_view().lock, LockState::unlocked) << c.what;
    }
}

// ---- Import -----------------------------------------------------------------------------------

TEST_F(WorkbookOpsTest, ImportReviewAndCommit) {
    auto core = make();
    // Before any vault is unlocked the import is refused, even with no file chosen.
    EXPECT_EQ(core->import_review(SheetMapping{}).error(), "Unlock your vault before importing.");
    ASSERT_TRUE(core->vault_create(kVaultPassword));
    EXPECT_EQ(core->import_review(SheetMapping{}).error(), "Choose a file first.");
    ASSERT_TRUE(core->save_entry(
        commands::EntryInput{std::nullopt, "Bank", {"bank.example"}, "ann", "x", ""}));

    ASSERT_TRUE(core->inspect_file(kAccounts, std::nullopt));
    const SheetMapping mapping =
        core->preview_mapping("Accounts", std::nullopt, std::nullopt)->mapping;
    auto review = core->import_review(mapping);
    ASSERT_TRUE(review);
    ASSERT_EQ(review->size(), 5u);
    EXPECT_EQ((*review)[0].duplicate_of, SecretString("Bank"));  // www. stripped, name lower-cased
    EXPECT_FALSE((*review)[0].selected);
    // The fifth row is a duplicate in two ways: its login repeats within the file and also matches
    // one in the vault.
    EXPECT_EQ((*review)[4].warnings,
              (std::vector<ReviewWarning>{ReviewWarning::RepeatedInFile, ReviewWarning::InVault}));

    // The answer as a text either way, so that an import that should have been refused fails
    // here as a wrong answer.
    const auto commit = [&](std::vector<std::uint64_t> indexes) {
        auto added = core->import_commit(indexes);
        return added ? "added " + std::to_string(*added) : added.error();
    };
    // Only 5 rows were reviewed, so index 5 is out of range and the commit is refused.
    EXPECT_EQ(commit({0, 5}), "The import list changed. Start again.");
    // The refused commit left nothing to commit, and the vault still holds only Bank.
    EXPECT_EQ(commit({0}), "Nothing to import. Start again.");
    EXPECT_EQ(core->list_entries("")->size(), 1u);

    ASSERT_TRUE(core->inspect_file(kAccounts, std::nullopt));
    EXPECT_EQ(commit({0}), "The import list changed. Start again.");  // no review yet
    ASSERT_TRUE(core->inspect_file(kAccounts, std::nullopt));
    ASSERT_TRUE(core->import_review(mapping));
    // Index 1 appears twice, yet the answer is 3 and the vault grows from 1 login to 4.
    EXPECT_EQ(commit({1, 1, 2}), "added 3");
    // A successful commit clears the chosen file.
    EXPECT_FALSE(core->inner()->pending);
    auto list = core->list_entries("");
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ(core->list_entries("shop")->size(), 2u);

    // Locking and unlocking reads the vault back from disk, so the imported logins must have been
    // sealed and saved.
    core->lock();
    ASSERT_TRUE(core->vault_unlock(kVaultPassword));
    EXPECT_EQ(core->list_entries("")->size(), 4u);
    auto shop = core->list_entries("shop")->front();
    // A password with leading and trailing spaces comes through the import and the seal unchanged.
    EXPECT_EQ(core->entry_secret(std::string(shop.id.view()), "password").value(), " two spaces ");
}

TEST_F(WorkbookOpsTest, AnImportThatCannotBeSealedLeavesTheVaultAsOnDisk) {
    auto core = make();
    ASSERT_TRUE(core->vault_create(kVaultPassword));
    {
        // A title that is not UTF-8 makes every seal of this vault fail.
        CoreGuard guard = core->inner();
        VaultEntry entry;
        entry.id = "bad";
        entry.title = SecretString(std::string_view("\xff"));
        guard->vault()->data.entries.push_back(std::move(entry));
        // The index is rebuilt so that the injected entry is counted: it is the single login the
        // list shows after the failed commit.
        guard->ensure_index();
    }
    ASSERT_TRUE(core->inspect_file(kAccounts, std::nullopt));
    ASSERT_TRUE(core->import_review(
        core->preview_mapping("Accounts", std::nullopt, std::nullopt)->mapping));
    // The commit fails when sealing, with the could-not-serialize message, and the two rows must
    // not remain in memory.
    EXPECT_EQ(core->import_commit(std::vector<std::uint64_t>{1, 2}).error(),
              VaultError::bad_format(FormatDetail::CouldNotSerialize).message());
    // The logins told the user were not imported are not in memory either, for the next save.
    EXPECT_EQ(core->list_entries("")->size(), 1u);
    EXPECT_EQ(core->inner()->vault()->data.entries.size(), 1u);
}

}  // namespace
}  // namespace quillnest::state
