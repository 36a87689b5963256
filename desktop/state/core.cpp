/*
 * Implements CoreInner's session bookkeeping and Core's settings, locking, idle and view
 * operations. Each operation takes the inner guard through inner() and changes CoreInner under it;
 * set_preferences, reset_mode and finish_browser_step also save the settings under that same
 * guard. Releasing the guard frees the mutex and then runs the lock listener when close_session
 * set lockable_closed. Dropping data bumps source_generation or pending_generation, so a workbook
 * load or an inspection still running stores nothing when it finishes.
 */
#include "state/core.h"

#include <time.h>

#include <array>
#include <cassert>
#include <utility>

#include "common/clock.h"
#include "common/version.h"
#include "paths/file_write.h"
#include "state/state_view.h"
#include "vault/vault_store.h"

namespace quillnest::state {

namespace {

constexpr std::string_view kSaveFailurePrefix = "Couldn't save settings: ";

// Drops what locking drops: a vault, an encrypted workbook, the chosen file. Destroying them wipes
// their secrets and cannot throw.
void drop_lockable(CoreInner& inner) noexcept {
    // A loaded unencrypted workbook stays open, because it can be read again without a secret;
    // close_session itself sets lockable_closed for what it closes here.
    if (inner.vault() != nullptr) {
        inner.close_session();
    } else if (const LoadedSpreadsheet* sheet = inner.spreadsheet();
               sheet != nullptr && sheet->encrypted) {
        inner.close_session();
    }
    // A load of an encrypted workbook still running (a refresh with the kept password) must not
    // open it again behind the lock.
    if (inner.settings.excel && inner.settings.excel->encrypted)
        ++inner.source_generation;
    // Besides the file, this bumps pending_generation, so an inspection still decrypting lets its
    // file go when it arrives.
    inner.drop_pending();
}

// Mirrors drop_lockable's test, so lock_if_idle counts idle time only for what a lock would
// actually close.
bool has_lockable(const CoreInner& inner) noexcept {
    if (inner.vault() != nullptr)
        return true;
    const LoadedSpreadsheet* sheet = inner.spreadsheet();
    return sheet != nullptr && sheet->encrypted;
}

}  // namespace

std::string_view lock_state_name(LockState state) noexcept {
    static constexpr std::array<std::string_view, 4> kNames = {"setup", "unlocked", "locked",
                                                               "error"};
    // Indexed by the enumerator's value, so the order here must follow LockState's declaration.
    return kNames[static_cast<std::size_t>(state)];
}

// ---- CoreInner ---------------------------------------------------------------------------------

LockState CoreInner::lock_state() const noexcept {
    // Only excel mode falls through to look at the workbook, its source and the load error.
    switch (settings.mode) {
        case Mode::none:
            return LockState::setup;
        case Mode::vault:
            return vault() != nullptr ? LockState::unlocked : LockState::locked;
        case Mode::excel:
            break;
    }
    if (spreadsheet() != nullptr)
        return LockState::unlocked;
    if (!settings.excel || !settings.excel->encrypted)
        return LockState::error;  // an unencrypted workbook that is not loaded failed to load
    // An encrypted workbook that is not loaded is locked (waiting for its password) unless the
    // last load left an error text; an empty text counts as no error.
    const bool no_error = !excel_error || excel_error->empty();
    return no_error ? LockState::locked : LockState::error;
}

UnlockedVault* CoreInner::vault() noexcept {
    return session ? std::get_if<UnlockedVault>(&*session) : nullptr;
}
const UnlockedVault* CoreInner::vault() const noexcept {
    return session ? std::get_if<UnlockedVault>(&*session) : nullptr;
}
LoadedSpreadsheet* CoreInner::spreadsheet() noexcept {
    return session ? std::get_if<LoadedSpreadsheet>(&*session) : nullptr;
}
const LoadedSpreadsheet* CoreInner::spreadsheet() const noexcept {
    return session ? std::get_if<LoadedSpreadsheet>(&*session) : nullptr;
}

// Any caller that needs recovery_unwritten set must set it after this call, because this clears
// it.
void CoreInner::open_session(Session opened, SessionIndex opened_index) noexcept {
    session = std::move(opened);
    index = std::move(opened_index);
    recovery_unwritten = false;
}

void CoreInner::close_session() noexcept {
    const LoadedSpreadsheet* sheet = spreadsheet();
    // Checked before the reset, while the session still tells what it held; closing an unencrypted
    // workbook or nothing sets no flag.
    if (vault() != nullptr || (sheet != nullptr && sheet->encrypted))
        lockable_closed = true;
    session.reset();
    index = SessionIndex();
    recovery_unwritten = false;
}

void CoreInner::reset_to_setup() noexcept {
    settings.mode = Mode::none;
    settings.excel.reset();
    close_session();
    // Clearing the source and bumping the generation makes a workbook load still running store
    // nothing; the settings are left for the caller to save.
    ++source_generation;
    excel_error.reset();
    drop_pending();
}

void CoreInner::drop_pending() noexcept {
    pending.reset();
    ++pending_generation;
}

std::optional<PendingFile> CoreInner::take_pending() {
    // With no file there is nothing to take, and an inspection still on its way is a wizard's
    // newer choice: it keeps its file.
    if (!pending)
        return std::nullopt;
    // Moving out leaves pending engaged but emptied; drop_pending then resets it and bumps the
    // generation.
    std::optional<PendingFile> taken = std::move(pending);
    drop_pending();
    return taken;
}

void CoreInner::ensure_index() {
    std::size_t count = 0;
    if (const UnlockedVault* open = vault())
        count = open->data.entries.size();
    else if (const LoadedSpreadsheet* sheet = spreadsheet())
        count = sheet->logins.size();
    // Staleness is judged by size alone: a vault of 12 entries with an empty index is rebuilt,
    // while an index of 12 is kept as it is.
    if (index.size() == count)
        return;
    if (const UnlockedVault* open = vault())
        index = SessionIndex::of_entries(open->data.entries);
    else if (const LoadedSpreadsheet* sheet = spreadsheet())
        index = SessionIndex::of_logins(sheet->logins);
    else
        index = SessionIndex();
}

WorkbookRead CoreInner::start_workbook_read() noexcept {
    // Example: load_generation 7 and no read running gives load number 8; a second read
    // overlapping it gets 9, because numbers_given is reset only while running is zero.
    if (reads.running == 0)
        reads.numbers_given = load_generation;
    ++reads.running;
    return WorkbookRead{++reads.started, ++reads.numbers_given, source_generation};
}

// Each start needs exactly one finish, or running stays above zero and numbering never restarts
// from load_generation.
void CoreInner::finish_workbook_read() noexcept { --reads.running; }

std::optional<Login> CoreInner::find_login(std::string_view id) const {
    // The workbook is searched first, then a vault entry is converted with login_from_entry; only
    // the first login with the id is answered.
    if (const LoadedSpreadsheet* sheet = spreadsheet()) {
        for (const Login& login : sheet->logins) {
            if (login.id.view() == id)
                return login;
        }
    } else if (const UnlockedVault* open = vault()) {
        for (const VaultEntry& entry : open->data.entries) {
            if (entry.id.view() == id)
                return login_from_entry(entry);
        }
    }
    return std::nullopt;
}

// ---- Clock -------------------------------------------------------------------------------------

std::int64_t activity_now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Nanoseconds are dropped, so idle comparisons work in whole seconds.
    return static_cast<std::int64_t>(now.tv_sec);
}

