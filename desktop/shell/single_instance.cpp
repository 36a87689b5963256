#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "paths/data_paths.h"

namespace quillnest::shell {

namespace {

// The held lock's descriptor, -1 before it is taken.
std::atomic<int> held_lock{-1};

int flock_retrying(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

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
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
        bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? InstanceLock::HeldByOther : InstanceLock::Unavailable;
    }
    // Kept open on purpose: the lock lasts as long as the process.
    held_lock.store(fd);
    return InstanceLock::Held;
}

void release_instance_lock() {
    // The lock belongs to the open file, shared by every copy of the descriptor: unlocking
    // frees it for all of them.
    if (int fd = held_lock.load(); fd >= 0)
        (void)flock_retrying(fd, LOCK_UN);
}

bool retake_instance_lock() {
    int fd = held_lock.load();
    return fd >= 0 && flock_retrying(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace quillnest::shell
