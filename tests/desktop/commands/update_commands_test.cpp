// The update commands: the program's updater answers them later, from its own thread, and the
// page gets the version as a JSON text, null when up to date, or the message unchanged.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>

#include "commands/update_bodies.h"
#include "commands_test_support.h"

namespace quillnest::commands::testing {
namespace {

// Answers from a pool of its own, as the program's answers from the blocking pool.
class FakeUpdates final : public UpdateCommands {
  public:
    ~FakeUpdates() override { pool_.join(); }

    void check_for_update(CheckDone done) override {
        ++checks;
        asio::post(pool_, [this, done] { done(check_answer); });
    }
    void install_update(InstallDone done) override {
        ++installs;
        asio::post(pool_, [this, done] { done(install_answer); });
    }

    std::expected<std::optional<std::string>, std::string> check_answer;
    std::expected<void, std::string> install_answer;
    std::atomic<int> checks = 0;
    std::atomic<int> installs = 0;

  private:
    asio::thread_pool pool_{1};
};

class UpdateCommandsTest : public CommandsTest {
  protected:
    UpdateCommandsTest() { context_->app.updates = updates_; }
    std::shared_ptr<FakeUpdates> updates_ = std::make_shared<FakeUpdates>();
};

TEST_F(UpdateCommandsTest, CheckAnswersTheVersionNullOrTheMessage) {
    struct Case {
        std::expected<std::optional<std::string>, std::string> found;
        std::string answer;
    };
    const Case cases[] = {
        {std::optional<std::string>("0.1.6"), R"(ok: "0.1.6")"},
        {std::optional<std::string>(), "ok: null"},
        {std::unexpected("Couldn't reach updates.quillnest.app. Check your internet connection "
                         "and try again."),
         "error: Couldn't reach updates.quillnest.app. Check your internet connection and try "
         "again."},
    };
    for (const Case& c : cases) {
        updates_->check_answer = c.found;
        // The page sends an empty object; whatever else it sends is not read.
        EXPECT_EQ(call("check_for_update", R"({"quiet":true})"), c.answer);
    }
    EXPECT_EQ(updates_->checks.load(), 3);
    EXPECT_EQ(updates_->installs.load(), 0);
}

TEST_F(UpdateCommandsTest, InstallAnswersOnlyItsFailure) {
    updates_->install_answer = std::unexpected(
        std::string("The download didn\u2019t finish. Check your internet connection and try "
                    "again."));
    EXPECT_EQ(call("install_update"),
              "error: The download didn\u2019t finish. Check your internet connection and try "
              "again.");
    EXPECT_EQ(updates_->installs.load(), 1);
}

}  // namespace
}  // namespace quillnest::commands::testing