// ---- Core --------------------------------------------------------------------------------------

std::shared_ptr<Core> Core::create(std::filesystem::path settings_path,
                                   std::filesystem::path vault_path, KdfParams kdf) {
    LoadedSettings loaded = load_settings(settings_path);
    remove_stale_temp_files(folder_of(settings_path));
    // Token is private, so only create can build a Core even though make_shared needs a public
    // constructor.
    auto core = std::make_shared<Core>(Token{}, std::move(settings_path), std::move(vault_path),
                                       kdf, std::move(loaded.settings));
    // The lock listener cannot be set yet, so a lock during this start-up load runs no listener.
    core->load_source_at_start();
    return core;
}

Core::Core(Token, std::filesystem::path settings_path, std::filesystem::path vault_path,
           KdfParams kdf, Settings settings)
    : settings_path_(std::move(settings_path)),
      vault_path_(std::move(vault_path)),
      kdf_(kdf),
      last_activity_(activity_now()) {
    inner_.settings = std::move(settings);
}

CoreGuard Core::inner() { return CoreGuard(*this, inner_mutex_, inner_); }

CoreGuard::~CoreGuard() {
    if (!lock_.owns_lock())
        return;  // moved from
    // The flag is taken and cleared under the mutex, so only one guard runs the listener for each
    // closing.
    const bool locked = std::exchange(inner_->lockable_closed, false);
    // Unlocking first lets the listener take the inner guard again without waiting on itself.
    lock_.unlock();
    if (!locked || !core_->lock_listener_)
        return;
    try {
        core_->lock_listener_();
    } catch (...) {
        // The listener only posts to the main loop; out of memory, there is nothing to do.
    }
}

