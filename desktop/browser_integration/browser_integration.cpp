/*
 * Publishes the native-messaging host to browsers and reports on it, and finds and starts browsers
 * to open the extension's store page. IntegrationEnvironment::of_this_process gathers the data
 * folder, program folder, home, configuration home and PATH, and browser_targets turns them into
 * one manifest path and one per-user link path for each kTargets row. install_browser_integration
 * writes each manifest atomically with the located host's path, then points the browser's link at
 * it, and finally reads the result back through browser_integration_status. That status counts a
 * target as installed only when its link leads to its manifest and that manifest names the host.
 * The kBrowsers table separately drives listing browsers, finding their programs and starting one
 * at the store URL.
 */
#include "browser_integration/browser_integration.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "browser_integration/platform/host_link.h"
#include "browser_integration/platform/program_search.h"
#include "ipc_server/native_host_path.h"
#include "paths/data_paths.h"
#include "paths/file_write.h"
#include "platform/process_start.h"
#include "platform/user_env.h"

namespace quillnest::browser_integration {
namespace {

// Browsers read the manifests as the user; nothing in them is secret.
constexpr mode_t kManifestMode = 0644;
// Far above any manifest we write; a larger file is not ours.
constexpr std::uintmax_t kMaxManifestBytes = 64 * 1024;
// Used only when PATH is unset; a PATH that is set but empty is kept as it is.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// One manifest and link pair; chromium chooses between "allowed_origins" and "allowed_extensions"
// in the manifest and whether the origin list is used.
struct TargetRow {
    std::string_view manifest_file;
    std::string_view name;
    bool chromium;
    // The browser's folder for per-user hosts: under the configuration home, or under HOME.
    bool under_config_home;
    std::string_view folder;
};

// Install walks these rows in order and stops at the first failure, so the rows before it stay
// written.
constexpr std::array<TargetRow, 4> kTargets = {{
    {"chrome.json", "Chrome", true, true, "google-chrome/NativeMessagingHosts"},
    {"chromium.json", "Chromium", true, true, "chromium/NativeMessagingHosts"},
    {"edge.json", "Edge", true, true, "microsoft-edge/NativeMessagingHosts"},
    {"firefox.json", "Firefox", false, false, ".mozilla/native-messaging-hosts"},
}};

// A browser the program can list and start; has_store_page decides whether it gets the store URL
// and whether open_extension_store will start it.
struct BrowserRow {
    std::string_view id;
    std::string_view name;
    std::string_view kind;
    bool has_store_page;
    std::array<std::string_view, 2> programs;  // looked for on PATH, in order
    std::string_view opt_program;              // under /opt, or empty
};

// The rows that browser_row matches by id; ids that are not here are unknown to every lookup.
constexpr std::array<BrowserRow, 4> kBrowsers = {{
    {"chrome",
     "Google Chrome",
     "chrome",
     true,
     {"google-chrome-stable", "google-chrome"},
     "google/chrome/chrome"},
    {"chromium", "Chromium", "chrome", true, {"chromium", "chromium-browser"}, ""},
    {"edge",
     "Microsoft Edge",
     "chrome",
     true,
     {"microsoft-edge-stable", "microsoft-edge"},
     "microsoft/msedge/msedge"},
    {"firefox", "Firefox", "firefox", false, {"firefox", "firefox-esr"}, ""},
}};

// Linear search; returns null for an unknown id, which find_browser_exe turns into none and
// open_extension_store into kUnknownBrowserMessage.
const BrowserRow* browser_row(std::string_view id) {
    for (const auto& row : kBrowsers) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

// Copies exactly s.size() bytes, so the view need not end in a NUL.
json::Json text(std::string_view s) {
    return json::Json(json::Json::string_t(s.data(), s.size()));
}

// Accepts only values beginning with '/': an unset, empty or relative value such as "home/u" gives
// none, so it is treated as unknown.
std::optional<std::filesystem::path> absolute_path(std::optional<std::string_view> value) {
    if (!value || value->empty() || value->front() != '/')
        return std::nullopt;
    return std::filesystem::path(*value);
}

// The fallback for a missing or relative HOME. With a fixed 16384-byte buffer, an entry that does
// not fit makes getpwuid_r fail and gives none, as does a user with no entry.
std::optional<std::filesystem::path> home_from_password_database() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return absolute_path(std::string_view(found->pw_dir));
}

// The size is checked before anything is read, so a missing file or one over 64 KiB is refused
// without opening it.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > kMaxManifestBytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// The manifest names host_path in its "path" member.
bool manifest_names_host(const std::filesystem::path& manifest, const std::string& host_path) {
    // Missing, oversized, unparsable or non-object files, and a missing or non-string "path", all
    // count as not naming the host; the comparison is exact, byte for byte.
    auto bytes = read_small_file(manifest);
    if (!bytes)
        return false;
    auto value = json::parse(*bytes);
    if (!value || !value->is_object())
        return false;
    auto path = value->find("path");
    return path != value->end() && path->is_string() &&
           std::string_view(path->get_ref<const json::Json::string_t&>()) == host_path;
}

// The started browser is our child until it ends; waiting for it on a thread of its own keeps
// it from lingering as a zombie without changing how the rest of the program handles children.
void reap_in_background(pid_t pid) {
    // Constructing std::thread throws std::system_error when no thread can be started, which the
    // catch below absorbs.
    try {
        std::thread([pid] {
            // Retries only on an interrupted wait; any other failure ends the thread.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the process is reaped at our exit instead.
    }
}

}  // namespace

// Fixed when the program is built; IntegrationEnvironment::chrome_store_url is what the other
// functions use.
std::string_view built_in_chrome_store_url() {
    return QUILLNEST_CHROME_STORE_URL;
}

std::string helper_missing_message(std::string_view path) {
    return "The Quillnest browser helper is missing (" + std::string(path) +
           "). Reinstall Quillnest.";
}

std::string no_store_page_message(std::string_view browser_name) {
    return "The Quillnest extension isn't available for " + std::string(browser_name) + " yet.";
}

std::string browser_not_found_message(std::string_view browser_name) {
    return std::string(browser_name) + " wasn't found on this computer.";
}

std::string browser_start_failed_message(std::string_view browser_name, std::string_view error) {
    return "Couldn't open " + std::string(browser_name) + ": " + std::string(error);
}

// HOME is used only when absolute, otherwise the password database supplies it; XDG_CONFIG_HOME is
// stored raw and checked for being absolute in browser_targets.
IntegrationEnvironment IntegrationEnvironment::of_this_process() {
    IntegrationEnvironment env;
    env.data_dir = quillnest::data_dir();
    env.program_folder = ipc_server::own_program_folder();
    auto home = platform::env_value("HOME");
    env.home = absolute_path(home ? std::optional<std::string_view>(*home) : std::nullopt);
    if (!env.home)
        env.home = home_from_password_database();
    env.xdg_config_home = platform::env_value("XDG_CONFIG_HOME");
    env.path_variable = platform::env_value("PATH").value_or(kDefaultPath);
    return env;
}

// A relative data folder is made absolute against the current directory; if that fails it is used
// unchanged. lexically_normal drops "." and ".." components so the same folder always gives the
// same manifest path.
std::filesystem::path native_messaging_dir(const IntegrationEnvironment& env) {
    std::error_code error;
    auto data = std::filesystem::absolute(env.data_dir, error);
    if (error)
        data = env.data_dir;
    return (data / kManifestFolderName).lexically_normal();
}

// The configuration home is XDG_CONFIG_HOME when absolute, else HOME/.config. With HOME=/home/u
// and no XDG_CONFIG_HOME, Chrome's link lands in
// /home/u/.config/google-chrome/NativeMessagingHosts and Firefox's in
// /home/u/.mozilla/native-messaging-hosts. With no known home, link stays unset.
std::vector<BrowserTarget> browser_targets(const IntegrationEnvironment& env) {
    const auto manifests = native_messaging_dir(env);
    std::optional<std::filesystem::path> config_home;
    if (auto xdg = absolute_path(env.xdg_config_home
                                     ? std::optional<std::string_view>(*env.xdg_config_home)
                                     : std::nullopt)) {
        config_home = xdg;
    } else if (env.home) {
        config_home = *env.home / ".config";
    }
    std::vector<BrowserTarget> targets;
    for (const auto& row : kTargets) {
        BrowserTarget target;
        target.manifest_path = manifests / row.manifest_file;
        target.name = row.name;
        target.chromium = row.chromium;
        const auto& base = row.under_config_home ? config_home : env.home;
        if (base)
            target.link = (*base / row.folder / kHostLinkName).lexically_normal();
        targets.push_back(std::move(target));
    }
    return targets;
}

// Fails with kHelperNotLocatedMessage when the program folder is unknown, and with
// helper_missing_message when the host there is not a regular file.
std::expected<std::string, std::string> locate_native_host(const IntegrationEnvironment& env) {
    if (!env.program_folder)
        return std::unexpected(std::string(kHelperNotLocatedMessage));
    const auto host = ipc_server::native_host_in(*env.program_folder);
    std::error_code error;
    if (!std::filesystem::is_regular_file(host, error))
        return std::unexpected(helper_missing_message(host.string()));
    return host.string();
}

// Chromium manifests list every allowed extension origin; Firefox manifests list the single
// Firefox extension id.
json::Json build_manifest(const BrowserTarget& target, std::string_view host_path,
                          const protocol::AllowedExtensions& allowed) {
    json::Json manifest = json::Json::object();
    json::Json extensions = json::Json::array();
    if (target.chromium) {
        for (const auto& origin : protocol::allowed_extension_origins(allowed))
            extensions.push_back(text(origin));
        manifest["allowed_origins"] = std::move(extensions);
    } else {
        extensions.push_back(text(allowed.firefox_extension));
        manifest["allowed_extensions"] = std::move(extensions);
    }
    manifest["description"] = text(kManifestDescription);
    manifest["name"] = text(kHostName);
    manifest["path"] = text(host_path);
    manifest["type"] = text("stdio");
    return manifest;
}

json::Json to_json(const BrowserStatus& status) {
    json::Json object = json::Json::object();
    object["browser"] = text(status.browser);
    object["detected"] = status.detected;
    object["installed"] = status.installed;
    object["location"] = text(status.location);
    return object;
}

json::Json to_json(const std::vector<BrowserStatus>& statuses) {
    json::Json list = json::Json::array();
    for (const auto& status : statuses)
        list.push_back(to_json(status));
    return list;
}

// A target whose host was not located, or which has no link path, is never reported as installed.
BrowserStatus check_browser_target(const BrowserTarget& target,
                                   const std::optional<std::string>& host_path) {
    BrowserStatus status;
    status.browser = target.name;
    status.location = target.link ? target.link->string() : std::string();
    const bool registered = target.link && links_to(*target.link, target.manifest_path);
    const bool manifest_ok = host_path && manifest_names_host(target.manifest_path, *host_path);
    status.installed = registered && manifest_ok;
    return status;
}

std::vector<BrowserStatus> browser_integration_status(const IntegrationEnvironment& env) {
    std::optional<std::string> host_path;
    if (auto located = locate_native_host(env))
        host_path = std::move(*located);
    std::vector<BrowserStatus> statuses;
    for (const auto& target : browser_targets(env))
        statuses.push_back(check_browser_target(target, host_path));
    return statuses;
}

// Each manifest is written before its link is replaced, so a link made here always leads to a
// manifest written in this run. The returned status is read back from disk rather than assumed.
std::expected<std::vector<BrowserStatus>, std::string> install_browser_integration(
    const IntegrationEnvironment& env) {
    auto host_path = locate_native_host(env);
    if (!host_path)
        return std::unexpected(host_path.error());
    for (const auto& target : browser_targets(env)) {
        // Manifests hold only plain texts we wrote, so they are always valid UTF-8.
        auto manifest = json::dump_pretty(build_manifest(target, *host_path, env.allowed));
        std::expected<void, IoError> written =
            manifest ? write_file_atomically(target.manifest_path,
                                             std::string_view(manifest->data(), manifest->size()),
                                             kManifestMode)
                     : std::unexpected(IoError::from_errno(EILSEQ));
        if (!written)
            return std::unexpected(target.manifest_path.string() + ": " + written.error().text());
        // A target without a link path (no known home) fails the install after its manifest has
        // already been written.
        if (!target.link)
            return std::unexpected(IoError::from_errno(ENOENT).text());
        if (auto linked = replace_with_link(*target.link, target.manifest_path); !linked)
            return std::unexpected(linked.error().text());
    }
    return browser_integration_status(env);
}

// Every removal error is ignored, so a partly installed or absent integration is removed as far as
// possible.
void remove_browser_integration(const IntegrationEnvironment& env) {
    for (const auto& target : browser_targets(env)) {
        if (target.link)
            remove_link(*target.link);
        std::error_code ignored;
        std::filesystem::remove(target.manifest_path, ignored);
    }
}

// Only rows with a store page get env.chrome_store_url; the others keep none, which to_json writes
// as null.
std::vector<KnownBrowser> known_browsers(const IntegrationEnvironment& env) {
    std::vector<KnownBrowser> browsers;
    for (const auto& row : kBrowsers) {
        KnownBrowser browser{std::string(row.id), std::string(row.name), std::string(row.kind),
                             std::nullopt};
        if (row.has_store_page)
            browser.store_url = env.chrome_store_url;
        browsers.push_back(std::move(browser));
    }
    return browsers;
}

json::Json to_json(const BrowserApp& app) {
    json::Json object = json::Json::object();
    object["id"] = text(app.id);
    object["name"] = text(app.name);
    object["kind"] = text(app.kind);
    object["found"] = app.found;
    object["store_url"] = app.store_url ? text(*app.store_url) : json::Json(nullptr);
    return object;
}

json::Json to_json(const std::vector<BrowserApp>& apps) {
    json::Json list = json::Json::array();
    for (const auto& app : apps)
        list.push_back(to_json(app));
    return list;
}

// Tries the PATH names in order, then the /opt program. For "chrome": google-chrome-stable, then
// google-chrome on PATH, then opt_folder/google/chrome/chrome if it is executable.
std::optional<std::filesystem::path> find_browser_exe(const IntegrationEnvironment& env,
                                                      std::string_view id) {
    const BrowserRow* row = browser_row(id);
    if (row == nullptr)
        return std::nullopt;
    if (auto found = find_on_path(row->programs, env.path_variable))
        return found;
    if (!row->opt_program.empty()) {
        auto candidate = env.opt_folder / row->opt_program;
        if (is_executable_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::vector<BrowserApp> list_browser_apps(const IntegrationEnvironment& env) {
    std::vector<BrowserApp> apps;
    for (auto& browser : known_browsers(env)) {
        const bool found = find_browser_exe(env, browser.id).has_value();
        apps.push_back(BrowserApp{std::move(browser.id), std::move(browser.name),
                                  std::move(browser.kind), found, std::move(browser.store_url)});
    }
    return apps;
}

// Checks run in order: known id, store page, program found, start; each failure has its own
// message. The store URL is the only argument, and the started child is reaped on its own thread.
std::expected<void, std::string> open_extension_store(const IntegrationEnvironment& env,
                                                      std::string_view id) {
    const BrowserRow* row = browser_row(id);
    if (row == nullptr)
        return std::unexpected(std::string(kUnknownBrowserMessage));
    if (!row->has_store_page)
        return std::unexpected(no_store_page_message(row->name));
    auto program = find_browser_exe(env, id);
    if (!program)
        return std::unexpected(browser_not_found_message(row->name));
    const std::string arguments[] = {env.chrome_store_url};
    auto started = platform::start_detached(*program, arguments);
    if (!started)
        return std::unexpected(browser_start_failed_message(row->name, started.error().text()));
    reap_in_background(*started);
    return {};
}

}  // namespace quillnest::browser_integration
