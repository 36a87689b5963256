// Set-up shared by the fuzz targets that hand their input to libgsf's compound-file reader.
#include <glib.h>

namespace {

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

// libgsf 1.14.50 loses a few hundred bytes of directory entries when it gives up on a malformed
// directory inside gsf_infile_msole_new; every object we are handed is released. The leak
// checker is told to look past it; its stacks end in GLib's allocator, and nothing of ours
// allocates through GLib. Our own GObject handling is checked by the unit tests under the leak
// checker.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgsf-1.so\nleak:libglib-2.0.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libgsf reports damaged files on stderr; the fuzzer feeds it nothing else.
    g_log_set_default_handler(quiet, nullptr);
    return 0;
}
