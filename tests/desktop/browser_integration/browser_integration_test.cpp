/*
 * Exercises the browser integration against a throwaway folder tree. The fixture points an
 * IntegrationEnvironment's home, config, data, PATH and /opt folders at subfolders of one
 * TempFolder, and puts an executable native host in its program folder. Tests call install,
 * status, remove, browser lookup and store opening directly, then inspect the manifests and
 * symlinks left on disk through helper paths for each browser's manifest link. installed() reads
 * status back as one flag per browser in the order Chrome, Chromium, Edge, Firefox, the same order
 * the JSON statuses show. Tests that change the working directory restore it before asserting, so
 * a failed assertion cannot leave the process in the temporary folder.
 */
#include "browser_integration/browser_integration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/temp_folder.h"

namespace quillnest::testing {
namespace {

using namespace browser_integration;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const protocol::AllowedExtensions kAllowed = {
    {"aaaabbbbccccddddeeeeffffgggghhhh", "iiiijjjjkkkkllllmmmmnnnnoooopppp"},
    "test@quillnest.test"};

// Permission 0755 makes the file count as a program for the host check and for the PATH and /opt
// search; the default script exits 0 at once.
void make_program(const fs::path& path, std::string_view script = "#!/bin/sh\nexit 0\n") {
    fs::create_directories(path.parent_path());
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
}

// A user's home with a program folder holding the native host, a data folder, and folders for
// browsers on PATH and under /opt.
class IntegrationTest : public ::testing::Test {
  protected:
    // root_ is declared before env_, so it already exists when the host is written here. Every
    // location lies under root_, which keeps the tests away from the real home. An absolute
    // xdg_config_home makes the Chromium-family links land under root_/config.
    IntegrationTest() {
        make_program(host());
        env_.data_dir = root_ / "data";
        env_.program_folder = root_ / "program";
        env_.home = root_ / "home";
        env_.xdg_config_home = (root_ / "config").string();
        env_.path_variable = (root_ / "bin").string();
        env_.opt_folder = root_ / "opt";
        env_.allowed = kAllowed;
        env_.chrome_store_url = "https://store.test/quillnest";
    }

    fs::path host() const { return root_ / "program" / "quillnest-native-host"; }
    // Manifests are one file per browser (chrome.json, chromium.json, edge.json, firefox.json) in
    // the data folder's NativeMessagingHosts.
    fs::path manifest(std::string_view file) const {
        return root_ / "data" / "NativeMessagingHosts" / file;
    }
    // Each browser's link has the same file name and is a symlink to that browser's own manifest.
    fs::path chrome_link() const {
        return root_ / "config/google-chrome/NativeMessagingHosts/com.quillnest.native.json";
    }
    fs::path chromium_link() const {
        return root_ / "config/chromium/NativeMessagingHosts/com.quillnest.native.json";
    }
    fs::path edge_link() const {
        return root_ / "config/microsoft-edge/NativeMessagingHosts/com.quillnest.native.json";
    }
    fs::path firefox_link() const {
        return root_ / "home/.mozilla/native-messaging-hosts/com.quillnest.native.json";
    }

    // browser_integration_status yields one entry per browser in fixed order, so a vector of four
    // flags can be compared whole.
    std::vector<bool> installed() const {
        std::vector<bool> out;
        for (const auto& status : browser_integration_status(env_))
            out.push_back(status.installed);
        return out;
    }

