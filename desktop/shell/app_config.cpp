/*
 * Serves the compiled-in page files by request path and builds the page's content security policy,
 * whose script-src lists one sha256 hash source per entry of page_scripts().
 */
#include "shell/app_config.h"

namespace quillnest::shell {

namespace page {
extern const std::string_view kIndexHtml;
extern const std::string_view kStyleCss;
}  // namespace page

std::optional<PageAsset> find_page_asset(std::string_view path) {
    if (path == "/") {
        path = "/index.html";
    }
    if (path == "/index.html") {
        return PageAsset{"/index.html", "text/html", page::kIndexHtml};
    }
    if (path == "/style.css") {
        return PageAsset{"/style.css", "text/css", page::kStyleCss};
    }
    // Any path other than the HTML and CSS files is matched against page_scripts(); the first
    // script with an equal path is served.
    for (const PageScript& script : page_scripts()) {
        if (script.path == path) {
            return PageAsset{script.path, "text/javascript", script.content};
        }
    }
    return std::nullopt;
}

// Example: two scripts give "'sha256-A' 'sha256-B'", with one space between entries and none at
// either end; no scripts give an empty string.
std::string script_hash_sources() {
    std::string sources;
    for (const PageScript& script : page_scripts()) {
        if (!sources.empty()) {
            sources += ' ';
        }
        sources += "'sha256-";
        sources += script.sha256_base64;
        sources += '\'';
    }
    return sources;
}

std::string content_security_policy() {
    return "default-src 'self'; script-src 'self' " + script_hash_sources() +
           "; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'none'; "
           "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::optional<std::string_view> page_path_of(std::string_view uri) {
    if (!uri.starts_with(kPagePrefix)) {
        return std::nullopt;
    }
    std::string_view path = uri.substr(kPagePrefix.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    return path;
}

}  // namespace quillnest::shell
