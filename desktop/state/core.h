#pragma once

// The desktop program's one state object.
//
// Start-up builds one Core with Core::create and shares it (std::shared_ptr) with the shell, the
// commands, the browser-bridge handler, the idle-lock ticker and the updater for the life of the
// process. Everything that changes while the program runs is in CoreInner, behind one mutex; the
// time of the last user activity is an atomic outside it, and the times of recent browser fill and
// copy requests have a mutex of their own.
//
// Threads. The GTK main thread runs the sync commands; the run time's workers run task commands,
// the idle-lock ticker and the update loop; its blocking pool runs browser requests. Any of them
// may call any operation here. No operation waits for the main thread, and no caller may wait for
// the main thread (the clipboard, a dialog) while it holds a lock of Core: the main thread's sync
// commands take those locks, and the two would wait on each other for good.
//
// Lock order, always taken in this order and never the other way:
//   1. the vault-file lock (serialises the operations that write the vault file),
//   2. the inner-state mutex (Core::inner),
//   3. the browser-request times (Core::browser_request_times, which asks for the inner guard).
// The mutexes are plain std::mutex, not re-entrant: an operation that takes the inner mutex
// (lock, reset_mode, state_view, ...) must not be called while holding a guard. Operations that
// expect the caller to hold it take the guard as a parameter (save_settings, lock_state,
// browser_request_times), so they cannot be called unlocked.
//
// Exception safety. C++ has no lock poisoning: a throwing operation leaves the state as it was.
// Operations prepare their results in locals and commit them with moves that cannot throw;
// dropping open data (a vault, a workbook, a chosen file) never throws and wipes its secrets.
//
// Idle time is measured on CLOCK_BOOTTIME (activity_now): monotonic, and counting suspend, so a
// clock set back never keeps data open and a laptop woken after the idle time locks at the next
// check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "commands/command_args.h"
#include "common/expected.h"
#include "common/secret.h"
#include "logins/logins.h"
#include "mapping/mapping.h"
#include "protocol/protocol.h"
#include "sheet/sheet.h"
#include "state/browser_requests.h"
#include "state/clipboard.h"
#include "state/entries.h"
#include "state/notifier.h"
#include "state/search_index.h"
#include "state/settings.h"
#include "state/update_status.h"
#include "state/wizard.h"
#include "vault/vault_file.h"

namespace quillnest::state {

// ---- Open data -----------------------------------------------------------------------------------

// The linked workbook read into memory.
struct LoadedSpreadsheet {
    std::vector<Login> logins;  // from the mapped sheet, in row order
    std::string fingerprint;    // of the file's bytes; a reload compares it
    std::string loaded_at;      // RFC 3339 time of the load
    WorkbookProtection protection;
    std::optional<SecretString> password;  // kept only for an encrypted workbook
    bool encrypted = false;
};

// The open data: an unlocked vault or the loaded workbook.
using Session = std::variant<UnlockedVault, LoadedSpreadsheet>;

// The file chosen in the spreadsheet wizard.
struct PendingFile {
    struct Csv {};
    // The facts of a workbook file, as read_spreadsheet_file gives them.
    struct WorkbookFile {
        std::optional<std::uint64_t> modified;
        std::string fingerprint;
        std::uint64_t size = 0;
    };

    std::variant<Csv, WorkbookFile> format;
    std::filesystem::path path;
    Workbook workbook;
    std::vector<Login> review;  // the logins of the last import review
    std::optional<SecretString> password;
};

// ---- What the page sees --------------------------------------------------------------------------

// One word for what the page may show.
enum class LockState : std::uint8_t {
    setup,     // no way of use chosen: the mode chooser
    unlocked,  // data is open: the main screen
    locked,    // data exists but is closed: ask for the password
    error,     // the linked workbook cannot be shown: its error
};

// "setup", "unlocked", "locked", "error".
std::string_view lock_state_name(LockState state) noexcept;

// The last fill or copy answered to a browser.
struct LastBrowserAction {
    std::string action;   // "fill" or "copy"
    std::string title;    // display_title of the login, not shortened
    std::string site;     // display host of the page's own host
    std::string browser;  // "chrome" or "firefox"
    std::string at;       // RFC 3339 time of the answer

