// The host's side of the socket, in process: who counts as our desktop, waiting while it is
// busy, and the bound on waiting for its reply.
#include "desktop_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "host_harness.h"
#include "native_host.h"
#include "platform/socket_client.h"
#include "support/temp_folder.h"

namespace quillnest::native_host {
namespace {

using namespace std::chrono_literals;
using testing::DesktopAction;
using testing::TempFolder;
using testing::TestDesktop;

const protocol::Caller kCaller{protocol::CallerBrowser::Chrome,
                               "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};

json::Json status_request(const std::string& id = "r1") {
    return *json::parse(R"({"v":1,"id":")" + id + R"(","type":"status"})");
}

std::string outcome(const std::expected<json::Json, RelayFailure>& relayed) {
    if (relayed)
        return testing::compact(*relayed);
    return std::string(relay_failure_text(relayed.error()));
}

// A listening socket we set up by hand, for the cases the stand-in desktop cannot show.
platform::UniqueFd listen_on(const std::filesystem::path& socket, int backlog) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
}

class DesktopLinkTest : public ::testing::Test {
  protected:
    TempFolder runtime;
    std::filesystem::path folder = runtime / "quillnest";
    std::filesystem::path socket = folder / "quillnest-v1-tester";
    DesktopLink link{socket, 300ms, 500ms};
};

TEST_F(DesktopLinkTest, RepliesAndFailures) {
    struct Row {
        std::string name;
        DesktopAction action;
        std::string expected;
    };
    const std::string ok = R"({"id":"r1","ok":true,"result":{"app":"running"},"v":1})";
    const std::vector<Row> rows = {
        {"a reply object", {DesktopAction::Reply, ok}, ok},
        {"closed before a reply", {DesktopAction::Close, ""}, "closed"},
        {"not JSON", {DesktopAction::Reply, "{"}, "bad response"},
        {"not an object", {DesktopAction::Reply, "[]"}, "bad response"},
        {"65536 bytes", {DesktopAction::Reply, ok + std::string(65536 - ok.size(), ' ')}, ok},
        {"65537 bytes",
         {DesktopAction::Reply, ok + std::string(65537 - ok.size(), ' ')},
         "message too large"},
        {"no reply in time", {DesktopAction::Hang, ""}, "timed out"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestDesktop desktop(socket, [&](const std::string&) { return row.action; });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(relay_to_desktop(link, kCaller, status_request())), row.expected);
        // Ended by the reply limit, not by the desktop: a generous bound, for loaded machines.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        ASSERT_EQ(desktop.envelopes().size(), 1u);
        EXPECT_EQ(desktop.envelopes()[0],
                  R"({"caller":{"browser":"chrome","extension":")" + kCaller.extension +
                      R"("},"request":{"v":1,"id":"r1","type":"status"},"v":1})");
    }
}

TEST_F(DesktopLinkTest, WhereNoDesktopListens) {
    struct Row {
        std::string name;
        std::function<void()> arrange;
        std::string expected;
    };
    std::optional<platform::UniqueFd> kept;
    const std::vector<Row> rows = {
        {"no socket folder", [] {}, "not running"},
        {"no socket", [&] { ASSERT_TRUE(create_socket_dir(folder)); }, "not running"},
        {"a socket nobody listens on",
         [&] {
             ASSERT_TRUE(create_socket_dir(folder));
             listen_on(socket, 1);  // closed again at once: the file stays
         },
         "not running"},
        {"folder open to others",
         [&] {
             ASSERT_TRUE(create_socket_dir(folder));
             kept = listen_on(socket, 1);
             ::chmod(folder.c_str(), 0755);
         },
         "not our own server"},
        {"folder is a link to a private folder",
         [&] {
             ASSERT_TRUE(create_socket_dir(runtime / "real"));
             kept = listen_on(runtime / "real" / socket.filename(), 1);
             std::filesystem::create_directory_symlink(runtime / "real", folder);
         },
         "not our own server"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(runtime / "real");
        kept.reset();
        row.arrange();
        EXPECT_EQ(outcome(relay_to_desktop(link, kCaller, status_request())), row.expected);
    }
}

TEST_F(DesktopLinkTest, BusyServerIsTriedUntilTheBudgetRunsOut) {
    ASSERT_TRUE(create_socket_dir(folder));
    // A backlog of 0 holds one waiting client; a second connect finds the queue full.
    auto listener = listen_on(socket, 0);
    auto filler = connect_to_server(socket, std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(filler);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(relay_to_desktop(link, kCaller, status_request())), "busy");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, link.connect_budget);
    EXPECT_LT(took, link.connect_budget + 30s);  // it gives up: generous, for loaded machines
}

