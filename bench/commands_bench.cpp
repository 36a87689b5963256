// What the command layer adds to the work of the commands the page calls most.
//
// The sync commands run on the GTK main thread, so their cost is the window's: activity (pinged
// while the user is active), password_strength and list_entries (every keystroke), get_state
// (after every command). Each is measured through dispatch_command, as the page calls it (the
// arguments parsed and read, the answer written as JSON text and handed to a responder), beside
// its operation called directly with the answer written the same way: the ratio is the layer's
// overhead. A task's cost is its hop to a worker and back: excel_refresh without a workbook
// answers at once, so BM_TaskRoundTrip is that hop.
#include <benchmark/benchmark.h>

#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "commands/bodies.h"
#include "commands/dispatch.h"
#include "state/state_view.h"
#include "strength/strength.h"
#include "support/temp_folder.h"

namespace {

using namespace quillnest;
using namespace quillnest::commands;

// A Core with a vault of `entries` logins open, and a context over it.
struct Fixture {
    explicit Fixture(std::size_t entries) {
        context->core =
            state::Core::create(folder / "settings.json", folder / "vault.quillnest", kMinKdf);
        context->tasks = pool.get_executor();
        UnlockedVault vault;
        vault.data_key = SecretBytes(32, 7);
        for (std::size_t i = 0; i < entries; ++i) {
            VaultEntry entry;
            entry.id = SecretString("id-" + std::to_string(i));
            entry.title = SecretString("Account " + std::to_string(i));
            entry.username = SecretString("user" + std::to_string(i) + "@example.com");
            entry.password = SecretString("password " + std::to_string(i));
            entry.websites = {SecretString("https://site" + std::to_string(i) + ".example/")};
            vault.data.entries.push_back(std::move(entry));
        }
        auto index = state::SessionIndex::of_entries(vault.data.entries);
        state::CoreGuard guard = context->core->inner();
        guard->settings.mode = state::Mode::vault;
        guard->open_session(std::move(vault), std::move(index));
    }

    // One sync call through dispatch; the answer's text is kept so nothing is optimised away.
    void call(std::string_view name, std::string_view args) {
        dispatch_command(context, name, args,
                         [this](shell::CommandAnswer answer) { last = std::move(answer.body); });
    }

    quillnest::testing::TempFolder folder;
    asio::thread_pool pool{2};
    std::shared_ptr<CommandContext> context = std::make_shared<CommandContext>();
    SecretString last;
};

void BM_ActivityDispatched(benchmark::State& state) {
    Fixture f(0);
    for (auto _ : state)
        f.call("activity", "{}");
    benchmark::DoNotOptimize(f.last);
}

void BM_ActivityDirect(benchmark::State& state) {
    Fixture f(0);
    for (auto _ : state)
        f.context->core->record_activity();
}

constexpr std::string_view kTyped = R"({"password":"correct horse battery sta"})";

void BM_PasswordStrengthDispatched(benchmark::State& state) {
    Fixture f(0);
    for (auto _ : state)
        f.call("password_strength", kTyped);
    benchmark::DoNotOptimize(f.last);
}

void BM_PasswordStrengthDirect(benchmark::State& state) {
    Fixture f(0);
    for (auto _ : state) {
        auto text = json::dump_compact(
            to_json(rate_password("correct horse battery sta", kStrengthUserWords)));
        benchmark::DoNotOptimize(text);
    }
}

void BM_ListEntriesDispatched(benchmark::State& state) {
    Fixture f(static_cast<std::size_t>(state.range(0)));
    const std::string args = state.range(1) ? R"({"query":"account 12"})" : R"({"query":""})";
    for (auto _ : state)
        f.call("list_entries", args);
    benchmark::DoNotOptimize(f.last);
}

void BM_ListEntriesDirect(benchmark::State& state) {
    Fixture f(static_cast<std::size_t>(state.range(0)));
    const std::string query = state.range(1) ? "account 12" : "";
    for (auto _ : state) {
        auto text = f.context->core->list_entries_json(query);
        benchmark::DoNotOptimize(text);
    }
}

void BM_GetStateDispatched(benchmark::State& state) {
    Fixture f(1000);
    for (auto _ : state)
        f.call("get_state", "{}");
    benchmark::DoNotOptimize(f.last);
}

void BM_GetStateDirect(benchmark::State& state) {
    Fixture f(1000);
    for (auto _ : state) {
        auto text = state::state_view_to_json(f.context->core->state_view());
        benchmark::DoNotOptimize(text);
    }
}

void BM_TaskRoundTrip(benchmark::State& state) {
    Fixture f(0);
    std::mutex mutex;
    std::condition_variable answered;
    for (auto _ : state) {
        bool done = false;
        dispatch_command(f.context, "excel_refresh", "{}", [&](shell::CommandAnswer) {
            std::lock_guard lock(mutex);
            done = true;
            answered.notify_one();
        });
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return done; });
    }
}

}  // namespace

BENCHMARK(BM_ActivityDispatched)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ActivityDirect)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PasswordStrengthDispatched)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PasswordStrengthDirect)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListEntriesDispatched)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListEntriesDirect)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_GetStateDispatched)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_GetStateDirect)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TaskRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
