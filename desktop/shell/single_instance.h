#pragma once
// The second guard against two copies of the program on one data folder.
//
// GtkApplication keeps a second start from running on when a session bus is there. Without one
// every process is primary, and two programs saving one vault lose edits. So the primary also
// holds a lock file, taken with flock, next to the program's socket in the private runtime
// folder; its name follows the socket's, so each data folder (QUILLNEST_DATA_DIR) has its own.
// The kernel drops the lock when the process ends, however it ends, and the descriptor is
// closed on exec, so a program that replaces itself does not keep it.
#include <filesystem>

namespace quillnest::shell {

enum class InstanceLock {
    Held,         // this process is the one instance
    HeldByOther,  // another process holds it: this one leaves
    Unavailable,  // the folder or file could not be had: run without the second guard
};

// The lock file for the current environment: the socket path with ".lock" added.
std::filesystem::path instance_lock_path();

// Creates the private folder when missing (mode 0700, checked like the socket's), then takes
// the lock without waiting and keeps it for the life of the process.
InstanceLock take_instance_lock(const std::filesystem::path& lock_file);

// For a restart into a new program image (an update): lets go of the lock taken above while
// keeping its descriptor, so the new image, or any program that shares the descriptor, cannot
// hold it on. Any thread.
void release_instance_lock();
// The restart did not happen: takes the lock again, without waiting. False when another
// process took it meanwhile (or there was none to take).
bool retake_instance_lock();

}  // namespace quillnest::shell
