// open_app through the real program: a copy of the host in a folder of its own, with a test
// program standing in for the desktop program beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host_harness.h"
#include "support/temp_folder.h"

namespace quillnest::testing {
namespace {

const std::filesystem::path kHost = QUILLNEST_NATIVE_HOST;
const std::filesystem::path kFakeDesktop = QUILLNEST_FAKE_DESKTOP;
const std::string kOrigin = "chrome-extension://" QUILLNEST_TEST_CHROMIUM_ID_0 "/";
const std::string kOpenApp = R"({"v":1,"id":"o1","type":"open_app"})";
const std::string kLaunched = R"({"id":"o1","ok":true,"result":{"launched":true},"v":1})";

std::map<std::string, std::string> read_report(const std::filesystem::path& path) {
    std::map<std::string, std::string> report;
    std::ifstream in(path);
    std::string key, value;
    while (in >> key >> value)
        report[key] = value;
    return report;
}

// How long a test waits for the stand-in desktop's report: only a desktop that never started
// takes this long.
constexpr auto kFileLimit = 60s;

// Waits until the file exists; false after the timeout.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The process's state letter from /proc ('R', 'S', 'Z', ...), or 0 when it is gone. Read with
// plain read(2): a process reaped between the open and the read fails it with ESRCH, which a
// file stream would throw as an exception.
char process_state(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return 0;
    const std::string_view stat(buffer, static_cast<std::size_t>(n));
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string_view::npos || end_of_name + 2 >= stat.size())
        return 0;
    return stat[end_of_name + 2];
}

class OpenApp : public ::testing::Test {
  public:
    OpenApp() { std::filesystem::copy_file(kHost, folder / "quillnest-native-host"); }

    void add_desktop(const std::string& name) {
        std::filesystem::copy_file(kFakeDesktop, folder / name);
    }

    HostCall call(std::map<std::string, std::optional<std::string>> env = {}) {
        env["QUILLNEST_TEST_DESKTOP_REPORT"] = report.string();
        return {folder / "quillnest-native-host", {kOrigin}, std::move(env), frame(kOpenApp)};
    }

    TempFolder folder;
    TempFolder elsewhere;
    std::filesystem::path report = elsewhere / "report";
};

TEST_F(OpenApp, StartsTheFirstDesktopProgramInItsOwnFolder) {
    struct Row {
        std::string name;
        std::function<void(OpenApp&)> arrange;
        std::string started;  // the program's file name, or "" when none starts
    };
    const std::vector<Row> rows = {
        {"none there", [](OpenApp&) {}, ""},
        {"quillnest-desktop", [](OpenApp& t) { t.add_desktop("quillnest-desktop"); },
         "quillnest-desktop"},
        {"Quillnest comes first",
         [](OpenApp& t) {
             t.add_desktop("quillnest-desktop");
             t.add_desktop("Quillnest");
         },
         "Quillnest"},
        {"a folder named Quillnest does not count",
         [](OpenApp& t) {
             std::filesystem::create_directory(t.folder / "Quillnest");
             t.add_desktop("quillnest-desktop");
         },
         "quillnest-desktop"},
        {"a link is followed",
         [](OpenApp& t) {
             std::filesystem::copy_file(kFakeDesktop, t.elsewhere / "real-desktop");
             std::filesystem::create_symlink(t.elsewhere / "real-desktop",
                                             t.folder / "quillnest-desktop");
         },
         "quillnest-desktop"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& name : {"Quillnest", "quillnest-desktop"}) {
            std::filesystem::remove_all(folder / name);
        }
        std::filesystem::remove(report);
        row.arrange(*this);

        const HostRun run = run_host(call());
        ASSERT_EQ(run.replies.size(), 1u);
        if (row.started.empty()) {
            EXPECT_EQ(run.replies[0],
                      compact(protocol::error_reply("o1", protocol::ErrorCode::Internal,
                                                    protocol::kAppLaunchFailedMessage)));
            continue;
        }
        EXPECT_EQ(run.replies[0], kLaunched);
        ASSERT_TRUE(wait_for_file(report, kFileLimit));
        EXPECT_EQ(read_report(report)["name"], row.started);
    }
}

TEST_F(OpenApp, DetachedAnsweredAtOnceAndOutlivesTheHostsProcessGroup) {
    add_desktop("quillnest-desktop");
    // The desktop comes up only when the test lets it, and then stays: a host that waited for
    // it would never answer.
    const auto go = elsewhere / "go";
    HostCall host_call = call({{"QUILLNEST_TEST_DESKTOP_GO", go.string()},
                               {"QUILLNEST_TEST_DESKTOP_LINGER_MS", "30000"}});
    host_call.own_process_group = true;
    HostProcess host(host_call);
    host.write(host_call.input);
    EXPECT_EQ(host.read_reply(), kLaunched);
    EXPECT_FALSE(std::filesystem::exists(report));

    write_file(go, "");
    ASSERT_TRUE(wait_for_file(report, kFileLimit));
    auto started = read_report(report);
    const pid_t desktop = std::stoi(started["pid"]);
    EXPECT_EQ(started["sid"], started["pid"]);   // a session of its own
    EXPECT_EQ(started["pgid"], started["pid"]);  // and so a process group of its own
    EXPECT_EQ(started["argc"], "1");
    EXPECT_EQ(started["stdin"], "/dev/null");
    EXPECT_EQ(started["stdout"], "/dev/null");
    EXPECT_EQ(started["stderr"], "/dev/null");
    EXPECT_EQ(started["fds"], "3");  // nothing of the host's but the three streams
    EXPECT_EQ(started["sigpipe"], "default");
    EXPECT_EQ(started["blocked"], "none");

    // What a browser does when it closes the connection for good.
    ASSERT_EQ(::kill(-host.pid(), SIGKILL), 0);
    (void)host.finish();
    std::this_thread::sleep_for(200ms);
    const char state = process_state(desktop);
    EXPECT_TRUE(state != 0 && state != 'Z') << "desktop state " << state;
    ::kill(desktop, SIGKILL);
}

TEST_F(OpenApp, ADesktopThatEndsLeavesNoZombie) {
    add_desktop("quillnest-desktop");
    HostCall host_call = call();
    HostProcess host(host_call);
    host.write(host_call.input);  // input stays open: the host lives on
    EXPECT_EQ(host.read_reply(), kLaunched);
    ASSERT_TRUE(wait_for_file(report, kFileLimit));
    const pid_t desktop = std::stoi(read_report(report)["pid"]);

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (process_state(desktop) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(process_state(desktop), 0) << "the desktop stayed as a zombie of the host";
    host.close_input();
    EXPECT_TRUE(host.finish().exited_with_zero());
}

}  // namespace
}  // namespace quillnest::testing
