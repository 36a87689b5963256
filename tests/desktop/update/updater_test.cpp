/*
 * Drives the updater end to end against the fixture's local HTTPS server, which serves a release
 * manifest and a signed package. Each test publishes a release, builds an Updater from the config
 * with a status recorder, a progress sink and restart hooks, then calls check and install. It
 * asserts the returned values and error texts, the sequence of recorded status events, the
 * server's request counts and user agents, and the exec and hook calls. It also compares snapshots
 * of the install folder taken before and after. ProgressCounter, check_install_folder and
 * install_package are also called directly, without the server.
 */
#include "update/updater.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "desktop/update/updater_fixture.h"

namespace quillnest::update {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::UpdaterTest;
using testing::wait_for;

// Every expected network error text names this host, because the test server and closed_port both
// use the loopback address.
const std::string kHost = "127.0.0.1";

// A port where nothing listens.
int closed_port() {
    // The zeroed sin_port asks the kernel to bind a free port, and getsockname reads back which
    // one it chose. Closing the socket leaves that port with no listener, so a connection to it is
    // refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// ---- Checks --------------------------------------------------------------------------------

TEST_F(UpdaterTest, CheckFindsAnUpdateOrReportsUpToDate) {
    // One row per published manifest: the version to publish, the notes to store (nullptr writes
    // JSON null), whether this platform keeps its entry, what check should return, and the
    // expected description of the final status.
    struct Case {
        const char* what;
        std::string version;
        nlohmann::json notes;
        bool platform_entry;
        std::optional<std::string> answer;
        std::string final_status;  // checked_at is compared apart
    };
    // The running version is 0.1.5, as the user agent "Quillnest/0.1.5" shows. An equal version,
    // an older one and a pre-release of 0.1.5 all count as up to date. A newer version counts only
    // when the manifest lists this platform. Notes made only of whitespace, including the
    // ideographic space, become no notes, while other notes are kept byte for byte.
    const std::vector<Case> cases = {
        {"same version", "0.1.5", nullptr, true, {}, "up_to_date"},
        {"older version", "0.1.4", nullptr, true, {}, "up_to_date"},
        {"pre-release of ours", "0.1.5-rc.1", nullptr, true, {}, "up_to_date"},
        {"newer, notes kept as they are", "0.1.6", "  Faster sync.\n", true, "0.1.6",
         "available 0.1.6 notes=[  Faster sync.\n]"},
        {"newer, blank notes are none", "0.1.6", " \n\t\u3000\r\n", true, "0.1.6",
         "available 0.1.6"},
        {"newer, no entry for this platform", "0.1.6", nullptr, false, {}, "up_to_date"},
    };
    for (const Case& c : cases) {
        // publish_good rewrites routes_, so the manifest is edited after it runs and set_routes
        // then pushes the edited copy to the server.
        publish_good(c.version);
        auto manifest = nlohmann::json::parse(routes_["/latest.json"]["body"].get<std::string>());
        manifest["notes"] = c.notes;
        if (!c.platform_entry)
            manifest["platforms"] = {{"windows-x86_64", {{"url", "https://x"}}}};
        routes_["/latest.json"]["body"] = manifest.dump();
        server_.set_routes(routes_);

        // A fresh recorder per row means the two expected events are this check's alone:
        // "checking" first, because check(false) is not quiet, then the final status.
        testing::RecordingStatus status;
        Updater updater(config(), status, progress_, hooks_);
        auto answer = updater.check(false);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error();
        EXPECT_EQ(*answer, c.answer) << c.what;
        auto events = status.events();
        ASSERT_EQ(events.size(), 2u) << c.what;
        EXPECT_EQ(describe(events[0]), "checking") << c.what;
        EXPECT_EQ(describe(events[1]), c.final_status) << c.what;
        // Only the up-to-date status carries checked_at, and it must be a UTC timestamp to the
        // second ending in Z.
        if (events[1].state == Status::State::UpToDate) {
            EXPECT_TRUE(std::regex_match(events[1].checked_at,
                                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
                << events[1].checked_at;
        }
        // A found version must also be held as the pending update, and an up-to-date answer must
        // leave none.
        EXPECT_EQ(updater.pending().has_value(), c.answer.has_value()) << c.what;
    }
}

// The endpoint's host name is "localhost" rather than the IP, so this also shows the configured CA
// bundle is accepted for that name.
TEST_F(UpdaterTest, CheckSendsOurUserAgentAndTrustsTheGivenAuthorityForLocalhost) {
    publish_good();
    auto settings = config();
    settings.endpoint = server_.url("/latest.json", "localhost");
    auto updater = make_updater(settings);
    // A quiet check records no "checking" event, only the final "available" status.
    auto answer = updater.check(true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::optional<std::string>("0.1.6"));
    EXPECT_EQ(describe(status_.events()), std::vector<std::string>{"available 0.1.6"});
    EXPECT_EQ(server_.user_agent("/latest.json"), "Quillnest/0.1.5");
    // install fails only at the restart step, so the package download has already run and its
    // request can be inspected.
    ASSERT_FALSE(updater.install());  // the fake restart fails, after the download
    EXPECT_EQ(server_.user_agent("/q.tar.gz"), "Quillnest/0.1.5");
}

// A failed check puts back the status it started from instead of recording a failure, and keeps
// any update a previous check found.
TEST_F(UpdaterTest, FailedChecksPutTheStatusBackAndKeepTheFoundUpdate) {
    // One byte over the manifest cap, so both the declared length and the streamed body cross the
    // limit.
    const std::string big(kMaxManifestBytes + 1, ' ');
    struct Case {
        const char* what;
        nlohmann::json manifest_route;  // null: no route (404)
        std::function<void(UpdaterConfig&)> adjust;
        std::string message;
    };
    // Manifest and settings problems are wrapped in this sentence, while unreachable hosts and
    // HTTP error statuses get their own texts.
    const auto couldnt_check = [](const std::string& error) {
        return "Quillnest couldn't check for updates (" + error + ").";
    };
    const std::vector<Case> cases = {
        {"404",
         nullptr,
         {},
         kHost + " has no update information right now. Please try again later."},
        {"500",
         {{"status", 500}, {"body", "oops"}},
         {},
         kHost + " has no update information right now. Please try again later."},
        {"refused port", nullptr,
         [](UpdaterConfig& c) {
             // A refused connection and an untrusted certificate both produce the same "Couldn't
             // reach" text.
             c.endpoint = "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
         },
         "Couldn't reach " + kHost + ". Check your internet connection and try again."},
        {"untrusted certificate", nullptr,
         [this](UpdaterConfig& c) { c.ca_bundle = server_.other_ca(); },
         "Couldn't reach " + kHost + ". Check your internet connection and try again."},
        {"bad json",
         {{"body", "{\"version\": "}},
         {},
         couldnt_check("the release manifest is not valid JSON")},
        {"oversized",
         {{"body", big}},
         {},
         couldnt_check("the release manifest is larger than 1 MiB")},
        {"oversized, no length",
         {{"body", big}, {"length", false}},
         {},
         couldnt_check("the release manifest is larger than 1 MiB")},
        {"http endpoint", nullptr,
         [this](UpdaterConfig& c) {
             // A plain http endpoint is refused before any request is sent, which the request
             // count checked at the end of the loop confirms.
             c.endpoint = "http://127.0.0.1:" + std::to_string(server_.port()) + "/latest.json";
         },
         couldnt_check("the update address is not an https address")},
        {"redirect to http",
         {{"redirect", "http://127.0.0.1:1/latest.json"}},
         {},
         couldnt_check("the server redirected to an address that is not https")},
        {"bad key setting", nullptr, [](UpdaterConfig& c) { c.public_key = "bm9wZQ=="; },
         couldnt_check("the update key is not a minisign public key")},
    };
    // Each row starts with the status preset to "available 0.1.6", as if an earlier check had
    // found it.
    for (const Case& c : cases) {
        // A check found 0.1.6 before (with these settings, where they still work).
        publish_good();
        testing::RecordingStatus status;
        // preset sets the current status without recording an event, so the recorded events come
        // only from the failing check.
        status.preset(Status::available("0.1.6", std::nullopt));
        auto settings = config();
        if (c.adjust)
            c.adjust(settings);
        Updater updater(settings, status, progress_, hooks_);
        // Rows with adjusted settings skip the earlier successful check, because those settings
        // would make it fail too. That is why pending is expected only for rows without adjust.
        if (!c.adjust) {
            ASSERT_TRUE(updater.check(true)) << c.what;
        }
        // This baseline lets the http row prove that the failing check added no manifest request.
        const int manifest_requests = server_.requests("/latest.json");

        // The routes are edited on a copy, so routes_ still holds the good release that
        // publish_good restores for the next row.
        auto routes = routes_;
        if (c.manifest_route.is_null())
            routes.erase("/latest.json");
        else
            routes["/latest.json"] = c.manifest_route;
        server_.set_routes(routes);
        auto answer = updater.check(false);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.message) << c.what;
        // "checking" is followed by the restored preset status, not by a failed state.
        EXPECT_EQ(describe(status.events()),
                  (std::vector<std::string>{"checking", "available 0.1.6"}))
            << c.what;
        EXPECT_EQ(updater.pending().has_value(), !c.adjust) << c.what;
        if (std::string(c.what) == "http endpoint") {
            EXPECT_EQ(server_.requests("/latest.json"), manifest_requests) << "nothing was sent";
        }
    }
}

// ---- Installs ------------------------------------------------------------------------------

TEST_F(UpdaterTest, InstallWithoutAFoundUpdateLeavesTheStatusAlone) {
    // With nothing pending, install must leave this status untouched. It returns the same error
    // twice, showing the first attempt changed no state.
    status_.preset(Status::up_to_date("2026-01-01T00:00:00Z"));
    auto updater = make_updater(config());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto installed = updater.install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "There\u2019s no update to install. Check for updates first.");
    }
    EXPECT_TRUE(status_.events().empty());
    EXPECT_FALSE(updater.installing());
}

// Each row breaks one signature condition, and every row must end with the same security text
// without unpacking, restarting or calling hooks.
TEST_F(UpdaterTest, PackagesThatFailTheSecurityCheckAreNeverUnpacked) {
    const std::string package = testing::as_string(testing::make_tar_gz(testing::program_folder()));
    testing::MinisignKey other(temp_ / "other-key");
    // The signature is made for version 0.1.6 and its trusted comment is then edited. 13 is the
    // length of "version:0.1.6" (8 characters for "version:" plus 5 for the number), so exactly
    // that text is replaced.
    std::string altered = key_.sign(package, testing::signed_comment("0.1.6"));
    altered.replace(altered.find("version:0.1.6"), 13, "version:0.1.7");
    struct Case {
        const char* what;
        std::string package;
        std::string signature;
    };
    // The rows cover: bytes appended after signing, a signature from another key, an edited
    // comment, a signed version that differs from the manifest's 0.1.6, a comment with no version,
    // and text that is not a signature at all.
    const std::vector<Case> cases = {
        {"tampered package", package + "x", key_.sign(package, testing::signed_comment("0.1.6"))},
        {"other key", package, other.sign(package, testing::signed_comment("0.1.6"))},
        {"altered trusted comment", package, altered},
        {"signed for another version", package,
         key_.sign(package, testing::signed_comment("0.1.7"))},
        {"no signed version", package, key_.sign(package, "timestamp:1765000000")},
        {"not a signature", package, "untrusted comment: x\nnonsense\n"},
    };
    // The install folder snapshot must be identical after every row, proving that no failing
    // package was unpacked.
    const std::string before = install_snapshot();
    for (const Case& c : cases) {
        publish("0.1.6", c.package, c.signature);
        testing::RecordingStatus status;
        Updater updater(config(), status, progress_, hooks_);
        ASSERT_TRUE(updater.check(true)) << c.what;
        auto installed = updater.install();
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error(), kSecurityCheckText) << c.what;
        EXPECT_EQ(describe(status.events()),
                  (std::vector<std::string>{"available 0.1.6", "installing 0.1.6",
                                            "failed 0.1.6: " + std::string(kSecurityCheckText)}))
            << c.what;
        EXPECT_EQ(install_snapshot(), before) << c.what;
        EXPECT_FALSE(updater.installing()) << c.what;
        // The update stays pending after a refused package, so the user can try the install again.
        EXPECT_TRUE(updater.pending()) << c.what << ": Install can be pressed again";
    }
    // No exec and no hook call across all rows means the restart path was never reached.
    EXPECT_TRUE(execs().empty());
    EXPECT_TRUE(hooks_.calls().empty());
}

