/*
 * Checks the desktop shell's pieces one at a time: the command bridge, coalesced page events, the
 * newest-value progress slot, the page files and their content security policy, and the
 * single-instance lock. Command calls go through run_command with a Delivered sink that counts
 * answers, so each case can check that exactly one answer arrives whatever the handler does.
 * MainLoopModel plays the main loop around a CoalescedEvent: request() from senders, delivering()
 * when the posted event runs and delivered() when the page is done, in that order. The policy
 * checks recompute each script's SHA-256 with OpenSSL and compare it with what the config serves.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/app_config.h"
#include "shell/command_bridge.h"
#include "shell/event_coalescing.h"
#include "shell/single_instance.h"
#include "support/temp_folder.h"

namespace quillnest::shell {
namespace {

// Keeps every answer a sink receives, so a case can count them. The sink captures this, so the
// Delivered must outlive any responder that might still answer.
struct Delivered {
    std::vector<CommandAnswer> answers;
    std::function<void(CommandAnswer)> sink() {
        return [this](CommandAnswer answer) { answers.push_back(std::move(answer)); };
    }
};

// no_commands takes no name, so each of these is refused. The message repeats the name exactly as
// given, trailing space and empty string included.
TEST(CommandBridge, NamesNoHandlerTakesAreNotFound) {
    for (std::string_view name : {"Lock", "lock ", "", "get_state"}) {
        Delivered delivered;
        run_command(no_commands, name, "{}", delivered.sink());
        ASSERT_EQ(delivered.answers.size(), 1u) << name;
        EXPECT_FALSE(delivered.answers[0].ok);
        EXPECT_EQ(delivered.answers[0].body, "Command " + std::string(name) + " not found");
    }
}

// Each row is one handler behaviour, and every row must still give exactly one answer. The first
// answer wins. An unanswered or throwing handler yields kInternalErrorText with ok false, and
// nothing done after answering changes the answer.
TEST(CommandBridge, EveryCallIsAnsweredExactlyOnce) {
    struct Case {
        const char* what;
        CommandHandler handler;
        bool ok;
        std::string body;
    };
    std::vector<Case> cases{
        {"answered now", [](auto, auto, CommandResponder r) { r({true, "42"}); return true; },
         true, "42"},
        {"answered twice keeps the first",
         [](auto, auto, CommandResponder r) {
             // Only this answer is delivered; the second call is dropped.
             r({false, "first"});
             r({true, "second"});
             return true;
         },
         false, "first"},
        {"dropped unanswered", [](auto, auto, CommandResponder) { return true; }, false,
         std::string(kInternalErrorText)},
        {"throws before answering",
         [](auto, auto, CommandResponder) -> bool { throw std::runtime_error("boom"); }, false,
         std::string(kInternalErrorText)},
        {"throws after answering",
         [](auto, auto, CommandResponder r) -> bool {
             // The answer is already out, so the throw that follows does not turn it into the
             // internal error.
             r({true, "null"});
             throw std::runtime_error("boom");
         },
         true, "null"},
        {"false after answering keeps the answer",
         [](auto, auto, CommandResponder r) {
             r({true, "1"});
             return false;
         },
         true, "1"},
    };
    for (const Case& c : cases) {
        Delivered delivered;
        run_command(c.handler, "cmd", "{}", delivered.sink());
        ASSERT_EQ(delivered.answers.size(), 1u) << c.what;
        EXPECT_EQ(delivered.answers[0].ok, c.ok) << c.what;
        EXPECT_EQ(delivered.answers[0].body, c.body) << c.what;
    }
}

// The handler returns true without answering and hands its responder to a thread, which answers
// later. count is atomic because the sink runs on that thread.
TEST(CommandBridge, AnswersFromAnotherThreadAfterTheHandlerReturned) {
    std::atomic<int> count{0};
    std::string body;
    std::thread worker;
    run_command(
        [&](std::string_view name, std::string_view args, CommandResponder respond) {
            EXPECT_EQ(name, "inspect_file");
            EXPECT_EQ(args, R"({"path":"a"})");
            // The responder is captured by value so it stays usable after the handler has
            // returned.
            worker = std::thread([respond] { respond({true, "\"done\""}); });
            return true;
        },
        "inspect_file", R"({"path":"a"})",
        [&](CommandAnswer answer) {
            body = answer.body.view();
            ++count;
        });
    // Joining first makes sure the worker's answer has reached the sink before anything is
    // checked.
    worker.join();
    EXPECT_EQ(count.load(), 1);
    EXPECT_EQ(body, "\"done\"");
}

// Base64 of the SHA-256 digest, the form a CSP 'sha256-…' source takes. The 32-byte digest encodes
// to 44 characters plus a terminating NUL, which fits the 64-byte buffer; n leaves out the NUL.
std::string sha256_base64(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64] = {};
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// ---- Coalesced events --------------------------------------------------------------------------

// The main loop as PageEvents drives it, with the page answering at once: what was posted runs,
// and each delivery ends when the page is done with it.
struct MainLoopModel {
    CoalescedEvent event;
    std::atomic<int> posted{0};  // deliveries posted by senders or by the loop itself
    // Counts how many times the page read the state.
    int delivered = 0;

    // request() is true only for the call that must post a delivery; later calls fold into it.
    void send() {
        if (event.request())
            ++posted;
    }
    // Runs the posted delivery: the page reads the state once.
    void run_posted() {
        // ASSERT fails and returns at once if nothing was posted, so a delivery can never run
        // without a post.
        ASSERT_GT(posted.load(), 0);
        --posted;
        event.delivering();
        ++delivered;
    }
    // delivered() is true when a request came in while the page was reading, and the loop must
    // then post once more.
    void page_done() {
        if (event.delivered())
            ++posted;
    }
};

// 80,000 requests from eight threads still leave one post, and after a single read with no change
// during it nothing more is posted.
TEST(CoalescedEvent, AFloodFromManyThreadsPostsOneDelivery) {
    MainLoopModel loop;
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i)
                loop.send();
        });
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(loop.posted, 1);
    loop.run_posted();
    loop.page_done();
    EXPECT_EQ(loop.posted, 0) << "nothing came in while the page read the state";
    EXPECT_EQ(loop.delivered, 1);
}

// Trace: two sends give posted 1. run_posted takes it to 0, and the 1000 sends during the read
// post nothing. page_done then posts 1, and the second read with no change ends at 0, so delivered
// is 2.
TEST(CoalescedEvent, AChangeWhileThePageReadsIsAnnouncedOnceMore) {
    MainLoopModel loop;
    loop.send();
    loop.send();  // before the main loop took it: covered by the same event
    EXPECT_EQ(loop.posted, 1);
    loop.run_posted();
    // The page may have read the state before these: one more event, posted only once the page
    // is done with the first.
    for (int i = 0; i < 1000; ++i)
        loop.send();
    EXPECT_EQ(loop.posted, 0);
    loop.page_done();
    EXPECT_EQ(loop.posted, 1);
    loop.run_posted();
    loop.page_done();
    EXPECT_EQ(loop.posted, 0);
    EXPECT_EQ(loop.delivered, 2);

    // Idle again: the next change posts at once.
    loop.send();
    EXPECT_EQ(loop.posted, 1);
}

// Without withdraw the event would still count as posted and every later request would return
// false.
TEST(CoalescedEvent, AWithdrawnPostLetsTheNextRequestPost) {
    CoalescedEvent event;
    ASSERT_TRUE(event.request());
    event.withdraw();  // the post failed
    EXPECT_TRUE(event.request());
}

TEST(CoalescedEvent, ThePageAlwaysEndsUpReadingTheLastChange) {
    // Senders change the state and announce it while the loop delivers; the page reads the
    // state on each delivery. Whatever the interleaving, never more than one delivery is posted,
    // and once the senders stop the page has read their last change.
    CoalescedEvent event;
    std::atomic<int> version{0};
    std::atomic<int> posted{0};
    std::atomic<int> most_posted{0};
    std::atomic<bool> done{false};
    // Counts a post and raises most_posted to the largest count seen at once.
    // compare_exchange_weak reloads most when it fails, so the loop ends once most is at least
    // now.
    const auto note_post = [&] {
        const int now = ++posted;
        int most = most_posted.load();
        while (now > most && !most_posted.compare_exchange_weak(most, now)) {
        }
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 20'000; ++i) {
                ++version;
                if (event.request())
                    note_post();
            }
        });
    std::thread stopper([&] {
        for (auto& sender : senders)
            sender.join();
        done = true;
    });
    int page_read = -1;
    int deliveries = 0;
    for (;;) {
        // done is read before posted. If it was already true, every sender's post has happened, so
        // posted being 0 means nothing more can arrive.
        const bool finished = done.load();
        if (posted.load() > 0) {
            --posted;
            // delivering() comes before the version is read, so any change made after the read
            // makes delivered() ask for another post.
            event.delivering();
            page_read = version.load();
            ++deliveries;
            if (event.delivered())
                note_post();
        } else if (finished) {
            break;
        }
    }
    stopper.join();
    EXPECT_EQ(most_posted.load(), 1);
    // Four senders times 20,000 increments: the page's last read must see all of them.
    EXPECT_EQ(page_read, 80'000);
    EXPECT_GE(deliveries, 1);
}

// offer is true only for the first value since the last take or withdraw. take returns the latest
// value and clears the slot, so a second take gives nullopt.
TEST(NewestValue, OneDeliveryPostedSendsTheNewestPercent) {
    NewestValue progress;
    EXPECT_TRUE(progress.offer(1));
    for (int percent = 2; percent <= 40; ++percent)
        EXPECT_FALSE(progress.offer(percent)) << percent;
    EXPECT_EQ(progress.take(), 40);
    // Taken: the next percent posts again.
    EXPECT_TRUE(progress.offer(41));
    progress.withdraw();  // the post failed
    EXPECT_TRUE(progress.offer(42));
    EXPECT_EQ(progress.take(), 42);
    EXPECT_EQ(progress.take(), std::nullopt);
}

// Every page script must be served unchanged as text/javascript and carry its own hash. The quoted
// hashes, joined by spaces, must match script_hash_sources and sit inside the full policy string.
TEST(AppConfig, PolicyCarriesTheHashOfEveryScriptAsServed) {
    std::string hashes;
    ASSERT_FALSE(page_scripts().empty());
    for (const PageScript& script : page_scripts()) {
        auto served = find_page_asset(script.path);
        ASSERT_TRUE(served) << script.path;
        EXPECT_EQ(served->content, script.content) << script.path;
        EXPECT_EQ(served->mime_type, "text/javascript") << script.path;
        EXPECT_FALSE(script.content.empty()) << script.path;
        EXPECT_EQ(script.sha256_base64, sha256_base64(script.content)) << script.path;
        // Only the first hash has no leading space.
        hashes += (hashes.empty() ? "'sha256-" : " 'sha256-") + sha256_base64(script.content) + "'";
    }
    EXPECT_EQ(script_hash_sources(), hashes);
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; script-src 'self' " + hashes +
                  "; style-src 'self'; img-src 'self' data:; font-src 'self'; "
                  "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                  "frame-ancestors 'none'");
}

// Only the app host's page files map to assets. The root maps to /index.html, and query and
// fragment are dropped. Parent steps, other hosts, a host that only starts with app, a missing
// path and other schemes all yield no asset.
TEST(AppConfig, OnlyThePageFilesAreServed) {
    struct Case {
        std::string_view uri;
        std::optional<std::string_view> asset;  // the served file's path
    };
    const Case cases[] = {
        {"quillnest://app/", "/index.html"},
        {"quillnest://app/index.html", "/index.html"},
        {"quillnest://app/app.js?x=1#y", "/app.js"},
        {"quillnest://app/style.css", "/style.css"},
        {"quillnest://app/main-screen.js", "/main-screen.js"},
        {"quillnest://app/missing.js", std::nullopt},
        {"quillnest://app/../app.js", std::nullopt},
        {"quillnest://other/app.js", std::nullopt},
        {"quillnest://app.evil/app.js", std::nullopt},
        {"quillnest://app", std::nullopt},
        {"https://app/app.js", std::nullopt},
        {"file:///app/app.js", std::nullopt},
    };
    for (const Case& c : cases) {
        auto path = page_path_of(c.uri);
        auto asset = path ? find_page_asset(*path) : std::nullopt;
        ASSERT_EQ(asset.has_value(), c.asset.has_value()) << c.uri;
        if (asset) {
            EXPECT_EQ(asset->path, *c.asset) << c.uri;
            // The MIME type carries no parameters such as a charset.
            EXPECT_EQ(asset->mime_type.find(';'), std::string_view::npos) << c.uri;
        }
    }
}

// index.html must load every script, by relative path and in page_scripts order, as one block. It
// must hold exactly that many script tags and no inline style.
TEST(AppConfig, PageLoadsEveryScriptInOrderAndNoInlineScriptOrStyle) {
    auto html = find_page_asset("/index.html");
    ASSERT_TRUE(html);
    std::string loads;
    for (const PageScript& script : page_scripts()) {
        loads += "<script src=\"" + std::string(script.path.substr(1)) + "\"></script>\n";
    }
    EXPECT_NE(html->content.find(loads), std::string_view::npos) << loads;
    std::size_t tags = 0;
    for (auto at = html->content.find("<script"); at != std::string_view::npos;
         at = html->content.find("<script", at + 1)) {
        ++tags;
    }
    EXPECT_EQ(tags, page_scripts().size());
    EXPECT_EQ(html->content.find("style="), std::string_view::npos);
    EXPECT_EQ(html->content.find("<style"), std::string_view::npos);
    // index.html may not contain " on" anywhere, which keeps out inline handler attributes such as
    // onclick.
    EXPECT_EQ(html->content.find(" on"), std::string_view::npos);
}

// The run folder is created with owner-only permissions. A second take of the same file is refused
// because flock belongs to the open file, while a different lock name in the same folder is taken.
TEST(InstanceLock, ASecondHolderIsTurnedAway) {
    testing::TempFolder folder;
    auto lock = folder / "run" / "quillnest-v1-user.lock";
    EXPECT_EQ(take_instance_lock(lock), InstanceLock::Held);
    EXPECT_EQ(std::filesystem::status(lock.parent_path()).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // flock belongs to the open file, so a second open in this process stands for a second
    // program.
    EXPECT_EQ(take_instance_lock(lock), InstanceLock::HeldByOther);
    // Another data folder has a lock of its own.
    EXPECT_EQ(take_instance_lock(folder / "run" / "quillnest-v1-user-0badf00d.lock"),
              InstanceLock::Held);
}

// A world-writable folder is refused, and so is a path that reaches that folder through a
// directory symlink.
TEST(InstanceLock, AFolderThatIsNotOursIsNotUsed) {
    testing::TempFolder folder;
    std::filesystem::create_directory(folder / "open");
    std::filesystem::permissions(folder / "open", std::filesystem::perms::all);
    EXPECT_EQ(take_instance_lock(folder / "open" / "x.lock"), InstanceLock::Unavailable);
    std::filesystem::create_directory_symlink(folder / "open", folder / "link");
    EXPECT_EQ(take_instance_lock(folder / "link" / "x.lock"), InstanceLock::Unavailable);
}

}  // namespace
}  // namespace quillnest::shell
