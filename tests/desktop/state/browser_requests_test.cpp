// Browser requests through Core alone: the status, the refusals, the list of matches and its
// order and limits, fills and copies with their rate limit, on a vault or a workbook set up in
// memory (and a real vault where edits must reach the list).

#include "state/browser_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/version.h"
#include "state/core.h"
#include "state/state_view.h"
#include "support/temp_folder.h"

namespace quillnest::state {
namespace {

namespace fs = std::filesystem;
using protocol::BrowserRequest;
using protocol::Caller;
using protocol::CallerBrowser;
using Clock = std::chrono::steady_clock;

// Browser kinds appear as "chrome" and "firefox" in extensions_seen and in last_browser.browser.
const Caller kChrome{CallerBrowser::Chrome, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
const Caller kFirefox{CallerBrowser::Firefox, "extension@quillnest.test"};

// Records what it was asked to copy; fails when told to.
class FakeClipboard final : public ClipboardWriter {
  public:
    // Keeps each copied text with its clear delay. When fail is set it returns an error and
    // records nothing.
    std::expected<void, ClipboardError> copy_with_clear(SecretString text,
                                                        std::uint32_t seconds) override {
        if (fail)
            return std::unexpected(ClipboardError{});
        copies.emplace_back(std::string(text.view()), seconds);
        return {};
    }
    bool fail = false;
    std::vector<std::pair<std::string, std::uint32_t>> copies;
};

// Username and password default to "user" and "pw" when a row leaves them out.
struct TestEntry {
    std::string id;
    std::string title;
    std::vector<std::string> websites;
    std::string username = "user";
    std::string password = "pw";
};

// Wraps every text in SecretString. Both timestamps get the same fixed value, as none of these
// checks read them.
VaultEntry make_entry(const TestEntry& row) {
    VaultEntry entry;
    entry.id = SecretString(std::string_view(row.id));
    entry.title = SecretString(std::string_view(row.title));
    for (const std::string& website : row.websites)
        entry.websites.emplace_back(std::string_view(website));
    entry.username = SecretString(std::string_view(row.username));
    entry.password = SecretString(std::string_view(row.password));
    entry.created = entry.modified = "2026-03-01T09:05:07Z";
    return entry;
}

// Each builder uses a fixed request id. Replies, refusals included, echo it back.
BrowserRequest status() {
    return {"s1", protocol::StatusRequest{}};
}
BrowserRequest open_app() {
    return {"o1", protocol::OpenAppRequest{}};
}
BrowserRequest list(std::string origin) {
    return {"l1", protocol::ListMatchesRequest{origin}};
}
// related becomes the request's flag that lets a related login be filled or copied.
BrowserRequest fill(std::string entry, std::string origin, bool related = false) {
    return {"f1", protocol::GetFillRequest{entry, origin, related}};
}
BrowserRequest copy(std::string entry, protocol::CopyField field, std::string origin,
                    bool related = false) {
    return {"c1", protocol::CopyRequest{entry, field, origin, related}};
}

// Falls back to a marker when the reply can't be dumped, so the comparison fails visibly.
std::string dump(const json::Json& value) {
    auto text = json::dump_compact(value);
    return text ? std::string(text->data(), text->size()) : "<not UTF-8>";
}

// get_ref throws when the value is not a string, so a wrong reply shape fails loudly.
std::string str(const json::Json& value) {
    const auto& text = value.get_ref<const json::Json::string_t&>();
    return std::string(text.data(), text.size());
}

// "ok" for success, otherwise the reply's error code.
std::string error_code(const json::Json& reply) {
    if (reply.at("ok").get<bool>())
        return "ok";
    return str(reply.at("error").at("code"));
}

class BrowserRequestsTest : public ::testing::Test {
  protected:
    // Each fixture gets its own temp folder, so the settings and vault files never carry over
    // between tests.
    BrowserRequestsTest()
        : core_(Core::create(folder_ / "settings.json", folder_ / "vault.quillnest",
                             KdfParams{19456, 2, 1})) {}

    // Opens a session without unlocking: a fixed data key, the given entries and their index, in
    // vault mode. The guard is held for all three changes.
    void open_vault(const std::vector<TestEntry>& rows) {
        UnlockedVault vault;
        vault.data_key = SecretBytes(32, 7);
        for (const TestEntry& row : rows)
            vault.data.entries.push_back(make_entry(row));
        SessionIndex index = SessionIndex::of_entries(vault.data.entries);
        CoreGuard guard = core_->inner();
        guard->settings.mode = Mode::vault;
        guard->open_session(std::move(vault), std::move(index));
    }

    // Same as open_vault for a workbook: excel mode with a sheet source, and a session built from
    // the logins.
    void open_sheet(std::vector<Login> logins) {
        LoadedSpreadsheet sheet;
        sheet.logins = std::move(logins);
        SessionIndex index = SessionIndex::of_logins(sheet.logins);
        CoreGuard guard = core_->inner();
        guard->settings.mode = Mode::excel;
        guard->settings.excel =
            ExcelSource{"/home/u/Logins.xlsx", SheetMapping{"Logins", 0, {}}, false};
        guard->open_session(std::move(sheet), std::move(index));
    }

    // The clock lambda returns now_, so a test moves time for the rate limit just by changing
    // now_.
    json::Json ask(const BrowserRequest& request, const Caller& caller = kChrome) {
        return core_->handle_browser_request(caller, request, clipboard_, [this] { return now_; });
    }

    // The titles of a list_matches answer, with their match kind and site.
    std::vector<std::string> listed(const std::string& origin) {
        // Each match becomes "title match site". A refusal becomes "<code>", so it still compares
        // as a one-element list.
        const json::Json reply = ask(list(origin));
        std::vector<std::string> out;
        if (!reply.at("ok").get<bool>())
            return {"<" + error_code(reply) + ">"};
        for (const json::Json& match : reply.at("result").at("matches")) {
            out.push_back(str(match.at("title")) + " " + str(match.at("match")) + " " +
                          str(match.at("site")));
        }
        return out;
    }

    testing::TempFolder folder_;
    std::shared_ptr<Core> core_;
    FakeClipboard clipboard_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
};

// status and open_app answer ok in every state. The rows build on one another, since nothing
// resets settings between them. An excel mode with no loaded session reports locked, and a vault
// with a session reports unlocked.
TEST_F(BrowserRequestsTest, StatusAndOpenAppWhateverTheSettingsAndLockState) {
    EXPECT_EQ(dump(ask(open_app())), R"({"id":"o1","ok":true,"result":{"launched":true},"v":1})");
    struct Row {
        std::string name;
        std::function<void(CoreInner&)> set;
        std::string mode, state;
    };
    const std::vector<Row> rows = {
        {"first start", [](CoreInner&) {}, "none", "setup"},
        {"vault locked, filling off",
         [](CoreInner& s) {
             s.settings.mode = Mode::vault;
             s.settings.browser_integration = false;
         },
         "vault", "locked"},
        {"workbook that failed to load is reported locked",
         [](CoreInner& s) {
             s.settings.mode = Mode::excel;
             s.settings.excel = ExcelSource{"/x.xlsx", SheetMapping{"S", 0, {}}, false};
         },
         "excel", "locked"},
        {"vault open",
         [](CoreInner& s) {
             s.settings.mode = Mode::vault;
             UnlockedVault vault;
             vault.data_key = SecretBytes(32, 7);
             s.session = std::move(vault);
         },
         "vault", "unlocked"},
    };
    for (const Row& row : rows) {
        {
            CoreGuard guard = core_->inner();
            row.set(*guard);
        }
        EXPECT_EQ(dump(ask(status())),
                  R"({"id":"s1","ok":true,"result":{"app":"running","app_version":")" +
                      std::string(kAppVersion) + R"(","mode":")" + row.mode + R"(","state":")" +
                      row.state + R"("},"v":1})")
            << row.name;
    }
}

