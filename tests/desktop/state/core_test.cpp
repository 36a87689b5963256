/*
 * Tests the shared state object Core. It covers the lock state it derives, locking and resetting,
 * preferences saved to a settings file, idle locking (called directly and from a ticker on a
 * thread pool), update status events and use from several threads. Most tests build a Core over a
 * temporary folder with make and set its fields through the guard that inner returns. They then
 * compare state_view, or its JSON form, with the expected values. Small builders make an open
 * vault, a loaded workbook with or without a password, a saved workbook source and a pending
 * import file. EventCounter counts the notifications handed to it.
 */
#include "state/core.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/version.h"
#include "state/idle_lock.h"
#include "state/state_view.h"
#include "support/temp_folder.h"

namespace quillnest::state {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// An open vault with count default entries and a 32-byte data key; the view's entry_count reads
// count, as the many-threads test relies on with 3.
UnlockedVault vault_with_entries(std::size_t count) {
    UnlockedVault vault;
    vault.data.entries.resize(count);
    vault.data_key = SecretBytes(32, 7);
    return vault;
}

// A workbook session with count empty logins and a fixed fingerprint, load time and protection, so
// the golden JSON can match them. Only an encrypted one carries a password.
LoadedSpreadsheet sheet_with_logins(std::size_t count, bool encrypted) {
    LoadedSpreadsheet sheet;
    sheet.logins.resize(count);
    sheet.fingerprint = "f";
    sheet.loaded_at = "2026-03-01T09:05:07Z";
    // Shows up in the view as workbook_structure true, protected_sheet_parts 2, modify_password
    // false.
    sheet.protection = WorkbookProtection{true, 2, false};
    sheet.encrypted = encrypted;
    if (encrypted)
        sheet.password = SecretString("workbook password");
    return sheet;
}

// A saved workbook source mapping column 0, headed Site, to the website field. No file exists at
// this path, which the listener test uses to make a refresh fail.
ExcelSource source(bool encrypted) {
    return ExcelSource{"/home/u/Passwords/Logins.xlsx",
                       SheetMapping{"Logins", 0, {{0, "Site", Field::website}}}, encrypted};
}

// An import waiting to be confirmed; both lock and reset_mode drop it.
PendingFile pending_file() {
    PendingFile file;
    file.path = "/home/u/import.csv";
    file.password = SecretString("p");
    return file;
}

class CoreTest : public ::testing::Test {
protected:
    // Each call builds a new Core over the same folder with fixed KDF parameters, so a second make
    // reads what an earlier one saved.
    std::shared_ptr<Core> make() {
        return Core::create(folder_ / "settings.json", folder_ / "vault.quillnest",
                            KdfParams{19456, 2, 1});
    }

    testing::TempFolder folder_;
};

// Counts the events a notifier sends.
struct EventCounter {
    // Shared so that copies of the notifier and the test read one counter. It is atomic because
    // the ticker test bumps it from a pool thread.
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    StateChangedNotifier notifier() const {
        // Captures the shared pointer by value, so the counter lives as long as any notifier made
        // from it.
        return StateChangedNotifier([count = count] { ++*count; });
    }
};

// A leftover temporary file from an interrupted settings save is removed at start, and the first
// start writes no settings file. The view then shows every default, with lock setup and no
// workbook.
TEST_F(CoreTest, FirstStartViewGolden) {
    write_file(folder_ / ".settings.json.tmp-0123456789abcdef", "half");
    auto core = make();
    EXPECT_FALSE(fs::exists(folder_ / ".settings.json.tmp-0123456789abcdef"));
    EXPECT_FALSE(fs::exists(folder_ / "settings.json"));
    // The golden string fixes key order and every value. kAppVersion is spliced in so the expected
    // text doesn't depend on the version.
    EXPECT_EQ(state_view_to_json(core->state_view()),
              R"({"app_version":")" + std::string(kAppVersion) +
                  R"(","platform":"linux","onboarded":false,"mode":"none","lock":"setup",)"
                  R"("vault_exists":false,"excel":null,"entry_count":0,"idle_lock_minutes":15,)"
                  R"("clipboard_clear_seconds":30,"idle_choices":[1,5,15,30,60,240],)"
                  R"("clipboard_choices":[15,30,60,120],"browser_integration":true,)"
                  R"("browser_step_done":false,"extensions_seen":[],"auto_update_check":true,)"
                  R"("update":{"state":"unknown"},"last_browser":null,"notice":null})");
}

