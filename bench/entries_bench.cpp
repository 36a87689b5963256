// The login list as the page asks for it on every keystroke, and how long vault saves keep the
// state's inner mutex, which the page's sync commands wait on.
//
// - list_entries_json (the list command's answer) over an open vault of 10,000 entries:
//   target at most 1 ms for a selective query, at most 5 ms for an empty one; beside it
//   list_entries (the summaries alone) and the same over 50,000 workbook logins, target at most
//   25 ms for an empty query. The per-session index is built once when the session changes
//   (BM_BuildIndex* reports that cost).
// - The longest inner-mutex hold of save_entry on a 10,000-entry vault and of a master-password
//   change at the real key-derivation costs, seen from a second thread that takes the mutex over
//   and over (counter max_hold_ms, the longest wait it saw).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "state/core.h"
#include "support/numbered_logins.h"
#include "support/temp_folder.h"
#include "vault/vault_store.h"

namespace {

using namespace quillnest;
using namespace quillnest::state;
using Clock = std::chrono::steady_clock;

constexpr KdfParams kLowKdf{19456, 2, 1};

// Login n as the end-to-end tests make it, with "service" before its number in the title and
// notes on every third.
VaultEntry make_entry(std::size_t n) {
    const std::string number = std::to_string(n);
    VaultEntry entry = testing::numbered_entry(n);
    entry.title = SecretString(
        std::string_view(std::string(testing::kServices[n % 10]) + " service" + number));
    if (n % 3 == 0)
        entry.notes = SecretString(std::string_view("Customer number " + number +
                                                    ", security questions in the blue notebook."));
    return entry;
}

Login make_login(std::size_t n) {
    const VaultEntry entry = make_entry(n);
    Login login = login_from_entry(entry);
    login.id = SecretString(std::string_view("s1r" + std::to_string(n + 2)));
    login.email = SecretString(std::string_view("ann" + std::to_string(n) + "@mail.example"));
    login.row = n + 2;
    return login;
}

// A core with a vault of `count` entries open (saved once, so the file exists).
std::shared_ptr<Core> vault_core(const testing::TempFolder& folder, std::size_t count,
                                 KdfParams kdf) {
    auto core = Core::create(folder / "settings.json", folder / "vault.quillnest", kdf);
    if (!core->vault_create("a long master password"))
        std::abort();
    {
        CoreGuard guard = core->inner();
        auto& entries = guard->vault()->data.entries;
        for (std::size_t n = 0; n < count; ++n)
            entries.push_back(make_entry(n));
        guard->ensure_index();
    }
    if (!core->save_entry(commands::EntryInput{std::nullopt, "First save", {}, "", "", ""}))
        std::abort();
    return core;
}

std::shared_ptr<Core> workbook_core(const testing::TempFolder& folder, std::size_t count) {
    auto core = Core::create(folder / "settings.json", folder / "vault.quillnest", kLowKdf);
    LoadedSpreadsheet sheet;
    for (std::size_t n = 0; n < count; ++n)
        sheet.logins.push_back(make_login(n));
    SessionIndex index = SessionIndex::of_logins(sheet.logins);
    CoreGuard guard = core->inner();
    guard->settings.mode = Mode::excel;
    guard->open_session(std::move(sheet), std::move(index));
    return core;
}

void list_json(benchmark::State& state, Core& core, std::string_view query) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = core.list_entries_json(query);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ListJsonVault10kSelective(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = vault_core(folder, 10'000, kLowKdf);
    list_json(state, *core, "Service4242");
}
BENCHMARK(BM_ListJsonVault10kSelective)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ListJsonVault10kEmpty(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = vault_core(folder, 10'000, kLowKdf);
    list_json(state, *core, "");
}
BENCHMARK(BM_ListJsonVault10kEmpty)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ListSummariesVault10kEmpty(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = vault_core(folder, 10'000, kLowKdf);
    for (auto _ : state)
        benchmark::DoNotOptimize(core->list_entries(""));
}
BENCHMARK(BM_ListSummariesVault10kEmpty)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ListJsonWorkbook50kEmpty(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = workbook_core(folder, 50'000);
    list_json(state, *core, "");
}
BENCHMARK(BM_ListJsonWorkbook50kEmpty)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ListJsonWorkbook50kSelective(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = workbook_core(folder, 50'000);
    list_json(state, *core, "ann4242@");
}
BENCHMARK(BM_ListJsonWorkbook50kSelective)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_BuildIndexWorkbook50k(benchmark::State& state) {
    std::vector<Login> logins;
    for (std::size_t n = 0; n < 50'000; ++n)
        logins.push_back(make_login(n));
    for (auto _ : state)
        benchmark::DoNotOptimize(SessionIndex::of_logins(logins));
}
BENCHMARK(BM_BuildIndexWorkbook50k)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Takes the inner mutex over and over on its own thread and keeps the longest wait.
class HoldProbe {
  public:
    explicit HoldProbe(Core& core)
        : thread_([this, &core] {
              while (!stop_.load()) {
                  const auto start = Clock::now();
                  { CoreGuard guard = core.inner(); }
                  const auto waited = Clock::now() - start;
                  longest_ = std::max(longest_, waited);
                  std::this_thread::yield();
              }
          }) {}
    // Milliseconds of the longest wait; stops the probe.
    double stop() {
        stop_ = true;
        thread_.join();
        return std::chrono::duration<double, std::milli>(longest_).count();
    }

  private:
    std::atomic<bool> stop_{false};
    Clock::duration longest_{};
    std::thread thread_;
};

void BM_SaveEntryVault10kLockHold(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = vault_core(folder, 10'000, kLowKdf);
    const std::string id(core->list_entries("Service4242")->front().id.view());
    double longest = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        HoldProbe probe(*core);
        commands::EntryInput edit{SecretString(std::string_view(id)),
                                  "Bank service4242",
                                  {},
                                  SecretString(std::string_view("edit" + std::to_string(++n))),
                                  "pw",
                                  ""};
        if (!core->save_entry(edit))
            state.SkipWithError("save failed");
        longest = std::max(longest, probe.stop());
    }
    state.counters["max_hold_ms"] = longest;
}
BENCHMARK(BM_SaveEntryVault10kLockHold)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PasswordChangeLockHold(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = vault_core(folder, 10'000, kNewVaultKdf);
    double longest = 0;
    std::string current = "a long master password";
    std::size_t n = 0;
    for (auto _ : state) {
        const std::string next = "another long password " + std::to_string(++n);
        HoldProbe probe(*core);
        if (!core->change_master_password(current, next))
            state.SkipWithError("change failed");
        longest = std::max(longest, probe.stop());
        current = next;
    }
    state.counters["max_hold_ms"] = longest;
}
BENCHMARK(BM_PasswordChangeLockHold)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