// Refusals come in a fixed order. Without a mode the answer is setup_required. In vault mode with
// no session it is locked. Turning filling off then gives not_allowed, even though the vault is
// still locked. Settings are reset before each request.
TEST_F(BrowserRequestsTest, FillingNeedsTheSettingAndOpenData) {
    const std::vector<BrowserRequest> requests = {
        list("https://example.com"), fill("a", "https://example.com"),
        copy("a", protocol::CopyField::Password, "https://example.com")};
    const std::string off =
        R"({"code":"not_allowed","message":"Browser filling is turned off in Quillnest Settings."})";
    for (const BrowserRequest& request : requests) {
        const std::string type(protocol::request_type_name(request.kind));
        EXPECT_EQ(error_code(ask(request)), "setup_required") << type;
        // The guard returned by inner() is a temporary, released at the end of this statement.
        core_->inner()->settings.mode = Mode::vault;
        EXPECT_EQ(
            dump(ask(request).at("error")),
            R"({"code":"locked","message":"Quillnest is locked. Unlock it in the Quillnest app."})")
            << type;
        core_->inner()->settings.browser_integration = false;
        EXPECT_EQ(dump(ask(request).at("error")), off) << type;
        EXPECT_EQ(str(ask(request).at("id")), request.id) << type;
        CoreGuard guard = core_->inner();
        guard->settings = Settings{};
    }
    // None of the refusals got as far as the rate limit.
    CoreGuard guard = core_->inner();
    // None of the refusals reached the rate limit, so no request time was recorded.
    EXPECT_TRUE(core_->browser_request_times(guard)->empty());
}

