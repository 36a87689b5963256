// quillnest-native-host: started by the browser for the companion extension.
#include "native_host.h"

int main(int argc, char** argv) {
    return quillnest::native_host::native_host_main(argc, argv, {});
}
