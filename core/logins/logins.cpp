#include "logins/logins.h"

#include <charconv>
#include <iterator>
#include <string>

#include "common/clock.h"
#include "common/random.h"
#include "mapping/text.h"
#include "site/site.h"

namespace quillnest {

Login::~Login() {
    secure_wipe(&row, sizeof row);
}

// ---- Logins from a sheet -----------------------------------------------------------------------

namespace {

// A website cell may list several addresses, separated by White_Space, commas or semicolons.
constexpr std::string_view kWebsiteSeparators = ",;";

void append_line(SecretString& text, std::string_view line) {
    if (!text.empty())
        text.push_back('\n');
    text.append(line.data(), line.size());
}

// What an extra column's values are labelled with: its saved header, or its letters when the
// header is empty. Null for the other columns.
std::vector<std::shared_ptr<const SecretString>> extra_labels(const SheetMapping& mapping) {
    std::vector<std::shared_ptr<const SecretString>> labels;
    labels.reserve(mapping.columns.size());
    for (const ColumnMapping& column : mapping.columns) {
        if (column.field != Field::extra) {
            labels.emplace_back();
            continue;
        }
        labels.push_back(std::make_shared<const SecretString>(
            column.header.empty() ? SecretString(column_letter(column.column))
                                  : SecretString(column.header)));
    }
    return labels;
}

// Fills the login's field from one mapped cell; false when the cell gives the row no value.
bool take_cell(Login& login, const ColumnMapping& column,
               const std::shared_ptr<const SecretString>& label, std::string_view cell) {
    const std::string_view trimmed = text::trim(cell);
    if (trimmed.empty() || column.field == Field::ignore)
        return false;
    switch (column.field) {
        case Field::title:
            login.title = trimmed;
            break;
        case Field::username:
            login.username = trimmed;
            break;
        case Field::email:
            login.email = trimmed;
            break;
        case Field::website:
            // A later website column replaces the list; that happens only while the wizard
            // shows the mapping as invalid.
            login.websites.clear();
            text::split(trimmed, kWebsiteSeparators,
                        [&](std::string_view piece) { login.websites.emplace_back(piece); });
            break;
        case Field::password:
            // Spaces around a password may be part of it.
            login.password = cell;
            break;
        case Field::notes:
            append_line(login.notes, trimmed);
            break;
        case Field::extra:
            login.extras.emplace_back(label, SecretString(trimmed));
            break;
        case Field::ignore:
            break;
    }
    return true;
}

}  // namespace

std::vector<Login> logins_from_sheet(const Sheet& sheet, const SheetMapping& mapping,
                                     std::string_view prefix) {
    std::vector<Login> logins;
    const std::uint64_t end = sheet.end_row();
    if (mapping.header_row >= end)
        return logins;
    // Rows above the used range are empty and would all be skipped. Reserving for every row
    // keeps the login being built where it is, so a skipped one can be dropped from the end.
    const std::uint64_t first = std::max(mapping.header_row + 1, sheet.first_row);
    logins.reserve(static_cast<std::size_t>(end - first));
    const auto labels = extra_labels(mapping);
    for (std::uint64_t row = first; row < end; ++row) {
        // Built in place; a row without a value is dropped again, and its texts wiped with it.
        Login& login = logins.emplace_back();
        bool has_value = false;
        for (std::size_t i = 0; i < mapping.columns.size(); ++i) {
            const ColumnMapping& column = mapping.columns[i];
            has_value |= take_cell(login, column, labels[i], sheet.cell(row, column.column));
        }
        if (!has_value) {
            logins.pop_back();
            continue;
        }
        login.row = row + 1;
        char digits[20];
        const auto written = std::to_chars(std::begin(digits), std::end(digits), login.row);
        login.id.reserve(prefix.size() + 1 + static_cast<std::size_t>(written.ptr - digits));
        login.id.append(prefix.data(), prefix.size());
        login.id.push_back('r');
        login.id.append(digits, written.ptr);
    }
    return logins;
}

Login login_from_entry(const VaultEntry& entry) {
    Login login;
    login.id = entry.id;
    login.title = entry.title;
    login.websites = entry.websites;
    login.username = entry.username;
    login.password = entry.password;
    login.notes = entry.notes;
    return login;
}

// ---- Names and titles --------------------------------------------------------------------------

namespace {

// The first of the websites that normalises.
std::optional<site::NormalizedWebsite> first_site(std::span<const SecretString> websites) {
    for (const SecretString& website : websites) {
        if (auto normalized = site::normalize_website(website.view()))
            return normalized;
    }
    return std::nullopt;
}

SecretString joined_websites(std::span<const SecretString> websites) {
    SecretString out;
    for (std::size_t i = 0; i < websites.size(); ++i) {
        if (i > 0)
            out.push_back(' ');
        out.append(websites[i]);
    }
    return out;
}

SecretString title_or_host(const Login& login, const std::optional<site::NormalizedWebsite>& site) {
    const std::string_view title = text::trim(login.title.view());
    if (!title.empty())
        return SecretString(title);
    if (site)
        return SecretString(site->display_host());
    return SecretString(kNoName);
}

}  // namespace

std::string_view login_name(const Login& login) noexcept {
    const std::string_view username = text::trim(login.username.view());
    if (!username.empty())
        return username;
    return text::trim(login.email.view());
}

SecretString display_title(const Login& login) {
    const std::string_view title = text::trim(login.title.view());
    if (!title.empty())
        return SecretString(title);
    return title_or_host(login, first_site(login.websites));
}

// ---- Duplicates --------------------------------------------------------------------------------

namespace {

DuplicateKey key_of(std::string_view title, const std::optional<site::NormalizedWebsite>& site,
                    std::string_view name) {
    DuplicateKey key;
    if (site) {
        std::string_view host = site->host;
        while (host.starts_with("www."))
            host.remove_prefix(4);
        key.site = host;
    } else {
        key.site = text::lower_case(text::trim(title));
    }
    key.name = text::lower_case(text::trim(name));
    return key;
}

std::size_t hash_of(const DuplicateKey& key) noexcept {
    const std::size_t site = std::hash<std::string_view>{}(key.site.view());
    const std::size_t name = std::hash<std::string_view>{}(key.name.view());
    return site ^ (name + 0x9e3779b97f4a7c15u + (site << 6) + (site >> 2));
}

// A set of keys by their position in a list the caller keeps: open addressing with linear
// probing over a power-of-two table, so a look-up costs no allocation and no division. An import
// looks up every row twice (vault and earlier rows), and node-based tables made that the
// largest cost of the review.
class KeyTable {
  public:
    KeyTable(const std::vector<DuplicateKey>& keys, std::size_t count) : keys_(keys) {
        std::size_t size = 16;
        while (size < 2 * count)
            size *= 2;
        slots_.assign(size, Slot{0, kEmpty});
        mask_ = size - 1;
    }

