// Core's operations on the open logins and on the vault file.
//
// Vault-file writes are serialised by the vault-file lock (first in the lock order), which each
// writing operation holds from its first look at the file until what it opened is installed: a
// restore, a create, an unlock's recovery and the saves of edits can then never overwrite each
// other's file or install a session that no longer matches the disk. Key derivation and file
// writes run under that lock only; the inner mutex, which the page's sync commands wait on, is
// held for the change in memory and the sealing.

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <utility>

#include "common/clock.h"
#include "common/random.h"
#include "mapping/text.h"
#include "site/site.h"

#include "state/core.h"
#include "state/vault_save.h"
#include "url/url.h"
#include "vault/vault_store.h"

namespace quillnest::state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoLongerAvailableText = "That login is no longer available.";
constexpr std::string_view kMayHaveChangedText =
    "That login is no longer available. It may have changed in the spreadsheet.";
constexpr std::string_view kUnknownFieldText = "Unknown field.";
constexpr std::string_view kNoWebAddressText = "This login doesn't have a web address.";
constexpr std::string_view kNeedsNameText = "Give this login a name or a website.";
constexpr std::string_view kTooLongText = "That entry is too long.";
constexpr std::string_view kNoLongerExistsText = "That login no longer exists.";
constexpr std::string_view kVaultExistsText =
    "A vault already exists on this computer. Open it instead, or restore a backup.";
constexpr std::string_view kNoVaultText = "No vault was found on this computer.";
constexpr std::string_view kBackupLockedText = "Unlock your vault to make a backup.";
constexpr std::string_view kBackupSamePlaceText = "Choose a different place for the backup.";
constexpr std::string_view kVaultOpenText = "Your vault is open. Lock Quillnest first.";

constexpr std::string_view kRecoveredFromNewNotice =
    "Quillnest was interrupted while saving last time. Your vault was recovered from the copy it "
    "had just finished writing.";
constexpr std::string_view kRecoveredFromPreviousNotice =
    "Your vault file was damaged, so Quillnest restored the last good copy. Changes made after "
    "that copy may be missing.";
constexpr std::string_view kRecoveryUnwrittenNotice =
    "Your vault file was damaged, so Quillnest opened its last good copy, but couldn't put "
    "that copy back in place. Changes can't be saved until it can: lock Quillnest and unlock "
    "it again.";

constexpr std::size_t kMaxTitleBytes = 500;
constexpr std::size_t kMaxUsernameBytes = 1000;
constexpr std::size_t kMaxPasswordBytes = 10000;
constexpr std::size_t kMaxNotesBytes = 50000;
constexpr std::size_t kMaxWebsites = 20;

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::unexpected<std::string> fail(const VaultError& error) {
    return std::unexpected(error.message());
}

// A companion that opened but could not be written back in P's place: the vault is open in
// memory only, and saves wait until a later unlock repairs the file.
bool recovery_unwritten(const OpenedVault& opened) {
    return opened.recovery_not_written.has_value();
}

// The text of a path for the page: its bytes, anything that is not UTF-8 replaced.
std::string display_text(const fs::path& path) {
    return path_text(path);
}

KeyWrap key_wrap_of(const UnlockedVault& vault) {
    return KeyWrap{vault.salt, vault.key_wrap_nonce, vault.key_wrap_ciphertext, vault.kdf};
}

void set_key_wrap(UnlockedVault& vault, KeyWrap&& wrap) noexcept {
    vault.salt = std::move(wrap.salt);
    vault.key_wrap_nonce = wrap.nonce;
    vault.key_wrap_ciphertext = wrap.ciphertext;
    vault.kdf = wrap.kdf;
}

// ---- Logins as the list and the detail screen show them ----

struct SummaryFields {
    std::string_view id;
    std::string_view username;
    bool has_password;
};

SummaryFields summary_fields(const CoreInner& inner, std::size_t index) noexcept {
    if (const UnlockedVault* vault = inner.vault()) {
        const VaultEntry& entry = vault->data.entries[index];
        return {entry.id.view(), entry.username.view(), !entry.password.empty()};
    }
    const Login& login = inner.spreadsheet()->logins[index];
    return {login.id.view(), login_name(login), !login.password.empty()};
}

