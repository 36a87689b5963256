// Writes a vault of many logins for the window benchmarks (bench_vault.h), or times its open:
//
//   page_list_vault OUT_FILE PASSWORD COUNT
//   page_list_vault --time-open VAULT_FILE PASSWORD RUNS   (prints the median milliseconds of
//                                                          open_vault: read, derive, decrypt, parse)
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

int time_open(const char* path, const char* password, std::size_t runs) {
    std::vector<double> times;
    for (std::size_t i = 0; i < std::max<std::size_t>(runs, 1); ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto opened = quillnest::open_vault(path, password);
        times.push_back(std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start)
                            .count());
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().message().c_str());
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("%.1f\n", times[times.size() / 2]);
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
