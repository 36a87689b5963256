/*
 * Finds programs the way a shell would, from a PATH value. find_on_path tries each name against
 * every absolute entry in turn and returns the first candidate that is_executable_file accepts, so
 * the order of names outranks the order of entries.
 */
#include "browser_integration/platform/program_search.h"

#include <unistd.h>

#include <system_error>

namespace quillnest::browser_integration {

bool is_executable_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_on_path(std::span<const std::string_view> names,
                                                  std::string_view path_variable) {
    for (std::string_view name : names) {
        std::string_view rest = path_variable;
        while (true) {
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            // For example, PATH "/usr/bin::bin" gives the entries /usr/bin, empty and bin; only
            // /usr/bin is searched.
            if (!entry.empty() && entry.front() == '/') {
                auto candidate = std::filesystem::path(entry) / name;
                if (is_executable_file(candidate))
                    return candidate;
            }
            // No colon is left, so this entry was the last one.
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

}  // namespace quillnest::browser_integration
