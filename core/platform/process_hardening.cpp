/*
 * Sets the core-file limit to zero, soft and hard, then for Dumpable::Off also clears the dumpable
 * flag; a failed setrlimit returns before prctl is tried.
 */
#include "platform/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace quillnest::platform {

std::expected<void, IoError> harden_process_against_core_dumps(Dumpable dumpable) {
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0)
        return std::unexpected(IoError::last());
    if (dumpable == Dumpable::Off && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return std::unexpected(IoError::last());
    }
    return {};
}

}  // namespace quillnest::platform