// ---- The backup's destination ----

struct FileIdentity {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

// Absolute, without "." and ".." or doubled slashes, links in the existing part resolved.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
        absolute = path;
    fs::path canonical = fs::weakly_canonical(absolute.lexically_normal(), error);
    return error ? absolute.lexically_normal() : canonical;
}

// Whether writing to `destination` would write `target`: the same path once resolved, the
// same file (a link of either kind), or the same name in the same folder reached another way.
bool same_place(const fs::path& destination, const fs::path& target) {
    const fs::path a = resolved(destination);
    const fs::path b = resolved(target);
    if (a == b)
        return true;
    const auto file_a = identity_of(a);
    if (file_a && file_a == identity_of(b))
        return true;
    if (a.filename() != b.filename())
        return false;
    const auto folder_a = identity_of(a.parent_path());
    return folder_a && folder_a == identity_of(b.parent_path());
}

}  // namespace

// ---- Logins of the open session ----------------------------------------------------------------

std::expected<std::vector<EntrySummary>, std::string> Core::list_entries(std::string_view query) {
    const SecretString search = search_text(query);
    CoreGuard guard = inner();
    if (!guard->session)
        return fail(kLockedText);
    guard->ensure_index();
    const SessionIndex& index = guard->index;
    const std::vector<std::uint32_t> selected = index.select(search.view());
    std::vector<EntrySummary> summaries;
    summaries.reserve(selected.size());
    for (std::uint32_t position : selected) {
        const SummaryFields fields = summary_fields(*guard, position);
        summaries.push_back(EntrySummary{SecretString(fields.id), SecretString(index.title(position)),
                                         SecretString(index.site(position)), SecretString(fields.username),
                                         fields.has_password});
    }
    return summaries;
}

std::expected<SecretString, std::string> Core::list_entries_json(std::string_view query,
                                                                  std::size_t offset,
                                                                  std::size_t limit) {
    const SecretString search = search_text(query);
    CoreGuard guard = inner();
    if (!guard->session)
        return fail(kLockedText);
    guard->ensure_index();
    const SessionIndex& index = guard->index;
    const std::vector<std::uint32_t> selected = index.select(search.view());
    const std::size_t from = std::min(offset, selected.size());
    const auto range = std::span(selected).subspan(from, std::min(limit, selected.size() - from));
    if (const UnlockedVault* vault = guard->vault())
        return index.list_json(range, vault->data.entries);
    return index.list_json(range, guard->spreadsheet()->logins);
}

std::expected<EntryView, std::string> Core::get_entry(std::string_view id) {
    std::optional<Login> login;
    bool editable = false;
    {
        CoreGuard guard = inner();
        if (!guard->session)
            return fail(kLockedText);
        login = guard->find_login(id);
        editable = guard->vault() != nullptr;
    }
    if (!login)
        return fail(kMayHaveChangedText);
    EntryView view;
    view.id = login->id;
    view.title = display_title(*login);
    view.websites = login->websites;
    for (const SecretString& website : login->websites) {
        if (auto normalized = site::normalize_website(website.view()))
            view.web_hosts.push_back(normalized->display_host());
    }
    view.username = login->username;
    view.email = login->email;
    view.notes = login->notes;
    for (const LoginExtra& extra : login->extras)
        view.extras.emplace_back(SecretString(extra.label_text()), extra.value);
    view.row = login->row;
    view.has_password = !login->password.empty();
    view.editable = editable;
    return view;
}

std::expected<SecretString, std::string> Core::entry_secret(std::string_view id,
                                                            std::string_view field) {
    std::optional<Login> login;
    {
        CoreGuard guard = inner();
        if (!guard->session)
            return fail(kLockedText);
        login = guard->find_login(id);
    }
    if (!login)
        return fail(kNoLongerAvailableText);
    if (field == "password")
        return std::move(login->password);
    if (field == "username")
        return SecretString(login_name(*login));
    return fail(kUnknownFieldText);
}

