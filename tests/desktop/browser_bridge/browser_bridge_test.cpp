// The bridge as the setup step starts it, headless: the integration refreshed only while filling
// is on, the server answering through the state's handler with the native host's own relay as
// the client (this test program stands in as the trusted native host), and the page told once
// per request.

#include "browser_bridge/browser_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop_link.h"
#include "platform/process_start.h"
#include "state/state_view.h"
#include "support/temp_folder.h"

namespace quillnest::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const protocol::AllowedExtensions kAllowed{{"aaaabbbbccccddddeeeeffffgggghhhh"},
                                           "test@quillnest.test"};
const protocol::Caller kCaller{protocol::CallerBrowser::Chrome,
                               "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/"};

class NoClipboard final : public state::ClipboardWriter {
  public:
    std::expected<void, state::ClipboardError> copy_with_clear(SecretString,
                                                               std::uint32_t) override {
        return {};
    }
};

class BrowserBridgeTest : public ::testing::Test {
  protected:
    BrowserBridgeTest() {
        core_ = state::Core::create(root_ / "data" / "settings.json",
                                    root_ / "data" / "vault.quillnest", KdfParams{19456, 2, 1});
        fs::create_directories(root_ / "program");
        fs::create_directories(root_ / "run");
        // This program, under the native host's name beside the "desktop": the server trusts
        // the file the name leads to.
        fs::create_symlink(*platform::own_executable_path(),
                           root_ / "program" / "quillnest-native-host");
    }

    browser_bridge::BridgeSetup setup() {
        browser_bridge::BridgeSetup setup;
        setup.core = core_;
        setup.clipboard = std::make_shared<NoClipboard>();
        setup.notifier = state::StateChangedNotifier([this] { ++notified_; });
        setup.env.data_dir = root_ / "data";
        setup.env.program_folder = root_ / "program";
        setup.env.home = root_ / "home";
        setup.env.xdg_config_home = (root_ / "config").string();
        setup.env.allowed = kAllowed;
        setup.socket = root_ / "run" / "quillnest" / "bridge";
        return setup;
    }

    fs::path chromium_link() const {
        return root_ / "config/chromium/NativeMessagingHosts/com.quillnest.native.json";
    }

    std::string relay(std::string_view request) {
        const native_host::DesktopLink link{root_ / "run" / "quillnest" / "bridge", 2s, 10s};
        auto reply = native_host::relay_to_desktop(link, kCaller, *json::parse(request));
        if (!reply)
            return "<not reached>";
        auto text = json::dump_compact(*reply);
        return std::string(text->data(), text->size());
    }

    TempFolder root_;
    std::shared_ptr<state::Core> core_;
    std::atomic<int> notified_{0};
    runtime::Runtime runtime_{2, 2};
};

TEST_F(BrowserBridgeTest, FillingOffWritesNoLinkAndTheServerAnswersThroughTheState) {
    {
        state::Preferences off;
        off.browser_integration = false;
        ASSERT_TRUE(core_->set_preferences(off));
    }
    auto server = browser_bridge::start_browser_bridge(runtime_, setup());
    ASSERT_TRUE(server);
    EXPECT_FALSE(fs::exists(fs::symlink_status(chromium_link())));

    EXPECT_EQ(relay(R"({"v":1,"id":"s1","type":"status"})"),
              R"({"id":"s1","ok":true,"result":{"app":"running","app_version":")" +
                  std::string(core_->state_view().app_version) +
                  R"(","mode":"none","state":"setup"},"v":1})");
    EXPECT_EQ(relay(R"({"v":1,"id":"l1","type":"list_matches","origin":"https://a.example"})"),
              R"({"error":{"code":"not_allowed","message":"Browser filling is turned off in )"
              R"(Quillnest Settings."},"id":"l1","ok":false,"v":1})");
    // Once per request that reached the handler; the notifier may run just after the reply.
    for (int i = 0; i < 6000 && notified_ < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(notified_, 2);
    EXPECT_EQ(core_->state_view().extensions_seen, std::vector<std::string>{"chrome"});
    server->stop();
    runtime_.stop();
}

TEST_F(BrowserBridgeTest, FillingOnRefreshesTheIntegrationAndAMissingHostStopsNothing) {
    auto server = browser_bridge::start_browser_bridge(runtime_, setup());
    ASSERT_TRUE(server);
    EXPECT_TRUE(fs::is_symlink(chromium_link()));
    server->stop();

    // The native host gone from the program folder: nothing is linked, the server still starts
    // (and trusts nobody, since the file it would trust is missing).
    fs::remove(root_ / "program" / "quillnest-native-host");
    fs::remove(chromium_link());
    auto again = browser_bridge::start_browser_bridge(runtime_, setup());
    ASSERT_TRUE(again);
    EXPECT_FALSE(fs::exists(fs::symlink_status(chromium_link())));
    // Every client is refused at accept: told not_allowed, without an id.
    EXPECT_EQ(relay(R"({"v":1,"id":"s1","type":"status"})"),
              R"({"error":{"code":"not_allowed","message":"This extension isn't allowed to use )"
              R"(Quillnest."},"id":null,"ok":false,"v":1})");
    EXPECT_EQ(again->refused_peers(), 1u);
    EXPECT_EQ(notified_, 0);
    again->stop();
    runtime_.stop();
}

}  // namespace
}  // namespace quillnest::testing