    // The position of the first key added that equals the given one.
    std::optional<std::size_t> find(const DuplicateKey& key, std::size_t hash) const noexcept {
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.index == kEmpty)
                return std::nullopt;
            if (slot.hash == hash && keys_[slot.index] == key)
                return slot.index;
        }
    }

    // Adds keys[index], which the table does not hold yet; at most `count` keys are added.
    void add(std::size_t index, std::size_t hash) noexcept {
        std::size_t i = hash & mask_;
        while (slots_[i].index != kEmpty)
            i = (i + 1) & mask_;
        slots_[i] = Slot{hash, index};
    }

  private:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    struct Slot {
        std::size_t hash;
        std::size_t index;
    };

    const std::vector<DuplicateKey>& keys_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

}  // namespace

DuplicateKey duplicate_key(std::string_view title, std::span<const SecretString> websites,
                           std::string_view name) {
    return key_of(title, first_site(websites), name);
}

// ---- Preview -----------------------------------------------------------------------------------

std::vector<PreviewRow> preview_rows(std::span<const Login> logins, std::size_t limit) {
    std::vector<PreviewRow> rows;
    const std::size_t count = std::min(limit, logins.size());
    rows.reserve(count);
    for (const Login& login : logins.first(count)) {
        const std::string_view notes = login.notes.view();
        rows.push_back(
            {login.row, login.title, joined_websites(login.websites),
             SecretString(login_name(login)),
             login.password.empty() ? std::string() : std::string(kPasswordMask),
             SecretString(notes.substr(0, text::prefix_bytes(notes, kPreviewNotesChars)))});
    }
    return rows;
}

namespace {

json::Json::string_t json_text(std::string_view text) {
    return json::Json::string_t(text.data(), text.size());
}

}  // namespace

json::Json to_json(const PreviewRow& row) {
    json::Json out = json::Json::object();
    out["row"] = row.row;
    out["title"] = json_text(row.title.view());
    out["website"] = json_text(row.website.view());
    out["username"] = json_text(row.username.view());
    out["password"] = json_text(row.password);
    out["notes"] = json_text(row.notes.view());
    return out;
}

// ---- Import review -----------------------------------------------------------------------------

