// The updater in the running program: the commands' work on the blocking pool, the state's update
// status with its events, the page's progress, the restart hooks around a failed restart, the
// start-up clean-up, and the background loop's schedule.
#include "update_service/update_service.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "desktop/update/updater_fixture.h"
#include "state/state_view.h"
#include "update/installer.h"

namespace quillnest::update_service {
namespace {

using namespace std::chrono_literals;
using testing::wait_for;
using update::Status;

TEST(UpdateStatusForms, EveryStatusCrossesBothWaysUnchanged) {
    const Status statuses[] = {
        Status::unknown(),
        Status::checking(),
        Status::up_to_date("2026-01-05T10:00:00Z"),
        Status::available("0.1.6", std::nullopt),
        Status::available("0.1.6", " notes\n"),
        Status::installing("0.1.6"),
        Status::failed("0.1.6", "The download didn\u2019t finish."),
    };
    for (const Status& status : statuses) {
        const state::UpdateStatus in_state = to_state_status(status);
        EXPECT_EQ(to_updater_status(in_state), status) << testing::describe(status);
        EXPECT_EQ(std::string(state::update_state_name(in_state.state())),
                  testing::state_name(status.state));
    }
}

class UpdateServiceTest : public testing::UpdaterTest {
  protected:
    UpdateServiceTest() {
        core_ = state::Core::create(temp_ / "data" / "settings.json",
                                    temp_ / "data" / "vault.quillnest", kMinKdf);
        std::filesystem::create_directories(temp_ / "data");
        std::promise<std::thread::id> id;
        asio::post(blocking_, [&id] { id.set_value(std::this_thread::get_id()); });
        blocking_thread_ = id.get_future().get();
    }
    ~UpdateServiceTest() override {
        // The background loop waits for ever: stop the pools rather than wait for them.
        workers_.stop();
        blocking_.stop();
        workers_.join();
        blocking_.join();
    }

    std::shared_ptr<UpdateService> make_service() {
        UpdateServiceParts parts;
        parts.core = core_;
        parts.workers = workers_.get_executor();
        parts.blocking = blocking_.get_executor();
        parts.state_changed = state::StateChangedNotifier([this] { ++events_; });
        parts.progress = [this](int percent) {
            std::lock_guard lock(mutex_);
            percents_.push_back(percent);
        };
        parts.release_instance = [this] { record("release"); };
        parts.reclaim_instance = [this] { record("reclaim"); };
        return UpdateService::create(config(), std::move(parts));
    }

    void record(std::string call) {
        std::lock_guard lock(mutex_);
        instance_calls_.push_back(std::move(call) + (std::this_thread::get_id() == blocking_thread_
                                                         ? ""
                                                         : " off the blocking pool"));
    }

    std::vector<std::string> instance_calls() {
        std::lock_guard lock(mutex_);
        return instance_calls_;
    }

    std::string lock_state() {
        return std::string(state::lock_state_name(core_->state_view().lock));
    }