BrowserTimesGuard Core::browser_request_times(const CoreGuard& guard) {
    // The guard is only proof that the caller holds this Core's inner mutex, which keeps the lock
    // order; it is used in the assert alone.
    assert(&guard.core() == this);
    (void)guard;
    return BrowserTimesGuard(browser_times_mutex_, browser_times_);
}

std::expected<void, std::string> Core::save_settings(const CoreGuard& guard) const {
    assert(&guard.core() == this);
    // Serialising first means a failure writes nothing and leaves the file as it was.
    auto text = settings_file_text(guard->settings);
    if (!text)
        return std::unexpected(std::string(kSaveFailurePrefix) + text.error().text());
    // Unchanged settings are not rewritten: an unlock on a read-only disk (a vault recovered in
    // memory only) must not fail on a file it would leave as it is.
    if (settings_file_holds(settings_path_, *text))
        return {};
    if (auto written = write_file_atomically(settings_path_, *text); !written)
        return std::unexpected(std::string(kSaveFailurePrefix) + written.error().text());
    return {};
}

std::expected<void, std::string> Core::set_preferences(const Preferences& preferences) {
    // Both values are checked before the guard is taken, so a bad request changes nothing.
    if (preferences.idle_lock_minutes && !is_idle_choice(*preferences.idle_lock_minutes))
        return std::unexpected(std::string(kUnsupportedIdleText));
    if (preferences.clipboard_clear_seconds &&
        !is_clipboard_choice(*preferences.clipboard_clear_seconds))
        return std::unexpected(std::string(kUnsupportedClipboardText));
    // The guard is held through the save, so no other change can come between storing the values
    // and writing them.
    CoreGuard guard = inner();
    Settings& settings = guard->settings;
    if (preferences.idle_lock_minutes)
        settings.idle_lock_minutes = *preferences.idle_lock_minutes;
    if (preferences.clipboard_clear_seconds)
        settings.clipboard_clear_seconds = *preferences.clipboard_clear_seconds;
    if (preferences.browser_integration)
        settings.browser_integration = *preferences.browser_integration;
    if (preferences.auto_update_check)
        settings.auto_update_check = *preferences.auto_update_check;
    return save_settings(guard);
}

std::expected<void, std::string> Core::reset_mode() {
    CoreGuard guard = inner();
    guard->reset_to_setup();
    return save_settings(guard);
}

// The temporary guard lives only for this statement.
void Core::cancel_pending() { inner()->drop_pending(); }

void Core::dismiss_notice() { inner()->notice.reset(); }

std::expected<void, std::string> Core::finish_browser_step() {
    CoreGuard guard = inner();
    guard->settings.browser_step_done = true;
    return save_settings(guard);
}