std::string_view review_warning_text(ReviewWarning warning) noexcept {
    switch (warning) {
        case ReviewWarning::NoPassword:
            return "No password in this row.";
        case ReviewWarning::NotWebAddress:
            return "The website isn't a web address, so the browser extension won't offer this "
                   "login.";
        case ReviewWarning::RepeatedInFile:
            return "Appears more than once in this file.";
        case ReviewWarning::InVault:
            return "Looks like a login already in your vault.";
    }
    return {};
}

std::vector<ReviewItem> review_import(std::span<const Login> logins,
                                      std::span<const VaultEntry> vault_entries) {
    // Each key is held once, under the first vault entry that has it: the one a walk of the
    // entries in vault order would find.
    std::vector<DuplicateKey> vault_keys;
    vault_keys.reserve(vault_entries.size());
    KeyTable in_vault(vault_keys, vault_entries.size());
    for (const VaultEntry& entry : vault_entries) {
        const DuplicateKey& key = vault_keys.emplace_back(
            duplicate_key(entry.title.view(), entry.websites, entry.username.view()));
        const std::size_t hash = hash_of(key);
        if (!in_vault.find(key, hash))
            in_vault.add(vault_keys.size() - 1, hash);
    }

    std::vector<DuplicateKey> keys;
    keys.reserve(logins.size());
    KeyTable seen(keys, logins.size());
    std::vector<ReviewItem> items;
    items.reserve(logins.size());
    for (std::size_t index = 0; index < logins.size(); ++index) {
        const Login& login = logins[index];
        const std::optional<site::NormalizedWebsite> site = first_site(login.websites);
        const std::string_view name = login_name(login);
        const DuplicateKey& key = keys.emplace_back(key_of(login.title.view(), site, name));
        const std::size_t hash = hash_of(key);

        ReviewItem& item = items.emplace_back();
        item.index = index;
        item.row = login.row;
        item.title = title_or_host(login, site);
        item.website = joined_websites(login.websites);
        item.username = name;
        item.has_password = !login.password.empty();
        if (auto found = in_vault.find(key, hash)) {
            item.duplicate_of = vault_entries[*found].title;
        }

        const bool repeated = seen.find(key, hash).has_value();
        if (!repeated)
            seen.add(index, hash);

        if (!item.has_password)
            item.warnings.push_back(ReviewWarning::NoPassword);
        if (!login.websites.empty() && !site)
            item.warnings.push_back(ReviewWarning::NotWebAddress);
        if (repeated)
            item.warnings.push_back(ReviewWarning::RepeatedInFile);
        if (item.duplicate_of)
            item.warnings.push_back(ReviewWarning::InVault);
        item.selected = !item.duplicate_of;
    }
    return items;
}

json::Json to_json(const ReviewItem& item) {
    json::Json out = json::Json::object();
    out["index"] = item.index;
    out["row"] = item.row;
    out["title"] = json_text(item.title.view());
    out["website"] = json_text(item.website.view());
    out["username"] = json_text(item.username.view());
    out["has_password"] = item.has_password;
    out["duplicate_of"] =
        item.duplicate_of ? json::Json(json_text(item.duplicate_of->view())) : json::Json(nullptr);
    json::Json warnings = json::Json::array();
    for (ReviewWarning warning : item.warnings) {
        warnings.push_back(json_text(review_warning_text(warning)));
    }
    out["warnings"] = std::move(warnings);
    out["selected"] = item.selected;
    return out;
}

// ---- Import ------------------------------------------------------------------------------------

std::expected<VaultEntry, IoError> entry_from_login(const Login& login) {
    auto id = random_uuid_v4();
    if (!id)
        return std::unexpected(id.error());
    const std::string now = now_rfc3339();

    VaultEntry entry;
    entry.id = SecretString(std::string_view(*id));
    entry.created = SecretString(std::string_view(now));
    entry.modified = entry.created;
    entry.title = display_title(login);
    entry.websites = login.websites;
    entry.password = login.password;
    entry.notes = login.notes;

    const std::string_view username = text::trim(login.username.view());
    const std::string_view email = text::trim(login.email.view());
    if (!username.empty()) {
        // Keep the username as it was read; the email would be lost otherwise.
        entry.username = login.username;
        if (!email.empty()) {
            SecretString line("Email: ");
            line.append(email.data(), email.size());
            append_line(entry.notes, line.view());
        }
    } else {
        entry.username = email;
    }
    for (const LoginExtra& extra : login.extras) {
        SecretString line(extra.label_text());
        line.append(": ");
        line.append(extra.value);
        append_line(entry.notes, line.view());
    }
    return entry;
}

}  // namespace quillnest