TEST_F(DesktopLinkTest, BusyServerThatFreesUpInTimeIsReached) {
    ASSERT_TRUE(create_socket_dir(folder));
    auto listener = listen_on(socket, 0);
    auto filler = connect_to_server(socket, std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(filler);
    // After a while the server takes the waiting client and then answers the next one.
    std::thread server([&] {
        std::this_thread::sleep_for(150ms);
        platform::UniqueFd first(::accept(listener.get(), nullptr, nullptr));
        platform::UniqueFd second(::accept(listener.get(), nullptr, nullptr));
        auto envelope = protocol::read_frame(second.get(), protocol::kMaxPipeEnvelopeBytes, 2s);
        if (envelope)
            (void)protocol::write_frame(second.get(), R"({"v":1,"id":"r1"})", 2s);
    });
    link.connect_budget = 2s;
    EXPECT_EQ(outcome(relay_to_desktop(link, kCaller, status_request())), R"({"v":1,"id":"r1"})");
    server.join();
}

// A desktop that refuses us answers at accept and closes without reading a byte; the kernel
// then fails our write (EPIPE, or ECONNRESET with the envelope left unread), yet its answer is
// queued for us and must be what we give back: a failed write is not "not running" here.
TEST_F(DesktopLinkTest, AnswerOfADesktopThatClosedBeforeOrWhileWeWroteIsRead) {
    const std::string refusal =
        testing::compact(protocol::error_reply(std::nullopt, protocol::ErrorCode::NotAllowed));
    const std::string envelope =
        testing::compact(protocol::envelope_to_json(kCaller, status_request()));
    struct Row {
        std::string name;
        bool wait_for_envelope;  // the desktop answers once our envelope sits unread with it
        bool answer;             // it sends the refusal before closing
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"answered and closed before we wrote", false, true, refusal},
        {"answered and closed with our envelope unread", true, true, refusal},
        {"closed before we wrote, without an answer", false, false, "write failed"},
        {"closed with our envelope unread, without an answer", true, false, "read failed"},
    };
    ASSERT_TRUE(create_socket_dir(folder));
    auto listener = listen_on(socket, 4);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = connect_to_server(socket, std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(client);
        platform::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        const auto desktop_side = [&] {
            const std::string bytes = testing::frame(refusal);
            if (row.answer)
                (void)::send(accepted.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            accepted.reset();
        };
        std::thread desktop;
        if (row.wait_for_envelope) {
            desktop = std::thread([&] {
                pollfd arrived{accepted.get(), POLLIN, 0};
                (void)::poll(&arrived, 1, 60'000);  // data waits; nothing is read
                desktop_side();
            });
        } else {
            desktop_side();
        }
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(exchange_with_desktop(client->get(), envelope, 60s)), row.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "waited for a closed end";
        if (desktop.joinable())
            desktop.join();
    }
}

// A server of another user in a folder that is ours: the kernel gives us its uid, and we
// send it nothing. Needs root to become another user.
TEST_F(DesktopLinkTest, ServerOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    ASSERT_TRUE(create_socket_dir(folder));
    constexpr uid_t kNobody = 65534;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // Bind as ourselves, listen as the other user: the credentials are taken at listen().
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0 || ::listen(fd.get(), 4) != 0) {
            ::_exit(2);
        }
        (void)!::write(ready[1], "x", 1);
        platform::UniqueFd client(::accept(fd.get(), nullptr, nullptr));
        char byte;
        // 0: the client hung up without sending a byte.
        ::_exit(::read(client.get(), &byte, 1) == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    EXPECT_EQ(outcome(relay_to_desktop(link, kCaller, status_request())), "not our own server");
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server got bytes";
}

TEST(CallerFromArgs, AsTheBrowsersPassThem) {
    struct Row {
        std::vector<std::string> args;
        std::string expected;  // "<browser> <extension>" or "none"
    };
    const std::vector<Row> rows = {
        {{"host", "chrome-extension://abc/"}, "chrome chrome-extension://abc/"},
        {{"host", "--parent-window=7", "chrome-extension://abc/"},
         "chrome chrome-extension://abc/"},
        {{"host", "chrome-extension://abc/", "chrome-extension://xyz/"},
         "chrome chrome-extension://abc/"},
        {{"host", "a.json", "chrome-extension://abc/"}, "chrome chrome-extension://abc/"},
        {{"host", "/x/com.quillnest.native.json", "ext@q.app"}, "firefox ext@q.app"},
        {{"host", "/x/com.quillnest.native.JSON", "ext@q.app"}, "firefox ext@q.app"},
        {{"host", "/x/m.Json", "ext@q.app", "more"}, "firefox ext@q.app"},
        {{"host", "/x/m.json"}, "none"},
        {{"host", "/x/m.jsonx", "ext@q.app"}, "none"},
        {{"host", "ext@q.app", "/x/m.json"}, "none"},
        {{"host", "Chrome-Extension://abc/"}, "none"},
        {{"host"}, "none"},
        {{}, "none"},
        {{"chrome-extension://abc/"}, "none"},  // the program path is not an argument
    };
    for (const auto& row : rows) {
        auto caller = caller_from_args(row.args);
        const std::string got = caller
                                    ? std::string(protocol::caller_browser_name(caller->browser)) +
                                          " " + caller->extension
                                    : "none";
        EXPECT_EQ(got, row.expected) << ::testing::PrintToString(row.args);
    }
}

// The reply to the browser may take the whole 65536 bytes; one byte more and it becomes
// internal (without an id: the oversized reply's id is not read back out of it).
TEST(SendToBrowser, ReplyOfTheWholeLimitPassesOneByteMoreDoesNot) {
    TempFolder tmp;
    const std::string head = R"({"id":"r1","ok":true,"result":{"s":")";
    const std::string tail = R"("},"v":1})";
    for (const std::size_t size : {protocol::kMaxBrowserReplyBytes,
                                   protocol::kMaxBrowserReplyBytes + 1}) {
        const std::string text =
            head + std::string(size - head.size() - tail.size(), 'x') + tail;
        const auto path = tmp / ("reply-" + std::to_string(size));
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_to_browser(fd, *json::parse(text)));
        ::close(fd);
        const auto frames = testing::split_frames(testing::read_file(path));
        ASSERT_EQ(frames.size(), 1u) << size;
        if (size == protocol::kMaxBrowserReplyBytes) {
            EXPECT_EQ(frames[0], text);
        } else {
            EXPECT_EQ(frames[0], testing::compact(protocol::error_reply(
                                     std::nullopt, protocol::ErrorCode::Internal)));
        }
    }
}

}  // namespace
}  // namespace quillnest::native_host
