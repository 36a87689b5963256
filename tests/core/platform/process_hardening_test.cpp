// No core files from a crash of the desktop program or of a program it started, and the native
// host's /proc/<pid>/exe still readable by its user, through real processes: core_dump_probe
// hardens itself as the desktop program's main does, and the native host is the real program.

#include "platform/process_hardening.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_output.h"
#include "support/temp_folder.h"

namespace quillnest {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct Ran {
    int status = 0;      // the probe's own wait status
    std::string output;  // what it printed
    bool core_file = false;
};

// Runs the probe in a fresh folder; core files land there when the system writes any.
Ran run_probe(const char* hardening, const char* action) {
    testing::TempFolder tmp;
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        if (::chdir(tmp.path().c_str()) != 0)
            ::_exit(126);
        ::execl(QUILLNEST_CORE_DUMP_PROBE, QUILLNEST_CORE_DUMP_PROBE, hardening, action,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    Ran ran;
    ran.output = testing::read_until_closed(out[0]);
    ::waitpid(child, &ran.status, 0);
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        if (entry.path().filename().string().starts_with("core"))
            ran.core_file = true;
    }
    return ran;
}

// The word after key in the probe's output ("core-limit 0 0", "status 139").
std::string field(const Ran& ran, const std::string& key) {
    const auto at = ran.output.find(key + " ");
    if (at == std::string::npos)
        return "";
    return ran.output.substr(at + key.size() + 1, ran.output.find('\n', at) - at - key.size() - 1);
}

// The wait status of the crashed process: the probe's own, or the one it printed for its child.
int crash_status(const Ran& ran, const char* action) {
    return std::string(action) == "crash-self" ? ran.status
                                               : std::atoi(field(ran, "status").c_str());
}

// Whether this system writes core files where we can see them: an unhardened crash tells. A
// core handler behind a pipe (core_pattern "|...") is given every dump whatever the limit, and
// keeps or drops it by the limit itself; then only the limit can be checked here.
bool system_writes_core_files() {
    const Ran control = run_probe("none", "crash-child");
    return control.core_file && WCOREDUMP(crash_status(control, "crash-child"));
}

TEST(ProcessHardening, CrashesLeaveNoCoreFile) {
    const bool visible = system_writes_core_files();
    if (!visible) {
        std::printf(
            "this system writes no core file into the crashing program's folder; only the core "
            "limit each crash meets is checked\n");
    }
    struct Case {
        const char* hardening;
        const char* action;
    } cases[] = {
        {"off", "crash-self"},   // the desktop program itself
        {"off", "crash-child"},  // a program it started, which tries to allow core files
        {"keep", "crash-self"},  // the native host
        {"keep", "crash-child"},
    };
    for (const auto& c : cases) {
        const Ran ran = run_probe(c.hardening, c.action);
        const int status = crash_status(ran, c.action);
        const std::string label = std::string(c.hardening) + " " + c.action + ": " + ran.output;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << label;
        EXPECT_EQ(field(ran, "core-limit"), "0 0") << label;
        if (visible) {
            EXPECT_FALSE(WCOREDUMP(status)) << label;
            EXPECT_FALSE(ran.core_file) << label;
        }
    }
}

// A process started with its standard input on a pipe, so it lives until the pipe closes.
struct Waiting {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;

    Waiting(const char* program, std::vector<const char*> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            args.insert(args.begin(), program);
            args.push_back(nullptr);
            ::execv(program, const_cast<char* const*>(args.data()));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_fd = in[1];
        stdout_fd = out[0];
    }
    ~Waiting() {
        ::close(stdin_fd);
        ::close(stdout_fd);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
    // The probe says "ready" once it has hardened itself.
    bool ready() {
        char buffer[8];
        return ::read(stdout_fd, buffer, sizeof buffer) > 0;
    }
    // The host says nothing; its core limit tells that its start-up has run.
    bool core_limit_zero() {
        const std::string path = "/proc/" + std::to_string(pid) + "/limits";
        // Generous: a loaded machine may take long to get the child going.
        for (int i = 0; i < 6000; ++i) {
            std::string limits = testing::read_file(path);
            auto line = limits.find("Max core file size");
            if (line != std::string::npos) {
                std::istringstream fields(limits.substr(line + 18));
                std::string soft, hard;
                fields >> soft >> hard;
                if (soft == "0" && hard == "0")
                    return true;
            }
            ::usleep(10 * 1000);
        }
        return false;
    }
};

// Whether the process's /proc/<pid>/exe can be read.
bool exe_link_readable(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096];
    return ::readlink(link.c_str(), target, sizeof target) > 0;
}

// Runs fn as an ordinary user: root reads every /proc entry, so as root the check would pass
// whether or not the process stayed dumpable. Gives fn's answer as the child's exit code; none,
// with the machine's missing capability in `why`, when no ordinary user can be had or that user
// cannot reach the programs (a build folder under root's private home).
std::optional<int> as_ordinary_user(const std::function<int()>& fn, std::string& why) {
    constexpr int kNoUser = 100, kNoAccess = 101;
    pid_t child = ::fork();
    if (child == 0) {
        if (::getuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(kNoUser);
        }
        if (::access(QUILLNEST_NATIVE_HOST, X_OK) != 0 ||
            ::access(QUILLNEST_CORE_DUMP_PROBE, X_OK) != 0) {
            ::_exit(kNoAccess);
        }
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoUser) {
        why = "cannot switch to the unprivileged uid " + std::to_string(kNobody) + " here";
        return std::nullopt;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoAccess) {
        why = "the uid " + std::to_string(kNobody) + " cannot run the programs in " +
              std::string(QUILLNEST_NATIVE_HOST) + " (a build folder others cannot enter)";
        return std::nullopt;
    }
    if (!WIFEXITED(status))
        return -1;  // the look itself crashed: a failure below, not a skip
    return WEXITSTATUS(status);
}

TEST(ProcessHardening, NativeHostsExeLinkStaysReadable) {
    // The host waits for frames on its standard input, which stays open until we close it.
    std::string why;
    auto host = as_ordinary_user([] {
        Waiting running(QUILLNEST_NATIVE_HOST, {});
        if (!running.core_limit_zero())
            return 2;
        return exe_link_readable(running.pid) ? 1 : 0;
    }, why);
    // The same look at a process that turned dumpable off shows the look can fail.
    auto desktop_like = as_ordinary_user([] {
        Waiting running(QUILLNEST_CORE_DUMP_PROBE, {"off", "wait"});
        if (!running.ready())
            return 2;
        return exe_link_readable(running.pid) ? 1 : 0;
    }, why);
    if (!host || !desktop_like)
        GTEST_SKIP() << why;
    EXPECT_EQ(*host, 1) << "the native host's /proc/<pid>/exe is readable (2: no core limit 0)";
    EXPECT_EQ(*desktop_like, 0) << "a non-dumpable process's is not";
}

}  // namespace
}  // namespace quillnest