TEST_F(CoreTest, FullViewGolden) {
    // Only a file named vault.quillnest.previous exists, yet the view reports vault_exists true.
    write_file(folder_ / "vault.quillnest.previous", "x");
    auto core = make();
    {
        // The guard is scoped to this block so the state is no longer held when state_view is
        // called below.
        CoreGuard guard = core->inner();
        guard->settings.onboarded = true;
        guard->settings.mode = Mode::excel;
        guard->settings.excel = source(true);
        guard->settings.extensions_seen = {"chrome", "firefox"};
        guard->settings.browser_step_done = true;
        // The count 3 appears both as the workbook's count and as entry_count. An open encrypted
        // workbook gives lock unlocked.
        guard->session = sheet_with_logins(3, true);
        guard->refresh_note = "No changes since the last time.";
        // The quotes in the title check that the JSON escapes them.
        guard->last_browser = LastBrowserAction{"copy", "Bank \"Main\"", "bank.example", "chrome",
                                                "2026-03-01T09:05:07Z"};
        guard->notice = "Recovered.";
        // A missing notes value comes out as null in the update object.
        guard->update = UpdateStatus::available("0.1.6", std::nullopt);
    }
    EXPECT_EQ(state_view_to_json(core->state_view()),
              R"({"app_version":")" + std::string(kAppVersion) +
                  R"(","platform":"linux","onboarded":true,"mode":"excel","lock":"unlocked",)"
                  R"("vault_exists":true,"excel":{"path":"/home/u/Passwords/Logins.xlsx",)"
                  R"("file_name":"Logins.xlsx","sheet":"Logins","count":3,)"
                  R"("loaded_at":"2026-03-01T09:05:07Z","encrypted":true,)"
                  R"("protection":{"workbook_structure":true,"protected_sheet_parts":2,)"
                  R"("modify_password":false},"error":null,)"
                  R"("refresh_note":"No changes since the last time."},"entry_count":3,)"
                  R"("idle_lock_minutes":15,"clipboard_clear_seconds":30,)"
                  R"("idle_choices":[1,5,15,30,60,240],"clipboard_choices":[15,30,60,120],)"
                  R"("browser_integration":true,"browser_step_done":true,)"
                  R"("extensions_seen":["chrome","firefox"],"auto_update_check":true,)"
                  R"("update":{"state":"available","version":"0.1.6","notes":null},)"
                  R"("last_browser":{"action":"copy","title":"Bank \"Main\"",)"
                  R"("site":"bank.example","browser":"chrome","at":"2026-03-01T09:05:07Z"},)"
                  R"("notice":"Recovered."})");

    // An unencrypted workbook that failed to load: its error, no count, no time, no protection.
    {
        CoreGuard guard = core->inner();
        guard->settings.excel = source(false);
        // With no session and a plain source, the lock becomes error and the workbook's count,
        // time and protection are left out.
        guard->session.reset();
        guard->excel_error = "That file isn't there any more.";
        guard->refresh_note.reset();
    }
    const StateView failed = core->state_view();
    EXPECT_EQ(failed.lock, LockState::error);
    ASSERT_TRUE(failed.excel);
    EXPECT_EQ(failed.excel->count, 0u);
    EXPECT_EQ(failed.excel->loaded_at, std::nullopt);
    EXPECT_EQ(failed.excel->protection, std::nullopt);
    EXPECT_EQ(failed.excel->error, "That file isn't there any more.");
}

