#include "ipc_server/ipc_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/ipc_server/server_harness.h"
#include "paths/data_paths.h"
#include "platform/socket_client.h"
#include "support/child_output.h"

namespace quillnest::testing {
namespace {

// At most this many connections are served at once; the rest wait in the backlog.
constexpr int kServedAtOnce = 16;

// ---- Frames and envelopes ------------------------------------------------------------------

struct EnvelopeCase {
    std::string name;
    std::string body;
    std::string reply;
    bool reaches_handler;
};

TEST(PipeServer, AnswersEachFrameAndNotifiesOnlyForRequestsThatReachedTheHandler) {
    const std::string not_json =
        R"({"error":{"code":"bad_request","message":"The request was not valid."},"id":null,"ok":false,"v":1})";
    const std::vector<EnvelopeCase> cases = {
        {"accepted status", status_envelope("s1"), echo_reply_text("s1"), true},
        {"accepted list_matches",
         envelope(R"({"v":1,"id":"l1","type":"list_matches","origin":"https://example.com"})"),
         echo_reply_text("l1", "list_matches"), true},
        {"not JSON", "{", not_json, false},
        {"empty frame", "", not_json, false},
        {"caller not on the allow list",
         envelope(R"({"v":1,"id":"n1","type":"status"})",
                  "chrome-extension://zzzzbbbbccccddddeeeeffffgggghhhh/"),
         R"({"error":{"code":"not_allowed","message":"This extension isn't allowed to use Quillnest."},"id":"n1","ok":false,"v":1})",
         false},
        {"request refused with its id", envelope(R"({"v":2,"id":"u1","type":"status"})"),
         R"({"error":{"code":"unsupported_version","message":"The Quillnest app and extension versions don't match. Please update both."},"id":"u1","ok":false,"v":1})",
         false},
    };
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start());
    for (const auto& row : cases) {
        const int handled = fixture.handled;
        const int notified = fixture.notified;
        EXPECT_EQ(request(fixture.socket(), row.body), row.reply) << row.name;
        const int reached = row.reaches_handler ? 1 : 0;
        EXPECT_EQ(fixture.handled - handled, reached) << row.name;
        EXPECT_EQ(fixture.notified - notified, reached) << row.name;
    }
}

TEST(PipeServer, HandlerThatThrowsIsAnsweredInternalWithoutIdAndStillNotifies) {
    ServerFixture fixture;
    fixture.set_handler(
        [](const protocol::PipeEnvelope&) -> json::Json { throw std::runtime_error("boom"); });
    ASSERT_TRUE(fixture.start());
    EXPECT_EQ(request(fixture.socket(), status_envelope("t1")),
              compact(protocol::error_reply(std::nullopt, protocol::ErrorCode::Internal)));
    EXPECT_EQ(fixture.notified, 1);
}

TEST(PipeServer, ReplyWithPasswordIsWrittenWhole) {
    // A reply near the native host's 65536-byte limit goes out in one frame, intact.
    ServerFixture fixture;
    const std::string big(60'000, 'p');
    fixture.set_handler([&](const protocol::PipeEnvelope& envelope) {
        return protocol::ok_reply(
            envelope.request.id,
            protocol::sorted_object({{"password", json::Json(json::Json::string_t(big))}}));
    });
    ASSERT_TRUE(fixture.start());
    EXPECT_EQ(request(fixture.socket(), status_envelope("b1")),
              R"({"id":"b1","ok":true,"result":{"password":")" + big + R"("},"v":1})");
}

TEST(PipeServer, FrameOverTheLimitIsClosedUnreadAndTheLimitItselfIsRead) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start());

    // 9217 announced: closed at once, without a reply and without waiting for the body.
    auto fd = connect_raw(fixture.socket());
    ASSERT_TRUE(fd);
    const std::uint8_t prefix[4] = {0x01, 0x24, 0x00, 0x00};  // 9217
    ASSERT_TRUE(send_all(fd.get(), std::string_view(reinterpret_cast<const char*>(prefix), 4)));
    const Answer answer = read_answer(fd.get(), 30s);
    EXPECT_FALSE(answer.reply);
    EXPECT_TRUE(answer.closed);