    std::shared_ptr<state::Core> core_;
    asio::thread_pool workers_{1};
    asio::thread_pool blocking_{1};
    std::thread::id blocking_thread_;
    std::atomic<int> events_ = 0;
    std::mutex mutex_;
    std::vector<int> percents_;
    std::vector<std::string> instance_calls_;
};

TEST_F(UpdateServiceTest, CheckAndInstallRunOnTheBlockingPoolAndReportThroughTheState) {
    publish_good();
    auto service = make_service();

    std::promise<std::pair<std::thread::id, std::string>> checked;
    service->check_for_update([&](std::expected<std::optional<std::string>, std::string> found) {
        checked.set_value({std::this_thread::get_id(),
                           found ? found->value_or("up to date") : "error: " + found.error()});
    });
    auto [check_thread, found] = checked.get_future().get();
    EXPECT_EQ(found, "0.1.6");
    EXPECT_EQ(check_thread, blocking_thread_);
    EXPECT_EQ(core_->update_status(), state::UpdateStatus::available("0.1.6", std::nullopt));
    EXPECT_EQ(events_.load(), 2);  // checking, then available

    // An open vault is locked for the restart. The test's execv fails for the new program and
    // for the old one: the folders are swapped back and this process goes on.
    ASSERT_TRUE(core_->vault_create("correct horse").has_value());
    ASSERT_EQ(lock_state(), "unlocked");
    std::promise<std::pair<std::thread::id, std::string>> installed;
    service->install_update([&](std::expected<void, std::string> result) {
        installed.set_value({std::this_thread::get_id(), result ? "installed" : result.error()});
    });
    auto [install_thread, message] = installed.get_future().get();
    EXPECT_EQ(install_thread, blocking_thread_);
    EXPECT_EQ(message, update::couldnt_install_text(
                           "the new version could not be started: Exec format error (os error 8)",
                           "quillnest.test"));
    EXPECT_EQ(core_->update_status(), state::UpdateStatus::failed("0.1.6", message));
    EXPECT_EQ(lock_state(), "locked");
    EXPECT_EQ(instance_calls(), (std::vector<std::string>{"release", "reclaim"}));
    // installing, the lock for the page after the failed restart, failed.
    EXPECT_EQ(events_.load(), 5);
    {
        std::lock_guard lock(mutex_);
        ASSERT_FALSE(percents_.empty());
        EXPECT_EQ(percents_.back(), 100);
    }
    EXPECT_EQ(execs().size(), 2u);
    EXPECT_EQ(testing::read_file(app() / "Quillnest"), testing::kOldProgram);
}

TEST_F(UpdateServiceTest, StartRemovesLeftoversAndChecksQuietlyInTheBackground) {
    publish_good();
    std::filesystem::create_directories(install_parent() / ".app.update-0123456789abcdef" / "x");
    testing::write_file(install_parent() / ".app.update-file", "not a folder");
    auto service = make_service();
    service->start({.first_wait = 1ms, .wake_up = 10ms});

    EXPECT_TRUE(wait_for([&] {
        return core_->update_status() == state::UpdateStatus::available("0.1.6", std::nullopt);
    }));
    EXPECT_EQ(events_.load(), 1);  // quiet: no "checking"
    EXPECT_TRUE(wait_for([&] {
        return testing::folder_names(install_parent()) ==
               std::vector<std::string>{".app.update-file", "app"};
    }));
    // 12 hours until the next check.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server_.requests("/latest.json"), 1);
}

// ---- The background loop's schedule ---------------------------------------------------------

struct Wake {
    std::int64_t at;
    bool enabled;
};

// Runs the loop on its own io_context with a clock that moves 600 s per wake-up, starting 60 s
// after the start; gives the times of the checks it made during `wakes` wake-ups.
std::vector<std::int64_t> checks_made(int wakes, std::function<bool(std::int64_t)> enabled,
                                      std::function<bool(int)> answered) {
    asio::io_context io;
    std::int64_t clock = 60 - 600;
    int woken = 0;
    std::vector<std::int64_t> checks;
    start_background_checks({
        .executor = io.get_executor(),
        .now =
            [&] {
                if (++woken > wakes)
                    io.stop();
                return clock += 600;
            },
        .enabled = [&] { return enabled(clock); },
        .check =
            [&](std::function<void(bool)> done) {
                checks.push_back(clock);
                done(answered(static_cast<int>(checks.size())));
            },
        .times = {.first_wait = 0ms, .wake_up = 0ms},
    });
    io.run_for(20s);
    return checks;
}

TEST(BackgroundChecks, ChecksAtTheFirstWakeUpThenTwelveHoursOrOneHourAfterACheckStarted) {
    auto on = [](std::int64_t) { return true; };
    // 43,260 s is the first wake-up at or after 60 + 43,200; 3,660 after 60 + 3,600.
    EXPECT_EQ(checks_made(150, on, [](int) { return true; }),
              (std::vector<std::int64_t>{60, 43260, 86460}));
    EXPECT_EQ(checks_made(13, on, [](int) { return false; }),
              (std::vector<std::int64_t>{60, 3660, 7260}));
    EXPECT_EQ(checks_made(80, on, [](int n) { return n != 1; }),
              (std::vector<std::int64_t>{60, 3660, 46860}));
}

TEST(BackgroundChecks, WithAutomaticChecksOffNothingIsCheckedAndTurningThemOnChecksAtOnce) {
    EXPECT_TRUE(checks_made(
                    200, [](std::int64_t) { return false; }, [](int) { return true; })
                    .empty());
    // Off for the first hours, then on: the due time has long passed.
    EXPECT_EQ(checks_made(
                  20, [](std::int64_t at) { return at >= 6060; }, [](int) { return true; }),
              (std::vector<std::int64_t>{6060}));
}

}  // namespace
}  // namespace quillnest::update_service