// Each row sets mode, source, open session and load error from scratch, then checks lock_state. In
// these rows, mode none is always setup, and vault mode is unlocked only with a vault open. In
// excel mode, an open workbook is unlocked even with an error. An encrypted source with nothing
// open is locked unless there is a load error. A plain or missing source with nothing open is
// error.
TEST_F(CoreTest, LockStateTruthTable) {
    enum class Src { none, plain, encrypted };
    enum class Open { none, vault, sheet };
    struct Row {
        Mode mode;
        Src source;
        Open open;
        bool excel_error;
        LockState expected;
    };
    const std::vector<Row> rows = {
        {Mode::none, Src::none, Open::none, false, LockState::setup},
        {Mode::none, Src::plain, Open::vault, true, LockState::setup},
        {Mode::vault, Src::none, Open::vault, false, LockState::unlocked},
        {Mode::vault, Src::none, Open::none, false, LockState::locked},
        {Mode::vault, Src::none, Open::sheet, false, LockState::locked},
        {Mode::excel, Src::plain, Open::sheet, false, LockState::unlocked},
        {Mode::excel, Src::encrypted, Open::sheet, true, LockState::unlocked},
        {Mode::excel, Src::none, Open::none, false, LockState::error},
        {Mode::excel, Src::plain, Open::none, false, LockState::error},
        {Mode::excel, Src::encrypted, Open::none, false, LockState::locked},
        {Mode::excel, Src::encrypted, Open::none, true, LockState::error},
        {Mode::excel, Src::encrypted, Open::vault, false, LockState::locked},
    };
    auto core = make();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        CoreGuard guard = core->inner();
        guard->settings.mode = row.mode;
        // Every field lock_state reads is reset first, so one row's values never carry into the
        // next.
        guard->settings.excel.reset();
        if (row.source != Src::none)
            guard->settings.excel = source(row.source == Src::encrypted);
        guard->session.reset();
        if (row.open == Open::vault)
            guard->session = vault_with_entries(1);
        if (row.open == Open::sheet)
            guard->session = sheet_with_logins(1, row.source == Src::encrypted);
        guard->excel_error.reset();
        if (row.excel_error)
            guard->excel_error = "Couldn't read it.";
        EXPECT_EQ(guard->lock_state(), row.expected) << "row " << i;
    }
}

