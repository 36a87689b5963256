// The trust check against real processes: a program other than the native host, run by us, and
// the trusted program itself run by another user (made for the test with useradd, run with
// runuser). Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "desktop/ipc_server/server_harness.h"
#include "support/child_output.h"

namespace quillnest::testing {
namespace {

constexpr const char* kOtherUser = "quillnest-peer";

struct ProgramRun {
    int exit_code = -1;
    std::string output;
};

ProgramRun run(std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ProgramRun result;
    result.output = read_until_closed(out[0]);
    int status = 0;
    if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

bool ensure_other_user() {
    if (::getpwnam(kOtherUser) != nullptr)
        return true;
    return run({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell",
                "/usr/sbin/nologin", kOtherUser})
                   .exit_code == 0 ||
           ::getpwnam(kOtherUser) != nullptr;
}

TEST(PipeServerPeers, AnotherProgramOrAnotherUserIsClosedUnanswered) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to add a user and run a client as that user";
    ASSERT_TRUE(ensure_other_user());

    struct Case {
        std::string name;
        bool as_other_user;
        bool client_is_trusted_program;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"the trusted program, run by us", false, true, echo_reply_text("p")},
        // Closed at accept, without a reply.
        {"another program, run by us", false, false, ""},
        {"the trusted program, run by another user", true, true, ""},
    };
    for (const auto& row : cases) {
        ServerFixture server;
        // The client program, where the other user may run it.
        const auto client = server.folder() / "ipc-test-client";
        std::filesystem::copy_file(QUILLNEST_IPC_TEST_CLIENT, client);
        ::chmod(client.c_str(), 0755);
        ASSERT_TRUE(server.start([&](auto& config) {
            config.native_host = row.client_is_trusted_program
                                     ? std::optional<std::filesystem::path>(client)
                                     : platform::own_executable_path();
        }));
        if (row.as_other_user) {
            // The private folder keeps every other user out; open it up so that the server's
            // own uid check is what refuses them.
            for (auto folder = server.socket().parent_path();
                 folder != server.folder().path().parent_path(); folder = folder.parent_path())
                ::chmod(folder.c_str(), 0711);
            ::chmod(server.socket().c_str(), 0666);
        }
        std::vector<std::string> argv;
        if (row.as_other_user)
            argv = {"/usr/sbin/runuser", "-u", kOtherUser, "--"};
        argv.insert(argv.end(), {client.string(), server.socket().string(), status_envelope("p")});
        const ProgramRun result = run(argv);
        // Without a reply the client fails to send (4) or to read (5), whichever comes first.
        EXPECT_EQ(result.exit_code == 0, !row.reply.empty()) << row.name;
        EXPECT_EQ(result.output, row.reply) << row.name;
        EXPECT_EQ(server.notified, row.reply.empty() ? 0 : 1) << row.name;
    }
}

}  // namespace
}  // namespace quillnest::testing