    friend bool operator==(const LastBrowserAction&, const LastBrowserAction&) = default;
};

// ---- The state behind the mutex ------------------------------------------------------------------

// One read of the linked workbook, as numbered when it starts (CoreInner::start_workbook_read).
struct WorkbookRead {
    std::uint64_t order = 0;              // reads are numbered in the order they start
    std::uint64_t load_number = 0;        // what its logins' ids carry: s<load_number>r<row>
    std::uint64_t source_generation = 0;  // CoreInner::source_generation at its start
};

// The reads of the linked workbook that have started and what was stored of them. Any caller
// may start one (the load at start, excel_accept, excel_unlock, excel_refresh) while another is
// still reading the file, and they finish in any order. The newest read started wins: a result,
// success or failure, is stored only when no newer read has stored one already.
struct WorkbookReads {
    std::uint64_t started = 0;        // reads started so far; numbers them
    std::uint32_t running = 0;        // started and not finished
    std::uint64_t numbers_given = 0;  // the highest load number given to a read
    std::uint64_t newest_stored = 0;  // the order of the newest read whose result is stored
    // What that read answered: the number of logins it opened, or its failure text.
    std::expected<std::uint64_t, std::string> newest_answer{0};
};

struct CoreInner {
    std::optional<PendingFile> pending;
    // Bumped when an inspection starts, whenever the chosen file is dropped, and when a chosen
    // file is taken (an attempt to take one when there is none changes nothing). An inspection
    // captures it at its start and keeps its file only if it is unchanged when the file has been
    // read: one still reading (and decrypting) when the user cancels, a lock, a reset or a
    // set-aside comes, a file is taken, or a newer inspection starts, lets its file go when it
    // arrives. So the program never holds a file the user let go of, whoever asked in what order.
    std::uint64_t pending_generation = 0;
    UpdateStatus update;  // changed only through Core::set_update_status
    Settings settings;
    std::optional<std::string> excel_error;   // message of the last failed workbook load
    std::optional<std::string> refresh_note;  // what the last reload found
    std::optional<LastBrowserAction> last_browser;
    std::optional<std::string> notice;  // one-time message, memory only
    // The open data. Changed through open_session and close_session, so that `index` follows.
    std::optional<Session> session;
    SessionIndex index;  // the list's derived data of the session's logins
    // The load number of the open workbook's logins (their ids are s<N>r<row>): every stored
    // load has a higher one than the load before it.
    std::uint64_t load_generation = 0;
    WorkbookReads reads;
    // Bumped whenever the mode or the workbook source changes, or an encrypted workbook is locked.
    // A workbook load captures it with the source and stores its result only if it is unchanged,
    // so a load that finishes late never replaces what the user has done since.
    std::uint64_t source_generation = 0;
    // The open vault was recovered from a companion file that could not be written back in the
    // vault file's place. Until an unlock writes it, saves are refused: a save would take the
    // damaged file for the new ".previous" copy.
    bool recovery_unwritten = false;
    // An open vault or encrypted workbook was closed under the guard that holds this: when the
    // guard is released, the Core's lock listener runs.
    bool lockable_closed = false;

    // From the mode, the workbook source, the session and excel_error.
    LockState lock_state() const noexcept;

    // Replaces the session (dropping and wiping the one before) together with its index.
    void open_session(Session opened, SessionIndex opened_index) noexcept;
    // Drops the session and its index; their secrets are wiped. Closing an open vault or an
    // encrypted workbook counts as a lock (lockable_closed).
    void close_session() noexcept;
    // Back to no way of use chosen: the mode and the workbook source cleared, the session
    // closed, a workbook load still running made stale, the load error and the wizard's file
    // dropped. The caller saves the settings.
    void reset_to_setup() noexcept;
    // Drops the chosen file (its secrets wiped) and any inspection still on its way.
    void drop_pending() noexcept;
    // Takes the chosen file out of the state for the caller; an inspection still on its way is
    // dropped, as by drop_pending. With no chosen file it answers nothing and changes nothing:
    // an inspection on its way then keeps its file.
    std::optional<PendingFile> take_pending();
    // Builds the index when it does not match the session (a session set directly).
    void ensure_index();
    // Numbers a read of the linked workbook that starts now. Its load number is above every
    // number given to a read still running, so reads that overlap never share ids; when no read
    // runs, numbering goes on from the open workbook's, so a read that opened nothing leaves no
    // gap. The read must end with finish_workbook_read.
    WorkbookRead start_workbook_read() noexcept;
    void finish_workbook_read() noexcept;