// The download limits: a missing package, a transfer that stops midway, and a body over the
// configured byte cap, both with and without a declared length.
TEST_F(UpdaterTest, DownloadFailuresAndTheSizeCap) {
    const std::string too_large =
        "The update couldn\u2019t be installed (the download is larger than 256 MiB). You can "
        "download the new version from quillnest.test.";
    struct Case {
        const char* what;
        nlohmann::json package_route;  // null: no route (404)
        std::string message;
    };
    // 5000 bytes is more than the 4096-byte cap set for the "over the cap" rows, so those rows
    // fail on size before the signature is checked.
    const std::string package(5000, 'p');
    const std::vector<Case> cases = {
        {"404", nullptr, std::string(kDownloadFailedText)},
        // The server would stay silent for two minutes: only the client's stall limit ends the
        // transfer within the minute checked below.
        {"stall", {{"stall_after", 10}, {"stall_s", 120}}, std::string(kDownloadFailedText)},
        {"over the cap", nlohmann::json::object(), too_large},
        {"over the cap, no length", {{"length", false}}, too_large},
    };
    for (const Case& c : cases) {
        // The fifth argument sets the package route's options. The 404 row publishes a normal
        // route and then deletes it.
        publish("0.1.6", package, key_.sign(package, testing::signed_comment("0.1.6")), nullptr,
                c.package_route.is_null() ? nlohmann::json::object() : c.package_route);
        if (c.package_route.is_null()) {
            routes_.erase("/q.tar.gz");
            server_.set_routes(routes_);
        }
        auto settings = config();
        // With a one-second stall limit, the server's 120 s silence after 10 bytes must end the
        // transfer quickly. The 60 s bound below checks this.
        settings.package_transfer.stall = 1s;
        if (std::string(c.what).starts_with("over the cap"))
            settings.package_transfer.max_bytes = 4096;
        testing::RecordingStatus status;
        Updater updater(settings, status, progress_, hooks_);
        ASSERT_TRUE(updater.check(true)) << c.what;
        auto started = std::chrono::steady_clock::now();
        auto installed = updater.install();
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error(), c.message) << c.what;
        EXPECT_EQ(describe(status.events()).back(), "failed 0.1.6: " + c.message) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.what;
    }
}