    // Exactly 9216 bytes (an envelope padded with blanks) is read and answered.
    std::string body = status_envelope("max");
    body.append(protocol::kMaxPipeEnvelopeBytes - body.size(), ' ');
    ASSERT_EQ(body.size(), 9216u);
    EXPECT_EQ(request(fixture.socket(), body), echo_reply_text("max"));
    EXPECT_EQ(fixture.handled, 1);
}

TEST(PipeServer, SecondFrameOnAConnectionIsNeverRead) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start());
    auto fd = connect_raw(fixture.socket());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(send_all(fd.get(), frame(status_envelope("one")) + frame(status_envelope("two"))));
    const Answer answer = read_answer(fd.get());
    EXPECT_EQ(answer.reply, echo_reply_text("one"));
    EXPECT_TRUE(answer.closed);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fixture.handled, 1);
}

// ---- Time limits ---------------------------------------------------------------------------

TEST(PipeServer, SilentOrDribblingClientsLoseTheirSlotAtTheRequestLimit) {
    // Sixteen clients take every slot: eight send nothing, eight send one byte every 100 ms and
    // never finish. With a 500 ms limit for the whole frame they are all closed unanswered, and
    // a seventeenth client waiting in the backlog is then served.
    constexpr auto kLimit = 500ms;
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start([&](auto& config) { config.request_timeout = kLimit; }));
    const auto started = std::chrono::steady_clock::now();
    std::vector<platform::UniqueFd> hogs;
    for (int i = 0; i < kServedAtOnce; ++i) {
        hogs.push_back(connect_raw(fixture.socket()));
        ASSERT_TRUE(hogs.back());
    }
    std::atomic<bool> dribbling{true};
    std::thread dribbler([&] {
        const std::string bytes = frame(status_envelope("slow"));
        for (std::size_t at = 0; dribbling && at < bytes.size(); ++at) {
            for (std::size_t i = 0; i < hogs.size(); i += 2)
                send_all(hogs[i].get(), bytes.substr(at, 1));
            std::this_thread::sleep_for(100ms);
        }
    });

    EXPECT_EQ(request(fixture.socket(), status_envelope("waited"), 60s), echo_reply_text("waited"));
    // No slot frees before the first hog's limit, counted from its accept; and one frees well
    // before the dribblers could have finished their frames (about 15 s at a byte per 100 ms).
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, kLimit);
    EXPECT_LT(waited, 10s);
    for (auto& hog : hogs) {
        // Closed at the limit: a timer restarted by each byte would keep the dribblers open
        // past this wait.
        const Answer answer = read_answer(hog.get(), 5s);
        EXPECT_FALSE(answer.reply);
        EXPECT_TRUE(answer.closed);
    }
    dribbling = false;
    dribbler.join();
    EXPECT_EQ(fixture.handled, 1);
}

