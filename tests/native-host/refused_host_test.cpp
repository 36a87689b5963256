// A native host the desktop does not trust, run as a browser runs it, against the desktop's real
// socket server: a copy of the host in another folder (a leftover of an older install, or a
// manifest that names a host elsewhere) must hear that it is refused while the app is open, not
// that the app isn't open, which "Open app" could never mend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ipc_server/server_harness.h"
#include "host_harness.h"
#include "support/temp_folder.h"

namespace quillnest::testing {
namespace {

const std::filesystem::path kHost = QUILLNEST_NATIVE_HOST;
const std::string kOrigin = "chrome-extension://" QUILLNEST_TEST_CHROMIUM_ID_0 "/";

std::string status(const std::string& id) {
    return R"({"v":1,"id":")" + id + R"(","type":"status"})";
}
std::string list_matches(const std::string& id) {
    return R"({"v":1,"id":")" + id + R"(","type":"list_matches","origin":"https://example.com"})";
}
// The server's answer in this test: who asked for what.
std::string served(const std::string& id, const std::string& type) {
    return R"({"id":")" + id + R"(","ok":true,"result":{"caller":")" + kOrigin + R"(","type":")" +
           type + R"("},"v":1})";
}
std::string internal(const std::string& id) {
    return compact(protocol::error_reply(id, protocol::ErrorCode::Internal));
}

TEST(RefusedNativeHost, CopyInAnotherFolderIsToldInternalWithItsIdsTheHostBesideIsServed) {
    ServerFixture desktop;
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (desktop.folder() / "run").string()};
    ScopedEnv data_env{"QUILLNEST_DATA_DIR", (desktop.folder() / "data").string()};
    ScopedEnv user_env{"USERNAME", "Tester"};
    // The desktop trusts the host it ships beside it (here: the build's host program) and
    // the product's extensions, as the host checks them.
    ASSERT_TRUE(desktop.start([](auto& config) {
        config.socket = socket_path();
        config.native_host = kHost;
        config.allowed = protocol::built_in_allowed_extensions();
    }));
    TempFolder elsewhere;
    const auto copy = elsewhere / "quillnest-native-host";
    std::filesystem::copy_file(kHost, copy);

    struct Row {
        std::string name;
        std::filesystem::path host;
        std::vector<std::string> replies;
        int handled;  // requests that reached the desktop's handler
        std::uint64_t refused;
    };
    const std::vector<Row> rows = {
        {"the host beside the desktop",
         kHost,
         {served("r1", "status"), served("r2", "list_matches")},
         2,
         0},
        // Not local status "not_running", not app_not_running: the app is open.
        {"a copy of the host in another folder", copy, {internal("r1"), internal("r2")}, 0, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int handled = desktop.handled;
        const std::uint64_t refused = desktop.server().refused_peers();
        const HostRun run =
            run_host({row.host, {kOrigin}, {}, frame(status("r1")) + frame(list_matches("r2"))});
        EXPECT_EQ(run.replies, row.replies);
        EXPECT_TRUE(run.exited_with_zero()) << "wait status " << run.wait_status;
        EXPECT_EQ(desktop.handled - handled, row.handled);
        EXPECT_EQ(desktop.server().refused_peers() - refused, row.refused);
    }
}

}  // namespace
}  // namespace quillnest::testing
