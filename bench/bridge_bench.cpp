// A browser's one-off native message, as the browser sees it: a freshly started native host
// reads one request frame, relays it over the desktop's socket, and its reply frame comes back.
// The desktop side is the real socket server with a trivial handler (a fixed status result), so
// this is the floor that every request pays: process start plus the socket hops.
//
// Beside it:
// - BM_HostAlone: the same host answering status itself (no desktop running): process start and
//   the host's own work, without the socket.
// - BM_SocketOnly: one request on one connection from inside this process: the server's share.
// - BM_CatFloor: /bin/cat echoing the same frame: what starting any program and passing a frame
//   through its standard streams costs on this machine.
//
// Each reports p50 and p99 of the round trip in milliseconds. Targets for the later
// list_matches round trip: p50 <= 10 ms, p99 <= 25 ms, against this floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/json.h"
#include "desktop_link.h"
#include "ipc_server/ipc_server.h"
#include "native-host/host_harness.h"
#include "paths/data_paths.h"
#include "platform/process_start.h"
#include "support/temp_folder.h"

namespace {

using namespace quillnest;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";
constexpr int kIterations = 400;

// The status request as the extension sends it.
const std::string kStatusFrame = testing::frame(R"({"v":1,"id":"s1","type":"status"})");

std::string caller_argument() {
    return "chrome-extension://" + protocol::built_in_allowed_extensions().chromium_ids.front() +
           "/";
}

json::Json status_handler(const protocol::PipeEnvelope& envelope) {
    auto text = [](std::string_view s) { return json::Json(json::Json::string_t(s)); };
    return protocol::ok_reply(envelope.request.id,
                              protocol::sorted_object({{"app", text("running")},
                                                       {"app_version", text("0.1.5")},
                                                       {"mode", text("vault")},
                                                       {"state", text("unlocked")}}));
}

std::unique_ptr<ipc_server::PipeServer> start_server(runtime::Runtime& runtime,
                                                     const std::filesystem::path& socket,
                                                     std::optional<std::filesystem::path> trusted) {
    ipc_server::PipeServerConfig config;
    config.socket = socket;
    config.native_host = std::move(trusted);
    config.handler = status_handler;
    config.notify = [] {};
    auto started = ipc_server::run_pipe_server(runtime, std::move(config));
    if (!started)
        return nullptr;
    return std::make_unique<ipc_server::PipeServer>(std::move(*started));
}

// Two servers: one at socket_path() of this process's environment, which the hosts inherit,
// trusting the product's native host; one on a socket of its own trusting this program, for
// requests sent from here.
struct Desktop {
    testing::TempFolder folder;
    runtime::Runtime runtime{2, 4};
    std::filesystem::path direct_socket = folder / "direct" / "quillnest" / "bench";
    std::unique_ptr<ipc_server::PipeServer> for_hosts, for_us;

    Desktop() {
        std::filesystem::create_directories(folder / "run");
        std::filesystem::create_directories(folder / "direct");
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        ::setenv("QUILLNEST_DATA_DIR", (folder / "data").c_str(), 1);
        ::setenv("USERNAME", kUser, 1);
        for_hosts = start_server(runtime, socket_path(), QUILLNEST_NATIVE_HOST);
        for_us = start_server(runtime, direct_socket, platform::own_executable_path());
    }
    ~Desktop() {
        for_hosts.reset();
        for_us.reset();
        runtime.stop();
    }
};

Desktop& desktop() {
    static Desktop instance;
    return instance;
}

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
    return samples[at];
}

void report(benchmark::State& state, const std::vector<double>& ms) {
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}

// One host process: spawn, one request, its reply. The host's exit is not timed: the browser
// has its answer once the reply frame is read.
void host_round_trips(benchmark::State& state, const testing::HostCall& call,
                      std::string_view expected_app) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        testing::HostProcess host(call);
        host.write(kStatusFrame);
        auto reply = host.read_reply();
        const auto took = std::chrono::duration<double>(Clock::now() - start);
        state.SetIterationTime(took.count());
        ms.push_back(took.count() * 1000);
        if (!reply || reply->find(expected_app) == std::string::npos) {
            state.SkipWithError("unexpected reply");
            return;
        }
        host.close_input();
        host.finish();
    }
    report(state, ms);
}

void BM_StatusThroughFreshHost(benchmark::State& state) {
    if (!desktop().for_hosts) {
        state.SkipWithError("the server did not start");
        return;
    }
    host_round_trips(state, {QUILLNEST_NATIVE_HOST, {caller_argument()}, {}, "", false, false},
                     R"("app":"running")");
}

void BM_HostAlone(benchmark::State& state) {
    // Another user name: another socket, where nothing listens.
    host_round_trips(state,
                     {QUILLNEST_NATIVE_HOST,
                      {caller_argument()},
                      {{"USERNAME", "nobody-here"}},
                      "",
                      false,
                      false},
                     R"("app":"not_running")");
}

void BM_CatFloor(benchmark::State& state) {
    host_round_trips(state, {"/bin/cat", {}, {}, "", false, false}, R"("type":"status")");
}

void BM_SocketOnly(benchmark::State& state) {
    if (!desktop().for_us) {
        state.SkipWithError("the server did not start");
        return;
    }
    // The native host's own relay: connect, envelope, reply, checks.
    const native_host::DesktopLink link{desktop().direct_socket};
    const protocol::Caller caller{protocol::CallerBrowser::Chrome, caller_argument()};
    const json::Json request = *json::parse(R"({"v":1,"id":"s1","type":"status"})");
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto reply = native_host::relay_to_desktop(link, caller, request);
        const auto took = std::chrono::duration<double>(Clock::now() - start);
        state.SetIterationTime(took.count());
        ms.push_back(took.count() * 1000);
        if (!reply || !reply->contains("result")) {
            state.SkipWithError("unexpected reply");
            return;
        }
    }
    report(state, ms);
}

}  // namespace

BENCHMARK(BM_StatusThroughFreshHost)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostAlone)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatFloor)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketOnly)
    ->UseManualTime()
    ->Iterations(kIterations * 5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