TEST(PipeServer, ReplyThatCannotBeWrittenIsDroppedAtTheReplyLimit) {
    // A client that never reads a reply larger than the socket buffers holds its slot only
    // until the reply limit.
    constexpr auto kLimit = 300ms;
    ServerFixture fixture;
    const std::string big(4 * 1024 * 1024, 'x');
    fixture.set_handler([&](const protocol::PipeEnvelope& envelope) {
        return protocol::ok_reply(
            envelope.request.id,
            protocol::sorted_object({{"blob", json::Json(json::Json::string_t(big))}}));
    });
    ASSERT_TRUE(fixture.start([&](auto& config) { config.reply_timeout = kLimit; }));
    auto fd = connect_raw(fixture.socket());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(send_all(fd.get(), frame(status_envelope("stuck"))));
    // The server gives up at the limit and closes its end, with its reply half written: wait
    // for that close, however long a loaded machine takes to get there.
    pollfd hangup{fd.get(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hangup, 1, 60'000), 1) << "the server still holds the connection";
    // What is left to read ends before the whole frame.
    std::string got;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_LT(got.size(), big.size());
}

// ---- Many clients --------------------------------------------------------------------------

TEST(PipeServer, SixteenServedAtOnceOthersWaitThenAThousandInARow) {
    constexpr int kClients = 24;
    ServerFixture fixture(kServedAtOnce + 1);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, most_inside = 0;
    bool released = false;
    fixture.set_handler([&](const protocol::PipeEnvelope& envelope) {
        std::unique_lock lock(mutex);
        most_inside = std::max(most_inside, ++inside);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --inside;
        return echo_reply(envelope);
    });
    ASSERT_TRUE(fixture.start());

    // The native host's own client, which retries a full backlog.
    std::vector<std::optional<std::string>> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            auto fd = native_host::connect_to_server(fixture.socket(),
                                                     std::chrono::steady_clock::now() + 20s);
            if (!fd)
                return;
            if (!protocol::write_frame(fd->get(), status_envelope("c" + std::to_string(i)), 5s))
                return;
            auto body = protocol::read_frame(fd->get(), protocol::kMaxPipeReplyBytes, 30s);
            if (body)
                replies[i] = std::string(body->data(), body->size());
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return inside == kServedAtOnce; }));
    }
    std::this_thread::sleep_for(300ms);  // room for a seventeenth, were one let in
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(inside, kServedAtOnce);
        released = true;
    }
    changed.notify_all();
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(most_inside, kServedAtOnce);
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(replies[i], echo_reply_text("c" + std::to_string(i))) << i;
    EXPECT_EQ(fixture.notified, kClients);

    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "seq" + std::to_string(i);
        if (request(fixture.socket(), status_envelope(id)) != echo_reply_text(id))
            ++failures;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(fixture.server().accept_failures(), 0u);
}

// Raises the soft limit back when the test ends, whatever happens.
class ScopedFileLimit {
  public:
    ScopedFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~ScopedFileLimit() {
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // No new descriptor can be opened until restore().
    void exhaust() {
        rlimit low = saved_;
        low.rlim_cur = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            low.rlim_cur = std::max<rlim_t>(low.rlim_cur, std::stoul(entry.path().filename()) + 1);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {  // fill the gaps below the limit
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fillers_.emplace_back(fd);
        }
    }
    void restore() {
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<platform::UniqueFd> fillers_;
};

TEST(PipeServer, AcceptFailuresFromTheFileLimitDoNotEndTheServer) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type checks open a pipe to probe memory; without descriptors they misfire.
    GTEST_SKIP() << "the sanitizers' own checks need file descriptors";
#endif
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start());
    // The clients' sockets exist before the limit is lowered; connecting needs no descriptor
    // on our side, but accepting needs one on the server's.
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unix_address(fixture.socket());

    ScopedFileLimit limit;
    limit.exhaust();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::connect(clients[i].get(), reinterpret_cast<const sockaddr*>(&address),
                            sizeof address),
                  0);
        ASSERT_TRUE(send_all(clients[i].get(), frame(status_envelope("f" + std::to_string(i)))));
    }
    // Several back-offs, however long the server's thread takes to get to them.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fixture.server().accept_failures() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const auto failures = fixture.server().accept_failures();
    limit.restore();

    EXPECT_GE(failures, 2u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_answer(clients[i].get()).reply, echo_reply_text("f" + std::to_string(i)));
    EXPECT_EQ(request(fixture.socket(), status_envelope("after")), echo_reply_text("after"));
}

// ---- The socket file -----------------------------------------------------------------------

