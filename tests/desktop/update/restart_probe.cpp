// Stands in for the desktop program in the restart tests: checks, installs and restarts for
// real (execv), so the test can watch the same process become the new program.
//
// restart_probe <endpoint> <ca file> <public key base64> <install folder> <log file>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "update/updater.h"

namespace {

using namespace quillnest::update;

void log(const char* path, const std::string& line) {
    std::ofstream(path, std::ios::app) << line << "\n";
}

class Hooks : public RestartHooks {
  public:
    explicit Hooks(const char* log_path) : log_path_(log_path) {}
    void lock_before_exit() override { log(log_path_, "lock"); }
    void release_before_exec() override { log(log_path_, "release"); }
    void resume_after_failed_exec() override {
        struct sigaction pipe {};
        ::sigaction(SIGPIPE, nullptr, &pipe);
        log(log_path_,
            pipe.sa_handler == SIG_IGN ? "resume sigpipe-ignored" : "resume sigpipe-default");
    }

  private:
    const char* log_path_;
};

class Quiet : public StatusSink, public ProgressSink {
  public:
    Status current() override { return status_; }
    void set(Status status) override { status_ = std::move(status); }
    void update_progress(int) override {}

  private:
    Status status_;
};

// A listening socket at descriptor 50 that nobody marked close-on-exec, as a library might
// leave one: the restart must not hand it to the next program.
void leave_an_inheritable_listener() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::dup2(listener, 50);
    ::close(listener);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        return 2;
    const char* log_path = argv[5];
    // As the desktop program does: the restarted program must not inherit it.
    ::signal(SIGPIPE, SIG_IGN);
    leave_an_inheritable_listener();
    log(log_path, "pid " + std::to_string(::getpid()));
    UpdaterConfig config;
    config.endpoint = argv[1];
    config.ca_bundle = argv[2];
    config.public_key = argv[3];
    config.current_version = "0.1.5";
    config.product_host = "quillnest.test";
    config.layout = {argv[4], kProductPrograms, "Quillnest"};
    Quiet quiet;
    Hooks hooks(log_path);
    Updater updater(config, quiet, quiet, hooks);
    if (auto found = updater.check(true); !found || !*found) {
        log(log_path, "no update found");
        return 3;
    }
    auto installed = updater.install();
    log(log_path, "failed: " + (installed ? std::string("returned") : installed.error()));
    return 4;
}
