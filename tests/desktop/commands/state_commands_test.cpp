// The commands over the state's vault and workbook operations, as the page drives them: what each
// body adds to its operation (activity, the clipboard, the opener, paths, optional arguments)
// and that every answer reaches the page in its JSON form.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/bodies.h"
#include "commands_test_support.h"
#include "state/state_view.h"

namespace quillnest::commands::testing {
namespace {

namespace fs = std::filesystem;

// The body for vault_create and vault_unlock. The same password is written out again in
// change_master_password's "current" and in restore_vault's arguments, so all of them must change
// together.
constexpr std::string_view kMasterPassword = R"({"password":"correct horse battery"})";

// Strips the "ok: " prefix and parses the rest. An error answer fails the expectation and parses
// "null" instead, so later checks compare against a null Json rather than a cut-up string. A parse
// failure also gives a default Json.
json::Json ok_json(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok: ")) << answer;
    auto parsed = json::parse(answer.starts_with("ok: ") ? answer.substr(4) : "null");
    return parsed ? *parsed : json::Json();
}

// A text as a JSON string.
std::string quoted(const std::string& text) {
    // Dumping a Json string gives the text with its quotes and escapes, so a path with a blank, an
    // accent or a backslash becomes a valid JSON string literal.
    const auto dumped = json::dump_compact(json::Json(text));
    return std::string(dumped->data(), dumped->size());
}

// The id is spliced between quotes unescaped, which holds only for ids that need no JSON escaping.
// With the default tail, with_id(R"({"id":)", "x") gives {"id":"x"}.
std::string with_id(std::string_view json_before_id, const std::string& id,
                    std::string_view json_after_id = "}") {
    return std::string(json_before_id) + "\"" + id + "\"" + std::string(json_after_id);
}

class VaultCommandsTest : public CommandsTest {
  protected:
    // A vault with one login; answers its id.
    std::string create_vault_with_login() {
        // Each test's vault starts from here, so the master password is always kMasterPassword.
        EXPECT_EQ(call("vault_create", kMasterPassword), "ok: null");
        // The id null makes save_entry create the login and answer its new id. The blanks around
        // the username and password let later tests see what is trimmed: copy_field gives the
        // username trimmed and the password with its blanks.
        const json::Json id = ok_json(call("save_entry", R"({"entry":{"id":null,"title":"Bank",
            "websites":["ftp://files.example","https://example.com\\@evil.test/"],
            "username":"  me@example.com ","password":" s3cret pw ","notes":"card 1234"}})"));
        EXPECT_TRUE(id.is_string());
        return id.is_string() ? id.get<std::string>() : std::string();
    }
};

TEST_F(VaultCommandsTest, AVaultFromCreationToSetAside) {
    // With no vault file yet, setting aside still succeeds and answers an empty text.
    EXPECT_EQ(call("vault_set_aside"), "ok: \"\"") << "no vault file: an empty text, not null";
    const std::string id = create_vault_with_login();
    EXPECT_EQ(lock_state(), "unlocked");

    // "  BANK " matches the title "Bank" despite its blanks and case. The search for "s3cret"
    // finds nothing, so passwords are not searched.
    const json::Json list = ok_json(call("list_entries", R"({"query":"  BANK "})"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_EQ(list[0]["has_password"], true);
    EXPECT_EQ(ok_json(call("list_entries", R"({"query":"s3cret"})")), json::Json::array());

    // The entry comes back without its password; only reveal_password hands it out.
    const json::Json entry = ok_json(call("get_entry", with_id(R"({"id":)", id)));
    EXPECT_EQ(entry["title"], "Bank");
    EXPECT_EQ(entry["editable"], true);
    EXPECT_FALSE(entry.contains("password"));

    // save_entry also accepts the entry as an array in the order id, title, websites, username,
    // password, notes, and answers the same id.
    EXPECT_EQ(call("save_entry",
                   with_id(R"({"entry":[)", id, R"(,"Bank",["example.com"],"me","new pw","n"]})")),
              "ok: \"" + id + "\"");
    EXPECT_EQ(call("reveal_password", with_id(R"({"id":)", id)), "ok: \"new pw\"");

    EXPECT_EQ(call("change_master_password",
                   R"({"current":"correct horse battery","newPassword":"a new master password"})"),
              "ok: null");
    EXPECT_EQ(call("lock"), "ok: null");
    EXPECT_EQ(lock_state(), "locked");
    // Once the master password is changed, the old one no longer unlocks.
    EXPECT_NE(call("vault_unlock", kMasterPassword), "ok: null");
    EXPECT_EQ(call("vault_unlock", R"({"password":"a new master password"})"), "ok: null");

    EXPECT_EQ(call("delete_entry", with_id(R"({"id":)", id)), "ok: null");
    // Deleting twice is refused with a message, not answered ok.
    EXPECT_EQ(call("delete_entry", with_id(R"({"id":)", id)),
              "error: That login no longer exists.");
    // Setting aside needs a locked vault. Afterwards it answers the moved file's name and the
    // state falls back to setup.
    EXPECT_EQ(call("vault_set_aside"), "error: Your vault is open. Lock Quillnest first.");
    EXPECT_EQ(call("lock"), "ok: null");
    const json::Json moved = ok_json(call("vault_set_aside"));
    EXPECT_TRUE(moved.get<std::string>().starts_with("vault.set-aside-")) << moved;
    EXPECT_EQ(lock_state(), "setup");
}

TEST_F(VaultCommandsTest, CopyFieldCountsAsActivityWhateverHappensNext) {
    struct Row {
        bool unlocked;
        std::string field;
        bool known_id;
        std::string answer;
        std::string copied;  // empty: nothing copied
    };
    const std::string id = create_vault_with_login();
    // 30 is the clipboard's hold time in seconds. Field names are case-sensitive, so "Password" is
    // unknown. The locked row must stay last, because the lock it sets is never undone for the
    // rows after it.
    const Row rows[] = {
        {true, "password", true, "ok: 30", " s3cret pw "},
        {true, "username", true, "ok: 30", "me@example.com"},
        {true, "Password", true, "error: Unknown field.", ""},
        {true, "password", false, "error: That login is no longer available.", ""},
        {false, "password", true, "error: Quillnest is locked.", ""},
    };
    for (const Row& row : rows) {
        if (!row.unlocked)
            call("lock");
        clipboard_->copies.clear();
        // Resetting the last activity to 0 lets the ActivityClock tell that this call recorded
        // activity. Every row checks this, failures included.
        core_->record_activity(0);
        const std::string args =
            with_id(R"({"field":")" + row.field + R"(","id":)", row.known_id ? id : "no-such-id");
        const ActivityClock clock;
        EXPECT_EQ(call("copy_field", args), row.answer) << args;
        EXPECT_TRUE(clock.recorded(core_->last_activity())) << args;
        if (row.copied.empty()) {
            EXPECT_TRUE(clipboard_->copies.empty()) << args;
        } else {
            ASSERT_EQ(clipboard_->copies.size(), 1u) << args;
            EXPECT_EQ(clipboard_->copies[0].text, row.copied) << args;
            EXPECT_EQ(clipboard_->copies[0].seconds, 30u) << args;
        }
    }
}

TEST_F(VaultCommandsTest, ACopyThatFailsAnswersTheClipboardMessage) {
    const std::string id = create_vault_with_login();
    // A clipboard failure turns into the page's message rather than the platform's error.
    clipboard_->fails = true;
    EXPECT_EQ(call("copy_field", with_id(R"({"field":"password","id":)", id)),
              "error: Couldn't use the clipboard.");
}

TEST_F(VaultCommandsTest, RevealPasswordCountsAsActivityEvenWhenLocked) {
    const std::string id = create_vault_with_login();
    // Activity is reset before each reveal, so each clock sees only its own call's recording, even
    // the refused one made while locked.
    core_->record_activity(0);
    const ActivityClock unlocked;
    EXPECT_EQ(call("reveal_password", with_id(R"({"id":)", id)), "ok: \" s3cret pw \"");
    EXPECT_TRUE(unlocked.recorded(core_->last_activity()));
    call("lock");
    core_->record_activity(0);
    const ActivityClock locked;
    EXPECT_EQ(call("reveal_password", with_id(R"({"id":)", id)), "error: Quillnest is locked.");
    EXPECT_TRUE(locked.recorded(core_->last_activity()));
}

TEST_F(VaultCommandsTest, OpenWebsiteHandsTheOpenerOurSerialisation) {
    const std::string id = create_vault_with_login();
    // The first website is no web address; the second is read by other parsers with the host
    // evil.test, by ours with example.com.
    EXPECT_EQ(call("open_website", with_id(R"({"id":)", id)), "ok: null");
    // The ftp address is skipped. The second website's JSON escape is a single backslash, which
    // our parser reads as a path separator, so the opener gets the serialised form with a slash
    // and the host example.com.
    EXPECT_EQ(opener_->opened, std::vector<std::string>{"https://example.com/@evil.test/"});

    // The opener's own error text is appended after "Couldn't open the browser: ".
    opener_->error = "no program opens web addresses";
    EXPECT_EQ(call("open_website", with_id(R"({"id":)", id)),
              "error: Couldn't open the browser: no program opens web addresses");

    opener_->opened.clear();
    // After the save, the only website is a javascript: address, which does not count as a web
    // address.
    EXPECT_EQ(call("save_entry", with_id(R"({"entry":{"id":)", id,
                                         R"json(,"title":"Bank","websites":["javascript:alert(1)"],
                                            "username":"","password":"","notes":""}})json")),
              "ok: \"" + id + "\"");
    EXPECT_EQ(call("open_website", with_id(R"({"id":)", id)),
              "error: This login doesn't have a web address.");
    EXPECT_EQ(call("open_website", R"({"id":"gone"})"),
              "error: That login is no longer available.");
    // The list was cleared after the failed open, so this shows the last two calls never reached
    // the opener.
    EXPECT_TRUE(opener_->opened.empty());
}

TEST_F(VaultCommandsTest, BackupAndRestoreTakeThePathsAsTheyAre) {
    create_vault_with_login();
    // The folder name has an accent and a blank to show the path is passed through byte for byte.
    const fs::path backup = folder_ / "Backups é" / "Quillnest Backup 2027-03-05.quillnest";
    fs::create_directories(backup.parent_path());
    const std::string path = quoted(backup.string());
    EXPECT_EQ(call("backup_vault", R"({"path":)" + path + "}"), "ok: null");
    EXPECT_TRUE(fs::exists(backup));

    const std::string restored =
        call("restore_vault", R"({"password":"correct horse battery","path":)" + path + "}");
    // restore_vault answers the path of a file it kept, and that file must exist. The restored
    // vault is left unlocked.
    const json::Json kept = ok_json(restored);
    ASSERT_TRUE(kept.is_string()) << restored;
    EXPECT_TRUE(fs::exists(kept.get<std::string>())) << kept;
    EXPECT_EQ(lock_state(), "unlocked");
}

TEST_F(VaultCommandsTest, ATaskFinishingAfterExitLeavesTheVaultLocked) {
    create_vault_with_login();
    call("lock");
    // Once the commands are closed, the unlock still runs as a task, and the task locks the vault
    // again when it ends.
    close_commands(*context_);
    call("vault_unlock", kMasterPassword);
    // The answer leaves from inside the task; the lock comes when the task ends, after it.
    const auto limit = std::chrono::steady_clock::now() + kAnswerLimit;
    // The lock comes after the answer, so this polls for up to kAnswerLimit instead of checking
    // once.
    while (lock_state() != "locked" && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(lock_state(), "locked");
    EXPECT_FALSE(core_->inner()->vault());
}

class WorkbookCommandsTest : public CommandsTest {
  protected:
    WorkbookCommandsTest() {
        workbook_ = folder_ / "Accounts.xlsx";
        // Each test works on its own copy, so refreshes and changes never touch the shared test
        // data.
        fs::copy_file(fs::path(QUILLNEST_TEST_DATA) / "logins" / "accounts.xlsx", workbook_);
    }
    std::string path_json() const { return quoted(workbook_.string()); }

    fs::path workbook_;
};

TEST_F(WorkbookCommandsTest, FromAChosenWorkbookToListedLogins) {
    const std::string inspected = call("inspect_file", R"({"path":)" + path_json() + "}");
    // A null password gives the same answer as no password at all.
    EXPECT_EQ(call("inspect_file", R"({"password":null,"path":)" + path_json() + "}"), inspected);
    const json::Json result = ok_json(inspected);
    EXPECT_EQ(result["file_name"], "Accounts.xlsx");
    EXPECT_EQ(result["needs_password"], false);
    // "Accounts" is the workbook's second sheet, index 1.
    EXPECT_EQ(result["sheets"][1], "Accounts");

    const std::string preview = call("preview_mapping", R"({"sheet":"Accounts"})");
    EXPECT_EQ(call("preview_mapping", R"({"sheet":"Accounts","headerRow":null,"columns":null})"),
              preview);
    const json::Json mapping = ok_json(preview)["mapping"];
    ASSERT_TRUE(mapping.is_object()) << preview;
    const json::Json args = {{"mapping", mapping}};
    const json::Json count = ok_json(call("excel_accept", *json::dump_compact(args)));
    ASSERT_TRUE(count.is_number_unsigned()) << count;
    EXPECT_GT(count.get<std::uint64_t>(), 0u);
    EXPECT_EQ(lock_state(), "unlocked");
    EXPECT_EQ(ok_json(call("list_entries", R"({"query":""})")).size(), count.get<std::uint64_t>());
    // A refresh with nothing changed answers the same count and sets the refresh note.
    EXPECT_EQ(ok_json(call("excel_refresh")), count);
    EXPECT_EQ(ok_json(call("get_state"))["excel"]["refresh_note"],
              "No changes since the last time.");
}

// A part of the list is exactly that slice of the whole answer's text, wherever the range
// falls; a range that is not a count is refused like any other argument.
TEST_F(WorkbookCommandsTest, PartsOfTheListAreSlicesOfTheWholeList) {
    call("inspect_file", R"({"path":)" + path_json() + "}");
    const json::Json mapping =
        ok_json(call("preview_mapping", R"({"sheet":"Accounts"})"))["mapping"];
    const json::Json args = {{"mapping", mapping}};
    ok_json(call("excel_accept", *json::dump_compact(args)));
    const json::Json whole = ok_json(call("list_entries", R"({"query":""})"));
    const std::size_t n = whole.size();
    ASSERT_GE(n, 3u);
    EXPECT_EQ(call("list_entries", R"({"query":"","offset":null,"limit":null})"),
              call("list_entries", R"({"query":""})"));
    struct Case {
        std::size_t offset, limit;
    };
    // Expected slices stop at min(n, offset + limit). So {n - 1, 5} holds only the last login, {n,
    // 1} and {n + 7, 3} are empty, and a limit of 0 gives an empty list.
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{0, n}, Case{n - 1, 5}, Case{n, 1},
                         Case{n + 7, 3}, Case{1, 0}}) {
        const std::string range = R"({"query":"","offset":)" + std::to_string(c.offset) +
                                  R"(,"limit":)" + std::to_string(c.limit) + "}";
        json::Json expected = json::Json::array();
        for (std::size_t i = c.offset; i < std::min(n, c.offset + c.limit); ++i)
            expected.push_back(whole[i]);
        EXPECT_EQ(ok_json(call("list_entries", range)), expected) << range;
    }
    // An offset with no limit gives everything from that offset on, so n - 1 logins.
    EXPECT_EQ(ok_json(call("list_entries", R"({"query":"","offset":1})")).size(), n - 1);
    // A negative offset, like a limit that is not a number, is refused with the generic
    // invalid-args message that names the argument.
    const std::string refused = call("list_entries", R"({"query":"","offset":-1})");
    EXPECT_TRUE(refused.starts_with("error: invalid args `offset` for command `list_entries`"))
        << refused;
    EXPECT_TRUE(call("list_entries", R"({"query":"","limit":"all"})")
                    .starts_with("error: invalid args `limit` for command `list_entries`"));
}

TEST_F(WorkbookCommandsTest, ImportIntoAVault) {
    EXPECT_EQ(call("vault_create", kMasterPassword), "ok: null");
    call("inspect_file", R"({"path":)" + path_json() + "}");
    const json::Json mapping =
        ok_json(call("preview_mapping", R"({"sheet":"Accounts"})"))["mapping"];
    const json::Json args = {{"mapping", mapping}};
    // The review is only offered, nothing is saved yet. Its rows carry indexes starting at 0,
    // which import_commit takes back.
    const json::Json review = ok_json(call("import_review", *json::dump_compact(args)));
    ASSERT_TRUE(review.is_array());
    ASSERT_GE(review.size(), 2u);
    EXPECT_EQ(review[0]["index"], 0);
    EXPECT_EQ(call("import_commit", R"({"indexes":[0,1]})"), "ok: 2");
    EXPECT_EQ(ok_json(call("list_entries", R"({"query":""})")).size(), 2u);
    // A commit uses up the review, so a second commit must start again from import_review.
    EXPECT_EQ(call("import_commit", R"({"indexes":[0]})"),
              "error: Nothing to import. Start again.");
}

}  // namespace
}  // namespace quillnest::commands::testing
