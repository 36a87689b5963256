// A browser's one-off native message, as the browser sees it: a freshly started native host
// reads one request frame, relays it over the desktop's socket, and its reply frame comes back.
// The desktop side is the real socket server with the real request handler over a vault of
// 10,000 logins.
//
// - BM_Handler*: Core::handle_browser_request alone, as the server's blocking job runs it
//   (target for list_matches: p50 <= 1 ms).
// - BM_ListMatchesThroughFreshHost: the whole round trip of a list_matches request (targets:
//   p50 <= 10 ms, p99 <= 25 ms), beside BM_StatusThroughFreshHost, the same for a status
//   request: the floor of every request (process start and socket hops).
// - BM_HostAlone: the same host answering status itself (no desktop running): process start and
//   the host's own work, without the socket.
// - BM_SocketOnly: one request on one connection from inside this process: the server's share.
// - BM_CatFloor: /bin/cat echoing the same frame: what starting any program and passing a frame
//   through its standard streams costs on this machine.
// - BM_ListMatchesBesideIdleUntrustedClients: the round trip of BM_ListMatchesThroughFreshHost
//   while another program of the user holds 100 idle connections to the socket open (targets:
//   p50 <= 10 ms as when quiet, and no request waits for a slot: the longest stays under 1 s,
//   where a slot held by an idle client until the 10 s request limit would show).
// - BM_ListMatchesBesideReopeningUntrustedClients: the same while that program opens a new
//   connection as soon as the server closes one, as fast as it can (target: no request waits
//   for a slot; the figures show what the flood of connections costs beside it). In both, every
//   untrusted connection is told not_allowed before it is closed (untrusted_answered beside
//   untrusted_closed).
// - BM_RealProgramStatusBurst, BM_RealProgramSixteenHosts: the real test program with 10,000
//   logins on its main screen, under 2,000 status requests from one test host, and under 60 s
//   of 16 hosts mixing list_matches, get_fill and copy (bridge_load_bench.py, in a private X
//   server). Targets: get_state through the page p99 <= 100 ms during the load; afterwards the
//   program's memory within 10 % and its web process's within 20 % of before. Built with the
//   test program only (QUILLNEST_AUTOMATION).
//
// Each reports p50 and p99 in milliseconds, and each figure that has a target beside it.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "browser_bridge/browser_bridge.h"
#include "common/json.h"
#include "desktop_link.h"
#include "ipc_server/ipc_server.h"
#include "native-host/host_harness.h"
#include "paths/data_paths.h"
#include "platform/process_start.h"
#include "support/numbered_logins.h"
#include "support/temp_folder.h"