    TempFolder root_;
    IntegrationEnvironment env_;
};

// Turns JSON into one-line text, so whole answers can be compared as exact strings.
std::string compact(const json::Json& value) {
    auto text = json::dump_compact(value);
    return std::string(text->data(), text->size());
}

// Install answers one status per browser with detected, installed and the link path as location,
// then writes pretty-printed manifests with sorted keys, two-space indent and a trailing newline.
TEST_F(IntegrationTest, InstallWritesEachManifestAndLinksItForEveryBrowserInOrder) {
    auto statuses = install_browser_integration(env_);
    ASSERT_TRUE(statuses) << statuses.error();
    EXPECT_EQ(compact(to_json(*statuses)),
              R"([{"browser":"Chrome","detected":true,"installed":true,"location":")" +
                  chrome_link().string() +
                  R"("},{"browser":"Chromium","detected":true,"installed":true,"location":")" +
                  chromium_link().string() +
                  R"("},{"browser":"Edge","detected":true,"installed":true,"location":")" +
                  edge_link().string() +
                  R"("},{"browser":"Firefox","detected":true,"installed":true,"location":")" +
                  firefox_link().string() + R"("}])");

    // Chrome, Chromium and Edge share this text, with allowed_origins built from both ids in
    // kAllowed's order.
    const std::string chromium_manifest = R"({
  "allowed_origins": [
    "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/",
    "chrome-extension://iiiijjjjkkkkllllmmmmnnnnoooopppp/"
  ],
  "description": "Quillnest desktop app",
  "name": "com.quillnest.native",
  "path": ")" + host().string() + R"(",
  "type": "stdio"
}
)";
    // The Firefox manifest lists the single Firefox id instead of origins.
    const std::string firefox_manifest = R"({
  "allowed_extensions": [
    "test@quillnest.test"
  ],
  "description": "Quillnest desktop app",
  "name": "com.quillnest.native",
  "path": ")" + host().string() + R"(",
  "type": "stdio"
}
)";
    const std::vector<std::tuple<fs::path, std::string, std::string>> rows = {
        {chrome_link(), "chrome.json", chromium_manifest},
        {chromium_link(), "chromium.json", chromium_manifest},
        {edge_link(), "edge.json", chromium_manifest},
        {firefox_link(), "firefox.json", firefox_manifest},
    };
    for (const auto& [link, file, text] : rows) {
        EXPECT_EQ(read_file(manifest(file)), text) << file;
        // Masking with 07777 drops the file-type bits, leaving only the permission bits to compare
        // with 0644.
        struct stat info {};
        ASSERT_EQ(::stat(manifest(file).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u) << file;
        ASSERT_TRUE(fs::is_symlink(link)) << link;
        // The link holds the manifest's full path rather than a copy of its text.
        EXPECT_EQ(fs::read_symlink(link), manifest(file)) << link;
        // No temporary link is left beside it.
        EXPECT_EQ(folder_names(link.parent_path()), std::vector<std::string>{link.filename()});
    }
}

// An absolute XDG_CONFIG_HOME is used as is. A relative, empty or unset one falls back to
// home/.config, while the Firefox link stays under home/.mozilla in every case.
TEST_F(IntegrationTest, ConfigurationHomeIsXdgConfigHomeOnlyWhenAbsolute) {
    struct Case {
        std::optional<std::string> xdg;
        fs::path config_home;
    };
    const std::vector<Case> cases = {
        {(root_ / "xdg").string(), root_ / "xdg"},
        {"relative/config", root_ / "home/.config"},
        {"", root_ / "home/.config"},
        {std::nullopt, root_ / "home/.config"},
    };
    for (const auto& row : cases) {
        env_.xdg_config_home = row.xdg;
        auto targets = browser_targets(env_);
        ASSERT_EQ(targets.size(), 4u);
        EXPECT_EQ(targets[0].link, row.config_home / "google-chrome/NativeMessagingHosts" /
                                       "com.quillnest.native.json");
        EXPECT_EQ(targets[1].link,
                  row.config_home / "chromium/NativeMessagingHosts/com.quillnest.native.json");
        EXPECT_EQ(
            targets[2].link,
            row.config_home / "microsoft-edge/NativeMessagingHosts/com.quillnest.native.json");
        EXPECT_EQ(targets[3].link, firefox_link());
    }
}

