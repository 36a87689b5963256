// The command bodies, headless: each through dispatch_command as the page calls it.
#include "commands/bodies.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "commands_test_support.h"
#include "generator/generator.h"
#include "state/state_view.h"
#include "strength/strength.h"

namespace quillnest::commands::testing {
namespace {

// A non-ok answer records a test failure, and the whole text is still parsed. On a parse failure
// it returns a null Json, so the caller's checks fail rather than dereference an empty result.
json::Json ok_value(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok: ")) << answer;
    auto parsed = json::parse(answer.substr(answer.starts_with("ok: ") ? 4 : 0));
    EXPECT_TRUE(parsed.has_value()) << answer;
    return parsed ? *parsed : json::Json();
}

// Splits on any whitespace; used to count passcode tokens.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// The whole answer must equal the serialized state view; a fresh core reports lock "setup".
TEST_F(CommandsTest, GetStateAnswersTheStateView) {
    const std::string answer = call("get_state");
    EXPECT_EQ(answer, "ok: " + state::state_view_to_json(core_->state_view()));
    EXPECT_EQ(ok_value(answer)["lock"], "setup");
}

// Setting the last activity to 0 first makes a fresh timestamp from the command distinguishable.
TEST_F(CommandsTest, ActivityResetsTheIdleTime) {
    core_->record_activity(0);
    const ActivityClock clock;
    EXPECT_EQ(call("activity"), "ok: null");
    EXPECT_TRUE(clock.recorded(core_->last_activity()));
}

// A null clipboard leaves the default of 30 seconds in place. The short argument names map onto
// the view's idle_lock_minutes, clipboard_clear_seconds and auto_update_check, and the change is
// written to settings.json.
TEST_F(CommandsTest, PreferencesAndModeCommandsGoToTheState) {
    EXPECT_EQ(call("set_preferences", R"({"idle":5,"clipboard":null,"updates":false})"),
              "ok: null");
    EXPECT_EQ(call("finish_browser_step"), "ok: null");
    const json::Json view = ok_value(call("get_state"));
    EXPECT_EQ(view["idle_lock_minutes"], 5);
    EXPECT_EQ(view["clipboard_clear_seconds"], 30);
    EXPECT_EQ(view["auto_update_check"], false);
    EXPECT_EQ(view["browser_step_done"], true);
    EXPECT_TRUE(std::filesystem::exists(folder_ / "settings.json"));

    // After these four commands, mode reads "none".
    for (const char* name : {"dismiss_notice", "cancel_pending", "lock", "reset_mode"})
        EXPECT_EQ(call(name), "ok: null") << name;
    EXPECT_EQ(ok_value(call("get_state"))["mode"], "none");
}

// A folder at settings.json makes saving fail, and the answer carries the save message as its
// prefix.
TEST_F(CommandsTest, ASettingsFileThatCannotBeWrittenAnswersItsMessage) {
    std::filesystem::create_directory(folder_ / "settings.json");  // a folder in its place
    const std::string answer = call("set_preferences", R"({"browser":false})");
    EXPECT_TRUE(answer.starts_with("error: Couldn't save settings: ")) << answer;
    EXPECT_EQ(ok_value(call("get_state"))["browser_integration"], false);
}

// The answer is the clear time in seconds taken from the preference at the moment of the call: 30
// by default, then 120 after the change. An empty password is still copied.
TEST_F(CommandsTest, CopyGeneratedCopiesWithTheClipboardTimeOfTheMoment) {
    core_->record_activity(0);
    EXPECT_EQ(call("copy_generated", R"({"password":"correct horse"})"), "ok: 30");
    EXPECT_EQ(call("set_preferences", R"({"clipboard":120})"), "ok: null");
    EXPECT_EQ(call("copy_generated", R"({"password":""})"), "ok: 120");
    ASSERT_EQ(clipboard_->copies.size(), 2u);
    EXPECT_EQ(clipboard_->copies[0].text, "correct horse");
    EXPECT_EQ(clipboard_->copies[0].seconds, 30u);
    EXPECT_EQ(clipboard_->copies[1].text, "");
    EXPECT_EQ(clipboard_->copies[1].seconds, 120u);
    EXPECT_EQ(core_->last_activity(), 0) << "copy_generated is not activity";

    // With the clipboard failing, the command answers a fixed message.
    clipboard_->fails = true;
    EXPECT_EQ(call("copy_generated", R"({"password":"x"})"), "error: Couldn't use the clipboard.");
}

// Passwords default to 20 characters. Options of the wrong shape or with unknown keys fall back to
// the defaults, and options for the other kind are ignored. By the rows, a default passcode has 4
// tokens: three words and one number token. [5] gives 6 tokens, and turning off number and symbol
// leaves 3 words.
TEST_F(CommandsTest, GeneratePasswordWithDefaultsAndBothKinds) {
    struct Row {
        std::string_view args;
        std::size_t length;  // passwords: characters; passcodes: 0
        std::size_t tokens;  // passcodes: blank-separated tokens (words and the number)
    };
    const Row rows[] = {
        {R"({"kind":"password"})", 20, 0},
        {R"({"kind":"password","password":null,"passcode":null})", 20, 0},
        {R"({"kind":"password","password":{"length":32}})", 32, 0},
        {R"({"kind":"password","password":[]})", 20, 0},
        {R"({"kind":"password","password":{"avoidAmbiguous":false,"lengthx":9}})", 20, 0},
        {R"({"kind":"password","passcode":{"words":8}})", 20, 0},
        {R"({"kind":"passcode"})", 0, 4},
        {R"({"kind":"passcode","passcode":null})", 0, 4},
        {R"({"kind":"passcode","passcode":[5]})", 0, 6},
        {R"({"kind":"passcode","passcode":{"number":false,"symbol":false}})", 0, 3},
        {R"({"kind":"passcode","password":{"length":64}})", 0, 4},
    };
    for (const Row& row : rows) {
        const json::Json value = ok_value(call("generate_password", row.args));
        ASSERT_TRUE(value.is_string()) << row.args;
        const std::string text = value.get<std::string>();
        if (row.length != 0) {
            EXPECT_EQ(text.size(), row.length) << row.args;
            EXPECT_EQ(text.find(' '), std::string::npos) << row.args;
        } else {
            EXPECT_EQ(words(text).size(), row.tokens) << row.args << ": " << text;
        }
    }
    // The default passcode: three words, a number and a symbol at the end.
    const std::string passcode =
        ok_value(call("generate_password", R"({"kind":"passcode"})")).get<std::string>();
    // The last character belongs to kPasscodeSymbols.
    EXPECT_NE(generator::kPasscodeSymbols.find(passcode.back()), std::string_view::npos)
        << passcode;
    // Counts tokens that begin with two digits. Exactly one such token means the number has at
    // least two digits and no word starts with them.
    int numbers = 0;
    for (const std::string& word : words(passcode))
        numbers += word.size() >= 2 && std::isdigit(static_cast<unsigned char>(word[0])) &&
                   std::isdigit(static_cast<unsigned char>(word[1]));
    EXPECT_EQ(numbers, 1) << passcode;
}

// The request is built as JSON so any quoting is escaped. Each answer must equal rate_password's
// rating with kStrengthUserWords.
TEST_F(CommandsTest, PasswordStrengthRanksTheFourUserWords) {
    for (std::string_view password :
         {"quillnestmaster", "Quill nest password", "", "short", "correct horse battery staple"}) {
        const json::Json request = {{"password", password}};
        const std::string answer = call("password_strength", json::dump_compact(request)->c_str());
        const StrengthRating rated = rate_password(password, kStrengthUserWords);
        EXPECT_EQ(ok_value(answer), to_json(rated)) << password;
    }
    // The user's words count: without them this text would rate higher.
    const std::string_view product = "quillnestmaster";
    EXPECT_NE(rate_password(product, kStrengthUserWords), rate_password(product, {}));
}

// Only the exact strings "excel", "import" and "backup" map to dialogs. Case, trailing space or a
// file extension such as "csv" give none.
TEST(PickFile, ThreePurposesEachWithItsDialogAndOthersNone) {
    const auto excel = pick_file_request("excel");
    ASSERT_TRUE(excel);
    EXPECT_EQ(*excel, (platform::FileDialogRequest{platform::FileDialogRequest::Kind::open,
                                                   "Choose your password spreadsheet",
                                                   {"Excel workbook", {"xlsx", "xlsm", "xls"}},
                                                   ""}));
    const auto import = pick_file_request("import");
    ASSERT_TRUE(import);
    EXPECT_EQ(import->title, "Choose a spreadsheet to import");
    EXPECT_EQ(import->filter,
              (platform::FileFilter{"Spreadsheet", {"xlsx", "xlsm", "xls", "csv"}}));
    const auto backup = pick_file_request("backup");
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->title, "Choose an Quillnest backup");
    EXPECT_EQ(backup->filter, (platform::FileFilter{"Quillnest backup", {"quillnest"}}));
    for (std::string_view other : {"Excel", "", "excel ", "csv"})
        EXPECT_FALSE(pick_file_request(other)) << other;
}

// An unknown purpose answers null without showing a dialog.
TEST_F(CommandsTest, PickFileShowsNoDialogForAnUnknownPurpose) {
    EXPECT_EQ(call("pick_file", R"({"purpose":"Excel"})"), "ok: null");
    EXPECT_EQ(call("pick_file", R"({"purpose":""})"), "ok: null");
    EXPECT_TRUE(dialogs_->shown().empty());
}

// shown counts dialogs across rows, so each row waits for its own dialog before answering it.
// Valid UTF-8 names come back JSON-escaped, with quote and backslash escaped; bytes that are not
// valid UTF-8 are refused.
TEST_F(CommandsTest, PickFileAnswersTheChosenPathOrNullOrRefusesANameThatIsNotText) {
    struct Row {
        std::optional<std::string> chosen;
        std::string answer;
    };
    const Row rows[] = {
        {"/home/u/Passwords/Logins.XLSX", "ok: \"/home/u/Passwords/Logins.XLSX\""},
        {"/home/u/caf\xc3\xa9 \"x\"\\.xlsx", "ok: \"/home/u/caf\xc3\xa9 \\\"x\\\"\\\\.xlsx\""},
        {std::nullopt, "ok: null"},
        {"/home/u/d\xe9j\xe0/Logins.xlsx",
         "error: That file's name can't be used: it isn't valid text."},
        {"/home/u/\xff", "error: That file's name can't be used: it isn't valid text."},
    };
    std::size_t shown = 0;
    for (const Row& row : rows) {
        auto log = start("pick_file", R"({"purpose":"import"})");
        ASSERT_TRUE(dialogs_->wait_for(++shown));
        dialogs_->answer(shown - 1, row.chosen);
        auto answer = log->first();
        ASSERT_TRUE(answer);
        EXPECT_EQ(describe(*answer), row.answer);
    }
}

// The save dialog is answered with nothing chosen, which yields "ok: null".
TEST_F(CommandsTest, PickBackupDestinationSuggestsTodaysBackupName) {
    // Named before and after the call: a run across midnight may see either day's name.
    const std::string day_before = backup_file_name(std::chrono::system_clock::now());
    auto log = start("pick_backup_destination");
    ASSERT_TRUE(dialogs_->wait_for(1));
    const std::string day_after = backup_file_name(std::chrono::system_clock::now());
    const auto request = dialogs_->shown()[0].request;
    EXPECT_EQ(request.kind, platform::FileDialogRequest::Kind::save);
    EXPECT_EQ(request.title, "Save an encrypted backup");
    EXPECT_EQ(request.filter, (platform::FileFilter{"Quillnest backup", {"quillnest"}}));
    EXPECT_TRUE(request.suggested_name == day_before || request.suggested_name == day_after)
        << request.suggested_name << " is neither " << day_before << " nor " << day_after;
    dialogs_->answer(0, std::nullopt);
    EXPECT_EQ(describe(*log->first()), "ok: null");
}

// POSIX TZ strings put the offset after the name with the sign inverted, so "JST-9" is nine hours
// ahead of UTC. tzset is called after each change so local-time conversion sees the new TZ; the
// last call reloads TZ as restored by ScopedEnv.
TEST(BackupFileName, UsesTheLocalDate) {
    // 2027-03-04 23:30 UTC is already 5 March nine hours east, still 4 March in UTC, and five
    // hours west it is 4 March too.
    const auto when = std::chrono::sys_days{std::chrono::year{2027} / 3 / 4} +
                      std::chrono::hours{23} + std::chrono::minutes{30};
    struct Row {
        const char* tz;
        const char* name;
    };
    for (const Row row : {Row{"JST-9", "Quillnest Backup 2027-03-05.quillnest"},
                          Row{"UTC0", "Quillnest Backup 2027-03-04.quillnest"},
                          Row{"EST5", "Quillnest Backup 2027-03-04.quillnest"}}) {
        quillnest::testing::ScopedEnv tz("TZ", row.tz);
        ::tzset();
        EXPECT_EQ(backup_file_name(when), row.name) << row.tz;
    }
    ::tzset();
}

}  // namespace
}  // namespace quillnest::commands::testing
