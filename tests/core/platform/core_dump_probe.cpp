// Stands in for a program that hardens itself the way the desktop program's main does, then
// crashes, or has a child crash, in its current folder; or waits, for a look at its /proc entry.
//
//   core_dump_probe none|keep|off crash-self|crash-child|wait
//
// crash-child starts a copy of this program that raises its core limit as far as it may (as a
// program that wants core dumps would) and crashes; the probe prints the child's wait status.
// Whatever crashes first prints the core limit it meets.
// wait prints "ready" and waits until its standard input closes.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/process_hardening.h"

extern char** environ;

namespace {

// Says what core limit the crash meets ("core-limit SOFT HARD"), then crashes.
[[noreturn]] void crash() {
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    std::printf("core-limit %llu %llu\n", static_cast<unsigned long long>(core.rlim_cur),
                static_cast<unsigned long long>(core.rlim_max));
    std::fflush(stdout);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "crashing-child") == 0) {
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        ::setrlimit(RLIMIT_CORE, &core);
        crash();
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: core_dump_probe none|keep|off crash-self|crash-child|wait\n");
        return 2;
    }
    using quillnest::platform::Dumpable;
    if (std::strcmp(argv[1], "none") != 0) {
        const Dumpable dumpable = std::strcmp(argv[1], "off") == 0 ? Dumpable::Off : Dumpable::Keep;
        if (!quillnest::platform::harden_process_against_core_dumps(dumpable))
            return 4;
    }
    if (std::strcmp(argv[2], "crash-self") == 0)
        crash();
    if (std::strcmp(argv[2], "crash-child") == 0) {
        char* child_argv[] = {argv[0], const_cast<char*>("crashing-child"), nullptr};
        pid_t child;
        if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) {
            return 5;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        std::printf("status %d\n", status);
        return 0;
    }
    if (std::strcmp(argv[2], "wait") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        return 0;
    }
    return 2;
}
