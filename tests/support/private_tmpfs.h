#pragma once

// A real small or read-only disk for a test: a tmpfs mounted in a mount namespace of a child
// process (a user namespace too when we are not root), so nothing outside the test sees it and
// nothing stays mounted. The child reports its failed checks through a pipe; where no namespace
// or tmpfs can be had, the caller skips the test with the reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/child_output.h"
#include "support/temp_folder.h"

namespace quillnest::testing {

// The child's exit status when it could not mount; its output is then the reason.
inline constexpr int kCannotMount = 77;

// Writes the text to a new or truncated file with plain system calls (the child's writes must not
// depend on anything the parent set up).
inline bool write_text(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

// Becomes root of a new user namespace mapped to our own ids, for an unprivileged mount.
inline bool enter_user_namespace() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    return write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// What the child reports: its failed checks, one per line.
class Checks {
  public:
    explicit Checks(int fd) : fd_(fd) {}
    void expect(bool condition, const std::string& what) {
        if (condition)
            return;
        std::string line = what + "\n";
        (void)::write(fd_, line.data(), line.size());
    }

  private:
    int fd_;
};

// Remounts the tmpfs at root read-only or read-write again; false (and errno) when it cannot.
inline bool remount_tmpfs(const std::filesystem::path& root, bool read_only) {
    return ::mount(nullptr, root.c_str(), nullptr,
                   MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0), nullptr) == 0;
}

// Runs body in a child whose own mount namespace has a tmpfs of the given size at a fresh
// folder. Gives the failed checks (empty when all passed), or nullopt with skip_reason set when
// nothing can be mounted.
inline std::optional<std::string> on_tmpfs(
    const std::string& size, const std::function<void(const std::filesystem::path&, Checks&)>& body,
    std::string& skip_reason) {
    TempFolder tmp;
    int report[2];
    if (::pipe(report) != 0)
        return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::unshare(CLONE_NEWNS) != 0 && !enter_user_namespace()) {
            std::string why = std::string("no mount namespace: ") + std::strerror(errno);
            (void)::write(report[1], why.data(), why.size());
            ::_exit(kCannotMount);
        }
        // Nothing mounted here reaches the namespace we came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", tmp.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    ("size=" + size + ",mode=0700").c_str()) != 0) {
            std::string why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            (void)::write(report[1], why.data(), why.size());
            ::_exit(kCannotMount);
        }
        Checks checks(report[1]);
        body(tmp.path(), checks);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string output = read_until_closed(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount) {
        skip_reason = output;
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return output + "child ended with status " + std::to_string(status);
    }
    return output;
}

// Runs body as on_tmpfs does and tells the running test: its failed checks fail it, and where
// nothing can be mounted it is skipped with the reason.
inline void check_on_tmpfs(const std::string& size,
                           const std::function<void(const std::filesystem::path&, Checks&)>& body) {
    std::string skip;
    auto failures = on_tmpfs(size, body, skip);
    if (!failures)
        GTEST_SKIP() << skip;
    EXPECT_EQ(*failures, "");
}

}  // namespace quillnest::testing
