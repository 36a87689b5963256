// The release manifest comes from the network before any signature is checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = quillnest::update::read_release_manifest(text);
    if (manifest) {
        // What was accepted keeps its bounds.
        if (manifest->notes && manifest->notes->size() > quillnest::update::kMaxNotesBytes)
            __builtin_trap();
        if (manifest->platform &&
            manifest->platform->signature.size() > quillnest::update::kMaxSignatureFieldBytes)
            __builtin_trap();
    }
    return 0;
}
