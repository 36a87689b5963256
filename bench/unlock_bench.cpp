// Unlock of a large vault in the state alone, phase by phase, with the memory each phase takes:
// the vault file opened (read, key derivation, decryption and parse: open_vault), the whole
// unlock (that, and the list's index built), and the list command's answer for an empty query
// (what the page asks for first), then a selective query. Memory is the process's peak resident
// size (VmHWM, reset before each phase through /proc/self/clear_refs) less its resident size
// before it, beside the vault file's size.
//
//   unlock_bench [COUNT [--in-process]]   (default 100,000 logins; five runs, medians and
//                                         spreads; --in-process: one run, for a heap profiler)
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_vault.h"
#include "shell/heap.h"
#include "state/core.h"
#include "support/temp_folder.h"

namespace {

using namespace quillnest;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr const char* kPassword = "bench master password";

double kib_field(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name))
            return std::strtod(line.c_str() + std::strlen(name), nullptr);
    }
    return 0;
}

double rss_mib() { return kib_field("VmRSS:") / 1024; }
double peak_mib() { return kib_field("VmHWM:") / 1024; }

void reset_peak() {
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0 || ::write(fd, "5", 1) != 1) {
        std::fprintf(stderr, "cannot reset the peak through /proc/self/clear_refs\n");
        std::exit(1);
    }
    ::close(fd);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Run {
    double open_ms, unlock_ms, list_ms, search_ms;
    double open_mib, unlock_mib, list_mib, held_mib;
};

// The phases, in this process.
Run measure_phases(const std::filesystem::path& folder) {
        Run run{};
        auto core = state::Core::create(folder / "settings.json", folder / "vault.quillnest",
                                        kMinKdf);
        {
            double before = rss_mib();
            reset_peak();
            auto start = Clock::now();
            auto opened = open_vault(folder / "vault.quillnest", kPassword);
            run.open_ms = ms_since(start);
            run.open_mib = peak_mib() - before;
            if (!opened)
                std::_Exit(1);
        }
        ::malloc_trim(0);
        double before = rss_mib();
        reset_peak();
        auto start = Clock::now();
        if (!core->vault_unlock(kPassword))
            std::_Exit(1);
        run.unlock_ms = ms_since(start);
        run.unlock_mib = peak_mib() - before;
        start = Clock::now();
        auto all = core->list_entries_json("");
        run.list_ms = ms_since(start);
        if (!all)
            std::_Exit(1);
        all->wipe();
        run.list_mib = peak_mib() - before;
        start = Clock::now();
        auto few = core->list_entries_json("recovery codes");
        run.search_ms = ms_since(start);
        run.held_mib = rss_mib() - before;
        return run;
}

// One run in a child process, so each starts from a fresh heap.
Run one_run(const std::filesystem::path& folder) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        std::exit(1);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        Run run = measure_phases(folder);
        (void)!::write(pipe_fds[1], &run, sizeof run);
        std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    Run run{};
    if (::read(pipe_fds[0], &run, sizeof run) != sizeof run) {
        std::fprintf(stderr, "a run failed\n");
        std::exit(1);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return run;
}

struct Figure {
    double median, low, high;
};

template <class F>
Figure figure(const std::vector<Run>& runs, F field) {
    std::vector<double> values;
    for (const Run& run : runs)
        values.push_back(field(run));
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

void print(const char* label, Figure f, const char* unit) {
    std::printf("  %-44s %8.1f %s  (%.1f to %.1f)\n", label, f.median, unit, f.low, f.high);
}

}  // namespace

int main(int argc, char** argv) {
    shell::set_up_program_heap();  // the heap as the desktop program has it
    std::size_t count = 100'000;
    if (argc > 1)
        std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), count);
    testing::TempFolder folder;
    // Written by a child too, so the runs' parent keeps a small heap.
    pid_t writer = ::fork();
    if (writer == 0) {
        std::string error = bench::write_bench_vault(
            (folder / "vault.quillnest").c_str(), kPassword, count);
        std::_Exit(error.empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    if (status != 0) {
        std::fprintf(stderr, "the vault could not be written\n");
        return 1;
    }
    const double file_mib =
        static_cast<double>(std::filesystem::file_size(folder / "vault.quillnest")) / 1048576;
    // --in-process: one run without a child, for a heap profiler.
    const bool in_process = argc > 2 && std::string_view(argv[2]) == "--in-process";
    std::vector<Run> runs;
    for (int i = 0; i < (in_process ? 1 : kRuns); ++i)
        runs.push_back(in_process ? measure_phases(folder.path()) : one_run(folder.path()));
    std::printf("unlock of %zu logins in the state, vault file %.1f MiB; median of %d runs "
                "(lowest to highest)\n",
                count, file_mib, kRuns);
    print("open_vault (read, derive, decrypt, parse)", figure(runs, [](auto& r) { return r.open_ms; }), "ms");
    print("vault_unlock (open_vault and the index)", figure(runs, [](auto& r) { return r.unlock_ms; }), "ms");
    print("list answer, empty query", figure(runs, [](auto& r) { return r.list_ms; }), "ms");
    print("list answer, 50 matches", figure(runs, [](auto& r) { return r.search_ms; }), "ms");
    print("peak growth, open_vault", figure(runs, [](auto& r) { return r.open_mib; }), "MiB");
    print("peak growth, vault_unlock", figure(runs, [](auto& r) { return r.unlock_mib; }), "MiB");
    print("peak growth, unlock and list answer", figure(runs, [](auto& r) { return r.list_mib; }), "MiB");
    print("held after (resident growth)", figure(runs, [](auto& r) { return r.held_mib; }), "MiB");
    Figure growth = figure(runs, [](auto& r) { return r.list_mib; });
    std::printf("  peak growth / vault file: %.2f\n", growth.median / file_mib);
    return 0;
}
