// The native host program itself, run as a browser runs it: frames on its standard input,
// replies read from its standard output, and a stand-in for the desktop program on a real Unix
// socket under a test XDG_RUNTIME_DIR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_harness.h"
#include "support/temp_folder.h"

namespace quillnest::testing {
namespace {

const std::filesystem::path kHost = QUILLNEST_NATIVE_HOST;
const std::filesystem::path kTestHost = QUILLNEST_TEST_NATIVE_HOST;  // 1 s reply time-out
const std::string kOrigin = "chrome-extension://" QUILLNEST_TEST_CHROMIUM_ID_0 "/";
const std::string kFirefoxId = QUILLNEST_TEST_FIREFOX_EXTENSION;

std::string status(const std::string& id) {
    // Each builder takes the request id so that a row can match every reply to the frame that
    // asked for it; the other fields are fixed.
    return R"({"v":1,"id":")" + id + R"(","type":"status"})";
}
std::string list_matches(const std::string& id) {
    return R"({"v":1,"id":")" + id + R"(","type":"list_matches","origin":"https://example.com"})";
}
std::string get_fill(const std::string& id) {
    return R"({"v":1,"id":")" + id +
           R"(","type":"get_fill","entry_id":"e1","origin":"https://example.com"})";
}
std::string open_app(const std::string& id) {
    return R"({"v":1,"id":")" + id + R"(","type":"open_app"})";
}

std::string running(const std::string& id) {
    return R"({"id":")" + id + R"(","ok":true,"result":{"app":"running"},"v":1})";
}
// What the host answers by itself to a status request when it cannot get a reply from the desktop;
// the rows show that list_matches and get_fill then get AppNotRunning instead.
std::string local_status(const std::string& id) {
    return R"({"id":")" + id +
           R"(","ok":true,"result":{"app":"not_running","app_version":"0.1.5","mode":"none","state":"unknown"},"v":1})";
}
// Without an id this is the reply to a frame whose id could not be read, such as "{not json" or an
// empty frame.
std::string error(protocol::ErrorCode code, std::optional<std::string> id = std::nullopt) {
    return compact(protocol::error_reply(id, code));
}
using enum protocol::ErrorCode;

// Concatenates frames so that one standard input carries several requests, read one after another.
std::string frames(const std::vector<std::string>& bodies) {
    std::string bytes;
    for (const auto& body : bodies)
        bytes += frame(body);
    return bytes;
}

// A reply of at most 65536 bytes that grows past that when written compactly again: every
// 1e9 comes back as 1000000000.0.
std::string reply_that_grows(const std::string& id) {
    // 9000 copies of "1e9" with commas take 9000*4-1 = 35999 bytes, so the whole reply stays under
    // 65536; rewritten as 1000000000.0 they take 9000*12+8999 = 116999 bytes, well over.
    std::string numbers;
    for (int i = 0; i < 9000; ++i)
        numbers += i == 0 ? "1e9" : ",1e9";
    return R"({"id":")" + id + R"(","ok":true,"result":{"n":[)" + numbers + R"(]},"v":1})";
}

enum class Desktop {
    Absent,
    Ok,
    IdNull,
    OtherId,
    VersionFloat,
    Close,
    NotObject,
    Grows,
    TooLarge,
    Hang
};

// Reads the request id from the envelope so that the bad replies can still echo it, and leaves
// only their one flaw; Ok falls through to the normal answer.
DesktopAction act(Desktop desktop, const std::string& envelope) {
    const std::string id = envelope_request_id(envelope);
    switch (desktop) {
        case Desktop::IdNull:
            // Built without an id, so the reply cannot match the request; the host answers
            // Internal.
            return {DesktopAction::Reply, error(NotAllowed)};
        case Desktop::OtherId:
            return {DesktopAction::Reply, running(id + "x")};
        case Desktop::VersionFloat:
            return {DesktopAction::Reply,
                    R"({"id":")" + id + R"(","ok":true,"result":{"app":"running"},"v":1.0})"};
        case Desktop::Close:
            return {DesktopAction::Close, ""};
        case Desktop::NotObject:
            return {DesktopAction::Reply, "[1]"};
        case Desktop::Grows:
            return {DesktopAction::Reply, reply_that_grows(id)};
        case Desktop::TooLarge:
            return {DesktopAction::Reply,
                    running(id) + std::string(protocol::kMaxPipeReplyBytes, ' ')};
        case Desktop::Hang:
            return {DesktopAction::Hang, ""};
        case Desktop::Absent:
        case Desktop::Ok:
            break;
    }
    return TestDesktop::answer_ok(envelope);
}

// The rows about another data folder and another user name show that the host looks for the
// desktop's socket by these variables, so each test sets all three.
class NativeHostProgram : public ::testing::Test {
  protected:
    TempFolder runtime;
    // Members are built in declaration order, so runtime exists before its path is read here and
    // on the next line.
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
    ScopedEnv data_env{"QUILLNEST_DATA_DIR", (runtime / "data").string()};
    ScopedEnv user_env{"USERNAME", "Tester"};
};