    // A copy of the open login with this id (the first, compared byte for byte): a workbook
    // login, or a vault entry as a login. None when nothing is open or no login has the id.
    std::optional<Login> find_login(std::string_view id) const;

    // The open vault, or nullptr.
    UnlockedVault* vault() noexcept;
    const UnlockedVault* vault() const noexcept;
    // The loaded workbook, or nullptr.
    LoadedSpreadsheet* spreadsheet() noexcept;
    const LoadedSpreadsheet* spreadsheet() const noexcept;
};

class Core;

// Exclusive access to CoreInner for as long as it lives. Only Core::inner makes one. Released, it
// runs the Core's lock listener when an open vault or encrypted workbook was closed under it,
// after the mutex is free.
class CoreGuard {
public:
    CoreGuard(CoreGuard&&) noexcept = default;
    CoreGuard& operator=(CoreGuard&&) = delete;
    ~CoreGuard();

    CoreInner* operator->() const noexcept { return inner_; }
    CoreInner& operator*() const noexcept { return *inner_; }

    // The Core whose state this guard holds.
    const Core& core() const noexcept { return *core_; }

private:
    friend class Core;
    CoreGuard(const Core& core, std::mutex& mutex, CoreInner& inner)
        : core_(&core), lock_(mutex), inner_(&inner) {}

    const Core* core_;
    std::unique_lock<std::mutex> lock_;
    CoreInner* inner_;
};

// Whole seconds of CLOCK_BOOTTIME: the clock of the last activity and the idle lock.
std::int64_t activity_now() noexcept;

// The times of recent browser fill and copy requests, oldest first, for the rate limit.
using BrowserRequestTimes = std::deque<std::chrono::steady_clock::time_point>;

// Exclusive access to the browser-request times, taken while the inner guard is held.
class BrowserTimesGuard {
public:
    BrowserRequestTimes* operator->() const noexcept { return times_; }
    BrowserRequestTimes& operator*() const noexcept { return *times_; }

private:
    friend class Core;
    BrowserTimesGuard(std::mutex& mutex, BrowserRequestTimes& times)
        : lock_(mutex), times_(&times) {}

    std::unique_lock<std::mutex> lock_;
    BrowserRequestTimes* times_;
};

struct StateView;

// Preferences the page can change; each absent value stays as it is.
struct Preferences {
    std::optional<std::uint32_t> idle_lock_minutes;
    std::optional<std::uint32_t> clipboard_clear_seconds;
    std::optional<bool> browser_integration;
    std::optional<bool> auto_update_check;
};

inline constexpr std::string_view kLockedText = "Quillnest is locked.";
// While the open vault's recovery is not written back in the vault file's place.
inline constexpr std::string_view kSavesRefusedText =
    "Quillnest can't save changes until it has repaired the vault file. Lock Quillnest and "
    "unlock it again.";
inline constexpr std::string_view kUnsupportedIdleText = "Unsupported idle lock time.";
inline constexpr std::string_view kUnsupportedClipboardText = "Unsupported clipboard time.";

// Where Core::website_url found a web address.
struct WebAddress {
    std::string text;  // the website as typed, or "https://" and the trimmed website
    // What to hand to a browser: our URL parser's serialisation of `text`. Other parsers read
    // some texts differently (a backslash before "@", say), so the opener never gets `text`.
    std::string url;

    friend bool operator==(const WebAddress&, const WebAddress&) = default;
};

// Points where a test can stop an operation to force an interleaving with another one. Empty in
// the program. Each runs on the operation's thread with no state lock held, except the vault-file
// lock where noted.
struct CoreHooks {
    // Vault create, unlock and restore: the file work is done (the file written or read, the key
    // derived) and the session is not installed yet. The vault-file lock is held.
    std::function<void()> vault_file_done;
    // A workbook load has read the file and not stored anything yet. No lock is held.
    std::function<void()> workbook_read;
    // A workbook load has started (it is numbered, so it counts as started from here) and has
    // not read the file yet. No lock is held.
    std::function<void()> workbook_read_begins;
    // An inspection has read (and decrypted) the file at this path and not stored it yet. No
    // lock is held.
    std::function<void(const std::filesystem::path&)> file_inspected;
};

// ---- Core ----------------------------------------------------------------------------------------

class Core {
    struct Token {};

public:
    // Start-up: reads settings.json (a file that cannot be read or parsed is set aside and the
    // defaults taken), snaps unsupported idle and clipboard times without rewriting the file,
    // removes stale temporary files from the settings folder, and sets the last activity to now.
    // Never fails. Then an unencrypted linked workbook is read, once, with no refresh note; an
    // encrypted one waits for its password.
    static std::shared_ptr<Core> create(std::filesystem::path settings_path,
                                        std::filesystem::path vault_path, KdfParams kdf);

