#pragma once
// Browser integration: registering the native host with the browsers, finding the installed
// browsers, and opening the extension's store page in one of them.
//
// Each browser gets a native-messaging manifest in our data folder
// (<data>/NativeMessagingHosts/chrome.json, ...), naming the native host beside the desktop
// program and the only extensions allowed to start it. The browser finds the manifest through a
// symbolic link named com.quillnest.native.json in its own per-user folder, which stands in for
// the Windows program's registry value. Four targets, in this order: Chrome, Chromium (Debian's
// own browser: the same manifest kind, extension and store as Chrome), Edge and Firefox.
// "Installed" means the link points at our manifest and the manifest names the native host.
// Nothing is kept in memory: the files and links are the truth.
//
// Every operation takes the folders, PATH and program folder it works with, so tests run it
// against a temporary HOME; the program passes IntegrationEnvironment::of_this_process(). All
// of it runs synchronously on the caller's thread and takes no lock of the application state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "protocol/protocol.h"

namespace quillnest::browser_integration {

inline constexpr std::string_view kHostName = "com.quillnest.native";
inline constexpr std::string_view kHostLinkName = "com.quillnest.native.json";
inline constexpr std::string_view kManifestFolderName = "NativeMessagingHosts";
inline constexpr std::string_view kManifestDescription = "Quillnest desktop app";

// The messages of these operations, as the page shows them.
inline constexpr std::string_view kHelperNotLocatedMessage =
    "Couldn't locate the Quillnest browser helper.";
std::string helper_missing_message(std::string_view path);
inline constexpr std::string_view kUnknownBrowserMessage = "Unknown browser.";
std::string no_store_page_message(std::string_view browser_name);
std::string browser_not_found_message(std::string_view browser_name);
std::string browser_start_failed_message(std::string_view browser_name, std::string_view error);

// The companion extension's store page, fixed at build time (QUILLNEST_CHROME_STORE_URL).
std::string_view built_in_chrome_store_url();

// Everything outside the program that these operations read.
struct IntegrationEnvironment {
    std::filesystem::path data_dir;  // the manifests go in its NativeMessagingHosts folder
    std::optional<std::filesystem::path> program_folder;  // where the native host ships
    std::optional<std::filesystem::path> home;            // none: the links have no place
    std::optional<std::string> xdg_config_home;           // used only when absolute
    std::string path_variable;                            // PATH, for finding browsers
    std::filesystem::path opt_folder = "/opt";            // browsers installed outside PATH
    protocol::AllowedExtensions allowed = protocol::built_in_allowed_extensions();
    std::string chrome_store_url = std::string(built_in_chrome_store_url());

    // The running program's: data_dir(), its own folder, $HOME (else the password database),
    // $XDG_CONFIG_HOME, $PATH.
    static IntegrationEnvironment of_this_process();
};

// One browser the native host is registered with.
struct BrowserTarget {
    std::filesystem::path manifest_path;        // absolute, in native_messaging_dir
    std::string name;                           // "Chrome", "Chromium", "Edge", "Firefox"
    std::optional<std::filesystem::path> link;  // the browser's entry; none without a home
    bool chromium = false;                      // allowed_origins rather than allowed_extensions
};

// The data folder's NativeMessagingHosts folder, made absolute: a browser resolves the links
// from its own working folder.
std::filesystem::path native_messaging_dir(const IntegrationEnvironment& env);

// The four targets, in order.
std::vector<BrowserTarget> browser_targets(const IntegrationEnvironment& env);

// The native host's path as text, or the message why it cannot be used.
std::expected<std::string, std::string> locate_native_host(const IntegrationEnvironment& env);

// The manifest for a target: keys in byte order.
json::Json build_manifest(const BrowserTarget& target, std::string_view host_path,
                          const protocol::AllowedExtensions& allowed);

// One entry of browser_status and of browser_install's answer.
struct BrowserStatus {
    std::string browser;
    bool detected = true;
    bool installed = false;
    std::string location;  // the link's path
    friend bool operator==(const BrowserStatus&, const BrowserStatus&) = default;
};

// {"browser","detected","installed","location"}
json::Json to_json(const BrowserStatus& status);
json::Json to_json(const std::vector<BrowserStatus>& statuses);

BrowserStatus check_browser_target(const BrowserTarget& target,
                                   const std::optional<std::string>& host_path);
std::vector<BrowserStatus> browser_integration_status(const IntegrationEnvironment& env);

// Writes every target's manifest and link, in order; the first failure ends it (targets done
// stay registered) and is the answer. Otherwise the status after installing.
std::expected<std::vector<BrowserStatus>, std::string> install_browser_integration(
    const IntegrationEnvironment& env);

// Removes every target's link and manifest; failures are ignored. The folders stay.
void remove_browser_integration(const IntegrationEnvironment& env);

// A browser the user may add the extension to.
struct KnownBrowser {
    std::string id;
    std::string name;
    std::string kind;  // the extension flavour it takes: "chrome" or "firefox"
    std::optional<std::string> store_url;
};

std::vector<KnownBrowser> known_browsers(const IntegrationEnvironment& env);

// One entry of browser_apps.
struct BrowserApp {
    std::string id;
    std::string name;
    std::string kind;
    bool found = false;
    std::optional<std::string> store_url;
    friend bool operator==(const BrowserApp&, const BrowserApp&) = default;
};

// {"id","name","kind","found","store_url"}, store_url null when there is none.
json::Json to_json(const BrowserApp& app);
json::Json to_json(const std::vector<BrowserApp>& apps);

// The browser's program: its names on PATH, in order, then its folder under /opt. None for an
// unknown id or a browser that is not installed.
std::optional<std::filesystem::path> find_browser_exe(const IntegrationEnvironment& env,
                                                      std::string_view id);

std::vector<BrowserApp> list_browser_apps(const IntegrationEnvironment& env);

// Starts the browser with the store page's address as its one argument (no shell), without
// waiting for it. The message is the answer when it cannot.
std::expected<void, std::string> open_extension_store(const IntegrationEnvironment& env,
                                                      std::string_view id);

}  // namespace quillnest::browser_integration
