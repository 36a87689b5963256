// The real restart: a probe process installs a signed package and replaces itself (execv) with
// the new program, or, when that cannot start, with the old one again.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "desktop/update/updater_fixture.h"
#include "update/installer.h"

namespace quillnest::update {
namespace {

using namespace std::chrono_literals;

// Writes "<which> <pid> <fd 50> <SIGPIPE>" to restart.log beside the install folder: same pid
// means execv; the probe left a listening socket at descriptor 50 without close-on-exec, and
// ignores SIGPIPE, neither of which the restarted program may inherit.
std::string marker(const char* which) {
    return std::string(
               "#!/bin/sh\n"
               "while read -r key value; do\n"
               "  [ \"$key\" = SigIgn: ] && ignored=$value\n"
               "done < /proc/$$/status\n"
               "pipe=$(( 0x$ignored >> 12 & 1 ))\n"
               "echo \"") +
           which +
           " $$ $(test -e /proc/$$/fd/50 && echo fd50-open || echo fd50-closed)"
           " sigpipe-$(test $pipe = 1 && echo ignored || echo default)\" >> "
           "\"$(dirname \"$0\")/../restart.log\"\n";
}

class RestartTest : public testing::UpdaterTest {
  protected:
    RestartTest() { testing::write_file(app() / "Quillnest", marker("old")); }

    // Runs the probe to its end (the restarted program's end); gives its log.
    std::string run_probe() {
        const std::string log = (install_parent() / "restart.log").string();
        const std::string endpoint = server_.url("/latest.json");
        const std::string ca = server_.ca().string();
        const std::string key = key_.pub_base64();
        const std::string folder = app().string();
        char* argv[] = {const_cast<char*>(QUILLNEST_RESTART_PROBE),
                        const_cast<char*>(endpoint.c_str()),
                        const_cast<char*>(ca.c_str()),
                        const_cast<char*>(key.c_str()),
                        const_cast<char*>(folder.c_str()),
                        const_cast<char*>(log.c_str()),
                        nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
        int status = 0;
        auto until = std::chrono::steady_clock::now() + 30s;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the probe did not end";
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return testing::read_file(log);
    }

    static std::string pid_of(const std::string& log) { return log.substr(4, log.find('\n') - 4); }
};

TEST_F(RestartTest, AGoodPackageSwapsTheFoldersAndTheProcessBecomesTheNewProgram) {
    auto entries = testing::program_folder(marker("new"));
    const std::string package = testing::as_string(testing::make_tar_gz(entries));
    publish("0.1.6", package, key_.sign(package, testing::signed_comment("0.1.6")));

    const std::string log = run_probe();
    const std::string pid = pid_of(log);
    EXPECT_EQ(log, "pid " + pid + "\nlock\nrelease\nnew " + pid + " fd50-closed sigpipe-default\n");
    EXPECT_EQ(testing::read_file(app() / "Quillnest"), marker("new"));
    EXPECT_EQ(testing::read_file(app() / "quillnest-native-host"), "#!/bin/sh\necho host\n");
    EXPECT_EQ(testing::read_file(app() / "share/notes.txt"), "release notes\n");

    // The old version waits beside it until the next start removes it.
    auto beside = testing::folder_names(install_parent());
    ASSERT_EQ(beside.size(), 3u);  // the old version, app, restart.log
    EXPECT_TRUE(beside[0].starts_with(".app.update-")) << beside[0];
    EXPECT_EQ(testing::read_file(install_parent() / beside[0] / "Quillnest"), marker("old"));
    remove_update_leftovers(app());
    EXPECT_EQ(testing::folder_names(install_parent()),
              (std::vector<std::string>{"app", "restart.log"}));
}

TEST_F(RestartTest, ANewProgramThatCannotStartIsSwappedBackAndTheOldOneStarts) {
    // Executable, but no program: execv fails with ENOEXEC.
    auto entries = testing::program_folder("not a program\n");
    const std::string package = testing::as_string(testing::make_tar_gz(entries));
    publish("0.1.6", package, key_.sign(package, testing::signed_comment("0.1.6")));

    const std::string log = run_probe();
    const std::string pid = pid_of(log);
    EXPECT_EQ(log, "pid " + pid + "\nlock\nrelease\nold " + pid + " fd50-closed sigpipe-default\n");
    EXPECT_EQ(testing::read_file(app() / "Quillnest"), marker("old"));
    EXPECT_EQ(testing::folder_names(install_parent()),
              (std::vector<std::string>{"app", "restart.log"}));
}

TEST_F(RestartTest, WhenNeitherProgramStartsTheOldProcessGoesOnAsItWas) {
    // Neither the new program nor the old one can start (both executable, neither a program):
    // the process goes on, and ignores SIGPIPE again as it did before.
    testing::write_file(app() / "Quillnest", "not a program either\n");
    auto entries = testing::program_folder("not a program\n");
    const std::string package = testing::as_string(testing::make_tar_gz(entries));
    publish("0.1.6", package, key_.sign(package, testing::signed_comment("0.1.6")));

    const std::string log = run_probe();
    const std::string pid = pid_of(log);
    EXPECT_EQ(log.substr(0, log.find("failed: ")),
              "pid " + pid + "\nlock\nrelease\nresume sigpipe-ignored\n");
    EXPECT_NE(log.find("Exec format error"), std::string::npos) << log;
    EXPECT_EQ(testing::read_file(app() / "Quillnest"), "not a program either\n");
}

}  // namespace
}  // namespace quillnest::update