TEST_F(IntegrationTest, RelativeDataFolderStillGivesAbsoluteLinkTargets) {
    // A relative QUILLNEST_DATA_DIR: a link to a relative target would resolve from the
    // link's own folder and dangle.
    const fs::path previous = fs::current_path();
    // The relative data folder resolves against root_ while install runs.
    fs::current_path(root_.path());
    env_.data_dir = "relative-data";
    auto statuses = install_browser_integration(env_);
    // Restored before the ASSERT below, so a failed install cannot leave the working directory
    // changed.
    fs::current_path(previous);
    ASSERT_TRUE(statuses) << statuses.error();
    const fs::path target = fs::read_symlink(chrome_link());
    EXPECT_TRUE(target.is_absolute()) << target;
    // The target is made absolute against the working directory at install time, i.e.
    // root_/relative-data.
    EXPECT_EQ(target, root_ / "relative-data/NativeMessagingHosts/chrome.json");
    // Reading through the link reaches the manifest, so the link does not dangle.
    EXPECT_NE(read_file(chrome_link()).find("com.quillnest.native"), std::string::npos);
}

// A missing host fails before anything is written: even the data folder is not created. With no
// program folder at all, the message differs.
TEST_F(IntegrationTest, MissingNativeHostFailsAndNothingCountsAsInstalled) {
    fs::remove(host());
    auto result = install_browser_integration(env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The Quillnest browser helper is missing (" + host().string() +
                                  "). Reinstall Quillnest.");
    EXPECT_FALSE(fs::exists(root_ / "data"));
    EXPECT_EQ(installed(), std::vector<bool>(4, false));

    env_.program_folder = std::nullopt;
    result = install_browser_integration(env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't locate the Quillnest browser helper.");
}

// Status checks that the host still exists at the time it is asked, not only that files were once
// written.
TEST_F(IntegrationTest, HostThatDisappearsAfterInstallingIsNotInstalled) {
    ASSERT_TRUE(install_browser_integration(env_));
    fs::remove(host());
    EXPECT_EQ(installed(), std::vector<bool>(4, false));
}

// A browser counts as installed only if its link is a symlink to its own manifest and that
// manifest names the host. Chromium, left untouched, is the only one still true.
TEST_F(IntegrationTest, EditedManifestOrLinkMakesOnlyThatBrowserNotInstalled) {
    ASSERT_TRUE(install_browser_integration(env_));
    // Chrome: its manifest names another program.
    std::string text = read_file(manifest("chrome.json"));
    text.replace(text.find(host().string()), host().string().size(), "/usr/bin/other");
    write_file(manifest("chrome.json"), text);
    // Edge: its link points at Chromium's manifest.
    fs::remove(edge_link());
    fs::create_symlink(manifest("chromium.json"), edge_link());
    // Firefox: a copy of the manifest in place of the link.
    fs::remove(firefox_link());
    fs::copy_file(manifest("firefox.json"), firefox_link());
    EXPECT_EQ(installed(), (std::vector<bool>{false, true, false, false}));

    // Installing again repairs every one of them.
    ASSERT_TRUE(install_browser_integration(env_));
    // A second install overwrites edited manifests and replaces wrong links or plain files.
    EXPECT_EQ(installed(), std::vector<bool>(4, true));
}

// Text that does not parse, a path that is not a string and a missing path each count as not
// installed; Firefox, unedited, stays installed.
TEST_F(IntegrationTest, ManifestThatIsNotJsonOrHasNoTextPathIsNotInstalled) {
    ASSERT_TRUE(install_browser_integration(env_));
    write_file(manifest("chrome.json"), "{\"path\": ");
    write_file(manifest("chromium.json"), R"({"path": ["x"]})");
    write_file(manifest("edge.json"), R"({"name": "com.quillnest.native"})");
    EXPECT_EQ(installed(), (std::vector<bool>{false, false, false, true}));
}

// Remove is repeatable and deletes only symlinks at the link names. A regular file there is kept,
// and the manifest folder stays, emptied.
TEST_F(IntegrationTest, RemovingTwiceSucceedsAndLeavesOthersFilesAlone) {
    ASSERT_TRUE(install_browser_integration(env_));
    // Something at Firefox's name that is not a link is not ours.
    fs::remove(firefox_link());
    write_file(firefox_link(), "someone else's");
    remove_browser_integration(env_);
    remove_browser_integration(env_);
    EXPECT_EQ(installed(), std::vector<bool>(4, false));
    for (const auto& link : {chrome_link(), chromium_link(), edge_link()})
        EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << link;
    EXPECT_EQ(read_file(firefox_link()), "someone else's");
    EXPECT_TRUE(fs::is_directory(root_ / "data" / "NativeMessagingHosts"));
    EXPECT_TRUE(folder_names(root_ / "data" / "NativeMessagingHosts").empty());
}

// Install works browser by browser in order: Chrome and Chromium are complete when Edge's config
// folder fails, and Firefox is never reached. OS errors are reported as text followed by "(os
// error N)".
TEST_F(IntegrationTest, FailureStopsAtThatBrowserAndKeepsTheOnesBefore) {
    // Edge's folder cannot be made: a file has its name.
    fs::create_directories(root_ / "config");
    write_file(root_ / "config" / "microsoft-edge", "");
    auto result = install_browser_integration(env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
    EXPECT_TRUE(fs::is_symlink(chrome_link()));
    EXPECT_TRUE(fs::is_symlink(chromium_link()));
    EXPECT_FALSE(fs::exists(manifest("firefox.json")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(firefox_link())));
    EXPECT_EQ(installed(), (std::vector<bool>{true, true, false, false}));

    // A manifest that cannot be written names its path.
    fs::remove_all(root_ / "data");
    fs::remove(root_ / "config" / "microsoft-edge");
    fs::create_directories(root_ / "data");
    write_file(root_ / "data" / "NativeMessagingHosts", "");
    result = install_browser_integration(env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), manifest("chrome.json").string() + ": Not a directory (os error 20)");
}

// ---- Browsers ------------------------------------------------------------------------------

TEST_F(IntegrationTest, BrowsersAreFoundByTheirNamesOnAbsolutePathEntriesThenUnderOpt) {
    // Chrome's names exist both on PATH and under /opt. PATH is searched before /opt, so the PATH
    // copy is chosen.
    const fs::path bin1 = root_ / "bin1", bin2 = root_ / "bin2";
    make_program(bin2 / "google-chrome");
    make_program(bin1 / "google-chrome-stable");
    make_program(root_ / "relative" / "chromium");  // only on a relative PATH entry
    fs::create_directories(bin1 / "firefox");       // a folder, not a program
    write_file(bin2 / "firefox-esr", "not executable");
    make_program(root_ / "opt/microsoft/msedge/msedge");
    make_program(root_ / "opt/google/chrome/chrome");

    const fs::path previous = fs::current_path();
    fs::current_path(root_.path());
    // The empty entry and the relative entry are both skipped, so chromium under root_/relative is
    // not found even though the working directory makes that entry resolvable.
    env_.path_variable = "relative::" + bin2.string() + ":" + bin1.string();
    const auto chrome = find_browser_exe(env_, "chrome");
    const auto chromium = find_browser_exe(env_, "chromium");
    const auto edge = find_browser_exe(env_, "edge");
    const auto firefox = find_browser_exe(env_, "firefox");
    const auto opera = find_browser_exe(env_, "opera");
    const auto apps = list_browser_apps(env_);
    fs::current_path(previous);

    EXPECT_EQ(chrome, bin1 / "google-chrome-stable");  // the first name wins over PATH order
    EXPECT_EQ(chromium, std::nullopt);
    // Edge is found only under /opt, since no PATH entry holds it.
    EXPECT_EQ(edge, root_ / "opt/microsoft/msedge/msedge");
    EXPECT_EQ(firefox, std::nullopt);
    EXPECT_EQ(opera, std::nullopt);
    // Each app reports whether it was found. Chrome-kind apps carry the store URL; Firefox carries
    // null.
    EXPECT_EQ(
        compact(to_json(apps)),
        R"([{"id":"chrome","name":"Google Chrome","kind":"chrome","found":true,"store_url":"https://store.test/quillnest"},)"
        R"({"id":"chromium","name":"Chromium","kind":"chrome","found":false,"store_url":"https://store.test/quillnest"},)"
        R"({"id":"edge","name":"Microsoft Edge","kind":"chrome","found":true,"store_url":"https://store.test/quillnest"},)"
        R"({"id":"firefox","name":"Firefox","kind":"firefox","found":false,"store_url":null}])");
}

// The script writes the argument count and first argument to a temporary file and then renames it,
// so the record appears complete. The loop polls because the browser is started without waiting
// for it.
TEST_F(IntegrationTest, StorePageOpensWithTheAddressAsOneArgument) {
    // The address carries what a shell would act on; the browser must get it verbatim.
    env_.chrome_store_url = "https://store.test/quillnest?a=1&b='x' \"$(touch pwned)\"";
    const fs::path record = root_ / "record";
    make_program(root_ / "bin" / "chromium", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > " +
                                                 record.string() + ".tmp\nmv " + record.string() +
                                                 ".tmp " + record.string() + "\n");
    ASSERT_TRUE(open_extension_store(env_, "chromium"));
    // 6000 tries of 10 ms each are 60 seconds.
    for (int i = 0; i < 6000 && !fs::exists(record); ++i)  // a minute at most
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(record), "1\n" + env_.chrome_store_url + "\n");
    // Looks in both root_ and the working directory for the file the $(...) in the URL would
    // create if a shell ran it.
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// Ids are case-sensitive, so "Chrome" is unknown. Firefox is found but refused. Edge and Chromium
// are absent. Chrome exists but cannot start, and the exec error comes back in the result.
TEST_F(IntegrationTest, StorePageFailuresHaveTheirMessages) {
    make_program(root_ / "bin" / "firefox");
    // A program file the system cannot start.
    write_file(root_ / "bin" / "google-chrome",
               "\x7f"
               "ELF broken");
    ::chmod((root_ / "bin" / "google-chrome").c_str(), 0755);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"opera", "Unknown browser."},
        {"Chrome", "Unknown browser."},
        {"firefox", "The Quillnest extension isn't available for Firefox yet."},
        {"edge", "Microsoft Edge wasn't found on this computer."},
        {"chromium", "Chromium wasn't found on this computer."},
        {"chrome", "Couldn't open Google Chrome: Exec format error (os error 8)"},
    };
    for (const auto& [id, message] : cases) {
        auto opened = open_extension_store(env_, id);
        ASSERT_FALSE(opened) << id;
        EXPECT_EQ(opened.error(), message) << id;
    }
}

// of_this_process reads HOME, XDG_CONFIG_HOME, PATH and QUILLNEST_DATA_DIR. It takes the program
// folder from the running executable's folder, and the store URL and Chromium ids from the
// built-in values.
TEST(IntegrationEnvironment, ProgramsOwnReadsTheProcess) {
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
    ScopedEnv path("PATH", "/a:/b");
    ScopedEnv data("QUILLNEST_DATA_DIR", "/data/q");
    const auto env = IntegrationEnvironment::of_this_process();
    EXPECT_EQ(env.home, fs::path("/home/someone"));
    EXPECT_EQ(env.xdg_config_home, "/xdg/config");
    EXPECT_EQ(env.path_variable, "/a:/b");
    EXPECT_EQ(env.data_dir, fs::path("/data/q"));
    ASSERT_TRUE(env.program_folder);
    EXPECT_EQ(*env.program_folder / "x", fs::read_symlink("/proc/self/exe").parent_path() / "x");
    EXPECT_EQ(env.chrome_store_url, built_in_chrome_store_url());
    EXPECT_EQ(env.allowed.chromium_ids, protocol::built_in_allowed_extensions().chromium_ids);
}

}  // namespace
}  // namespace quillnest::testing