std::expected<WebAddress, std::string> Core::website_url(std::string_view id) {
    std::optional<Login> login = inner()->find_login(id);
    if (!login)
        return fail(kNoLongerAvailableText);
    for (const SecretString& website : login->websites) {
        if (!site::normalize_website(website.view()))
            continue;
        std::string candidate;
        if (website.view().find("://") != std::string_view::npos) {
            candidate = website.view();
        } else {
            candidate = "https://";
            candidate += text::trim(website.view());
        }
        // Only http and https parse; every other scheme is refused by the parser.
        if (auto parsed = url::parse_url(candidate))
            return WebAddress{std::move(candidate), parsed->href()};
    }
    return fail(kNoWebAddressText);
}

std::expected<std::string, std::string> Core::save_entry(const commands::EntryInput& input) {
    const std::string_view title = text::trim(input.title.view());
    const bool any_website = std::any_of(
        input.websites.begin(), input.websites.end(),
        [](const SecretString& website) { return !text::trim(website.view()).empty(); });
    if (title.empty() && !any_website)
        return fail(kNeedsNameText);
    if (input.title.size() > kMaxTitleBytes || input.username.size() > kMaxUsernameBytes ||
        input.password.size() > kMaxPasswordBytes || input.notes.size() > kMaxNotesBytes ||
        input.websites.size() > kMaxWebsites)
        return fail(kTooLongText);

    VaultEntry entry;
    entry.title = SecretString(title);
    for (const SecretString& website : input.websites) {
        const std::string_view trimmed = text::trim(website.view());
        if (!trimmed.empty())
            entry.websites.emplace_back(trimmed);
    }
    entry.username = input.username;
    entry.password = input.password;
    entry.notes = input.notes;
    std::string new_id;
    if (!input.id) {
        auto uuid = random_uuid_v4();
        if (!uuid)
            return fail(VaultError::io(uuid.error()));
        new_id = std::move(*uuid);
    }

    std::lock_guard file_lock(vault_file_mutex_);
    FileBytes sealed;
    {
        CoreGuard guard = inner();
        auto changing = vault_to_change(*guard);
        if (!changing)
            return std::unexpected(std::move(changing.error()));
        UnlockedVault* vault = *changing;
        guard->ensure_index();
        std::vector<VaultEntry>& entries = vault->data.entries;
        const SecretString stamp{std::string_view(now_rfc3339())};
        entry.modified = stamp;

        std::optional<std::size_t> position;  // of the changed entry; none for a new one
        if (input.id) {
            const auto found = std::find_if(entries.begin(), entries.end(),
                                            [&](const VaultEntry& e) { return e.id == *input.id; });
            if (found == entries.end())
                return fail(kNoLongerExistsText);
            position = static_cast<std::size_t>(found - entries.begin());
            entry.id = found->id;
            entry.created = found->created;
        } else {
            entry.id = SecretString(std::string_view(new_id));
            entry.created = stamp;
        }
        IndexRow row = make_row(entry);
        std::optional<IndexRow> old_row;  // for undoing a refused change
        if (position)
            old_row = make_row(entries[*position]);

        // The index first (it may fail, leaving everything as it was), then the entry with moves
        // that cannot throw; `entry` keeps what it replaced, for a refusal.
        if (position) {
            guard->index.replace(*position, std::move(row));
            std::swap(entries[*position], entry);
        } else {
            entries.reserve(entries.size() + 1);
            guard->index.append(std::move(row));
            entries.push_back(std::move(entry));
        }
        auto bytes = seal_checked(*vault);
        if (!bytes) {
            // Nothing is written: memory goes back to what the disk holds.
            if (position) {
                std::swap(entries[*position], entry);
                guard->index.replace(*position, std::move(*old_row));
            } else {
                entries.pop_back();
                const std::size_t last = entries.size();
                guard->index.erase(std::span(&last, 1));
            }
            return std::unexpected(std::move(bytes.error()));
        }
        sealed = std::move(*bytes);
        if (position)
            new_id = std::string(entries[*position].id.view());
    }
    if (auto written = write_sealed(vault_path_, sealed); !written)
        return std::unexpected(std::move(written.error()));
    return new_id;
}