// Percentages are reported only when the server declares a length. The three chunks arrive 200 ms
// apart, so each one is counted on its own.
TEST_F(UpdaterTest, ProgressIsSentPerWholePercentOnlyWithALength) {
    const std::string package(100, 'p');
    for (bool length : {true, false}) {
        publish("0.1.6", package, key_.sign(package, testing::signed_comment("0.1.6")), nullptr,
                {{"chunks", {40, 40, 20}}, {"pause_ms", 200}, {"length", length}});
        testing::RecordingProgress progress;
        testing::RecordingStatus status;
        Updater updater(config(), status, progress, hooks_);
        ASSERT_TRUE(updater.check(true));
        auto installed = updater.install();  // not an archive: unpacking fails afterwards
        ASSERT_FALSE(installed);
        // With a length of 100, cumulative totals of 40, 80 and 100 bytes map directly to those
        // percentages.
        const std::vector<int> expected =
            length ? std::vector<int>{40, 80, 100} : std::vector<int>{};
        EXPECT_EQ(progress.percents(), expected) << "length " << length;
    }
}

// add takes a piece size and the optional declared total, and returns a percentage only when the
// whole-percent figure changes.
TEST(ProgressCounter, RoundsDownSaturatesAndSkipsRepeats) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> pieces;
        std::optional<std::uint64_t> total;
        std::vector<int> sent;
    };
    // Multiplying this value by 100 overflows 64 bits. After the first piece the product saturates
    // at the maximum, and max divided by 2·huge rounds down to 5. The second piece saturates again
    // and gives 5 once more, which is skipped as a repeat.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 10;
    // Worked rows: with a total of 1000, pieces of 1 and 1 both give 0%, so only one 0 is sent,
    // and the final 998 gives 100. With a total of 100, pieces of 80 and 80 give 80 and then 160,
    // which is capped at 100. A zero or absent total sends nothing.
    const std::vector<Case> cases = {
        {"40 40 20", {40, 40, 20}, 100, {40, 80, 100}},
        {"same percent twice", {1, 1, 998}, 1000, {0, 100}},
        {"no total", {40, 60}, std::nullopt, {}},
        {"zero total", {40, 60}, 0, {}},
        {"more than announced", {80, 80}, 100, {80, 100}},
        // The product saturates: an absurd size gives a low figure, never a wrong-way overflow.
        {"saturating product", {huge, huge}, huge * 2, {5}},
    };
    for (const Case& c : cases) {
        ProgressCounter counter;
        std::vector<int> sent;
        for (auto piece : c.pieces) {
            if (auto percent = counter.add(piece, c.total))
                sent.push_back(*percent);
        }
        EXPECT_EQ(sent, c.sent) << c.what;
    }
}

