// The five browser commands through dispatch_command: what they add to the integration (the
// setting saved first, a failure that stops the rest, the store page's steps), against a
// temporary home, data folder and PATH with a recording stand-in browser.

#include <sys/stat.h>

#include "commands/browser_bodies.h"
#include "commands_test_support.h"

namespace quillnest::commands::testing {
namespace {

namespace fs = std::filesystem;
using quillnest::testing::read_file;

// As in the integration tests, 0755 makes the script count as a program; here the script must be
// given.
void make_program(const fs::path& path, std::string_view script) {
    fs::create_directories(path.parent_path());
    quillnest::testing::write_file(path, script);
    ::chmod(path.c_str(), 0755);
}

class BrowserCommandsTest : public CommandsTest {
  protected:
    BrowserCommandsTest() {
        make_program(root_ / "program" / "quillnest-native-host", "#!/bin/sh\nexit 0\n");
        // Debian's Chromium on PATH, recording the arguments it was started with.
        make_program(root_ / "bin" / "chromium",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.new\"\n"
                     "mv \"$0.args.new\" \"$0.args\"\n");
        auto env = std::make_shared<browser_integration::IntegrationEnvironment>();
        env->data_dir = root_ / "data";
        env->program_folder = root_ / "program";
        env->home = root_ / "home";
        env->xdg_config_home = (root_ / "config").string();
        env->path_variable = (root_ / "bin").string();
        env->opt_folder = root_ / "opt";
        env->allowed = {{"aaaabbbbccccddddeeeeffffgggghhhh"}, "test@quillnest.test"};
        env->chrome_store_url = "https://store.test/quillnest?a=1&b=$HOME;x";
        context_->app.browser = env;
        set_filling(false);
    }

    // Goes through core_->set_preferences, so the setting is also saved.
    void set_filling(bool on) {
        state::Preferences preferences;
        preferences.browser_integration = on;
        ASSERT_TRUE(core_->set_preferences(preferences));
    }
    bool filling() { return core_->state_view().browser_integration; }
    fs::path chromium_link() const {
        return root_ / "config/chromium/NativeMessagingHosts/com.quillnest.native.json";
    }
    // "Chrome:1,Chromium:1,..." from a status list answer.
    std::string installed(const std::string& answer) {
        // A non-ok answer is returned as is, so a mismatch shows the error text.
        if (!answer.starts_with("ok: "))
            return answer;
        std::string out;
        const auto statuses = json::parse(answer.substr(4));
        for (const auto& status : *statuses) {
            const auto& name = status.at("browser").get_ref<const json::Json::string_t&>();
            out += std::string(name.data(), name.size()) + ":" +
                   (status.at("installed").get<bool>() ? "1" : "0") + " ";
        }
        return out;
    }

    quillnest::testing::TempFolder root_;
};

// Install turns the setting on and saves it to settings.json before linking. Removing twice gives
// the same all-off answer.
TEST_F(BrowserCommandsTest, InstallAndRemoveSaveTheSettingFirst) {
    EXPECT_EQ(installed(call("browser_status")), "Chrome:0 Chromium:0 Edge:0 Firefox:0 ");
    EXPECT_EQ(installed(call("browser_install")), "Chrome:1 Chromium:1 Edge:1 Firefox:1 ");
    EXPECT_TRUE(filling());
    EXPECT_TRUE(state::load_settings(folder_ / "settings.json").settings.browser_integration);
    EXPECT_TRUE(fs::is_symlink(chromium_link()));
    EXPECT_EQ(installed(call("browser_status")), "Chrome:1 Chromium:1 Edge:1 Firefox:1 ");

    for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(installed(call("browser_remove")), "Chrome:0 Chromium:0 Edge:0 Firefox:0 ");
        EXPECT_FALSE(filling());
        EXPECT_FALSE(fs::exists(fs::symlink_status(chromium_link())));
    }
}

// The setting is saved before the install step, so it stays on even though install fails.
// browser_open_store stops on that failure, and no args file appears.
TEST_F(BrowserCommandsTest, AFailedStepStopsTheRest) {
    // The native host missing: the setting is on all the same, nothing is linked.
    fs::remove(root_ / "program" / "quillnest-native-host");
    EXPECT_EQ(call("browser_install"), "error: The Quillnest browser helper is missing (" +
                                           (root_ / "program" / "quillnest-native-host").string() +
                                           "). Reinstall Quillnest.");
    EXPECT_TRUE(filling());
    EXPECT_FALSE(fs::exists(fs::symlink_status(chromium_link())));
    // ... and browser_open_store, with the setting off, installs first and opens nothing.
    set_filling(false);
    EXPECT_TRUE(call("browser_open_store", R"({"browser":"chromium"})")
                    .starts_with("error: The Quillnest browser helper is missing"));
    EXPECT_FALSE(fs::exists(root_ / "bin" / "chromium.args"));

    // Settings that cannot be saved: nothing is installed or removed.
    make_program(root_ / "program" / "quillnest-native-host", "#!/bin/sh\n");
    set_filling(false);
    fs::remove(folder_ / "settings.json");
    fs::create_directory(folder_ / "settings.json");
    for (const char* name : {"browser_open_store", "browser_install"}) {
        EXPECT_TRUE(
            call(name, R"({"browser":"chromium"})").starts_with("error: Couldn't save settings: "))
            << name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(chromium_link()))) << name;
    }
}