std::expected<void, std::string> Core::delete_entry(std::string_view id) {
    std::lock_guard file_lock(vault_file_mutex_);
    FileBytes sealed;
    {
        CoreGuard guard = inner();
        UnlockedVault* vault = guard->vault();
        if (vault == nullptr)
            return fail(kLockedText);
        guard->ensure_index();
        std::vector<VaultEntry>& entries = vault->data.entries;
        std::vector<std::size_t> removed;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].id.view() == id)
                removed.push_back(i);
        }
        if (removed.empty())
            return fail(kNoLongerExistsText);
        if (guard->recovery_unwritten)
            return fail(kSavesRefusedText);
        guard->index.erase(removed);
        std::erase_if(entries, [id](const VaultEntry& entry) { return entry.id.view() == id; });
        auto bytes = seal_checked(*vault);
        if (!bytes)
            return std::unexpected(std::move(bytes.error()));
        sealed = std::move(*bytes);
    }
    return write_sealed(vault_path_, sealed);
}

// ---- The vault's life cycle --------------------------------------------------------------------

std::expected<void, std::string> Core::vault_create(std::string_view password) {
    std::lock_guard file_lock(vault_file_mutex_);
    if (vault_exists(vault_path_))
        return fail(kVaultExistsText);
    auto created = create_vault(password, kdf_);
    if (!created)
        return fail(created.error());
    if (auto saved = save_vault(vault_path_, *created); !saved)
        return fail(saved.error());
    SessionIndex index = SessionIndex::of_entries(created->data.entries);
    if (hooks_.vault_file_done)
        hooks_.vault_file_done();

    CoreGuard guard = inner();
    guard->settings.mode = Mode::vault;
    guard->settings.onboarded = true;
    guard->open_session(std::move(*created), std::move(index));
    ++guard->source_generation;
    record_activity();
    return save_settings(guard);
}

std::expected<void, std::string> Core::vault_unlock(std::string_view password) {
    std::lock_guard file_lock(vault_file_mutex_);
    auto opened = open_vault(vault_path_, password);
    if (!opened) {
        if (opened.error().kind() == VaultErrorKind::NotFound)
            return fail(kNoVaultText);
        return fail(opened.error());
    }
    const bool unwritten = recovery_unwritten(*opened);
    SessionIndex index = SessionIndex::of_entries(opened->vault.data.entries);
    // The file, the plaintext and the index's parts are gone by now; their memory, much of it in
    // the reading threads' own heaps, goes back to the system rather than waiting there.
    ::malloc_trim(0);
    if (hooks_.vault_file_done)
        hooks_.vault_file_done();

    std::optional<std::string> notice;
    if (unwritten)
        notice = std::string(kRecoveryUnwrittenNotice);
    else if (opened->source == RecoverySource::NewCopy)
        notice = std::string(kRecoveredFromNewNotice);
    else if (opened->source == RecoverySource::PreviousCopy)
        notice = std::string(kRecoveredFromPreviousNotice);

    CoreGuard guard = inner();
    guard->notice = std::move(notice);
    guard->settings.mode = Mode::vault;
    guard->open_session(std::move(opened->vault), std::move(index));
    guard->recovery_unwritten = unwritten;
    ++guard->source_generation;
    record_activity();
    return save_settings(guard);
}

