// Strict JSON reading: every format the system reads from outside goes through it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = quillnest::json::parse(text);
    if (value) {
        // Whatever was read can be written back and reads the same.
        if (auto compact = quillnest::json::dump_compact(*value)) {
            auto again = quillnest::json::parse(*compact);
            if (!again || *again != *value) __builtin_trap();
        }
    }
    return 0;
}
