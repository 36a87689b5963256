// A test build of the native host: the same code as the product, allowing the test extension
// (whose manifest key gives it a fixed id) and waiting for the desktop only briefly, so a test
// of a hung desktop takes a second rather than half a minute.
#include "native_host.h"

int main(int argc, char** argv) {
    quillnest::native_host::HostOptions options;
    options.allowed = {{QUILLNEST_TEST_EXTENSION_ID}, "native-host-test@quillnest.test"};
    options.connect_budget = std::chrono::milliseconds(1000);
    options.reply_timeout = std::chrono::milliseconds(1000);
    return quillnest::native_host::native_host_main(argc, argv, options);
}
