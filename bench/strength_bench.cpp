// rate_password on every keystroke of a new master password.
// Targets: under 1 ms for 20 characters and at least 10 times faster than the reference,
// zxcvbn 4.4.2 under node, on the same passwords (medians). Long pasted texts are shown too: a
// 10,000-character paste should take a few milliseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "strength/strength.h"
#include "strength/zxcvbn/zxcvbn.h"
#include "common/json.h"

namespace {

using quillnest::rate_password;

constexpr std::string_view kUserWords[] = {"quillnest", "quill nest", "password", "master"};

struct Input {
    std::string name;
    std::string password;
    bool compare;  // also time the reference (not for 10,000 characters: it takes minutes)
};

std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t length) {
    std::string out;
    for (std::size_t k = 0; k < length; ++k)
        out += alphabet[random() % alphabet.size()];
    return out;
}

// Running text without a repeating stretch, as a pasted paragraph would be.
std::string prose(std::mt19937& random, std::size_t length) {
    static const std::vector<std::string_view> words = {
        "the",   "of",     "and",   "vault",  "password", "river", "quiet",   "window", "paper",
        "light", "garden", "seven", "across", "morning",  "stone", "because", "yellow", "train",
        "lemon", "castle", "under", "music",  "winter",   "ocean", "forward", "simple", "bridge"};
    std::string out;
    while (out.size() < length) {
        out += words[random() % words.size()];
        out += random() % 9 == 0 ? ". " : " ";
    }
    out.resize(length);
    return out;
}

std::vector<Input> inputs() {
    std::mt19937 random(2026);
    const std::string printable =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{};:,.<>/?";
    std::string words128 = "correct horse battery staple purple monkey dishwasher elephant ";
    words128 += "giraffe zebra ocean window paper light garden seven across morning x";
    words128.resize(128);
    std::string repeated128;
    while (repeated128.size() < 128)
        repeated128 += "Tr0ub4dor&3";
    repeated128.resize(128);
    return {
        {"20 random", random_text(random, printable, 20), true},
        {"20 passphrase", "correcthorsebattery1", true},
        {"20 l33t words", "P@ssw0rd!Tr0ub4d0r&3", true},
        {"20 user word", "quillnest2026master!", true},
        {"128 random", random_text(random, printable, 128), true},
        {"128 passphrase", words128, true},
        {"128 repeated group", repeated128, true},
        {"10000 random", random_text(random, printable, 10000), false},
        {"10000 prose", prose(random, 10000), false},
        {"10000 same letter", std::string(10000, 'a'), false},
    };
}

// Median time of one call, in microseconds: rate_password, or the estimator without the
// shortcuts for long texts (the full search, for comparison).
double our_median(const std::string& password, bool full_search = false) {
    std::vector<double> times;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (times.size() < 20 ||
           (times.size() < 20000 && std::chrono::steady_clock::now() < until)) {
        const auto start = std::chrono::steady_clock::now();
        if (full_search) {
            benchmark::DoNotOptimize(
                quillnest::zxcvbn::estimate(password, kUserWords, {.shortcut = false}));
        } else {
            benchmark::DoNotOptimize(rate_password(password, kUserWords));
        }
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// The reference's medians, or an empty list when node or the package is missing.
std::vector<double> reference_medians(const std::vector<std::string>& passwords) {
    char path[] = "/tmp/strength_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    quillnest::json::Json list = quillnest::json::Json::array();
    for (const auto& p : passwords)
        list.push_back(quillnest::ZeroingString(p.data(), p.size()));
    std::ofstream(path) << std::string_view(*quillnest::json::dump_compact(list));

    std::string command =
        "node " QUILLNEST_SOURCE_DIR "/bench/strength_reference.js " + std::string(path);
    for (std::string_view word : kUserWords)
        command += " '" + std::string(word) + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    std::remove(path);
    std::vector<double> medians;
    if (auto parsed = quillnest::json::parse(out); parsed && parsed->is_array()) {
        for (const auto& value : *parsed)
            medians.push_back(value.get<double>());
    }
    return medians;
}

}  // namespace

int main(int argc, char** argv) {
    // The first rating builds the word trie; it is paid once per process.
    const auto cold = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rate_password("first rating", kUserWords));
    const double first_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold).count();

    const auto all = inputs();
    for (const auto& input : all) {
        benchmark::RegisterBenchmark(
            ("rate_password/" + input.name).c_str(),
            [password = input.password](benchmark::State& state) {
                for (auto _ : state) {
                    benchmark::DoNotOptimize(rate_password(password, kUserWords));
                }
            })
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::vector<std::string> compared;
    for (const auto& input : all) {
        if (input.compare)
            compared.push_back(input.password);
    }
    const auto reference = reference_medians(compared);

    std::printf("\nfirst rating of the process (builds the word trie): %.1f ms\n\n", first_ms);
    // "full search": the estimator with the shortcuts for long texts off, the same result
    // computed the long way, to show what the shortcuts save.
    std::printf("%-20s %10s %13s %15s %9s %9s\n", "median per call", "ours (us)", "full search",
                "zxcvbn.js (us)", "ratio", "ratio full");
    std::size_t r = 0;
    for (const auto& input : all) {
        const double ours = our_median(input.password);
        const double full = our_median(input.password, true);
        if (input.compare && r < reference.size()) {
            const double theirs = reference[r++];
            std::printf("%-20s %10.1f %13.1f %15.1f %8.0fx %8.0fx\n", input.name.c_str(), ours,
                        full, theirs, theirs / ours, theirs / full);
        } else {
            std::printf("%-20s %10.1f %13.1f %15s\n", input.name.c_str(), ours, full,
                        input.compare ? "(no node)" : "-");
        }
    }
    return 0;
}
