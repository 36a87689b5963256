// settings.json is read from disk at every start: whatever is there must not hurt.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/settings.h"

using namespace quillnest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto settings = state::read_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!settings)
        return 0;
    state::snap_choices(*settings);
    // What we write reads back as the same settings.
    auto text = state::settings_file_text(*settings);
    if (!text)
        return 0;  // a text that is not UTF-8 cannot have come through the reader
    auto back = state::read_settings(*text);
    if (!back || !(*back == *settings))
        __builtin_trap();
    return 0;
}
