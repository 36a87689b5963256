/*
 * Builds a glob that matches one file extension in any letter case by writing each ASCII letter as
 * a bracket pair of both its cases.
 */
#include "platform/file_dialogs.h"

namespace quillnest::platform {

std::string extension_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            // Example: 'X' gives small 'x' and capital 'X', so "xls" and "XLS" both become
            // "*.[xX][lL][sS]".
            const char small = lower ? c : static_cast<char>(c - 'A' + 'a');
            const char capital = static_cast<char>(small - 'a' + 'A');
            pattern += '[';
            pattern += small;
            pattern += capital;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

}  // namespace quillnest::platform
