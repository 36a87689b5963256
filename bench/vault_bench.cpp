// Vault costs against their physical floor:
//   unlock_vault at the new-vault costs  vs  one bare libargon2 derivation with those costs
//   save_vault of 10,000 entries         vs  writing and fsyncing the same number of bytes
// Each pair is reported as the ratio of medians. Targets: unlock <= 1.05x, save <= 2x.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "vault/vault_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quillnest;

constexpr std::string_view kPassword = "benchmark master password";
constexpr std::size_t kEntries = 10000;

fs::path bench_folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "quillnest-bench-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    return folder;
}

const FileBytes& new_vault_file() {
    static const FileBytes bytes = [] {
        auto vault = create_vault(kPassword, kNewVaultKdf);
        return *seal_vault(*vault);
    }();
    return bytes;
}

UnlockedVault& big_vault() {
    static UnlockedVault vault = [] {
        auto created = create_vault(kPassword, kMinKdf);
        for (std::size_t i = 0; i < kEntries; ++i) {
            VaultEntry entry;
            entry.id = "3f2b8c1e-6a4d-4e7f-9b1a-" + std::to_string(100000000000 + i);
            entry.title = "Account " + std::to_string(i);
            entry.websites = {SecretString("https://login.site" + std::to_string(i) + ".example"),
                              SecretString("site" + std::to_string(i) + ".example")};
            entry.username = "user" + std::to_string(i) + "@mail.example";
            entry.password = "Xk9#mP2$vL7q!Rw4@" + std::to_string(i);
            entry.notes = "Security questions in the paper notebook, page " + std::to_string(i);
            entry.created = "2026-03-01T09:05:07Z";
            entry.modified = "2026-03-02T10:00:00Z";
            created->data.entries.push_back(std::move(entry));
        }
        return std::move(*created);
    }();
    return vault;
}

// Our operation and its floor are timed alternately, in turns, so that load from other
// processes falls on both alike; the ratio is taken between the two medians.
struct Paired {
    std::vector<double> ours_ms, floor_ms;
};
std::map<std::string, Paired>& results() {
    static std::map<std::string, Paired> all;
    return all;
}

template <class F>
double time_ms(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class Ours, class Floor>
void run_paired(benchmark::State& state, const std::string& name, Ours&& ours, Floor&& floor) {
    Paired& pair = results()[name];
    bool ours_first = true;
    for (auto _ : state) {
        double a, b;
        if (ours_first) {
            a = time_ms(ours);
            b = time_ms(floor);
        } else {
            b = time_ms(floor);
            a = time_ms(ours);
        }
        ours_first = !ours_first;
        pair.ours_ms.push_back(a);
        pair.floor_ms.push_back(b);
        state.SetIterationTime(a / 1000);
    }
    state.counters["ours_ms"] = median(pair.ours_ms);
    state.counters["floor_ms"] = median(pair.floor_ms);
    state.counters["ratio"] = median(pair.ours_ms) / median(pair.floor_ms);
}

// unlock_vault of a new, empty vault at the new-vault costs; floor: the bare derivation.
void BM_UnlockVsArgon2id(benchmark::State& state) {
    const FileBytes& file = new_vault_file();
    const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    run_paired(
        state, "unlock",
        [&] {
            auto vault = unlock_vault(file, kPassword);
            if (!vault) state.SkipWithError("unlock failed");
            benchmark::DoNotOptimize(vault);
        },
        [&] {
            std::uint8_t key[32];
            if (argon2id_hash_raw(kNewVaultKdf.iterations, kNewVaultKdf.memory_kib,
                                  kNewVaultKdf.parallelism, kPassword.data(), kPassword.size(),
                                  salt, sizeof salt, key, sizeof key) != ARGON2_OK) {
                state.SkipWithError("argon2 failed");
            }
            benchmark::DoNotOptimize(key);
        });
}

std::size_t saved_file_bytes() {
    static const std::size_t size = [] {
        auto path = bench_folder() / "size-probe.quillnest";
        (void)save_vault(path, big_vault());
        return static_cast<std::size_t>(fs::file_size(path));
    }();
    return size;
}

// save_vault of 10,000 entries over an existing vault; floor: one write and fsync of as many
// bytes into a file of its own.
void BM_SaveVsWriteAndFsync(benchmark::State& state) {
    UnlockedVault& vault = big_vault();
    auto path = bench_folder() / "vault.quillnest";
    (void)save_vault(path, vault);  // P exists, as in every save but the first
    std::string bytes(saved_file_bytes(), 'x');
    auto raw = bench_folder() / "raw.bin";
    run_paired(
        state, "save",
        [&] {
            if (!save_vault(path, vault)) state.SkipWithError("save failed");
        },
        [&] {
            int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            std::size_t written = 0;
            while (written < bytes.size()) {
                ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
                if (n <= 0) break;
                written += static_cast<std::size_t>(n);
            }
            ::fsync(fd);
            ::close(fd);
        });
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_UnlockVsArgon2id)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_SaveVsWriteAndFsync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(41);

void print_ratio(const char* label, const std::string& name, double target) {
    auto it = results().find(name);
    if (it == results().end() || it->second.ours_ms.empty()) return;
    double ours = median(it->second.ours_ms), floor = median(it->second.floor_ms);
    double ratio = ours / floor;
    std::printf("%-46s %8.2f ms / %8.2f ms = %.3fx (target <= %.2fx) %s\n", label, ours, floor,
                ratio, target, ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nMedians, each pair timed in alternation:\n");
    print_ratio("unlock_vault / bare Argon2id (65536, 3, 4)", "unlock", 1.05);
    print_ratio("save_vault 10,000 entries / write+fsync", "save", 2.0);
    std::error_code ignored;
    fs::remove_all(bench_folder(), ignored);
    benchmark::Shutdown();
    return 0;
}