// lock closes a vault or an encrypted workbook but leaves a plain workbook open, and it drops any
// pending import in each case.
TEST_F(CoreTest, LockDropsOnlyWhatNeedsASecret) {
    auto core = make();
    struct Row {
        std::function<Session()> open;
        bool stays_open;
    };
    const std::vector<Row> rows = {
        {[] { return Session(vault_with_entries(2)); }, false},
        {[] { return Session(sheet_with_logins(2, true)); }, false},
        {[] { return Session(sheet_with_logins(2, false)); }, true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        {
            CoreGuard guard = core->inner();
            guard->session = rows[i].open();
            guard->pending = pending_file();
        }
        core->lock();
        CoreGuard guard = core->inner();
        EXPECT_EQ(guard->session.has_value(), rows[i].stays_open) << "row " << i;
        EXPECT_FALSE(guard->pending) << "row " << i;
    }
    // The session is opened after the hook is made and is still closed when the hook runs, so the
    // hook locks at call time, not when created.
    auto hook = lock_before_update_exit(core);
    core->inner()->session = vault_with_entries(1);
    hook();
    EXPECT_FALSE(core->inner()->session);
}

// The rows run in order on one Core, each starting from what the last left. An unsupported value
// rejects the whole request, so the 5 in row two is not applied either. Empty fields keep the
// current value.
TEST_F(CoreTest, Preferences) {
    auto core = make();
    struct Row {
        Preferences request;
        std::string expected;  // "ok" or the text
        std::uint32_t idle_after;
        std::uint32_t clipboard_after;
    };
    // 45 and 7 are not among the idle choices 1, 5, 15, 30, 60, 240. 45 is not among the clipboard
    // choices 15, 30, 60, 120.
    const std::vector<Row> rows = {
        {{45, {}, {}, {}}, "Unsupported idle lock time.", 15, 30},
        {{5, 45, {}, {}}, "Unsupported clipboard time.", 15, 30},
        {{7, {}, {}, {}}, "Unsupported idle lock time.", 15, 30},
        {{5, {}, {}, {}}, "ok", 5, 30},
        {{{}, 120, false, false}, "ok", 5, 120},
        {{}, "ok", 5, 120},
    };
    for (const Row& row : rows) {
        auto result = core->set_preferences(row.request);
        // A success is turned into "ok" so that one column can hold either outcome.
        EXPECT_EQ(result ? "ok" : result.error(), row.expected);
        const StateView view = core->state_view();
        EXPECT_EQ(view.idle_lock_minutes, row.idle_after) << row.expected;
        EXPECT_EQ(view.clipboard_clear_seconds, row.clipboard_after) << row.expected;
    }
    // Every save wrote all ten keys; a fresh start reads what was saved.
    auto saved = read_settings(read_file(folder_ / "settings.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->idle_lock_minutes, 5u);
    EXPECT_EQ(saved->clipboard_clear_seconds, 120u);
    EXPECT_FALSE(saved->browser_integration);
    EXPECT_FALSE(saved->auto_update_check);
    // A new Core over the same folder loads the saved 5.
    EXPECT_EQ(make()->state_view().idle_lock_minutes, 5u);
}

TEST_F(CoreTest, SaveFailureIsReportedAndMemoryKeepsTheChange) {
    // A regular file sits where the settings folder should be, so every save fails.
    write_file(folder_ / "not-a-folder", "");
    auto core = Core::create(folder_ / "not-a-folder" / "settings.json",
                             folder_ / "vault.quillnest", KdfParams{19456, 2, 1});
    auto result = core->set_preferences({60, {}, {}, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("Couldn't save settings: ", 0), 0u) << result.error();
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
    // The save failed, but the new value is still held in memory.
    EXPECT_EQ(core->state_view().idle_lock_minutes, 60u);
    // finish_browser_step reports the same save failure as false, yet still sets its flag.
    EXPECT_FALSE(core->finish_browser_step());
    EXPECT_TRUE(core->state_view().browser_step_done);
}

// A save compares with the file before writing: what sits in its place must neither hang that
// look (a pipe, read under the state lock) nor pass for the file (a link to the same bytes).
TEST_F(CoreTest, SaveLooksOnlyAtARegularSettingsFile) {
    const fs::path settings = folder_ / "settings.json";
    auto core = make();
    ASSERT_TRUE(core->set_preferences({5, {}, {}, {}}));
    const std::string saved = read_file(settings);

    fs::remove(settings);
    // A named pipe takes the settings file's place. The save must not block on it and must leave a
    // regular file with the earlier bytes.
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    ASSERT_TRUE(core->set_preferences({5, {}, {}, {}}));
    // symlink_status looks at the entry itself, so a link would fail this check.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings)));
    EXPECT_EQ(read_file(settings), saved);

    fs::rename(settings, folder_ / "elsewhere.json");
    // A link to a copy with the same bytes: the save must still write a regular file in place of
    // the link.
    fs::create_symlink(folder_ / "elsewhere.json", settings);
    ASSERT_TRUE(core->set_preferences({5, {}, {}, {}}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings)));
    EXPECT_EQ(read_file(settings), saved);
}

// The program ends the page's process from the lock listener: every way of dropping an open
// vault or encrypted workbook must reach it, once, after the change and with no lock held
// (the listener reads the state here, which would wait for good under a held lock).
TEST_F(CoreTest, EveryLockTellsTheLockListenerOnce) {
    // Each row opens a session (or nothing), runs one action and gives how many times the listener
    // should fire.
    struct Row {
        const char* what;
        std::function<std::optional<Session>()> open;
        std::function<void(const std::shared_ptr<Core>&)> act;
        int told;
    };
    const auto vault = [] { return Session(vault_with_entries(1)); };
    const auto encrypted = [] { return Session(sheet_with_logins(1, true)); };
    const auto plain = [] { return Session(sheet_with_logins(1, false)); };
    const auto nothing = [] { return std::optional<Session>(); };
    const auto lock = [](const std::shared_ptr<Core>& core) { core->lock(); };
    const std::vector<Row> rows = {
        {"lock, vault", vault, lock, 1},
        {"lock, encrypted workbook", encrypted, lock, 1},
        {"lock, plain workbook", plain, lock, 0},
        {"lock, nothing open", nothing, lock, 0},
        {"idle lock", vault,
         [](const std::shared_ptr<Core>& core) {
             // An hour past now is well beyond the default 15-minute idle time, so the vault
             // locks.
             EXPECT_TRUE(core->lock_if_idle(activity_now() + 3600));
         }, 1},
        {"reset, vault", vault, [](const std::shared_ptr<Core>& core) { EXPECT_TRUE(core->reset_mode()); }, 1},
        {"reset, plain workbook", plain, [](const std::shared_ptr<Core>& core) { EXPECT_TRUE(core->reset_mode()); }, 0},
        {"before an update's restart", vault,
         [](const std::shared_ptr<Core>& core) { lock_before_update_exit(core)(); }, 1},
        {"an encrypted workbook's refresh that fails", encrypted,
         [](const std::shared_ptr<Core>& core) { EXPECT_FALSE(core->excel_refresh()); }, 1},
        {"a state read", vault, [](const std::shared_ptr<Core>& core) { (void)core->state_view(); }, 0},
    };
    for (const Row& row : rows) {
        auto core = make();
        {
            CoreGuard guard = core->inner();
            guard->settings.mode = Mode::excel;
            guard->settings.excel = source(true);  // a file that is not there
            guard->session = row.open();
            // The mode is switched to vault only when a vault was opened, so each session matches
            // its mode.
            if (guard->vault() != nullptr)
                guard->settings.mode = Mode::vault;
        }
        int told = 0;
        std::optional<LockState> seen;
        // The listener calls state_view itself, which only returns if no lock is held when it
        // runs. seen records the lock state at that moment.
        core->set_lock_listener([&] {
            ++told;
            seen = core->state_view().lock;
        });
        row.act(core);
        EXPECT_EQ(told, row.told) << row.what;
        if (row.told > 0) {
            // The listener runs after the change, so it never sees the session still unlocked.
            EXPECT_NE(seen, LockState::unlocked) << row.what;
        }
    }
}

// reset_mode returns to mode none and forgets the source, session, pending import and load error.
// It keeps onboarded and the notice, leaves the vault file's bytes alone and saves mode none.
TEST_F(CoreTest, ResetModeLocksAndForgetsTheSource) {
    write_file(folder_ / "vault.quillnest", "vault bytes");
    auto core = make();
    {
        CoreGuard guard = core->inner();
        guard->settings.mode = Mode::excel;
        guard->settings.onboarded = true;
        guard->settings.excel = source(false);
        guard->session = sheet_with_logins(1, false);
        guard->excel_error = "e";
        guard->notice = "n";
        guard->pending = pending_file();
    }
    ASSERT_TRUE(core->reset_mode());
    const StateView view = core->state_view();
    EXPECT_EQ(view.mode, Mode::none);
    EXPECT_EQ(view.lock, LockState::setup);
    EXPECT_FALSE(view.excel);
    EXPECT_TRUE(view.onboarded);
    EXPECT_EQ(view.notice, "n");
    EXPECT_FALSE(core->inner()->pending);
    EXPECT_FALSE(core->inner()->excel_error);
    EXPECT_EQ(read_file(folder_ / "vault.quillnest"), "vault bytes");
    // The search expects the writer's "key": "value" spacing.
    EXPECT_NE(read_file(folder_ / "settings.json").find("\"mode\": \"none\""), std::string::npos);

    // dismiss_notice clears the notice that reset_mode kept; cancel_pending runs with nothing
    // pending.
    core->dismiss_notice();
    core->cancel_pending();
    EXPECT_EQ(core->state_view().notice, std::nullopt);
}

// With an idle time of 1 minute and the last activity at 1000, a session locks once now minus 1000
// reaches 60. So 1059 stays open and 1060 locks. A time before the activity never locks, and a
// plain workbook or nothing open never locks.
TEST_F(CoreTest, IdleLock) {
    auto core = make();
    ASSERT_TRUE(core->set_preferences({1, {}, {}, {}}));
    struct Row {
        std::function<std::optional<Session>()> open;
        std::int64_t now;  // the last activity is at 1000
        bool locks;
    };
    const std::vector<Row> rows = {
        {[] { return Session(vault_with_entries(1)); }, 1059, false},
        {[] { return Session(vault_with_entries(1)); }, 1060, true},
        {[] { return Session(vault_with_entries(1)); }, 900, false},  // before the activity
        {[] { return Session(sheet_with_logins(1, true)); }, 1060, true},
        {[] { return Session(sheet_with_logins(1, false)); }, 1000000, false},
        {[] { return std::nullopt; }, 1000000, false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Assigned through a temporary guard that ends with this statement, so record_activity and
        // lock_if_idle are not blocked.
        core->inner()->session = rows[i].open();
        const bool was_open = core->inner()->session.has_value();
        core->record_activity(1000);
        EXPECT_EQ(core->lock_if_idle(rows[i].now), rows[i].locks) << "row " << i;
        // A row that locks closes the session; any other row keeps whatever was open.
        EXPECT_EQ(core->inner()->session.has_value(), was_open && !rows[i].locks) << "row " << i;
    }
}

// The ticker runs every 5 ms on a one-thread pool. The last activity is set 61 seconds back, past
// the 1-minute idle time, so the first tick locks the vault and sends one event.
TEST_F(CoreTest, IdleTickerLocksAndTellsThePage) {
    auto core = make();
    ASSERT_TRUE(core->set_preferences({1, {}, {}, {}}));
    {
        CoreGuard guard = core->inner();
        guard->settings.mode = Mode::vault;
        guard->session = vault_with_entries(1);
    }
    core->record_activity(activity_now() - 61);
    EventCounter events;
    asio::thread_pool pool(1);
    start_idle_lock_ticker(core, events.notifier(), pool.get_executor(),
                           std::chrono::milliseconds(5));
    // Polls every 5 ms for up to a minute, so a slow machine does not fail the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (*events.count == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(*events.count, 1);
    EXPECT_EQ(core->state_view().lock, LockState::locked);
    // Nothing open any more: later checks neither lock nor send.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(*events.count, 1);
    // Stops and joins the pool so no tick runs after core and events are gone.
    pool.stop();
    pool.join();
}

// Each row sets a status and gives the running total of events. A status equal to the current one
// sends nothing, while any difference, even in the notes alone, sends one. Null notes and empty
// notes count as different.
TEST_F(CoreTest, UpdateStatusEventsOnlyOnRealChange) {
    auto core = make();
    EventCounter events;
    struct Row {
        UpdateStatus status;
        int events_after;
    };
    const std::vector<Row> rows = {
        {UpdateStatus::unknown(), 0},
        {UpdateStatus::checking(), 1},
        {UpdateStatus::checking(), 1},
        {UpdateStatus::available("0.1.6", "Fixes."), 2},
        {UpdateStatus::available("0.1.6", "Fixes."), 2},
        {UpdateStatus::available("0.1.6", "Other fixes."), 3},
        {UpdateStatus::available("0.1.6", std::nullopt), 4},
        {UpdateStatus::available("0.1.6", ""), 5},
        {UpdateStatus::installing("0.1.6"), 6},
        {UpdateStatus::failed("0.1.6", "No."), 7},
        {UpdateStatus::failed("0.1.6", "No."), 7},
        {UpdateStatus::up_to_date("2026-03-01T09:05:07Z"), 8},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        core->set_update_status(rows[i].status, events.notifier());
        EXPECT_EQ(*events.count, rows[i].events_after) << "row " << i;
        EXPECT_EQ(core->update_status(), rows[i].status) << "row " << i;
    }
    // Each state has its own keys: failed has version and message, and up_to_date has checked_at.
    EXPECT_EQ(json::dump_compact(to_json(UpdateStatus::failed("0.1.6", "No.")))->c_str(),
              std::string(R"({"state":"failed","version":"0.1.6","message":"No."})"));
    EXPECT_EQ(
        json::dump_compact(to_json(UpdateStatus::up_to_date("2026-03-01T09:05:07Z")))->c_str(),
        std::string(R"({"state":"up_to_date","checked_at":"2026-03-01T09:05:07Z"})"));
}

// Every operation from several threads at once, in the documented lock order: no deadlock, no
// torn state (the sanitizer build checks the memory side).
TEST_F(CoreTest, OperationsFromManyThreads) {
    auto core = make();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            // Opens a vault of 3 entries and then locks it, each under its own short lock.
            core->inner()->session = vault_with_entries(3);
            core->lock();
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            const StateView view = core->state_view();
            // An unlocked view must show all 3 entries; any other count would mean the view saw a
            // half-made change.
            if (view.lock == LockState::unlocked && view.entry_count != 3)
                ADD_FAILURE() << "torn view";
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            (void)core->lock_if_idle(activity_now() + 100000);
            core->record_activity();
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            CoreGuard guard = core->inner();
            // browser_request_times takes the guard already held, so the list is reached only
            // under the state lock. The list only grows here, so it is not empty at the end.
            core->browser_request_times(guard)->push_back(std::chrono::steady_clock::now());
            guard->settings.mode = Mode::vault;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    CoreGuard guard = core->inner();
    EXPECT_FALSE(core->browser_request_times(guard)->empty());
}

// file_name_text splits on forward slashes only, so backslashes stay in the name. A trailing slash
// or a trailing "." is dropped, a lone slash stays, and a path ending in ".." comes back whole.
TEST(FileNameText, SplitsOnSlashOnly) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/home/u/Logins.xlsx", "Logins.xlsx"},
        {"/home/u/Logins.xlsx/", "Logins.xlsx"},
        {"Logins.xlsx", "Logins.xlsx"},
        {"/home/u/a\\b.xlsx", "a\\b.xlsx"},
        {"C:\\Users\\u\\Logins.xlsx", "C:\\Users\\u\\Logins.xlsx"},
        {"/home/u/./", "u"},
        {"/", "/"},
        {"", ""},
        {"/home/u/..", "/home/u/.."},
        {"..", ".."},
        {".", "."},
    };
    for (const auto& [path, expected] : rows)
        EXPECT_EQ(file_name_text(path), expected) << path;
}

}  // namespace
}  // namespace quillnest::state