// Each row is a signed, valid archive that breaks one layout rule. The error text names the rule,
// and the install folder must stay byte-identical.
TEST_F(UpdaterTest, RefusedPackagesLeaveTheInstallFolderAsItWas) {
    using testing::file;
    struct Case {
        const char* what;
        std::vector<testing::TarEntry> entries;
        std::string error;
    };
    // Starts from a normal program folder and appends the offending entries, so only that one rule
    // is broken.
    auto with = [](std::vector<testing::TarEntry> extra) {
        auto entries = testing::program_folder();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    // The last two rows replace the folder entirely: one lacks quillnest-native-host, and in the
    // other Quillnest has mode 0644, so it is not executable.
    const std::vector<Case> cases = {
        {"dot dot", with({file("../evil", "x")}),
         "the package holds an entry whose name contains \"..\""},
        {"absolute", with({file("/tmp/quillnest-evil", "x")}),
         "the package holds an entry with an absolute name"},
        {"link out", with({testing::symlink("lib", "../..")}),
         "the package holds a link that leaves its folder"},
        {"hard link", with({{testing::TarEntry::Kind::HardLink, "h", "Quillnest"}}),
         "the package holds a hard link"},
        {"device", with({{testing::TarEntry::Kind::CharDevice, "null", ""}}),
         "the package holds a device or another special file"},
        {"missing program",
         {file("Quillnest", "x", 0755), file("quillnest-desktop", "x", 0755)},
         "the package has no usable program quillnest-native-host"},
        {"program not executable",
         {file("Quillnest", "x", 0644), file("quillnest-desktop", "x", 0755),
          file("quillnest-native-host", "x", 0755)},
         "the package has no usable program Quillnest"},
    };
    const std::string before = install_snapshot();
    for (const Case& c : cases) {
        const std::string package = testing::as_string(testing::make_tar_gz(c.entries));
        publish("0.1.6", package, key_.sign(package, testing::signed_comment("0.1.6")));
        testing::RecordingStatus status;
        Updater updater(config(), status, progress_, hooks_);
        ASSERT_TRUE(updater.check(true)) << c.what;
        auto installed = updater.install();
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error(), "The update couldn\u2019t be installed (" + c.error +
                                         "). You can download the new version from quillnest.test.")
            << c.what;
        EXPECT_EQ(install_snapshot(), before) << c.what;
    }
    // The absolute-path entry must not have been written outside the staging area.
    EXPECT_FALSE(std::filesystem::exists("/tmp/quillnest-evil"));
    EXPECT_TRUE(execs().empty());
}