// The first request from a browser records it and writes the settings file. A repeat from the same
// browser does not write again, while a new browser writes the file with both names.
TEST_F(BrowserRequestsTest, EachBrowserIsRecordedOnceInTheSettingsFile) {
    ask(status());
    EXPECT_EQ(core_->state_view().extensions_seen, std::vector<std::string>{"chrome"});
    ASSERT_TRUE(fs::exists(folder_ / "settings.json"));
    fs::remove(folder_ / "settings.json");
    ask(list("https://example.com"));  // refused, and still not written again
    EXPECT_FALSE(fs::exists(folder_ / "settings.json"));
    ask(status(), kFirefox);
    EXPECT_EQ(core_->state_view().extensions_seen, (std::vector<std::string>{"chrome", "firefox"}));
    EXPECT_NE(load_settings(folder_ / "settings.json").settings.extensions_seen.size(), 0u);
}

TEST_F(BrowserRequestsTest, ListMatchesChoosesRanksAndNamesTheSite) {
    struct Row {
        std::string name;
        std::vector<TestEntry> entries;
        std::string origin;
        std::vector<std::string> expected;  // title, match, site
    };
    const std::vector<Row> rows = {
        {"the page's own host hides the rest of its domain",
         {{"1", "Shop", {"shop.example.com"}},
          {"2", "Login", {"https://www.login.example.com/path"}},
          {"3", "Root", {"example.com"}},
          {"4", "Other", {"example.org"}}},
         "https://login.example.com",
         {"Login exact www.login.example.com"}},
        {"without one, exact before related, then by lower-cased title",
         {{"1", "shop", {"shop.example.com"}},
          {"2", "Root", {"example.com"}},
          {"3", "alpha", {"a.example.com"}},
          {"4", "Zed", {"example.com:8443"}}},
         "https://login.example.com",
         {"Root exact example.com", "alpha related a.example.com",
          "shop related shop.example.com"}},
        {"equal titles keep their stored order",
         {{"1", "Mail", {"one.example.com"}}, {"2", "mail", {"two.example.com"}}},
         "https://example.com",
         {"Mail related one.example.com", "mail related two.example.com"}},
        {"a later website matches when the first is no web address",
         {{"1", "Bank", {"not a website", "bank.example"}}},
         "https://bank.example",
         {"Bank exact bank.example"}},
        {"the best-scoring website gives the site",
         {{"1", "Bank", {"a.bank.example", "b.bank.example", "bank.example"}}},
         "https://login.bank.example",
         {"Bank exact bank.example"}},
        {"of two equal ones, the first",
         {{"1", "Bank", {"https://a.bank.example", "b.bank.example"}}},
         "https://login.bank.example",
         {"Bank related a.bank.example"}},
        {"an empty title is the host of the first web address",
         {{"1", "", {"nothing here", "https://first.example/x", "login.second.example"}}},
         "https://login.second.example",
         {"first.example exact login.second.example"}},
        {"sites in their Unicode form",
         {{"1", "Books", {"xn--bcher-kva.example"}}},
         "https://www.xn--bcher-kva.example",
         {"Books exact b\u00fccher.example"}},
        {"nothing matches", {{"1", "Bank", {"bank.example"}}}, "https://example.com", {}},
    };
    for (const Row& row : rows) {
        // Each row opens a fresh session, so entries from the previous row are gone.
        open_vault(row.entries);
        EXPECT_EQ(listed(row.origin), row.expected) << row.name;
    }
}