namespace {

using namespace quillnest;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";
constexpr int kIterations = 400;
constexpr std::size_t kLogins = 10'000;

// The requests as the extension sends them. Login 4242's page: one exact match among 10,000.
constexpr std::string_view kStatusRequest = R"({"v":1,"id":"s1","type":"status"})";
constexpr std::string_view kListRequest =
    R"({"v":1,"id":"l1","type":"list_matches","origin":"https://login.service4242.example"})";
constexpr std::string_view kFillRequest =
    R"({"v":1,"id":"f1","type":"get_fill","entry_id":"00000000-0000-4000-8000-000000004242",)"
    R"("origin":"https://login.service4242.example"})";

// A copy goes nowhere; the benchmark measures the handler.
class NoClipboard final : public state::ClipboardWriter {
  public:
    std::expected<void, state::ClipboardError> copy_with_clear(SecretString,
                                                               std::uint32_t) override {
        return {};
    }
};

// A Core with a vault of 10,000 logins open, its index built as an unlock builds it.
std::shared_ptr<state::Core> vault_core(const std::filesystem::path& folder) {
    auto core = state::Core::create(folder / "settings.json", folder / "vault.quillnest",
                                    KdfParams{19456, 2, 1});
    UnlockedVault vault;
    vault.data_key = SecretBytes(32, 7);
    for (std::size_t n = 0; n < kLogins; ++n)
        vault.data.entries.push_back(testing::numbered_entry(n));
    state::SessionIndex index = state::SessionIndex::of_entries(vault.data.entries);
    state::CoreGuard guard = core->inner();
    guard->settings.mode = state::Mode::vault;
    guard->settings.extensions_seen = {"chrome"};
    guard->open_session(std::move(vault), std::move(index));
    return core;
}

protocol::BrowserRequest request_of(std::string_view text) {
    return *protocol::parse_request(*json::parse(text));
}

// The host under test: the product's, or another build of it named by QUILLNEST_BENCH_HOST
// (to compare link choices; the benchmark only).
const std::filesystem::path& host_program() {
    static const std::filesystem::path path = [] {
        const char* other = std::getenv("QUILLNEST_BENCH_HOST");
        return std::filesystem::path(other != nullptr && *other ? other : QUILLNEST_NATIVE_HOST);
    }();
    return path;
}

std::string caller_argument() {
    return "chrome-extension://" + protocol::built_in_allowed_extensions().chromium_ids.front() +
           "/";
}

std::unique_ptr<ipc_server::PipeServer> start_server(runtime::Runtime& runtime,
                                                     const std::filesystem::path& socket,
                                                     std::optional<std::filesystem::path> trusted,
                                                     ipc_server::RequestHandler handler) {
    ipc_server::PipeServerConfig config;
    config.socket = socket;
    config.native_host = std::move(trusted);
    config.handler = std::move(handler);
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
    std::shared_ptr<state::Core> core = vault_core(folder.path());
    std::shared_ptr<NoClipboard> clipboard = std::make_shared<NoClipboard>();
    std::unique_ptr<ipc_server::PipeServer> for_hosts, for_us;

    Desktop() {
        std::filesystem::create_directories(folder / "run");
        std::filesystem::create_directories(folder / "direct");
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        ::setenv("QUILLNEST_DATA_DIR", (folder / "data").c_str(), 1);
        ::setenv("USERNAME", kUser, 1);
        const auto handler = browser_bridge::browser_request_handler(core, clipboard);
        for_hosts = start_server(runtime, socket_path(), host_program(), handler);  // trusts the host
        for_us = start_server(runtime, direct_socket, platform::own_executable_path(), handler);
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

// One figure against its target, on its own line beside the table.
void against_target(const char* row, const char* figure, double value, double target,
                    const char* unit) {
    std::printf("%s: %s %.1f %s (target <= %.0f %s) %s\n", row, figure, value, unit, target,
                unit, value <= target && value >= 0 ? "ok" : "MISSED");
    std::fflush(stdout);
}

// One host process: spawn, one request, its reply. The host's exit is not timed: the browser
// has its answer once the reply frame is read.
void host_round_trips(benchmark::State& state, const testing::HostCall& call,
                      std::string_view request, std::string_view expected) {
    const std::string frame = testing::frame(request);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        testing::HostProcess host(call);
        host.write(frame);
        auto reply = host.read_reply();
        const auto took = std::chrono::duration<double>(Clock::now() - start);
        state.SetIterationTime(took.count());
        ms.push_back(took.count() * 1000);
        if (!reply || reply->find(expected) == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + reply.value_or("none")).c_str());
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
    host_round_trips(state, {host_program(), {caller_argument()}, {}, "", false, false},
                     kStatusRequest, R"("app":"running")");
}

void BM_ListMatchesThroughFreshHost(benchmark::State& state) {
    if (!desktop().for_hosts) {
        state.SkipWithError("the server did not start");
        return;
    }
    host_round_trips(state, {host_program(), {caller_argument()}, {}, "", false, false},
                     kListRequest, R"("title":"Shop 4242")");
}

// The handler on this thread, as the server's blocking job calls it.
void handler_calls(benchmark::State& state, std::string_view request_text,
                   std::string_view expected) {
    state::Core& core = *desktop().core;
    NoClipboard clipboard;
    const protocol::Caller caller{protocol::CallerBrowser::Chrome, caller_argument()};
    const protocol::BrowserRequest request = request_of(request_text);
    // Fills are rate limited; the benchmark's clock moves a minute on each call.
    auto at = Clock::now();
    const state::BrowserClock clock = [&at] { return at += std::chrono::minutes(1); };
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        json::Json reply = core.handle_browser_request(caller, request, clipboard, clock);
        const auto took = std::chrono::duration<double>(Clock::now() - start);
        state.SetIterationTime(took.count());
        ms.push_back(took.count() * 1000);
        auto text = json::dump_compact(reply);
        if (!text ||
            std::string_view(text->data(), text->size()).find(expected) == std::string_view::npos) {
            state.SkipWithError("unexpected reply");
            return;
        }
    }
    report(state, ms);
}

void BM_HandlerStatus(benchmark::State& state) {
    handler_calls(state, kStatusRequest, R"("state":"unlocked")");
}
void BM_HandlerListMatches(benchmark::State& state) {
    handler_calls(state, kListRequest, R"("title":"Shop 4242")");
}
void BM_HandlerListMatchesNone(benchmark::State& state) {
    handler_calls(state,
                  R"({"v":1,"id":"l1","type":"list_matches","origin":"https://www.example.com"})",
                  R"("matches":[])");
}
void BM_HandlerGetFill(benchmark::State& state) {
    handler_calls(state, kFillRequest, R"("password":"pw-4242-Xq7!zL")");
}

// Another program of the user opens `count` connections to the socket and keeps them; with
// `reopen`, each one the server closes is read to its end and opened again at once. The server
// tells each of them not_allowed before it closes; answered() counts the refusals they got.
class UntrustedClients {
  public:
    UntrustedClients(std::filesystem::path socket, std::size_t count, bool reopen)
        : socket_(std::move(socket)), fds_(count, -1), reopen_(reopen) {
        for (int& fd : fds_)
            fd = connect_one();
        if (reopen_)
            thread_ = std::thread([this] { run(); });
    }
    ~UntrustedClients() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }

