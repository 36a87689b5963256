// A test build of the native host: the same code as the product, allowing the test extension
// (whose manifest key gives it a fixed id). The build that sits beside the test desktop program
// keeps the product's waits; the one the host's own tests drive waits for the desktop only
// briefly, so a test of a hung desktop takes a second rather than half a minute.
#include "native_host.h"

int main(int argc, char** argv) {
    quillnest::native_host::HostOptions options;
    options.allowed = {{QUILLNEST_TEST_EXTENSION_ID}, "native-host-test@quillnest.test"};
#ifndef QUILLNEST_TEST_HOST_PRODUCT_WAITS
    options.connect_budget = std::chrono::milliseconds(1000);
    options.reply_timeout = std::chrono::milliseconds(1000);
#endif
    return quillnest::native_host::native_host_main(argc, argv, options);
}