    Core(Token, std::filesystem::path settings_path, std::filesystem::path vault_path,
         KdfParams kdf, Settings settings);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const std::filesystem::path& settings_path() const noexcept { return settings_path_; }
    const std::filesystem::path& vault_path() const noexcept { return vault_path_; }
    // Key-derivation costs for a new vault and a new master password; never change.
    const KdfParams& kdf() const noexcept { return kdf_; }

    // ---- Locks (see the lock order above) ----

    // The inner state, exclusively, until the guard is dropped.
    CoreGuard inner();

    // The browser-request times. Asks for the inner guard, which keeps the lock order.
    BrowserTimesGuard browser_request_times(const CoreGuard& guard);

    // ---- Settings and mode ----

    // Writes the guard's settings to settings.json atomically. On failure the settings in memory
    // stay as the caller set them, and the answer is "Couldn't save settings: {error}".
    std::expected<void, std::string> save_settings(const CoreGuard& guard) const;

    // Checks both times first ("Unsupported idle lock time.", "Unsupported clipboard time.";
    // nothing changes), stores the given values and saves. A request without values still saves.
    std::expected<void, std::string> set_preferences(const Preferences& preferences);

    // Mode none, no workbook source, nothing open, no workbook error, no chosen file; saves.
    std::expected<void, std::string> reset_mode();

    // Drops the file chosen in the spreadsheet wizard, and the file of an inspection still on
    // its way when it arrives.
    void cancel_pending();

    // Clears the one-time notice. Nothing is saved.
    void dismiss_notice();

    // Marks the browser step of first use done and saves.
    std::expected<void, std::string> finish_browser_step();

    // Drops an unlocked vault and an encrypted workbook (an unencrypted one stays loaded: it can
    // be read again without a secret) and the chosen file. Saves nothing, sends no event.
    void lock();

    // ---- Activity and the idle lock ----

    // The page's activity, and the operations that count as activity, store the time here.
    void record_activity(std::int64_t now = activity_now()) noexcept;
    std::int64_t last_activity() const noexcept;

    // Locks when something lockable is open (a vault, an encrypted workbook) and at least the idle
    // time has passed since the last activity. now is on the activity clock; a time before the
    // last activity never locks. Holds the mutex for the decision only; true when it locked.
    bool lock_if_idle(std::int64_t now);

    // ---- The view and the update status ----

    // A snapshot of everything the page shows; shares nothing with the state.
    StateView state_view();

    UpdateStatus update_status();

    // Stores the status and sends "state-changed" when it differs from the current one.
    void set_update_status(UpdateStatus status, const StateChangedNotifier& notifier);

    // ---- Logins of the open session ----
    //
    // Every failure is one text for the page. "Quillnest is locked." when nothing (or, for the
    // changes, no vault) is open.

    // The logins whose search fields contain the trimmed, lower-cased query (all of them for an
    // empty one), sorted by lower-cased title, ties in stored order.
    std::expected<std::vector<EntrySummary>, std::string> list_entries(std::string_view query);
    // The same list as the list command's answer: entry_summaries_json of it, written straight
    // from the session's index. With a range, only the rows from `offset` on, `limit` of them at
    // most: a page that shows a few rows of a large list asks for those first, and the rest in
    // parts, rather than carrying megabytes through its bridge in one answer.
    std::expected<SecretString, std::string> list_entries_json(
        std::string_view query, std::size_t offset = 0,
        std::size_t limit = std::numeric_limits<std::size_t>::max());

    std::expected<EntryView, std::string> get_entry(std::string_view id);

    // field is "password" (as stored) or "username" (login_name).
    std::expected<SecretString, std::string> entry_secret(std::string_view id,
                                                          std::string_view field);

    // The first website that normalises and parses as an http or https URL.
    std::expected<WebAddress, std::string> website_url(std::string_view id);

