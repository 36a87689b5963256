#pragma once

// Keeping a program's secrets out of core dumps. A crash must not write the master password,
// keys or decrypted entries to the disk, so each program's main calls
// harden_process_against_core_dumps first, before any secret exists.
//
// RLIMIT_CORE goes to 0, soft and hard: no core file of this process, nor of any program it
// starts (the limit is inherited across fork and exec, and the hard limit keeps a child from
// raising it again). Turning "dumpable" off as well (PR_SET_DUMPABLE 0) also keeps the process
// from a core handler that takes dumps through a pipe, and other processes of the user from its
// memory; but its /proc/<pid> entries then belong to root, so the user can no longer read its
// /proc/<pid>/exe. The desktop program turns it off; the native host keeps it, because the
// desktop's bridge server recognises the host by that link. Large secret buffers are kept out
// of dumps on their own as well (MADV_DONTDUMP, common/secret.cpp).

#include "common/expected.h"
#include "common/os_error.h"

namespace quillnest::platform {

enum class Dumpable {
    Keep,  // the native host: its /proc/<pid>/exe stays readable to the desktop program
    Off,   // the desktop program
};

// No core dumps from now on, for this process and everything it starts. Call it first in main.
// A failure leaves the process as it was; the program may go on without it.
std::expected<void, IoError> harden_process_against_core_dumps(Dumpable dumpable);

}  // namespace quillnest::platform
