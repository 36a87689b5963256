// A column mapping comes from settings.json and from the page: outside input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "mapping/mapping.h"

using namespace quillnest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value)
        return 0;
    auto mapping = read_sheet_mapping(*value);
    if (!mapping) {
        if (mapping.error().reason().empty())
            __builtin_trap();
        return 0;
    }
    (void)validate_mapping(*mapping);
    // What we write reads back as the same mapping.
    auto text = json::dump_compact(to_json(*mapping));
    if (!text)
        return 0;  // a text that is not UTF-8 is refused by the writer
    auto again = json::parse(*text);
    if (!again)
        __builtin_trap();
    auto back = read_sheet_mapping(*again);
    if (!back || !(*back == *mapping))
        __builtin_trap();
    return 0;
}