// A missing key fails during argument parsing, before the setting is touched.
TEST_F(BrowserCommandsTest, OpenStoreTurnsFillingOnThenStartsTheBrowser) {
    EXPECT_EQ(call("browser_open_store", "{}"),
              "error: invalid args `browser` for command `browser_open_store`: command "
              "browser_open_store missing required key browser");
    EXPECT_FALSE(filling());

    // An unknown browser while filling is off still turns it on and installs first.
    EXPECT_EQ(call("browser_open_store", R"({"browser":"opera"})"), "error: Unknown browser.");
    // Install runs before the browser id is checked, so "opera" still leaves filling on and the
    // links made.
    EXPECT_TRUE(filling());
    EXPECT_TRUE(fs::is_symlink(chromium_link()));
    EXPECT_EQ(call("browser_open_store", R"({"browser":"firefox"})"),
              "error: The Quillnest extension isn't available for Firefox yet.");
    // Only chromium is on PATH, so Chrome is not found.
    EXPECT_EQ(call("browser_open_store", R"({"browser":"chrome"})"),
              "error: Google Chrome wasn't found on this computer.");

    // While on, the manifests are not written again.
    fs::remove(chromium_link());
    EXPECT_EQ(call("browser_open_store", R"({"browser":"chromium"})"), "ok: null");
    EXPECT_FALSE(fs::exists(fs::symlink_status(chromium_link())));
    const fs::path args = root_ / "bin" / "chromium.args";
    // 6000 tries of 10 ms each are 60 seconds.
    for (int i = 0; i < 6000 && !fs::exists(args); ++i)  // a minute at most
        std::this_thread::sleep_for(10ms);
    // A single line means the URL arrived as one unchanged argument.
    EXPECT_EQ(read_file(args), "https://store.test/quillnest?a=1&b=$HOME;x\n");

    // found reflects this PATH: only Chromium has a program there.
    EXPECT_EQ(call("browser_apps"),
              R"(ok: [{"id":"chrome","name":"Google Chrome","kind":"chrome","found":false,)"
              R"("store_url":"https://store.test/quillnest?a=1&b=$HOME;x"},)"
              R"({"id":"chromium","name":"Chromium","kind":"chrome","found":true,)"
              R"("store_url":"https://store.test/quillnest?a=1&b=$HOME;x"},)"
              R"({"id":"edge","name":"Microsoft Edge","kind":"chrome","found":false,)"
              R"("store_url":"https://store.test/quillnest?a=1&b=$HOME;x"},)"
              R"({"id":"firefox","name":"Firefox","kind":"firefox","found":false,)"
              R"("store_url":null}])");
}

// Without an environment every browser command answers the generic error, and the setting stays
// off.
TEST_F(BrowserCommandsTest, WithoutTheIntegrationsFoldersTheCommandsFailPlainly) {
    context_->app.browser = nullptr;
    for (const char* name : {"browser_status", "browser_apps", "browser_install", "browser_remove",
                             "browser_open_store"})
        EXPECT_EQ(call(name, R"({"browser":"chromium"})"), "error: Something went wrong.") << name;
    EXPECT_FALSE(filling());
}

}  // namespace
}  // namespace quillnest::commands::testing
