#include "shell/app_config.h"

#include <array>

#include "shell/page_hash.h"

namespace quillnest::shell {

namespace page {
extern const std::string_view kIndexHtml;
extern const std::string_view kAppJs;
extern const std::string_view kStyleCss;
}  // namespace page

std::optional<PageAsset> find_page_asset(std::string_view path) {
    if (path == "/") {
        path = "/index.html";
    }
    const std::array<PageAsset, 3> assets{{
        {"/index.html", "text/html", page::kIndexHtml},
        {"/app.js", "text/javascript", page::kAppJs},
        {"/style.css", "text/css", page::kStyleCss},
    }};
    for (const PageAsset& asset : assets) {
        if (asset.path == path) {
            return asset;
        }
    }
    return std::nullopt;
}

std::string app_script_hash_source() {
    return "'sha256-" + std::string(page::kAppJsSha256Base64) + "'";
}

std::string content_security_policy() {
    return "default-src 'self'; script-src 'self' " + app_script_hash_source() +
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
