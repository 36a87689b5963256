// Writes a vault of many logins for the window benchmarks (bench_vault.h), or times its open:
//
//   page_list_vault OUT_FILE PASSWORD COUNT
//   page_list_vault --time-open VAULT_FILE PASSWORD RUNS
//
// --time-open prints the median milliseconds of open_vault (read, derive, decrypt, parse) in a
// fresh process, as a program opening the vault once sees it, and then the median of a second
// open in that same process, whose heap already has the memory a first open faulted in. Each
// run is a child process of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_vault.h"

namespace {

std::size_t number(const char* text) {
    std::size_t value = 0;
    std::from_chars(text, text + std::strlen(text), value);
    return value;
}

double open_ms(const char* path, const char* password) {
    const auto start = std::chrono::steady_clock::now();
    auto opened = quillnest::open_vault(path, password);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message().c_str());
        std::_Exit(1);
    }
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int time_open(const char* path, const char* password, std::size_t runs) {
    std::vector<double> fresh, again;
    for (std::size_t i = 0; i < std::max<std::size_t>(runs, 1); ++i) {
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        const pid_t child = ::fork();
        if (child < 0) return 1;
        if (child == 0) {
            ::close(fds[0]);
            const double times[2] = {open_ms(path, password), open_ms(path, password)};
            const bool sent = ::write(fds[1], times, sizeof times) == sizeof times;
            std::_Exit(sent ? 0 : 1);
        }
        ::close(fds[1]);
        double times[2];
        const bool read_all = ::read(fds[0], times, sizeof times) == sizeof times;
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        fresh.push_back(times[0]);
        again.push_back(times[1]);
    }
    std::printf("%.1f %.1f\n", median(fresh), median(again));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--time-open") == 0)
        return time_open(argv[2], argv[3], number(argv[4]));
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUT_FILE PASSWORD COUNT\n", argv[0]);
        return 2;
    }
    std::string error = quillnest::bench::write_bench_vault(argv[1], argv[2], number(argv[3]));
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