TEST(PipeServer, StaleSocketFileFromACrashIsReplaced) {
    ServerFixture fixture;
    ASSERT_TRUE(create_socket_dir(fixture.socket().parent_path()));
    {
        // Bound and closed without removing the file, as a crashed server leaves it.
        const platform::UniqueFd crashed = listen_at(fixture.socket(), 1);
        ASSERT_TRUE(crashed);
    }
    ASSERT_TRUE(std::filesystem::is_socket(fixture.socket()));
    ASSERT_TRUE(fixture.start());
    EXPECT_EQ(request(fixture.socket(), status_envelope("s")), echo_reply_text("s"));
    struct stat info {};
    ASSERT_EQ(::stat(fixture.socket().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(PipeServer, LiveCompetitorOrForeignFileKeepsTheNameAndTheServerDoesNotStart) {
    ServerFixture fixture;
    ASSERT_TRUE(create_socket_dir(fixture.socket().parent_path()));
    platform::UniqueFd competitor = listen_at(fixture.socket(), 4);
    ASSERT_TRUE(competitor);

    auto started = fixture.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ipc_server::ListenFailure::InUse);
    EXPECT_TRUE(connect_raw(fixture.socket())) << "the competitor's socket is still there";

    // A file that is not a socket is not ours to remove either.
    competitor.reset();
    std::filesystem::remove(fixture.socket());
    write_file(fixture.socket(), "not a socket");
    started = fixture.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ipc_server::ListenFailure::InUse);
    EXPECT_EQ(read_file(fixture.socket()), "not a socket");
}

TEST(PipeServer, StopRemovesItsSocketAndANewServerCanTakeTheName) {
    ServerFixture fixture;
    ASSERT_TRUE(fixture.start());
    fixture.stop_server();
    EXPECT_FALSE(std::filesystem::exists(fixture.socket()));
    ASSERT_TRUE(fixture.start());
    EXPECT_EQ(request(fixture.socket(), status_envelope("again")), echo_reply_text("again"));
}

TEST(PipeServer, PrivateFolderIsRequired) {
    ServerFixture fixture;
    std::filesystem::create_directories(fixture.socket().parent_path());
    std::filesystem::permissions(fixture.socket().parent_path(), std::filesystem::perms(0755));
    auto started = fixture.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ipc_server::ListenFailure::SocketFolder);
}

// ---- Descriptors ---------------------------------------------------------------------------

// What /proc/self/fd of a program we start now shows: no socket of ours may be among them.
std::string descriptors_of_a_child() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "<pipe>";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done",
                          nullptr};
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const std::string text = read_until_closed(out[0]);
    if (rc == 0)
        ::waitpid(pid, nullptr, 0);
    return text;
}

TEST(PipeServer, ListenerAndConnectionsAreNotInheritedByPrograms) {
    ServerFixture fixture;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false;
    fixture.set_handler([&](const protocol::PipeEnvelope& envelope) {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return echo_reply(envelope);
    });
    ASSERT_TRUE(fixture.start());
    std::thread client([&] { (void)request(fixture.socket(), status_envelope("held")); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return inside; }));
    }
    // The client's own socket is close-on-exec too, so any socket the child holds is ours.
    const std::string children_fds = descriptors_of_a_child();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    client.join();
    EXPECT_EQ(children_fds.find("socket:"), std::string::npos) << children_fds;
}

// ---- Trust ---------------------------------------------------------------------------------

struct ProgramRun {
    int exit_code = -1;
    std::string output;
};

