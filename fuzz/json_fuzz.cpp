// Strict JSON reading: every format the system reads from outside goes through it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillnest;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (value) {
        // Whatever was read can be written back and reads the same.
        if (auto compact = json::dump_compact(*value)) {
            auto again = json::parse(*compact);
            if (!again || *again != *value) __builtin_trap();
        }
    }
    // Keeping first values differs from the strict reading only where a key is given twice:
    // the same value and no duplicates when that one accepts the text, a value without any
    // duplicate left in it when it refused one, and a refusal for every other reason.
    auto kept = json::parse_keeping_first(text);
    if (value) {
        if (!kept || !kept->duplicates.empty() || kept->value != *value) __builtin_trap();
    } else if (value.error().kind != json::ParseFailure::DuplicateKey) {
        if (kept) __builtin_trap();
    } else if (kept) {
        if (kept->duplicates.empty()) __builtin_trap();
        if (auto compact = json::dump_compact(kept->value)) {
            if (!json::parse(*compact)) __builtin_trap();
        }
    }
    return 0;
}