// The full reply: the origin as asked, the host in both forms, and each match with entry id, kind,
// site, title and username, with the Unicode spelled out.
TEST_F(BrowserRequestsTest, ListMatchesAnswerInFull) {
    open_vault({{"id:1.a", "B\u00fccher", {"xn--bcher-kva.example"}, "ann"}});
    EXPECT_EQ(dump(ask(list("https://xn--bcher-kva.example"))),
              R"({"id":"l1","ok":true,"result":{"host_ascii":"xn--bcher-kva.example",)"
              R"("host_unicode":"b)"
              "\u00fc"
              R"(cher.example","matches":[{"entry_id":"id:1.a",)"
              R"("match":"exact","site":"b)"
              "\u00fc"
              R"(cher.example","title":"B)"
              "\u00fc"
              R"(cher","username":"ann"}],"origin":"https://xn--bcher-kva.example"},"v":1})");
}

// Entries 0–19 are related, titled t29 down to t10; 20–29 are exact, titled t09 down to t00. A
// long exact title is added. Sorted, the answer is t00–t09, then the z title (z sorts after t),
// then related t10 onward, capped at 25, which ends at t23.
TEST_F(BrowserRequestsTest, TwentyFiveMatchesAtMostAndLongTextsShortened) {
    std::vector<TestEntry> entries;
    for (int i = 0; i < 30; ++i) {
        // Related ones first in the vault; the answer still puts the exact ones first.
        const bool exact = i >= 20;
        char title[8];
        std::snprintf(title, sizeof title, "t%02d", 29 - i);
        entries.push_back({std::to_string(i),
                           title,
                           {exact ? "example.com" : "x" + std::to_string(i) + ".example.com"}});
    }
    // The title is 201 code points (199 z and two é), so it is cut. The username is 200, so it
    // stays whole.
    entries.push_back(
        {"long", std::string(199, 'z') + "\u00e9\u00e9", {"example.com"}, std::string(200, 'u')});
    open_vault(entries);
    const json::Json reply = ask(list("https://login.example.com"));
    const json::Json& matches = reply.at("result").at("matches");
    ASSERT_EQ(matches.size(), 25u);
    // The 11 exact ones (t00..t09, then the long title), then related ones by title.
    EXPECT_EQ(str(matches[0].at("title")), "t00");
    EXPECT_EQ(str(matches[9].at("title")), "t09");
    EXPECT_EQ(str(matches[10].at("title")), std::string(199, 'z') + "\u2026");
    EXPECT_EQ(str(matches[10].at("username")), std::string(200, 'u'));
    EXPECT_EQ(str(matches[11].at("title")), "t10");
    EXPECT_EQ(str(matches[24].at("title")), "t23");

    // The limit counts code points, not bytes. Text up to 200 stays. Longer text keeps its first
    // 199 code points and gets an ellipsis. So 198 x plus two emoji (206 bytes, 200 code points)
    // stays whole, and 199 x plus two emoji is cut.
    const std::vector<std::pair<std::string, std::string>> cuts = {
        {"", ""},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(199, 'x') + "\u2026"},
        {std::string(199, 'x') + "\U0001F600\U0001F600", std::string(199, 'x') + "\u2026"},
        {std::string(198, 'x') + "\U0001F600\U0001F600",
         std::string(198, 'x') + "\U0001F600\U0001F600"},
    };
    for (const auto& [text, expected] : cuts)
        EXPECT_EQ(truncate_text(text).view(), expected) << text.size() << " bytes";
}