TEST_F(NativeHostProgram, AnswersFramesAsTheBrowserSendsThem) {
    struct Row {
        std::string name;
        std::vector<std::string> args;
        Desktop desktop;
        std::string input;
        std::vector<std::string> replies;
        // An empty vector checks that no envelope reached the desktop; nullopt leaves the
        // envelopes unchecked.
        std::optional<std::vector<std::string>> envelopes = std::nullopt;  // checked when given
        // Environment changes that apply only to the host process of this row.
        std::map<std::string, std::optional<std::string>> env = {};
    };
    const std::string caller_chrome = R"({"browser":"chrome","extension":")" + kOrigin + R"("})";
    const std::string caller_firefox =
        R"({"browser":"firefox","extension":")" + kFirefoxId + R"("})";
    std::string padded_status = status("r1");
    // Spaces after the opening brace keep the JSON valid and bring the body to exactly
    // kMaxBrowserRequestBytes, the largest frame the 8192-byte row expects the host to read.
    padded_status.insert(1, protocol::kMaxBrowserRequestBytes - padded_status.size(), ' ');
    const std::vector<Row> rows = {
        // Who is calling.
        {"chrome origin after other arguments",
         {"--flag", "x.json", kOrigin},
         Desktop::Ok,
         frames({status("r1")}),
         {running("r1")},
         std::vector{R"({"caller":)" + caller_chrome + R"(,"request":)" + status("r1") +
                     R"(,"v":1})"}},
        {"firefox with the manifest name in capitals",
         {"/home/u/.mozilla/native-messaging-hosts/com.quillnest.native.JSON", kFirefoxId},
         Desktop::Ok,
         frames({list_matches("r2")}),
         {running("r2")},
         std::vector{R"({"caller":)" + caller_firefox + R"(,"request":)" + list_matches("r2") +
                     R"(,"v":1})"}},
        {"no arguments: valid requests are not allowed, invalid ones still bad",
         {},
         Desktop::Ok,
         frames({status("r1"), open_app("r2"), "{not json", R"({"v":1,"id":"r3","type":"x"})"}),
         {error(NotAllowed, "r1"), error(NotAllowed, "r2"), error(BadRequest),
          error(BadRequest, "r3")},
         std::vector<std::string>{}},
        {"origin without its final slash",
         {kOrigin.substr(0, kOrigin.size() - 1)},
         Desktop::Ok,
         frames({status("r1")}),
         {error(NotAllowed, "r1")},
         std::vector<std::string>{}},
        {"firefox id of another extension",
         {"m.json", "other@example.org"},
         Desktop::Ok,
         frames({status("r1")}),
         {error(NotAllowed, "r1")}},
        // Frames.
        {"0-byte frame, then the host goes on",
         {kOrigin},
         Desktop::Ok,
         frames({"", status("r1")}),
         {error(BadRequest), running("r1")}},
        {"8192-byte frame is read",
         {kOrigin},
         Desktop::Ok,
         frames({padded_status}),
         {running("r1")}},
        {"8193-byte frame ends the host",
         {kOrigin},
         Desktop::Ok,
         frames({std::string(8193, ' '), status("r1")}),
         {error(BadRequest)}},
        {"input ends inside a body",
         {kOrigin},
         Desktop::Ok,
         frame(status("r1")).substr(0, 10),
         {error(BadRequest)}},
        {"input ends inside a length prefix",
         {kOrigin},
         Desktop::Ok,
         std::string("\x05\x00", 2),
         {}},
        {"the parsed request travels, written compactly",
         {kOrigin},
         Desktop::Ok,
         frames(
             {R"({ "v" : 1, "id" : "r1", "type" : "list_matches", "origin" : "https:\/\/a.com" })"}),
         {running("r1")},
         std::vector{
             R"({"caller":)" + caller_chrome +
             R"(,"request":{"v":1,"id":"r1","type":"list_matches","origin":"https://a.com"},"v":1})"}},
        // The desktop's answers.
        {"desktop absent",
         {kOrigin},
         Desktop::Absent,
         frames({status("r1"), list_matches("r2"), get_fill("r3")}),
         {local_status("r1"), error(AppNotRunning, "r2"), error(AppNotRunning, "r3")}},
        {"desktop answers with id null",
         {kOrigin},
         Desktop::IdNull,
         frames({list_matches("r1")}),
         {error(Internal, "r1")}},
        {"desktop answers another id",
         {kOrigin},
         Desktop::OtherId,
         frames({status("r1")}),
         {error(Internal, "r1")}},
        {"desktop answers with v 1.0",
         {kOrigin},
         Desktop::VersionFloat,
         frames({status("r1")}),
         {error(Internal, "r1")}},
        {"desktop closes without a reply",
         {kOrigin},
         Desktop::Close,
         frames({status("r1"), list_matches("r2")}),
         {local_status("r1"), error(AppNotRunning, "r2")}},
        {"desktop answers with a non-object",
         {kOrigin},
         Desktop::NotObject,
         frames({status("r1"), list_matches("r2")}),
         {local_status("r1"), error(AppNotRunning, "r2")}},
        {"desktop reply over 65536 bytes",
         {kOrigin},
         Desktop::TooLarge,
         frames({status("r1"), list_matches("r2")}),
         {local_status("r1"), error(AppNotRunning, "r2")}},
        {"reply over 65536 bytes once written compactly",
         {kOrigin},
         Desktop::Grows,
         frames({list_matches("r1"), status("r2")}),
         {error(Internal), error(Internal)}},
        // Where the desktop is looked for.
        {"desktop with another data folder",
         {kOrigin},
         Desktop::Ok,
         frames({status("r1")}),
         {local_status("r1")},
         std::vector<std::string>{},
         {{"QUILLNEST_DATA_DIR", (runtime / "other").string()}}},
        {"desktop of another user name",
         {kOrigin},
         Desktop::Ok,
         frames({status("r1")}),
         {local_status("r1")},
         std::vector<std::string>{},
         {{"USERNAME", "someone"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Created again for each row, so the envelopes of one row never reach the next.
        std::optional<TestDesktop> desktop;
        if (row.desktop != Desktop::Absent) {
            // The lambda captures row by reference, which is valid because desktop is destroyed at
            // the end of the iteration, before row.
            desktop.emplace(socket_path(), [&](const std::string& envelope) {
                return act(row.desktop, envelope);
            });
        }
        HostCall call{kHost, row.args, row.env, row.input};
        const HostRun run = run_host(call);
        EXPECT_EQ(run.replies, row.replies);
        // This holds for every row, including a frame that is too long and input that is cut
        // short: the host ends with status zero.
        EXPECT_TRUE(run.exited_with_zero()) << "wait status " << run.wait_status;
        if (row.envelopes) {
            // Dereferences desktop, so a row that gives envelopes must not use Desktop::Absent.
            EXPECT_EQ(desktop->envelopes(), *row.envelopes);
        }
    }
}

// The test build waits 1 s for a reply where the product waits 30 s.
TEST_F(NativeHostProgram, HungDesktopCountsAsNotRunningAfterTheReplyTimeOut) {
    TestDesktop desktop(socket_path(), [](const std::string&) {
        return DesktopAction{DesktopAction::Hang, ""};
    });
    // The origin is the test extension, which test_host_main.cpp adds to the allowed list of this
    // build.
    const HostRun run = run_host({kTestHost,
                                  {"chrome-extension://" QUILLNEST_TEST_EXTENSION_ID "/"},
                                  {},
                                  frames({status("r1"), list_matches("r2")})});
    // status falls back to the local answer after the time-out, while list_matches is reported as
    // app not running.
    EXPECT_EQ(run.replies, (std::vector{local_status("r1"), error(AppNotRunning, "r2")}));
    EXPECT_TRUE(run.exited_with_zero());
    // The host waits for two requests one after the other, each for at least the 1 s time-out, so
    // the run takes at least 2000 ms.
    EXPECT_GE(run.took, std::chrono::milliseconds(2000));
    // Ended by the time-outs, long before the harness's own limit would stop the host.
    EXPECT_LT(run.took, std::chrono::seconds(40));
}

TEST_F(NativeHostProgram, ClosedOutputEndsTheHostQuietly) {
    TestDesktop desktop(socket_path(), TestDesktop::answer_ok);
    HostCall call{kHost, {kOrigin}, {}, frames({status("r1"), status("r2")})};
    // The host's standard output is closed before it writes, so its first reply cannot be written.
    call.close_output = true;
    HostProcess host(call);
    host.write(call.input);  // input stays open: the failed write alone must end the host
    const HostRun run = host.finish();
    // Only the exit status is checked; no reply can be read from a closed output.
    EXPECT_TRUE(run.exited_with_zero()) << "wait status " << run.wait_status;
}

TEST_F(NativeHostProgram, EachRequestUsesItsOwnConnection) {
    TestDesktop desktop(socket_path(), TestDesktop::answer_ok);
    HostProcess host({kHost, {kOrigin}, {}, ""});
    // Writes one frame and reads its reply before writing the next, so the host handles a single
    // request at a time while its input stays open.
    for (const std::string id : {"a1", "a2", "a3"}) {
        host.write(frame(list_matches(id)));
        EXPECT_EQ(host.read_reply(), running(id));
    }
    // End of input is what lets the host finish; without it finish() would wait for a host that is
    // still reading.
    host.close_input();
    EXPECT_TRUE(host.finish().exited_with_zero());
    // Three requests must reach the desktop as three separate envelopes.
    EXPECT_EQ(desktop.envelopes().size(), 3u);
}

}  // namespace
}  // namespace quillnest::testing