// The published programs cannot be executed, so exec fails with error 8. The updater swaps the old
// folder back and execs the old program at the same path.
TEST_F(UpdaterTest, AProgramThatCannotStartIsSwappedBack) {
    publish_good();
    const std::string before = install_snapshot();
    auto updater = make_updater(config());
    ASSERT_TRUE(updater.check(true));
    auto installed = updater.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "The update couldn\u2019t be installed (the new version could not be started: Exec "
              "format error (os error 8)). You can download the new version from quillnest.test.");
    // The new program was tried, then the old one again, at the same path.
    EXPECT_EQ(execs(),
              (std::vector<std::filesystem::path>{app() / "Quillnest", app() / "Quillnest"}));
    // The hooks run in this order: lock before the swap, release before exec, and resume after the
    // fallback fails.
    EXPECT_EQ(hooks_.calls(), (std::vector<std::string>{"lock", "release", "resume"}));
    EXPECT_EQ(install_snapshot(), before);
    EXPECT_FALSE(updater.installing());
}

// The package is signed for 0.1.7 while the manifest says 0.1.6, so the first install ends at the
// security check and never touches the folder. Held back by the server, it stays mid-download
// while the other calls are made.
TEST_F(UpdaterTest, ASecondInstallOrACheckDuringAnInstallIsRefusedAtOnce) {
    std::string package = testing::as_string(testing::make_tar_gz(testing::program_folder()));
    // The package is held back until the test releases it: the first install is surely still
    // downloading while the others are asked for.
    publish("0.1.6", package, key_.sign(package, testing::signed_comment("0.1.7")), nullptr,
            {{"wait_for", "package-released"}});
    auto updater = make_updater(config());
    ASSERT_TRUE(updater.check(true));
    std::thread first([&] { EXPECT_EQ(updater.install().error(), kSecurityCheckText); });
    // The other calls are made only after the server has received the package request, so the
    // first install is certainly in progress.
    const bool downloading = wait_for([&] { return server_.requests("/q.tar.gz") == 1; });
    const auto events_before = status_.events();
    const int manifest_requests = server_.requests("/latest.json");

    // Both install and either kind of check are refused immediately, without changing the status
    // or sending any request, as the following comparisons show.
    EXPECT_EQ(updater.install().error(), kAlreadyInstallingText);
    EXPECT_EQ(updater.check(false).error(), kAlreadyInstallingText);
    EXPECT_EQ(updater.check(true).error(), kAlreadyInstallingText);
    EXPECT_EQ(status_.events(), events_before);
    EXPECT_EQ(describe(status_.current()), "installing 0.1.6");
    server_.release("package-released");
    first.join();
    // downloading is checked only after join, so the thread is always joined even if the wait
    // timed out.
    ASSERT_TRUE(downloading);
    EXPECT_EQ(server_.requests("/q.tar.gz"), 1);
    EXPECT_EQ(server_.requests("/latest.json"), manifest_requests);
}