    // Refusals read so far by reopening clients, or waiting unread with idle ones.
    std::uint64_t answered() const {
        std::uint64_t waiting = 0;
        if (!reopen_) {
            for (int fd : fds_) {
                char buffer[512];
                const ssize_t n =
                    fd < 0 ? -1 : ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
                if (n > 0 && is_refusal(std::string_view(buffer, static_cast<std::size_t>(n))))
                    ++waiting;
            }
        }
        return answered_ + waiting;
    }

  private:
    static bool is_refusal(std::string_view bytes) {
        return bytes.find(R"("code":"not_allowed")") != std::string_view::npos;
    }

    int connect_one() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        if (fd >= 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    void run() {
        std::vector<pollfd> polls(fds_.size());
        while (!stop_) {
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0)
                    fds_[i] = connect_one();
                polls[i] = pollfd{fds_[i], POLLIN, 0};
            }
            if (::poll(polls.data(), polls.size(), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (polls[i].revents == 0)
                    continue;
                // Whatever came, then the end: read it all at once, as a client would.
                char buffer[512];
                ssize_t n;
                while ((n = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    if (is_refusal(std::string_view(buffer, static_cast<std::size_t>(n))))
                        ++answered_;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(fds_[i]);
                    fds_[i] = -1;
                }
            }
        }
    }

    std::filesystem::path socket_;
    std::vector<int> fds_;
    const bool reopen_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> answered_{0};
    std::thread thread_;
};

void list_matches_beside_untrusted(benchmark::State& state, bool reopen, const char* row) {
    if (!desktop().for_hosts) {
        state.SkipWithError("the server did not start");
        return;
    }
    const std::uint64_t refused_before = desktop().for_hosts->refused_peers();
    UntrustedClients others(socket_path(), 100, reopen);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string frame = testing::frame(kListRequest);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        testing::HostProcess host({host_program(), {caller_argument()}, {}, "", false, false});
        host.write(frame);
        auto reply = host.read_reply();
        const auto took = std::chrono::duration<double>(Clock::now() - start);
        state.SetIterationTime(took.count());
        ms.push_back(took.count() * 1000);
        if (!reply || reply->find(R"("title":"Shop 4242")") == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + reply.value_or("none")).c_str());
            return;
        }
        host.close_input();
        host.finish();
    }
    report(state, ms);
    const double longest = *std::max_element(ms.begin(), ms.end());
    state.counters["max_ms"] = longest;
    state.counters["untrusted_closed"] =
        static_cast<double>(desktop().for_hosts->refused_peers() - refused_before);
    state.counters["untrusted_answered"] = static_cast<double>(others.answered());
    if (!reopen)
        against_target(row, "p50", percentile(ms, 0.50), 10, "ms");
    against_target(row, "longest", longest, 1000, "ms");
}

