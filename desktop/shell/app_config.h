#pragma once
// The desktop program's fixed configuration: its names, its one window, the content security
// policy of the page and the page's files, all compiled in. Nothing here is read from settings.
//
// The page is served from memory under quillnest://app/. Its policy allows scripts, styles,
// fonts and images only from those files (images also from data: addresses) and no connection
// at all: the page reaches the program through a script message handler, which is no network
// request, so connect-src is 'none'.
#include <optional>
#include <string>
#include <string_view>

namespace quillnest::shell {

inline constexpr std::string_view kProductName = "Quillnest";
inline constexpr std::string_view kApplicationId = "com.quillnest.desktop";
inline constexpr std::string_view kPackageName = "quillnest-desktop";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Quillnest";
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 820;
inline constexpr int kWindowMinHeight = 620;

// The page's private scheme and the one origin the view may show.
inline constexpr std::string_view kPageScheme = "quillnest";
inline constexpr std::string_view kPageOrigin = "quillnest://app";
inline constexpr std::string_view kPagePrefix = "quillnest://app/";
inline constexpr std::string_view kPageStart = "quillnest://app/index.html";

// The name of the script message handler that carries commands, and the global object the
// shell's bridge script gives the page.
inline constexpr std::string_view kBridgeHandlerName = "quillnest";

// "error while starting Quillnest" and the reason, on standard error.
inline constexpr std::string_view kStartErrorPrefix = "error while starting Quillnest: ";

// One file of the page.
struct PageAsset {
    std::string_view path;          // "/index.html"
    std::string_view mime_type;  // without parameters; every file is UTF-8
    std::string_view content;
};

// The asset for a request path of quillnest://app ("/" is index.html); none for anything else.
std::optional<PageAsset> find_page_asset(std::string_view path);

// The single-quoted hash source of app.js, e.g. 'sha256-…='.
std::string app_script_hash_source();

// The policy sent with every page file, directives joined by "; ".
std::string content_security_policy();

// The path part of a quillnest://app/ address ("/app.js"), without query or fragment; none when
// the address is of another scheme or host.
std::optional<std::string_view> page_path_of(std::string_view uri);

}  // namespace quillnest::shell