// A check started before the install sees its answer arrive while the install runs. It must then
// return the installing error instead of recording "up to date" or dropping the pending update.
TEST_F(UpdaterTest, ACheckFinishingDuringAnInstallLeavesStatusAndUpdateAlone) {
    std::string package = testing::as_string(testing::make_tar_gz(testing::program_folder()));
    // Both answers are held back until the test releases them, so the order of events below is
    // the test's, not the scheduler's.
    publish("0.1.6", package, key_.sign(package, testing::signed_comment("0.1.7")), nullptr,
            {{"wait_for", "package-released"}});
    auto updater = make_updater(config());
    ASSERT_TRUE(updater.check(true));

    // The next check waits for its manifest, which by then names no newer version.
    auto routes = routes_;
    routes["/latest.json"]["wait_for"] = "manifest-released";
    routes["/latest.json"]["body"] = R"({"version":"0.1.5","platforms":{}})";
    server_.set_routes(routes);
    std::thread check([&] { EXPECT_EQ(updater.check(false).error(), kAlreadyInstallingText); });
    // The count of 2 includes the earlier check(true), so this waits for the held-back check's own
    // request.
    const bool checking = wait_for([&] { return server_.requests("/latest.json") == 2; });
    std::thread install([&] { EXPECT_EQ(updater.install().error(), kSecurityCheckText); });
    const bool installing = wait_for([&] { return server_.requests("/q.tar.gz") == 1; });
    server_.release("manifest-released");
    check.join();
    EXPECT_EQ(describe(status_.current()), "installing 0.1.6");
    EXPECT_TRUE(updater.pending());
    server_.release("package-released");
    install.join();
    ASSERT_TRUE(checking && installing);
    // The in-flight check leaves only its "checking" event. No up-to-date status appears between
    // "installing" and the security failure.
    EXPECT_EQ(describe(status_.events()),
              (std::vector<std::string>{"available 0.1.6", "checking", "installing 0.1.6",
                                        "failed 0.1.6: " + std::string(kSecurityCheckText)}));
}