void BM_ListMatchesBesideIdleUntrustedClients(benchmark::State& state) {
    list_matches_beside_untrusted(state, false, "list_matches beside 100 idle untrusted clients");
}

void BM_ListMatchesBesideReopeningUntrustedClients(benchmark::State& state) {
    list_matches_beside_untrusted(state, true,
                                  "list_matches beside 100 untrusted clients reopening");
}

// The real program under load: bridge_load_bench.sh's figures as counters.
void real_program_row(benchmark::State& state, const char* scenario) {
#ifndef QUILLNEST_LOAD_BENCH
    (void)scenario;
    state.SkipWithError("needs the test program: configure with QUILLNEST_AUTOMATION=ON");
#else
    const std::string command = std::string(QUILLNEST_LOAD_BENCH) + " " + QUILLNEST_DESKTOP_TEST +
                                " " + QUILLNEST_TEST_HOST + " " + QUILLNEST_MAKE_LOGIN_VAULT + " " +
                                QUILLNEST_TEST_EXTENSION_ID + " " + scenario + " 2>&1";
    for (auto _ : state) {
        const auto start = Clock::now();
        FILE* output = ::popen(command.c_str(), "r");
        if (output == nullptr) {
            state.SkipWithError("cannot start the load benchmark");
            return;
        }
        std::string result;
        char line[8192];
        while (std::fgets(line, sizeof line, output) != nullptr) {
            const std::string_view text(line);
            if (text.starts_with("RESULT "))
                result = text.substr(7);
            else if (text.starts_with(scenario))  // the script's own lines, targets included
                std::fputs(line, stdout);
        }
        ::pclose(output);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        auto figures = json::parse(result);
        if (!figures || !figures->is_object()) {
            state.SkipWithError("the load benchmark gave no result");
            return;
        }
        for (const char* key :
             {"get_state_p50_ms", "get_state_p99_ms", "get_state_max_ms", "round_trip_p99_ms",
              "desktop_rss_before_mib", "desktop_rss_after_mib", "desktop_rss_growth_pct",
              "web_rss_before_mib", "web_rss_after_mib", "web_rss_growth_pct"}) {
            const json::Json& value = (*figures)[key];
            if (value.is_number())
                state.counters[key] = value.get<double>();
        }
        json::Json load = (*figures)["load"];
        if (load.is_object() && load["requests"].is_number() && load["seconds"].is_number())
            state.counters["requests_per_s"] =
                load["requests"].get<double>() / std::max(load["seconds"].get<double>(), 1e-9);
    }
#endif
}

void BM_RealProgramStatusBurst(benchmark::State& state) {
    real_program_row(state, "burst");
}
void BM_RealProgramSixteenHosts(benchmark::State& state) {
    real_program_row(state, "mixed");
}

void BM_HostAlone(benchmark::State& state) {
    // Another user name: another socket, where nothing listens.
    host_round_trips(
        state,
        {host_program(), {caller_argument()}, {{"USERNAME", "nobody-here"}}, "", false, false},
        kStatusRequest, R"("app":"not_running")");
}

void BM_CatFloor(benchmark::State& state) {
    host_round_trips(state, {"/bin/cat", {}, {}, "", false, false}, kStatusRequest,
                     R"("type":"status")");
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

BENCHMARK(BM_HandlerStatus)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerListMatches)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerListMatchesNone)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerGetFill)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusThroughFreshHost)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMatchesThroughFreshHost)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMatchesBesideIdleUntrustedClients)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMatchesBesideReopeningUntrustedClients)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealProgramStatusBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RealProgramSixteenHosts)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HostAlone)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatFloor)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketOnly)
    ->UseManualTime()
    ->Iterations(kIterations * 5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