    // Adds (no id) or changes a vault entry and saves the vault; answers the entry's id.
    std::expected<std::string, std::string> save_entry(const commands::EntryInput& entry);

    // Removes every entry with the id and saves the vault.
    std::expected<void, std::string> delete_entry(std::string_view id);

    // ---- The vault's life cycle ----

    std::expected<void, std::string> vault_create(std::string_view password);
    std::expected<void, std::string> vault_unlock(std::string_view password);
    std::expected<void, std::string> change_master_password(std::string_view current,
                                                            std::string_view next);
    std::expected<void, std::string> backup_vault(const std::filesystem::path& destination);
    // Answers where the replaced vault was kept (its path as text), none when there was none.
    std::expected<std::optional<std::string>, std::string> restore_vault(
        const std::filesystem::path& backup, std::string_view password);
    // Answers the file name of the first file moved aside, empty when nothing was moved.
    std::expected<std::string, std::string> vault_set_aside();

    // ---- The spreadsheet wizard and the linked workbook ----

    std::expected<InspectResult, std::string> inspect_file(
        const std::filesystem::path& path, std::optional<std::string_view> password);
    std::expected<MappingPreview, std::string> preview_mapping(
        std::string_view sheet, std::optional<std::uint64_t> header_row,
        const std::optional<std::vector<ColumnMapping>>& columns);
    // Links the chosen workbook as the source of workbook mode and loads it; answers the number
    // of logins loaded.
    std::expected<std::uint64_t, std::string> excel_accept(const SheetMapping& mapping);
    std::expected<std::uint64_t, std::string> excel_unlock(std::string_view password);
    std::expected<std::uint64_t, std::string> excel_refresh();

    std::expected<std::vector<ReviewItem>, std::string> import_review(const SheetMapping& mapping);
    // Adds the reviewed logins at the given positions to the vault and saves it; answers how many.
    std::expected<std::uint64_t, std::string> import_commit(
        std::span<const std::uint64_t> indexes);

    // ---- Browser requests (browser_requests.h) ----

    // The reply to one request the socket server accepted; never fails as a call. Copies go
    // through `clipboard` with no lock held. `now` is the rate limit's clock.
    json::Json handle_browser_request(
        const protocol::Caller& caller, const protocol::BrowserRequest& request,
        ClipboardWriter& clipboard,
        const BrowserClock& now = [] { return std::chrono::steady_clock::now(); });

    // Tests only: set before the Core is shared.
    void set_hooks(CoreHooks hooks) { hooks_ = std::move(hooks); }

    // Runs after every lock, whatever locked: an open vault or encrypted workbook closed (the
    // lock command, the idle lock, a reset, a workbook read that failed or found the file
    // encrypted). On the thread that locked, with no state lock held. The program ends the page's
    // process there: what the page held of the secrets goes with it. Set once, before the Core
    // is shared.
    void set_lock_listener(std::function<void()> listener) {
        lock_listener_ = std::move(listener);
    }

private:
    // Part of create: reads an unencrypted linked workbook; a failure is kept in excel_error.
    // Private, so that start-up cannot read the workbook a second time.
    void load_source_at_start();

    // Reads the source for a read started under the mutex. The result is stored only if the
    // source generation is still the read's and no newer read has stored its result; otherwise
    // it is dropped (see workbook_ops.cpp for what the caller is answered then).
    std::expected<std::uint64_t, std::string> load_excel_source(
        const ExcelSource& source, std::optional<SecretString> password, WorkbookRead read);

    const std::filesystem::path settings_path_;
    const std::filesystem::path vault_path_;
    const KdfParams kdf_;
    CoreHooks hooks_;
    std::function<void()> lock_listener_;
    friend class CoreGuard;

    // First in the lock order: held by every operation that writes the vault file, from its
    // first look at the file until the session it opened is installed.
    std::mutex vault_file_mutex_;
    std::mutex inner_mutex_;
    CoreInner inner_;
    std::atomic<std::int64_t> last_activity_;
    std::mutex browser_times_mutex_;
    BrowserRequestTimes browser_times_;
};

// The updater's hook, run just before its installer ends the program: locks the state. Holds its
// Core until it is dropped.
std::function<void()> lock_before_update_exit(std::shared_ptr<Core> core);

}  // namespace quillnest::state