// The parent of the install folder is made read-only so that creating anything beside the install
// folder fails.
TEST_F(UpdaterTest, AnInstallFolderWeCannotWriteBesideFailsWithTheInstallMessage) {
    // Root writes anywhere: the check runs as an unprivileged user in a child process.
    std::filesystem::permissions(temp_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(install_parent(), std::filesystem::perms(0555));
    const std::string package = testing::as_string(testing::make_tar_gz(testing::program_folder()));
    const std::string before = install_snapshot();
    pid_t child = ::fork();
    // The child drops to user and group 65534 when running as root. Exit code 10 means the drop
    // failed, 0 means the expected permission-denied error (os error 13) occurred, and 11 means
    // any other result.
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(10);
        InstallLayout layout{app(), kProductPrograms, "Quillnest"};
        auto installed = install_package(
            std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()),
            layout, hooks_,
            [](const std::filesystem::path&) { return IoError::from_errno(EPERM); });
        ::_exit(!installed && installed.error().text() == "Permission denied (os error 13)" ? 0
                                                                                            : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Write access is restored before any assertion can return early, so the temporary tree can
    // still be removed.
    std::filesystem::permissions(install_parent(), std::filesystem::perms(0755));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(install_snapshot(), before);
}

// check_install_folder accepts only an absolute folder that holds every product program as an
// executable, and only when the program running is one of them.
TEST_F(UpdaterTest, OnlyAnInstalledProgramFolderIsReplaced) {
    // A build folder: the desktop program beside the native host and the build's other files,
    // but no Quillnest.
    const auto build = temp_ / "build" / "bin";
    std::filesystem::create_directories(build);
    for (const char* program : {"quillnest-desktop", "quillnest-native-host"}) {
        testing::write_file(build / program, testing::kOldProgram);
        std::filesystem::permissions(build / program, std::filesystem::perms(0755));
    }
    // An extra file in the installed folder does not stop it from counting as installed.
    testing::write_file(app() / "readme.txt", "");
    const auto not_executable = temp_ / "plain";
    std::filesystem::create_directories(not_executable);
    for (const char* program : {"Quillnest", "quillnest-desktop", "quillnest-native-host"})
        testing::write_file(not_executable / program, testing::kOldProgram);

    struct Case {
        const char* what;
        InstallLayout layout;
        std::optional<std::string> refusal;
    };
    const std::string not_found = "the program's folder could not be found";
    const std::string not_installed(kNotInstalledFolderText);
    // The rows show that an empty or relative folder is "not found", and that a folder without
    // Quillnest, a running name outside the product programs, or programs without the execute bit
    // are all "not installed".
    const std::vector<Case> cases = {
        {"installed, run as Quillnest", {app(), kProductPrograms, "Quillnest"}, {}},
        {"installed, run as quillnest-desktop", {app(), kProductPrograms, "quillnest-desktop"}, {}},
        {"folder unknown", {{}, kProductPrograms, "Quillnest"}, not_found},
        {"relative folder", {"install/app", kProductPrograms, "Quillnest"}, not_found},
        {"build folder", {build, kProductPrograms, "quillnest-desktop"}, not_installed},
        {"test program", {app(), kProductPrograms, "quillnest-desktop-test"}, not_installed},
        {"programs not executable", {not_executable, kProductPrograms, "Quillnest"}, not_installed},
    };
    for (const Case& c : cases) {
        auto checked = check_install_folder(c.layout);
        // Turns an accepted folder into nullopt and a refusal into its text, so both can be
        // compared with the row's expectation.
        EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), c.refusal) << c.what;
    }

    // The install is refused before anything is downloaded, and the build folder stays.
    publish_good();
    auto settings = config();
    settings.layout = {build, kProductPrograms, "quillnest-desktop"};
    auto updater = make_updater(settings);
    ASSERT_TRUE(updater.check(false).has_value());
    const std::string message = couldnt_install_text(kNotInstalledFolderText, "quillnest.test");
    EXPECT_EQ(updater.install(), std::unexpected(message));
    EXPECT_EQ(server_.requests("/q.tar.gz"), 0);
    EXPECT_EQ(describe(status_.events().back()), "failed 0.1.6: " + message);
    // Only "bin" remains beside the build, so no staging or backup folder was created next to it.
    EXPECT_EQ(testing::folder_names(build.parent_path()), std::vector<std::string>{"bin"});
    EXPECT_TRUE(hooks_.calls().empty());
}

}  // namespace
}  // namespace quillnest::update
