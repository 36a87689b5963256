// Kind detection looks at any file the user picks, before anything else reads it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sheet/sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto kind = quillnest::detect_file_kind(std::span(data, size));
    // Only the unsupported-encryption kind carries a detail.
    if (kind.variant != quillnest::FileKind::Variant::unsupported_encryption &&
        !kind.detail.empty()) {
        __builtin_trap();
    }
    return 0;
}
