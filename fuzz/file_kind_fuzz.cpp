// Kind detection looks at any file the user picks, before anything else reads it.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "sheet/sheet.h"

namespace {

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

// libgsf 1.14.50 loses a few hundred bytes of directory entries when it gives up on a malformed
// directory; the leak checker looks past allocations made through GLib, which nothing of ours
// uses.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgsf-1.so\nleak:libglib-2.0.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libgsf reports damaged files on stderr.
    g_log_set_default_handler(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto kind = quillnest::detect_file_kind(std::span(data, size));
    // Only the unsupported-encryption kind carries a detail.
    if (kind.variant != quillnest::FileKind::Variant::unsupported_encryption &&
        !kind.detail.empty()) {
        __builtin_trap();
    }
    return 0;
}
