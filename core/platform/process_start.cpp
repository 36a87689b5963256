/*
 * Starts a program through posix_spawn in a fresh session, with default signal handling, /dev/null
 * as its standard streams and every higher descriptor closed. It also finds this program's own
 * file through /proc/self/exe, and lets the kernel reap children as they end. SpawnSetup owns the
 * attribute and file-action records of one start_detached call, so every early return releases
 * them. Each setup step runs only while the ones before it returned 0, and the first nonzero error
 * number is what the caller gets.
 */
#include "platform/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace quillnest::platform {
namespace {

constexpr const char* kNullDevice = "/dev/null";
constexpr int kFirstInheritedFd = 3;  // everything from here up is closed in the child

// posix_spawn's attribute and file-action records, released on every path out.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::optional<std::filesystem::path> own_executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // A failed read, or a link target that is not absolute, gives none.
    if (error || !path.is_absolute())
        return std::nullopt;
    return path;
}

std::expected<pid_t, IoError> start_detached(const std::filesystem::path& program,
                                             std::span<const std::string> arguments) {
    SpawnSetup setup;

    // The caller may ignore or block signals for its own sake (a host ignores SIGPIPE); the
    // new program starts clean.
    sigset_t all_signals, no_signals;
    ::sigfillset(&all_signals);
    ::sigemptyset(&no_signals);
    // SETSID puts the child in a new session, and SETSIGDEF and SETSIGMASK make posix_spawn apply
    // the default set and the empty mask given next.
    int rc = ::posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigmask(&setup.attributes, &no_signals);

    if (rc == 0) {
        // Each addopen takes the place of the descriptor the child would otherwise inherit, so its
        // standard streams are /dev/null rather than ours.
        rc = ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, kNullDevice, O_RDONLY,
                                                0);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, kNullDevice,
                                                O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, kNullDevice,
                                                O_WRONLY, 0);
    }
    // Closes in the child every descriptor from 3 up, including any of ours that were opened
    // without close-on-exec.
    if (rc == 0)
        rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, kFirstInheritedFd);
    if (rc != 0)
        return std::unexpected(IoError::from_errno(rc));

    std::vector<char*> argv;
    const std::string path = program.string();
    // argv[0] is the program's path; the const_cast only fits posix_spawn's char* array, and path
    // and arguments outlive the call.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn, unlike posix_spawnp, uses the path as given with no PATH search, and it returns
    // an error number instead of setting errno.
    rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0)
        return std::unexpected(IoError::from_errno(rc));
    return pid;
}

std::expected<void, IoError> reap_children_automatically() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    // SIGCHLD keeps its default disposition, while SA_NOCLDWAIT tells the kernel not to keep ended
    // children as zombies.
    action.sa_flags = SA_NOCLDWAIT;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(SIGCHLD, &action, nullptr) != 0)
        return std::unexpected(IoError::last());
    return {};
}

}  // namespace quillnest::platform
