// Cold start to first paint: the desktop program drawing its lock screen, against the floor of a
// bare WebKitGTK window of the same size drawing a one-line page from a custom scheme. Both run
// alternately in one run, each start a new process with fresh folders; the figure is the median.
// Target: the program within 1.15 times the floor.
//
// Without a display it runs itself again under dbus-run-session and xvfb-run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRuns = 15;
constexpr double kTarget = 1.15;
constexpr int kRunTimeoutMs = 30000;

// Milliseconds from the start of the process to its "painted" line; negative on failure.
double time_start(const std::string& program, const std::filesystem::path& root, int run) {
    std::filesystem::path folder = root / ("run-" + std::to_string(run));
    std::filesystem::create_directories(folder / "runtime");
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string item(*e);
        if (item.starts_with("HOME=") || item.starts_with("XDG_") ||
            item.starts_with("QUILLNEST_DATA_DIR=")) {
            continue;
        }
        env_text.push_back(item);
    }
    env_text.push_back("HOME=" + folder.string());
    env_text.push_back("XDG_RUNTIME_DIR=" + (folder / "runtime").string());
    env_text.push_back("XDG_CACHE_HOME=" + (folder / "cache").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    env_text.push_back("XDG_DATA_HOME=" + (folder / "share").string());
    env_text.push_back("QUILLNEST_DATA_DIR=" + (folder / "data").string());
    env_text.push_back("GSETTINGS_BACKEND=memory");
    env_text.push_back("NO_AT_BRIDGE=1");
    std::vector<char*> envp;
    for (std::string& item : env_text) envp.push_back(item.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string program_copy = program;
    char* argv[] = {program_copy.data(), nullptr};
    auto started = std::chrono::steady_clock::now();
    pid_t pid;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    std::string seen;
    double elapsed = -1;
    pollfd reader{out[0], POLLIN, 0};
    while (poll(&reader, 1, kRunTimeoutMs) > 0) {
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find("painted\n") != std::string::npos) {
            elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                started)
                          .count();
            break;
        }
    }
    close(out[0]);
    kill(-pid, SIGKILL);  // the program and anything of its group still there
    waitpid(pid, nullptr, 0);
    usleep(200 * 1000);  // let the web processes of the last start go
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::string self = std::filesystem::canonical("/proc/self/exe");
        execlp("dbus-run-session", "dbus-run-session", "--", "xvfb-run", "-a", "-s",
               "-screen 0 1600x1000x24 -nolisten tcp", self.c_str(), nullptr);
        std::perror("dbus-run-session");
        return 1;
    }
    std::filesystem::path here = std::filesystem::canonical("/proc/self/exe").parent_path();
    std::string program = argc > 1 ? argv[1] : (here / "shell_start_program").string();
    std::string floor = argc > 2 ? argv[2] : (here / "shell_floor").string();
    char pattern[] = "/tmp/quillnest-start-bench-XXXXXX";
    std::filesystem::path root = mkdtemp(pattern);

    std::vector<double> ours, bare;
    for (int run = 0; run < kRuns; ++run) {
        double a = time_start(floor, root, 2 * run);
        double b = time_start(program, root, 2 * run + 1);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a start did not paint within %d ms\n", kRunTimeoutMs);
            std::filesystem::remove_all(root);
            return 1;
        }
        bare.push_back(a);
        ours.push_back(b);
    }
    std::filesystem::remove_all(root);
    double m_ours = median(ours), m_bare = median(bare);
    double ratio = m_ours / m_bare;
    std::printf("cold start to first paint, median of %d starts each\n", kRuns);
    std::printf("  floor (bare WebKitGTK window, one-line page): %7.1f ms\n", m_bare);
    std::printf("  quillnest-desktop, lock screen:               %7.1f ms\n", m_ours);
    std::printf("  ratio %.2f (target <= %.2f): %s\n", ratio, kTarget,
                ratio <= kTarget ? "met" : "NOT MET");
    return 0;
}
