#pragma once

// What the command tests share: a Core in a temporary data folder, fake platform services that
// record what they were asked, and calls through dispatch_command exactly as the shell makes them,
// waiting for the one answer.

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "state/core.h"
#include "state/state_view.h"
#include "support/temp_folder.h"

namespace quillnest::commands::testing {

using namespace std::chrono_literals;

// How long a test waits for an answer or a dialog before it gives up: only a hung command takes
// this long, and a loaded machine running the sanitizer build must never reach it.
inline constexpr std::chrono::milliseconds kAnswerLimit = 60s;

// The idle clock (state::activity_now) counts whole seconds, so a call may start in one second
// and record its activity in the next: the time it recorded lies between the clock read before
// the call, when the ActivityClock is made, and the clock read after it, in `recorded`.
class ActivityClock {
  public:
    ::testing::AssertionResult recorded(std::int64_t last_activity) const {
        const std::int64_t after = state::activity_now();
        if (before_ <= last_activity && last_activity <= after)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "last activity " << last_activity
                                             << " is outside the call's seconds " << before_
                                             << ".." << after;
    }

  private:
    std::int64_t before_ = state::activity_now();
};

class FakeClipboard final : public state::ClipboardWriter {
  public:
    struct Copy {
        std::string text;
        std::uint32_t seconds;
        std::thread::id thread;
    };

    std::expected<void, state::ClipboardError> copy_with_clear(SecretString text,
                                                               std::uint32_t seconds) override {
        std::lock_guard lock(mutex_);
        if (throws)
            throw std::runtime_error("clipboard gone");
        copies.push_back({std::string(text.view()), seconds, std::this_thread::get_id()});
        if (fails)
            return std::unexpected(state::ClipboardError{});
        return {};
    }

    std::vector<Copy> copies;
    bool fails = false;
    bool throws = false;

  private:
    std::mutex mutex_;
};

// Keeps every dialog it is asked to show until the test answers it.
class FakeDialogs final : public platform::FileDialogs {
  public:
    struct Shown {
        platform::FileDialogRequest request;
        platform::FileDialogDone done;
        std::thread::id thread;
    };

    void show(platform::FileDialogRequest request, platform::FileDialogDone done) override {
        std::lock_guard lock(mutex_);
        if (throws)
            throw std::runtime_error("no display");
        shown_.push_back({std::move(request), std::move(done), std::this_thread::get_id()});
        changed_.notify_all();
    }

    // Waits until `count` dialogs were shown.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kAnswerLimit, [&] { return shown_.size() >= count; });
    }

    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        std::vector<Shown> out;
        for (const Shown& s : shown_)
            out.push_back({s.request, nullptr, s.thread});
        return out;
    }

    // Closes dialog i with the outcome, as the main loop would.
    void answer(std::size_t i, std::optional<std::string> path) {
        platform::FileDialogDone done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(shown_.at(i).done);
        }
        done(std::move(path));
    }

    // Drops dialog i without an answer, as a main loop that ended would.
    void drop(std::size_t i) {
        std::lock_guard lock(mutex_);
        shown_.at(i).done = nullptr;
    }

    bool throws = false;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Shown> shown_;
};

class FakeOpener final : public platform::Opener {
  public:
    std::expected<void, std::string> open_web_address(std::string_view text) override {
        opened.emplace_back(text);
        if (!error.empty())
            return std::unexpected(error);
        return {};
    }

    std::vector<std::string> opened;
    std::string error;
};

// The answers one call got, in order; a call must get exactly one.
class AnswerLog {
  public:
    void add(shell::CommandAnswer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
        changed_.notify_all();
    }

    // Waits for the first answer.
    std::optional<shell::CommandAnswer> first(std::chrono::milliseconds limit = kAnswerLimit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !answers_.empty(); }))
            return std::nullopt;
        return answers_.front();
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<shell::CommandAnswer> answers_;
};

// "ok: <json>" or "error: <message>", for one-line comparisons.
inline std::string describe(const shell::CommandAnswer& answer) {
    return (answer.ok ? "ok: " : "error: ") + std::string(answer.body.view());
}

class CommandsTest : public ::testing::Test {
  protected:
    CommandsTest() {
        core_ =
            state::Core::create(folder_ / "settings.json", folder_ / "vault.quillnest", kMinKdf);
        context_ = std::make_shared<CommandContext>();
        context_->core = core_;
        context_->app = AppServices{dialogs_, opener_, clipboard_};
        context_->tasks = pool_.get_executor();
    }

    ~CommandsTest() override { pool_.join(); }

    // Starts a call; the log gets its answers.
    std::shared_ptr<AnswerLog> start(std::string_view name, std::string_view args = "{}") {
        auto log = std::make_shared<AnswerLog>();
        const bool taken = dispatch_command(
            context_, name, args, [log](shell::CommandAnswer a) { log->add(std::move(a)); });
        EXPECT_TRUE(taken) << name;
        return log;
    }

    // Calls and waits for the one answer: "ok: <json>" or "error: <message>".
    std::string call(std::string_view name, std::string_view args = "{}") {
        auto log = start(name, args);
        auto answer = log->first();
        if (!answer)
            return "no answer";
        // A second answer would come from the same body, right after the first.
        std::this_thread::sleep_for(1ms);
        EXPECT_EQ(log->count(), 1u) << name;
        return describe(*answer);
    }

    std::string lock_state() {
        return std::string(state::lock_state_name(core_->state_view().lock));
    }

    quillnest::testing::TempFolder folder_;
    std::shared_ptr<state::Core> core_;
    std::shared_ptr<FakeDialogs> dialogs_ = std::make_shared<FakeDialogs>();
    std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
    asio::thread_pool pool_{2};
    std::shared_ptr<CommandContext> context_;
};

}  // namespace quillnest::commands::testing
