#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "paths/data_paths.h"

namespace quillnest::shell {

std::filesystem::path instance_lock_path() {
    std::filesystem::path path = socket_path();
    path += ".lock";
    return path;
}

InstanceLock take_instance_lock(const std::filesystem::path& lock_file) {
    if (!create_socket_dir(lock_file.parent_path())) {
        return InstanceLock::Unavailable;
    }
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return InstanceLock::Unavailable;
    }
    int taken;
    do {
        taken = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    if (taken != 0) {
        bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? InstanceLock::HeldByOther : InstanceLock::Unavailable;
    }
    // Kept open on purpose: the lock lasts as long as the process.
    return InstanceLock::Held;
}

}  // namespace quillnest::shell