// Starts a program with its standard output on `out`, or on /dev/null when `out` is -1; its
// process id, or -1.
pid_t start_program(std::vector<std::string> argv, int out = -1) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    else
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a program to its end; its standard output and exit code.
ProgramRun run_program(std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = start_program(std::move(argv), out[1]);
    ::close(out[1]);
    ProgramRun result;
    result.output = read_until_closed(out[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

TEST(PipeServer, OnlyTheNativeHostFileItselfIsTrusted) {
    TempFolder elsewhere;
    const auto self = *platform::own_executable_path();
    const auto copy = elsewhere / "quillnest-native-host";
    std::filesystem::copy_file(self, copy);
    const auto link = elsewhere / "link-to-host";
    std::filesystem::create_symlink(self, link);

    struct Case {
        std::string name;
        std::optional<std::filesystem::path> native_host;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"the program itself", self, true},
        {"a link to the program", link, true},
        {"a copy of the program in another folder", copy, false},
        {"a native host that does not exist", elsewhere / "missing", false},
        {"no native host at all", std::nullopt, false},
    };
    for (const auto& row : cases) {
        ServerFixture fixture;
        ASSERT_TRUE(fixture.start([&](auto& config) { config.native_host = row.native_host; }));
        auto fd = connect_raw(fixture.socket());
        ASSERT_TRUE(fd) << row.name;
        // An untrusted client may already be closed: its send may fail.
        (void)send_all(fd.get(), frame(status_envelope("t")));
        // An untrusted client is refused at accept, its frame never read.
        const Answer answer = read_answer(fd.get());
        EXPECT_EQ(answer.reply, row.trusted ? echo_reply_text("t") : not_allowed_without_id())
            << row.name;
        EXPECT_TRUE(answer.closed) << row.name;
        EXPECT_EQ(fixture.handled, row.trusted ? 1 : 0) << row.name;
        EXPECT_EQ(fixture.notified, row.trusted ? 1 : 0) << row.name;
        EXPECT_EQ(fixture.server().refused_peers(), row.trusted ? 0u : 1u) << row.name;
    }
}

TEST(PipeServer, UntrustedClientsAreRefusedAtOnceAndNeverKeepTheNativeHostWaiting) {
    // The server trusts the test client program; this test program's own connections are
    // "any other program of the user". A hundred of them, idle or sending a valid frame, are
    // all refused and closed long before the request limit, and while every one of them is
    // still open on our side, the trusted program is answered at once: none of them took a
    // slot.
    constexpr auto kLimit = 30s;
    ServerFixture fixture;
    const auto trusted = fixture.folder() / "ipc-test-client";
    std::filesystem::copy_file(QUILLNEST_IPC_TEST_CLIENT, trusted);
    ASSERT_TRUE(fixture.start([&](auto& config) {
        config.native_host = trusted;
        config.request_timeout = kLimit;
    }));
    const auto started = std::chrono::steady_clock::now();
    std::vector<platform::UniqueFd> others;
    for (int i = 0; i < 100; ++i) {
        others.push_back(connect_raw(fixture.socket()));
        ASSERT_TRUE(others.back()) << i;
        if (i % 2 == 0)  // may fail: the server may have closed it already
            (void)send_all(others.back().get(), frame(status_envelope("o")));
    }
    for (auto& other : others) {
        const Answer answer = read_answer(other.get(), 10s);
        EXPECT_EQ(answer.reply, not_allowed_without_id());
        EXPECT_TRUE(answer.closed);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit);
    EXPECT_EQ(fixture.server().refused_peers(), 100u);

    const ProgramRun client =
        run_program({trusted.string(), fixture.socket().string(), status_envelope("real")});
    EXPECT_EQ(client.exit_code, 0);
    EXPECT_EQ(client.output, echo_reply_text("real"));
    EXPECT_EQ(fixture.handled, 1);
    EXPECT_EQ(fixture.notified, 1);
}

TEST(PipeServer, UntrustedClientReadsOneRefusalThenTheEndAndNothingOfItIsRead) {
    // Sixteen trusted clients (the test client program) hold every slot inside the handler, so
    // this test program, untrusted, waits in the backlog with a whole frame and more bytes
    // already sent. Once the slots free it is accepted, and what it reads is one not_allowed
    // frame with id null, then the end. The kernel reports that end as a reset exactly when
    // the closing side left bytes unread: the server never read ours.
    ServerFixture fixture(kServedAtOnce + 1);
    const auto trusted = fixture.folder() / "ipc-test-client";
    std::filesystem::copy_file(QUILLNEST_IPC_TEST_CLIENT, trusted);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool released = false;
    fixture.set_handler([&](const protocol::PipeEnvelope& envelope) {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return echo_reply(envelope);
    });
    ASSERT_TRUE(fixture.start([&](auto& config) { config.native_host = trusted; }));
    const auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    // However the test ends, the handler lets go and the clients are waited for.
    std::vector<pid_t> holders;
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } finally{[&] {
        release();
        for (const pid_t holder : holders)
            ::waitpid(holder, nullptr, 0);
    }};
    for (int i = 0; i < kServedAtOnce; ++i) {
        const pid_t holder = start_program({trusted.string(), fixture.socket().string(),
                                            status_envelope("h" + std::to_string(i))});
        ASSERT_GT(holder, 0);
        holders.push_back(holder);
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return inside == kServedAtOnce; }))
            << "the trusted clients did not all reach the handler";
    }

    auto fd = connect_raw(fixture.socket());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(send_all(fd.get(), frame(status_envelope("u")) + std::string(1000, 'x')));
    EXPECT_EQ(fixture.server().refused_peers(), 0u) << "accepted while every slot was taken";
    release();

    auto reply = protocol::read_frame(fd.get(), protocol::kMaxPipeReplyBytes, 60s);
    ASSERT_TRUE(reply) << "no frame; failure " << static_cast<int>(reply.error().kind);
    EXPECT_EQ(std::string(reply->data(), reply->size()), not_allowed_without_id());
    char byte;
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), -1) << "more than one frame, or a plain end";
    EXPECT_EQ(errno, ECONNRESET) << "the server read what we sent";
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);

    for (const pid_t holder : holders) {
        int status = 0;
        ASSERT_EQ(::waitpid(holder, &status, 0), holder);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    holders.clear();
    EXPECT_EQ(fixture.server().refused_peers(), 1u);
    EXPECT_EQ(fixture.handled, kServedAtOnce);
    EXPECT_EQ(fixture.notified, kServedAtOnce);
}

