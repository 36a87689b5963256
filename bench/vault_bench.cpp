// Vault costs against their physical floor:
//   unlock_vault at the new-vault costs  vs  one bare libargon2 derivation with those costs
//     (an empty vault, 10,000 entries, 100,000 entries)
//   save_vault of 10,000 and 100,000 entries  vs  writing and fsyncing the same number of bytes
// Each pair is timed in alternation, so that load from other processes falls on both alike, and
// reported as the ratio of the two medians with the spread of the per-turn ratios (lowest and
// highest). Targets: unlock of an empty vault <= 1.05x, of 10,000 entries <= 1.10x, of 100,000
// entries <= 2x; save of 10,000 entries <= 2x, of 100,000 entries (43 MiB) <= 3x.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "paired_timing.h"
#include "vault/vault_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quillnest;
using namespace quillnest::bench;

constexpr std::string_view kPassword = "benchmark master password";

fs::path bench_folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "quillnest-bench-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    return folder;
}

VaultEntry bench_entry(std::size_t i) {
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
    return entry;
}

UnlockedVault vault_with(std::size_t entries, const KdfParams& kdf) {
    auto created = create_vault(kPassword, kdf);
    created->data.entries.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) created->data.entries.push_back(bench_entry(i));
    return std::move(*created);
}

// A sealed vault of that many entries at the new-vault costs, made once per size.
const FileBytes& vault_file(std::size_t entries) {
    static std::map<std::size_t, FileBytes> files;
    auto it = files.find(entries);
    if (it == files.end()) {
        UnlockedVault vault = vault_with(entries, kNewVaultKdf);
        it = files.emplace(entries, *seal_vault(vault)).first;
    }
    return it->second;
}

// A vault of that many entries to save, at the lowest costs (saving derives no key).
UnlockedVault& vault_to_save(std::size_t entries) {
    static std::map<std::size_t, UnlockedVault> vaults;
    auto it = vaults.find(entries);
    if (it == vaults.end()) it = vaults.emplace(entries, vault_with(entries, kMinKdf)).first;
    return it->second;
}

std::map<std::string, Paired>& results() {
    static std::map<std::string, Paired> all;
    return all;
}

template <class Ours, class Floor>
void run_paired(benchmark::State& state, const std::string& name, Ours&& ours, Floor&& floor) {
    Paired& pair = results()[name];
    time_in_turns(state, pair, ours, floor);
    state.counters["ratio"] = median(pair.ours_ms) / median(pair.floor_ms);
}

// unlock_vault at the new-vault costs; floor: the bare derivation with the same costs.
void BM_UnlockVsArgon2id(benchmark::State& state) {
    const std::size_t entries = static_cast<std::size_t>(state.range(0));
    const FileBytes& file = vault_file(entries);
    const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    run_paired(
        state, "unlock/" + std::to_string(entries),
        [&] {
            auto vault = unlock_vault(file, kPassword);
            if (!vault || vault->data.entries.size() != entries) {
                state.SkipWithError("unlock failed");
            }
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
    state.counters["file_mib"] = static_cast<double>(file.size()) / (1 << 20);
}

// save_vault over an existing vault; floor: one write and fsync of as many bytes into a file
// of its own, from a buffer already in memory.
void BM_SaveVsWriteAndFsync(benchmark::State& state) {
    const std::size_t entries = static_cast<std::size_t>(state.range(0));
    UnlockedVault& vault = vault_to_save(entries);
    const auto path = bench_folder() / ("vault-" + std::to_string(entries) + ".quillnest");
    (void)save_vault(path, vault);  // P exists, as in every save but the first
    std::string bytes(static_cast<std::size_t>(fs::file_size(path)), 'x');
    const auto raw = bench_folder() / "raw.bin";
    run_paired(
        state, "save/" + std::to_string(entries),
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
    state.counters["file_mib"] = static_cast<double>(bytes.size()) / (1 << 20);
}

BENCHMARK(BM_UnlockVsArgon2id)
    ->Arg(0)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK(BM_UnlockVsArgon2id)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(11);
BENCHMARK(BM_SaveVsWriteAndFsync)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(41);
BENCHMARK(BM_SaveVsWriteAndFsync)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(11);

void print_ratio(const char* label, const std::string& name, double target) {
    auto it = results().find(name);
    if (it == results().end() || it->second.ours_ms.empty()) return;
    const Paired& pair = it->second;
    double ours = median(pair.ours_ms), floor = median(pair.floor_ms);
    double ratio = ours / floor;
    const auto [low, high] = ratio_spread(pair);
    std::printf("%-44s %8.2f ms / %8.2f ms = %.3fx [%.2f-%.2f] (target <= %.2fx) %s\n", label,
                ours, floor, ratio, low, high, target, ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nMedians, each pair timed in alternation [spread of the per-turn ratios]:\n");
    print_ratio("unlock empty vault / bare Argon2id", "unlock/0", 1.05);
    print_ratio("unlock 10,000 entries / bare Argon2id", "unlock/10000", 1.10);
    print_ratio("unlock 100,000 entries / bare Argon2id", "unlock/100000", 2.0);
    print_ratio("save 10,000 entries / write+fsync", "save/10000", 2.0);
    print_ratio("save 100,000 entries / write+fsync", "save/100000", 3.0);
    std::error_code ignored;
    fs::remove_all(bench_folder(), ignored);
    benchmark::Shutdown();
    return 0;
}
