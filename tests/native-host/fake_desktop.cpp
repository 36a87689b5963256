// Stands in for the desktop program when the native host starts it. It writes down how it was
// started (session, process group, standard streams, open descriptors, signal state) to the
// file named by QUILLNEST_TEST_DESKTOP_REPORT, once the file QUILLNEST_TEST_DESKTOP_GO exists
// (when that is set; at most two minutes), then stays for QUILLNEST_TEST_DESKTOP_LINGER_MS.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

int env_ms(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
}

std::string fd_target(int fd) {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? "closed" : target.string();
}

}  // namespace

int main(int argc, char** argv) {
    const char* report = std::getenv("QUILLNEST_TEST_DESKTOP_REPORT");
    if (report == nullptr)
        return 1;
    // A desktop that takes its time to come up: it goes on when the test says so.
    if (const char* go = std::getenv("QUILLNEST_TEST_DESKTOP_GO")) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!std::filesystem::exists(go) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    int open_fds = -1;  // the listing's own descriptor is not counted
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++open_fds;
    }
    struct sigaction pipe_action {};
    ::sigaction(SIGPIPE, nullptr, &pipe_action);
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    bool none_blocked = true;
    for (int sig = 1; sig < 32; ++sig)
        none_blocked = none_blocked && !sigismember(&blocked, sig);

    const std::string temporary = std::string(report) + ".tmp";
    {
        std::ofstream out(temporary);
        out << "pid " << ::getpid() << "\n"
            << "sid " << ::getsid(0) << "\n"
            << "pgid " << ::getpgrp() << "\n"
            << "name " << std::filesystem::path(argv[0]).filename().string() << "\n"
            << "argc " << argc << "\n"
            << "stdin " << fd_target(0) << "\n"
            << "stdout " << fd_target(1) << "\n"
            << "stderr " << fd_target(2) << "\n"
            << "fds " << open_fds << "\n"
            << "sigpipe " << (pipe_action.sa_handler == SIG_DFL ? "default" : "changed") << "\n"
            << "blocked " << (none_blocked ? "none" : "some") << "\n";
    }
    std::filesystem::rename(temporary, report);

    std::this_thread::sleep_for(
        std::chrono::milliseconds(env_ms("QUILLNEST_TEST_DESKTOP_LINGER_MS")));
    return 0;
}