// ---- Races ---------------------------------------------------------------------------------

TEST(PipeServer, ClientsAgainstMillisecondLimitsAndAStopMidFlight) {
    // Twenty clients connect, send whole, partial or no frames, and read or walk away, against
    // limits of 1 to 3 ms, so deadlines fire while reads, handlers and writes are under way;
    // then the server is stopped in the middle of it all. Under ThreadSanitizer (make tsan)
    // this is what shows a connection touched from two threads at once. Everywhere, whatever
    // reply arrives is whole and the one asked for.
    for (int round = 0; round < 6; ++round) {
        const auto limit = std::chrono::milliseconds(1 + round % 3);
        ServerFixture fixture;
        fixture.set_handler([round](const protocol::PipeEnvelope& envelope) {
            if (round % 2 == 1)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            return echo_reply(envelope);
        });
        ASSERT_TRUE(fixture.start([&](auto& config) {
            config.request_timeout = limit;
            config.reply_timeout = limit;
        }));
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 20; ++c) {
            clients.emplace_back([&, c] {
                for (int n = 0; !stop; ++n) {
                    auto fd = connect_raw(fixture.socket());
                    if (!fd)
                        return;  // stopped: the socket file is gone
                    const std::string id = "c" + std::to_string(c) + "n" + std::to_string(n);
                    const std::string bytes = frame(status_envelope(id));
                    switch ((c + n) % 4) {
                        case 0:  // silent
                            break;
                        case 1:  // half a frame
                            send_all(fd.get(), bytes.substr(0, bytes.size() / 2));
                            break;
                        default:
                            send_all(fd.get(), bytes);
                            break;
                    }
                    if ((c + n) % 4 == 3)
                        continue;  // sent and gone without reading
                    const Answer answer = read_answer(fd.get(), 2s);
                    if (answer.reply && *answer.reply != echo_reply_text(id))
                        ++wrong;
                }
            });
        }
        std::this_thread::sleep_for(40ms);
        fixture.stop_server();
        stop = true;
        for (auto& client : clients)
            client.join();
        EXPECT_EQ(wrong, 0) << "round " << round;
    }
}

TEST(NativeHostPath, IsBesideTheRunningProgram) {
    auto host = ipc_server::native_host_exe_path();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->filename(), "quillnest-native-host");
    EXPECT_EQ(host->parent_path(), platform::own_executable_path()->parent_path());
}

}  // namespace
}  // namespace quillnest::testing
