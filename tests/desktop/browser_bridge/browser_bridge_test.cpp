// The bridge as the setup step starts it, headless: the integration refreshed only while filling
// is on, the server answering through the state's handler with the native host's own relay as
// the client (this test program stands in as the trusted native host), and the page told once
// per request; then the handler alone, and what a fill leaves on its thread's stack.

#include "browser_bridge/browser_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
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

// Whether the bytes of `secret` lie in the `bytes` of the calling thread's stack just below this
// call's frame, where the frames of calls that have returned were. Read byte by byte through
// plain pointers: a call made here would put its own frame over what is being looked for.
[[gnu::noinline]] [[gnu::no_sanitize_address]] bool stack_below_holds(std::string_view secret,
                                                                      std::size_t bytes) {
    volatile char mark = 0;
    const volatile char* const top = &mark;
    const char* const wanted = secret.data();
    const std::size_t length = secret.size();
    for (const volatile char* at = top - bytes; at + length <= top; ++at) {
        std::size_t matched = 0;
        while (matched < length && at[matched] == wanted[matched])
            ++matched;
        if (matched == length)
            return true;
    }
    return false;
}

TEST_F(BrowserBridgeTest, AFillLeavesNothingOfTheLoginOnTheHandlersStack) {
    // The handler's frames held the login's texts: its password and name on their way into the
    // answer, its title on its way into the state's last browser action. The thread goes on to
    // serve other requests and other work, so those bytes are gone when the handler returns.
    // Each is short, kept inside its string object; one moved out of such an object leaves
    // every byte there but its first, so that is what is looked for.
    const std::vector<std::string_view> texts = {"Bank of Quill", "ann.k", "Fill-7q!Zx-3"};
    {
        VaultEntry entry;
        entry.id = SecretString(std::string_view("e1"));
        entry.title = SecretString(texts[0]);
        entry.websites.emplace_back(std::string_view("https://login.bank.example"));
        entry.username = SecretString(texts[1]);
        entry.password = SecretString(texts[2]);
        entry.created = entry.modified = SecretString(std::string_view("2026-03-01T09:05:07Z"));
        UnlockedVault vault;
        vault.data_key = SecretBytes(32, 7);
        vault.data.entries.push_back(std::move(entry));
        state::SessionIndex index = state::SessionIndex::of_entries(vault.data.entries);
        state::CoreGuard guard = core_->inner();
        guard->settings.mode = state::Mode::vault;
        guard->open_session(std::move(vault), std::move(index));
    }
    const protocol::PipeEnvelope envelope{
        kCaller, {"f1", protocol::GetFillRequest{"e1", "https://login.bank.example"}}};
    const ipc_server::RequestHandler handler =
        browser_bridge::browser_request_handler(core_, std::make_shared<NoClipboard>());

    // A thread of its own, as the blocking pool's are: nothing else has been on its stack.
    json::Json reply;
    std::vector<bool> left_behind(texts.size());
    std::thread([&] {
        json::Json answer = handler(envelope);
        // Looked at before anything else runs on the thread.
        constexpr std::size_t kBelow = kStackWipeBytes - (8 << 10);
        const bool title = stack_below_holds(texts[0].substr(1), kBelow);
        const bool name = stack_below_holds(texts[1].substr(1), kBelow);
        const bool password = stack_below_holds(texts[2].substr(1), kBelow);
        left_behind = {title, name, password};
        reply = std::move(answer);
    }).join();
    const auto answer = json::dump_compact(reply.at("result")).value();
    ASSERT_EQ(std::string_view(answer.data(), answer.size()),
              R"({"password":"Fill-7q!Zx-3","username":"ann.k"})");
    EXPECT_EQ(core_->state_view().last_browser->title, texts[0]);
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_FALSE(left_behind[i]) << texts[i];
}

}  // namespace
}  // namespace quillnest::testing
