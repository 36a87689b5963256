// The trust check against real processes: a program other than the native host, run by us, and
// the trusted program itself run under another uid. That uid is one no account uses (no entry in
// the user database), taken by the child with setresuid: nothing is added to the machine. Needs
// root to switch uids; skipped otherwise, saying so.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/ipc_server/server_harness.h"
#include "support/child_output.h"

namespace quillnest::testing {
namespace {

struct ProgramRun {
    int exit_code = -1;
    std::string output;
};

// An uid and gid that no account or group has, high in the range left to local use: the client
// runs as a stranger without a user being made for it.
std::optional<uid_t> unused_id() {
    for (uid_t id = 61000; id < 65000; id += 37) {
        if (::getpwuid(id) == nullptr && ::getgrgid(static_cast<gid_t>(id)) == nullptr)
            return id;
    }
    return std::nullopt;
}

// Runs the program with its output on a pipe; as `as_uid` (uid and gid, no supplementary
// groups) when given.
ProgramRun run(std::vector<std::string> argv, std::optional<uid_t> as_uid = std::nullopt) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    std::vector<char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (as_uid && (::setgroups(0, nullptr) != 0 ||
                       ::setresgid(*as_uid, *as_uid, *as_uid) != 0 ||
                       ::setresuid(*as_uid, *as_uid, *as_uid) != 0)) {
            ::_exit(126);
        }
        ::execve(pointers[0], pointers.data(), environ);
        ::_exit(127);
    }
    ::close(out[1]);
    ProgramRun result;
    result.output = read_until_closed(out[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

TEST(PipeServerPeers, AnotherProgramOrAnotherUserIsRefusedWithNotAllowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (to run a client under another uid), and this is uid "
                     << ::geteuid();
    const std::optional<uid_t> stranger = unused_id();
    ASSERT_TRUE(stranger) << "no unused uid between 61000 and 65000";

    struct Case {
        std::string name;
        bool as_other_user;
        bool client_is_trusted_program;
        std::string reply;
        bool reaches_handler;
    };
    const std::vector<Case> cases = {
        {"the trusted program, run by us", false, true, echo_reply_text("p"), true},
        // Refused at accept, their frame never read.
        {"another program, run by us", false, false, not_allowed_without_id(), false},
        {"the trusted program, run by another user", true, true, not_allowed_without_id(), false},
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
        const ProgramRun result =
            run({client.string(), server.socket().string(), status_envelope("p")},
                row.as_other_user ? stranger : std::nullopt);
        // 0: a reply came (126: the uid could not be taken; 127: the client could not start).
        EXPECT_EQ(result.exit_code, 0) << row.name;
        EXPECT_EQ(result.output, row.reply) << row.name;
        EXPECT_EQ(server.handled, row.reaches_handler ? 1 : 0) << row.name;
        EXPECT_EQ(server.notified, row.reaches_handler ? 1 : 0) << row.name;
    }
}

}  // namespace
}  // namespace quillnest::testing