std::expected<void, std::string> Core::change_master_password(std::string_view current,
                                                              std::string_view next) {
    std::lock_guard file_lock(vault_file_mutex_);
    // The current password is proved against the open vault, which is what a save will write;
    // the file on disk is used only when no vault is open.
    std::optional<KeyWrap> open_wrap;
    SecretBytes data_key;
    {
        CoreGuard guard = inner();
        if (const UnlockedVault* vault = guard->vault()) {
            open_wrap = key_wrap_of(*vault);
            data_key = vault->data_key;
        }
    }
    if (open_wrap) {
        if (auto proved = verify_key_wrap(*open_wrap, current); !proved)
            return fail(proved.error());
    } else {
        auto bytes = read_vault_bytes(vault_path_);
        if (!bytes)
            return fail(bytes.error());
        if (!*bytes)
            return std::unexpected(IoError::from_errno(ENOENT).text());
        if (auto proved = unlock_vault(**bytes, current); !proved)
            return fail(proved.error());
        // No vault can be opened while the vault-file lock is held.
        return fail(kLockedText);
    }

    // The new key wrap is derived outside the inner mutex too; only a vault-file operation could
    // replace the open vault meanwhile, and this one holds that lock.
    if (auto rule = check_master_password(next); !rule)
        return fail(rule.error());
    auto wrap = wrap_data_key(next, kdf_, data_key);
    if (!wrap)
        return fail(wrap.error());

    FileBytes sealed;
    KeyWrap old_wrap;
    {
        CoreGuard guard = inner();
        auto changing = vault_to_change(*guard);
        if (!changing)
            return std::unexpected(std::move(changing.error()));
        UnlockedVault* vault = *changing;
        old_wrap = key_wrap_of(*vault);
        set_key_wrap(*vault, std::move(*wrap));
        auto bytes = seal_checked(*vault);
        if (!bytes) {
            set_key_wrap(*vault, std::move(old_wrap));
            return std::unexpected(std::move(bytes.error()));
        }
        sealed = std::move(*bytes);
    }
    if (auto written = write_sealed(vault_path_, sealed); !written) {
        // The disk keeps the old password, so memory must too: otherwise the next save of any
        // edit would write the new one while the user was told it did not take.
        CoreGuard guard = inner();
        if (UnlockedVault* vault = guard->vault())
            set_key_wrap(*vault, std::move(old_wrap));
        return written;
    }
    return {};
}

std::expected<void, std::string> Core::backup_vault(const fs::path& destination) {
    std::lock_guard file_lock(vault_file_mutex_);
    CoreGuard guard = inner();
    UnlockedVault* vault = guard->vault();
    if (vault == nullptr)
        return fail(kBackupLockedText);
    // The next save or unlock replaces or removes P.new and P.previous, so they are no place
    // for a backup either.
    for (std::string_view suffix : {std::string_view(), kNewSuffix, kPreviousSuffix}) {
        const fs::path target =
            suffix.empty() ? vault_path_ : vault_sibling_path(vault_path_, suffix);
        if (same_place(destination, target))
            return fail(kBackupSamePlaceText);
    }
    if (auto bytes = seal_checked(*vault); !bytes)
        return std::unexpected(std::move(bytes.error()));
    if (auto written = write_vault_backup(*vault, destination); !written)
        return fail(written.error());
    return {};
}

std::expected<std::optional<std::string>, std::string> Core::restore_vault(
    const fs::path& backup, std::string_view password) {
    std::lock_guard file_lock(vault_file_mutex_);
    auto restored = restore_vault_backup(vault_path_, backup, password);
    if (!restored)
        return fail(restored.error());
    SessionIndex index = SessionIndex::of_entries(restored->vault.data.entries);
    std::optional<std::string> kept;
    if (restored->before_restore)
        kept = display_text(*restored->before_restore);
    if (hooks_.vault_file_done)
        hooks_.vault_file_done();

    CoreGuard guard = inner();
    guard->settings.mode = Mode::vault;
    guard->settings.onboarded = true;
    guard->open_session(std::move(restored->vault), std::move(index));
    ++guard->source_generation;
    record_activity();
    if (auto saved = save_settings(guard); !saved)
        return std::unexpected(std::move(saved.error()));
    return kept;
}

std::expected<std::string, std::string> Core::vault_set_aside() {
    std::lock_guard file_lock(vault_file_mutex_);
    CoreGuard guard = inner();
    if (guard->vault() != nullptr)
        return fail(kVaultOpenText);
    auto moved = set_vault_aside(vault_path_);
    if (!moved)
        return std::unexpected("Quillnest couldn't move the old vault aside (" +
                               moved.error().message() + ").");
    guard->reset_to_setup();
    if (auto saved = save_settings(guard); !saved)
        return std::unexpected(std::move(saved.error()));
    return *moved ? display_text((*moved)->filename()) : std::string();
}

}  // namespace quillnest::state