void Core::lock() {
    CoreGuard guard = inner();
    // The listener, when something was closed, runs as this guard is destroyed on return.
    drop_lockable(*guard);
}

void Core::record_activity(std::int64_t now) noexcept { last_activity_.store(now); }

std::int64_t Core::last_activity() const noexcept { return last_activity_.load(); }

bool Core::lock_if_idle(std::int64_t now) {
    std::uint32_t idle_minutes = 0;
    {
        // The guard is released before lock(), which takes the non-re-entrant mutex again.
        CoreGuard guard = inner();
        if (!has_lockable(*guard))
            return false;  // an unencrypted workbook is never locked for idleness
        idle_minutes = guard->settings.idle_lock_minutes;
    }
    // Activity recorded from here on does not stop the lock: the decision is made.
    const std::int64_t elapsed = now - last_activity();
    // Example: an idle time of 5 minutes and last activity 1000 does not lock at 1299 (299 < 300)
    // and locks at 1300; a now before the last activity gives a negative elapsed and never locks.
    if (elapsed < static_cast<std::int64_t>(idle_minutes) * 60)
        return false;
    lock();
    return true;
}

StateView Core::state_view() {
    // The fixed parts are filled before the guard is taken, which keeps the lock short.
    StateView view;
    view.app_version = std::string(kAppVersion);
    view.platform = std::string(kPlatformName);
    view.idle_choices.assign(kIdleChoices.begin(), kIdleChoices.end());
    view.clipboard_choices.assign(kClipboardChoices.begin(), kClipboardChoices.end());

    CoreGuard guard = inner();
    const CoreInner& state = *guard;
    const Settings& settings = state.settings;
    const LoadedSpreadsheet* sheet = state.spreadsheet();
    // The workbook view exists only in excel mode with a source; count, load time and protection
    // are filled only while it is loaded.
    if (settings.mode == Mode::excel && settings.excel) {
        ExcelView excel;
        excel.path = settings.excel->path;
        excel.file_name = file_name_text(settings.excel->path);
        excel.sheet = settings.excel->mapping.sheet;
        excel.encrypted = settings.excel->encrypted;
        excel.error = state.excel_error;
        excel.refresh_note = state.refresh_note;
        if (sheet != nullptr) {
            excel.count = sheet->logins.size();
            excel.loaded_at = sheet->loaded_at;
            excel.protection = sheet->protection;
        }
        view.excel = std::move(excel);
    }
    // Neither session leaves entry_count at its default.
    if (const UnlockedVault* vault = state.vault())
        view.entry_count = vault->data.entries.size();
    else if (sheet != nullptr)
        view.entry_count = sheet->logins.size();

    view.onboarded = settings.onboarded;
    view.mode = settings.mode;
    view.lock = state.lock_state();
    view.idle_lock_minutes = settings.idle_lock_minutes;
    view.clipboard_clear_seconds = settings.clipboard_clear_seconds;
    view.browser_integration = settings.browser_integration;
    view.browser_step_done = settings.browser_step_done;
    view.extensions_seen = settings.extensions_seen;
    view.auto_update_check = settings.auto_update_check;
    view.update = state.update;
    view.last_browser = state.last_browser;
    view.notice = state.notice;
    // vault_exists looks at the file system while the guard is still held.
    view.vault_exists = vault_exists(vault_path_);
    return view;
}

UpdateStatus Core::update_status() { return inner()->update; }

void Core::set_update_status(UpdateStatus status, const StateChangedNotifier& notifier) {
    // Compared outside the mutex: two setters racing both store, the last one wins.
    if (update_status() == status)
        return;
    inner()->update = std::move(status);
    // The temporary guard of the store has been destroyed by now, so the notifier runs with no
    // lock held.
    notifier.notify();
}

std::function<void()> lock_before_update_exit(std::shared_ptr<Core> core) {
    return [core = std::move(core)] { core->lock(); };
}

}  // namespace quillnest::state
