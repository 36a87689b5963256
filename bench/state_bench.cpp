// The state operations the page and the background tasks call most often.
//
// - get_state: Core::state_view and state_view_to_json, run after every command and on every
//   "state-changed", with the workbook view filled in and the vault-file check on a real folder.
//   Target: under 1 ms. Baseline (BM_VaultExistsFloor): the disk check alone, which the view must
//   make under the mutex.
// - activity: Core::record_activity with a fresh boot-clock reading, sent by the page while the
//   user is active. Target: the clock read and one atomic store (well under 1 us).
// - the idle check with data open but not idle: Core::lock_if_idle with a clock reading. Target:
//   the clock read and one uncontended mutex round trip (well under 1 us).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "state/core.h"
#include "state/state_view.h"
#include "support/temp_folder.h"
#include "vault/vault_store.h"

namespace {

using namespace quillnest;
using namespace quillnest::state;

std::shared_ptr<Core> workbook_core(const testing::TempFolder& folder) {
    auto core = Core::create(folder / "settings.json", folder / "vault.quillnest", kNewVaultKdf);
    CoreGuard guard = core->inner();
    guard->settings.mode = Mode::excel;
    guard->settings.excel = ExcelSource{"/home/u/Passwords/Logins.xlsx",
                                        SheetMapping{"Logins", 0, {{0, "Site", Field::website}}},
                                        true};
    guard->settings.extensions_seen = {"chrome", "firefox"};
    LoadedSpreadsheet sheet;
    sheet.logins.resize(50'000);
    sheet.loaded_at = "2026-03-01T09:05:07Z";
    sheet.encrypted = true;
    guard->session = std::move(sheet);
    guard->last_browser = LastBrowserAction{"copy", "Bank", "bank.example", "chrome",
                                            "2026-03-01T09:05:07Z"};
    return core;
}

void BM_GetState(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = workbook_core(folder);
    for (auto _ : state) {
        std::string text = state_view_to_json(core->state_view());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_GetState)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_VaultExistsFloor(benchmark::State& state) {
    testing::TempFolder folder;
    const std::filesystem::path vault = folder / "vault.quillnest";
    for (auto _ : state)
        benchmark::DoNotOptimize(vault_exists(vault));
}
BENCHMARK(BM_VaultExistsFloor)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RecordActivity(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = workbook_core(folder);
    for (auto _ : state)
        core->record_activity(activity_now());
}
BENCHMARK(BM_RecordActivity)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_IdleCheckNotIdle(benchmark::State& state) {
    testing::TempFolder folder;
    auto core = workbook_core(folder);
    core->record_activity(activity_now());
    for (auto _ : state)
        benchmark::DoNotOptimize(core->lock_if_idle(activity_now()));
}
BENCHMARK(BM_IdleCheckNotIdle)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
