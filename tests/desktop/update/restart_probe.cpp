// Stands in for the desktop program in the restart tests: checks, installs and restarts for
// real (execv), so the test can watch the same process become the new program.
//
// restart_probe <endpoint> <ca file> <public key base64> <install folder> <log file>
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
    void resume_after_failed_exec() override { log(log_path_, "resume"); }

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        return 2;
    const char* log_path = argv[5];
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