TEST_F(BrowserRequestsTest, TheListIsCutWhereTheNativeHostCouldNotRelayIt) {
    // Control characters are written as six bytes each; the ids are the vault's own.
    std::vector<TestEntry> entries;
    // Each match carries an id of over 1500 bytes plus 400 control characters written six bytes
    // each, so the whole list cannot fit under kMaxBrowserReplyBytes.
    for (int i = 0; i < 25; ++i)
        entries.push_back({std::to_string(i) + std::string(1500, 'i'),
                           std::string(200, '\x01'),
                           {"example.com"},
                           std::string(200, '\x02')});
    open_vault(entries);
    const json::Json reply = ask(list("https://example.com"));
    const auto text = json::dump_compact(reply);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), protocol::kMaxBrowserReplyBytes);
    // Between 16 and 24 matches fit. Equal titles keep stored order, so the kept ones are ids 0 to
    // listed − 1.
    const std::size_t listed = reply.at("result").at("matches").size();
    EXPECT_GT(listed, 15u);
    EXPECT_LT(listed, 25u);
    // The ones kept are the first of the order.
    EXPECT_EQ(str(reply.at("result").at("matches").back().at("entry_id")).substr(0, 2),
              std::to_string(listed - 1).substr(0, 2));
}

// An untitled workbook login takes its website as title and its email as sign-in name. The
// password keeps its spaces, and an unknown id answers entry_changed.
TEST_F(BrowserRequestsTest, WorkbookLoginsUseTheSheetsTitleAndSignInName) {
    Login with_email;
    with_email.id = SecretString("s1r2");
    with_email.websites.emplace_back("shop.example");
    with_email.email = SecretString("ann@mail.example");
    with_email.password = SecretString(" pass word ");
    open_sheet({with_email});
    EXPECT_EQ(dump(ask(list("https://shop.example")).at("result").at("matches")),
              R"([{"entry_id":"s1r2","match":"exact","site":"shop.example",)"
              R"("title":"shop.example","username":"ann@mail.example"}])");
    EXPECT_EQ(dump(ask(fill("s1r2", "https://shop.example")).at("result")),
              R"({"password":" pass word ","username":"ann@mail.example"})");
    EXPECT_EQ(error_code(ask(copy("s1r2", protocol::CopyField::Username, "https://shop.example"))),
              "ok");
    EXPECT_EQ(clipboard_.copies.back().first, "ann@mail.example");
    EXPECT_EQ(error_code(ask(fill("s2r2", "https://shop.example"))), "entry_changed");
}

TEST_F(BrowserRequestsTest, FillAndCopyCheckTheLoginAndRecordTheAction) {
    open_vault({{"e1", "Bank", {"bank.example"}, "ann", "s3cret"},
                {"e2", "", {"login.example.com"}, "bob", "hunter2"}});
    core_->inner()->settings.clipboard_clear_seconds = 60;

    EXPECT_EQ(dump(ask(fill("e1", "https://www.bank.example"))),
              R"({"id":"f1","ok":true,"result":{"password":"s3cret","username":"ann"},"v":1})");
    const std::optional<LastBrowserAction> filled = core_->state_view().last_browser;
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->action, "fill");
    EXPECT_EQ(filled->title, "Bank");
    EXPECT_EQ(filled->site, "www.bank.example");
    EXPECT_EQ(filled->browser, "chrome");

    // A related login needs allow_related.
    EXPECT_EQ(error_code(ask(fill("e2", "https://shop.example.com"))), "no_match");
    EXPECT_EQ(error_code(ask(fill("e2", "https://shop.example.com", true))), "ok");
    EXPECT_EQ(error_code(ask(fill("e1", "https://example.com", true))), "no_match");
    EXPECT_EQ(error_code(ask(fill("gone", "https://bank.example"))), "entry_changed");

    // The copy reports the configured 60-second clear, and the same value reaches the clipboard.
    EXPECT_EQ(
        dump(ask(copy("e1", protocol::CopyField::Password, "https://bank.example"), kFirefox)),
        R"({"id":"c1","ok":true,"result":{"clear_after_seconds":60,"copied":"password"},"v":1})");
    EXPECT_EQ(clipboard_.copies.back(), std::make_pair(std::string("s3cret"), 60u));
    EXPECT_EQ(
        error_code(ask(copy("e2", protocol::CopyField::Username, "https://login.example.com"))),
        "ok");
    EXPECT_EQ(clipboard_.copies.back().first, "bob");
    // e2 has an empty title, so the recorded title is the host of its website.
    EXPECT_EQ(core_->state_view().last_browser->title, "login.example.com");

    // A failed copy answers internal, and the page still shows it.
    clipboard_.fail = true;
    EXPECT_EQ(
        dump(ask(copy("e1", protocol::CopyField::Username, "https://bank.example")).at("error")),
        R"({"code":"internal","message":"Something went wrong in Quillnest."})");
    // The record is written even though the clipboard failed.
    const std::optional<LastBrowserAction> copied = core_->state_view().last_browser;
    EXPECT_EQ(copied->action, "copy");
    EXPECT_EQ(copied->title, "Bank");
    EXPECT_EQ(copied->browser, "chrome");
}

// The window is 60 seconds, inclusive. 10 refused fills at 0 s and 20 copies at 30 s make 30, so
// the next fill is refused. At 60 s the first ten still count; 1 ms later they drop out, leaving
// room for ten more. The rate-limited requests are not recorded, so 20 + 10 = 30 times remain.
TEST_F(BrowserRequestsTest, ThirtyFillsOrCopiesInAnySixtySeconds) {
    open_vault({{"e1", "Bank", {"bank.example"}}});
    // Refused requests count too.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(error_code(ask(fill("gone", "https://bank.example"))), "entry_changed");
    now_ += std::chrono::seconds(30);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(
            error_code(ask(copy("e1", protocol::CopyField::Password, "https://bank.example"))),
            "ok");
    EXPECT_EQ(error_code(ask(fill("e1", "https://bank.example"))), "rate_limited");
    EXPECT_EQ(error_code(ask(list("https://bank.example"))), "ok");  // lists are not limited
    // Exactly 60 seconds later the first ten still count; a moment after, they do not.
    now_ += std::chrono::seconds(30);
    EXPECT_EQ(error_code(ask(fill("e1", "https://bank.example"))), "rate_limited");
    now_ += std::chrono::milliseconds(1);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(error_code(ask(fill("e1", "https://bank.example"))), "ok") << i;
    EXPECT_EQ(error_code(ask(fill("e1", "https://bank.example"))), "rate_limited");
    CoreGuard guard = core_->inner();
    EXPECT_EQ(core_->browser_request_times(guard)->size(), 30u);
}

// A real vault created with a passphrase. Each save or delete must rebuild the index the list
// reads, and locking closes the session.
TEST_F(BrowserRequestsTest, TheListFollowsVaultEdits) {
    ASSERT_TRUE(core_->vault_create("correct horse battery"));
    EXPECT_EQ(listed("https://mail.example"), std::vector<std::string>{});
    commands::EntryInput entry;
    entry.title = SecretString("Mail");
    entry.websites.emplace_back("mail.example");
    auto id = core_->save_entry(entry);
    ASSERT_TRUE(id);
    EXPECT_EQ(listed("https://mail.example"), std::vector<std::string>{"Mail exact mail.example"});
    // Saving with the returned id edits the entry in place instead of adding a second one.
    entry.id = SecretString(std::string_view(*id));
    entry.websites[0] = SecretString("post.example");
    ASSERT_TRUE(core_->save_entry(entry));
    EXPECT_EQ(listed("https://mail.example"), std::vector<std::string>{});
    EXPECT_EQ(listed("https://post.example"), std::vector<std::string>{"Mail exact post.example"});
    ASSERT_TRUE(core_->delete_entry(*id));
    EXPECT_EQ(listed("https://post.example"), std::vector<std::string>{});
    EXPECT_EQ(error_code(ask(fill(*id, "https://post.example"))), "entry_changed");
    core_->lock();
    EXPECT_EQ(error_code(ask(list("https://post.example"))), "locked");
}

}  // namespace
}  // namespace quillnest::state
