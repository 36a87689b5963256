// Dispatch and the command table: names, modes, the order arguments are read in, their messages,
// and the promise that every call taken is answered exactly once.
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "commands/command_table.h"
#include "commands_test_support.h"

namespace quillnest::commands::testing {
namespace {

// One expected entry of the table: a command's name and whether it runs as Runs::sync or
// Runs::task.
struct ExpectedCommand {
    std::string_view name;
    Runs runs;
};

// The page's whole vocabulary but the five browser commands, which join with their work: 17
// sync commands and 18 tasks.
constexpr ExpectedCommand kExpected[] = {
    {"get_state", Runs::sync},
    {"activity", Runs::sync},
    {"list_entries", Runs::sync},
    {"dismiss_notice", Runs::sync},
    {"lock", Runs::sync},
    {"get_entry", Runs::sync},
    {"copy_field", Runs::sync},
    {"reveal_password", Runs::sync},
    {"open_website", Runs::sync},
    {"copy_generated", Runs::sync},
    {"generate_password", Runs::sync},
    {"password_strength", Runs::sync},
    {"cancel_pending", Runs::sync},
    {"reset_mode", Runs::sync},
    {"vault_set_aside", Runs::sync},
    {"set_preferences", Runs::sync},
    {"finish_browser_step", Runs::sync},
    {"browser_status", Runs::sync},
    {"browser_apps", Runs::sync},
    {"browser_install", Runs::sync},
    {"browser_remove", Runs::sync},
    {"browser_open_store", Runs::sync},
    {"vault_create", Runs::task},
    {"vault_unlock", Runs::task},
    {"change_master_password", Runs::task},
    {"save_entry", Runs::task},
    {"delete_entry", Runs::task},
    {"backup_vault", Runs::task},
    {"restore_vault", Runs::task},
    {"inspect_file", Runs::task},
    {"preview_mapping", Runs::task},
    {"excel_accept", Runs::task},
    {"excel_unlock", Runs::task},
    {"excel_refresh", Runs::task},
    {"import_review", Runs::task},
    {"import_commit", Runs::task},
    {"pick_file", Runs::task},
    {"pick_backup_destination", Runs::task},
    {"check_for_update", Runs::task},
    {"install_update", Runs::task},
};

// A duplicate name fails the set insert and is reported; with no duplicates, equal sizes and every
// expected name found with its mode, the table holds exactly the expected commands. The literal 40
// keeps the expected list from shrinking along with the table unnoticed.
TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
    std::set<std::string_view> names;
    for (const CommandSpec& command : command_table())
        EXPECT_TRUE(names.insert(command.name).second) << "twice: " << command.name;
    EXPECT_EQ(command_table().size(), std::size(kExpected));
    EXPECT_EQ(std::size(kExpected), 40u);
    for (const ExpectedCommand& expected : kExpected) {
        const CommandSpec* found = find_command(expected.name);
        ASSERT_NE(found, nullptr) << expected.name;
        EXPECT_EQ(found->runs, expected.runs) << expected.name;
    }
}

// dispatch_command returns false for any name not in the table, whether it differs by case,
// surrounding spaces, a hyphen or is empty, and then never calls the reply.
TEST_F(CommandsTest, NamesAreComparedExactly) {
    for (std::string_view name : {"Lock", "lock ", " lock", "LOCK", "", "get-state",
                                  "Browser_status", "Check_for_update", "install_update "}) {
        bool answered = false;
        EXPECT_FALSE(
            dispatch_command(context_, name, "{}", [&](shell::CommandAnswer) { answered = true; }))
            << "'" << name << "'";
        EXPECT_FALSE(answered) << "'" << name << "'";
    }
}

TEST_F(CommandsTest, TheShellAnswersNamesThatAreNotCommands) {
    // When dispatch refuses a name, run_command itself answers an error that repeats the name as
    // given, here Lock.
    const shell::CommandHandler handler = command_handler(context_);
    std::optional<shell::CommandAnswer> answer;
    shell::run_command(handler, "Lock", "{}", [&](shell::CommandAnswer a) { answer = a; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "error: Command Lock not found");
}

// The first argument that cannot be read answers; later ones are not looked at.
TEST_F(CommandsTest, ArgumentsAreReadInOrderAndTheFirstRefusalAnswers) {
    struct Row {
        std::string_view name;
        std::string_view args;
        std::string_view answer;
    };
    // Each row goes through call, which also checks that only one answer came. Arguments are read
    // in the command's order, not the payload's: kind before both option records, idle before
    // clipboard and updates, clipboard before browser, newPassword before current, id before
    // field. Text that is not valid JSON refuses only when a command reads a key from it; commands
    // without arguments answer ok: null whatever the payload holds.
    const Row rows[] = {
        {"generate_password", "{}",
         "error: invalid args `kind` for command `generate_password`: command generate_password "
         "missing required key kind"},
        {"generate_password", R"({"kind":"Password"})",
         "error: invalid args `kind` for command `generate_password`: unknown variant, expected "
         "one of `password`, `passcode`"},
        // Both option records are read whatever the kind.
        {"generate_password", R"({"kind":"passcode","password":{"length":"32"}})",
         "error: invalid args `password` for command `generate_password`: invalid type: string, "
         "expected u64"},
        {"generate_password", R"({"kind":"password","passcode":{"words":2.5}})",
         "error: invalid args `passcode` for command `generate_password`: invalid type: "
         "floating-point number, expected u64"},
        {"generate_password", R"({"password":{"length":-1}})",
         "error: invalid args `kind` for command `generate_password`: command generate_password "
         "missing required key kind"},
        {"set_preferences", R"({"idle":4294967296})",
         "error: invalid args `idle` for command `set_preferences`: invalid value: integer, "
         "expected u32"},
        {"set_preferences", R"({"updates":1,"idle":"5","clipboard":-1})",
         "error: invalid args `idle` for command `set_preferences`: invalid type: string, "
         "expected u32"},
        {"set_preferences", R"({"clipboard":-1,"browser":"yes"})",
         "error: invalid args `clipboard` for command `set_preferences`: invalid value: negative "
         "integer, expected u32"},
        {"set_preferences", R"({"browser":null,"updates":1})",
         "error: invalid args `updates` for command `set_preferences`: invalid type: integer, "
         "expected a boolean"},
        // Read, then refused by the state.
        {"set_preferences", R"({"idle":7})", "error: Unsupported idle lock time."},
        {"set_preferences", R"({"idle":5,"clipboard":45})", "error: Unsupported clipboard time."},
        {"copy_generated", R"({"password":null})",
         "error: invalid args `password` for command `copy_generated`: invalid type: null, "
         "expected a string"},
        {"password_strength", R"({"password":["x"]})",
         "error: invalid args `password` for command `password_strength`: invalid type: sequence, "
         "expected a string"},
        {"pick_file", R"({"purpose":1})",
         "error: invalid args `purpose` for command `pick_file`: invalid type: integer, expected "
         "a string"},
        {"pick_file", "[]",
         "error: invalid args `purpose` for command `pick_file`: command pick_file missing "
         "required key purpose"},
        {"copy_field", R"({"field":"password"})",
         "error: invalid args `id` for command `copy_field`: command copy_field missing required "
         "key id"},
        {"copy_field", R"({"id":"x","field":false})",
         "error: invalid args `field` for command `copy_field`: invalid type: boolean, expected a "
         "string"},
        {"change_master_password", R"({"current":"old password"})",
         "error: invalid args `newPassword` for command `change_master_password`: command "
         "change_master_password missing required key newPassword"},
        {"change_master_password", R"({"newPassword":"x","current":7})",
         "error: invalid args `current` for command `change_master_password`: invalid type: "
         "integer, expected a string"},
        {"save_entry", R"({"entry":{"title":"t","websites":[],"username":"","password":""}})",
         "error: invalid args `entry` for command `save_entry`: missing field `notes`"},
        {"save_entry", R"({"entry":[null,"t",[],"",""]})",
         "error: invalid args `entry` for command `save_entry`: invalid length 5, expected struct "
         "EntryInput with 6 elements"},
        {"restore_vault", R"({"password":"x"})",
         "error: invalid args `path` for command `restore_vault`: command restore_vault missing "
         "required key path"},
        {"inspect_file", R"({"path":"/x.xlsx","password":1})",
         "error: invalid args `password` for command `inspect_file`: invalid type: integer, "
         "expected a string"},
        {"preview_mapping", R"({"sheet":"S","headerRow":3.0})",
         "error: invalid args `headerRow` for command `preview_mapping`: invalid type: "
         "floating-point number, expected u64"},
        {"preview_mapping",
         R"({"sheet":"S","columns":[{"column":0,"header":"h","field":"Password"}]})",
         "error: invalid args `columns` for command `preview_mapping`: unknown variant, expected "
         "one of `title`, `website`, `username`, `email`, `password`, `notes`, `extra`, `ignore`"},
        {"excel_accept", R"({"mapping":{"sheet":"S","header_row":0,"columns":[],"extra":1}})",
         "error: invalid args `mapping` for command `excel_accept`: unknown field `extra`, "
         "expected one of `sheet`, `header_row`, `columns`"},
        {"import_commit", R"({"indexes":[0,-1]})",
         "error: invalid args `indexes` for command `import_commit`: invalid value: negative "
         "integer, expected u64"},
        {"import_commit", R"({"indexes":null})",
         "error: invalid args `indexes` for command `import_commit`: invalid type: null, expected "
         "a sequence"},
        // A payload the strict reader refuses: a lone surrogate as JSON.stringify writes it.
        {"password_strength", R"({"password":"\ud800"})",
         "error: invalid args `password` for command `password_strength`: command "
         "password_strength expected a value for key password but the payload is not valid JSON"},
        // A key given twice refuses the argument that holds it, read in its turn, and no other.
        {"copy_generated", R"({"password":"a","password":"b"})",
         "error: invalid args `password` for command `copy_generated`: duplicate field "
         "`password`"},
        {"generate_password", R"({"kind":"password","password":{"length":1,"length":2}})",
         "error: invalid args `password` for command `generate_password`: duplicate field "
         "`length`"},
        {"save_entry",
         R"({"entry":{"id":null,"title":"a","title":"b","websites":[],"username":"",)"
         R"("password":"","notes":""}})",
         "error: invalid args `entry` for command `save_entry`: duplicate field `title`"},
        {"excel_accept",
         R"({"mapping":{"sheet":"S","header_row":0,"columns":[{"column":0,"header":"h",)"
         R"("field":"title","field":"notes"}]}})",
         "error: invalid args `mapping` for command `excel_accept`: duplicate field `field`"},
        // A key the command does not read is ignored, twice or not.
        {"set_preferences", R"({"idle":5,"other":{"x":1,"x":2},"other":0})", "ok: null"},
        // Commands without arguments ignore their payload, whatever it holds.
        {"lock", R"({"anything":[1,2,3]})", "ok: null"},
        {"lock", R"("\udc00")", "ok: null"},
        {"cancel_pending", "not json at all", "ok: null"},
    };
    // No row may reach a platform service: refusals answer before the body runs, and the rows that
    // succeed use neither the clipboard nor a dialog, as the two checks after the loop confirm.
    for (const Row& row : rows)
        EXPECT_EQ(call(row.name, row.args), row.answer) << row.name << " " << row.args;
    EXPECT_TRUE(clipboard_->copies.empty());
    EXPECT_TRUE(dialogs_->shown().empty());
}

// A mistyped password must never come back in an error line: every command is called with a
// value that every reader refuses, under every key the page uses. (Keys are named: they are the
// page's vocabulary, not the user's.)
TEST_F(CommandsTest, NoReasonRepeatsAValueThatWasPassed) {
    // The four values give every reader both a type it refuses and, for text readers, a text it
    // accepts, so refusals come from readers and from command bodies alike.
    const std::string marker = "hunter2-Secret";
    const std::string values[] = {
        "\"" + marker + "\"",
        "[\"" + marker + "\"]",
        "{\"title\":\"" + marker + "\",\"sheet\":[\"" + marker + "\"]}",
        "{\"length\":\"" + marker + "\",\"words\":\"" + marker + "\"}",
    };
    // One payload carries every key with the same value; each command reads only its own keys and
    // ignores the rest.
    const char* keys[] = {"kind",      "password",  "passcode",    "purpose", "idle",
                          "clipboard", "browser",   "updates",     "id",      "field",
                          "query",     "current",   "newPassword", "entry",   "path",
                          "sheet",     "headerRow", "columns",     "mapping", "indexes"};
    // Text values are read, so some commands run (a vault is created with the marker as its
    // password, a backup written to a path named after it): in the test's own folder.
    const std::filesystem::path before = std::filesystem::current_path();
    // Relative paths read from the payload resolve against the current directory, so the test
    // moves into its temporary folder for the loop.
    std::filesystem::current_path(folder_.path());
    // Every command in the table is called with every value, apart from the two that wait for a
    // dialog.
    for (const CommandSpec& command : command_table()) {
        if (command.name == "pick_file" || command.name == "pick_backup_destination")
            continue;  // would wait for a dialog; their refusals are in the table above
        for (const std::string& value : values) {
            // Builds {"kind":V,"password":V,...}: a comma is added before a key only once args
            // holds more than the opening brace.
            std::string args = "{";
            for (const char* key : keys)
                args += std::string(args.size() > 1 ? "," : "") + "\"" + key + "\":" + value;
            args += "}";
            const std::string answer = call(command.name, args);
            // Only error answers are searched; a successful answer returns the data the command
            // produced, not a reason.
            if (answer.starts_with("error: ")) {
                EXPECT_EQ(answer.find(marker), std::string::npos) << command.name << ": " << answer;
            }
        }
    }
    // The current directory belongs to the whole process, so the previous one is restored after
    // the loop.
    std::filesystem::current_path(before);
}

// A sync command runs its body inside dispatch_command on the caller's thread, so by the time
// dispatch returns the answer has arrived and the clipboard write has happened, with no waiting.
TEST_F(CommandsTest, SyncCommandsAnswerOnTheCallingThreadBeforeReturning) {
    std::optional<shell::CommandAnswer> answer;
    std::thread::id answered_on;
    ASSERT_TRUE(dispatch_command(context_, "copy_generated", R"({"password":"pw"})",
                                 [&](shell::CommandAnswer a) {
                                     answer = a;
                                     answered_on = std::this_thread::get_id();
                                 }));
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "ok: 30");
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    ASSERT_EQ(clipboard_->copies.size(), 1u);
    EXPECT_EQ(clipboard_->copies[0].thread, std::this_thread::get_id());
}

// Task commands are queued on the fixture's two-thread pool and dispatch returns before their
// bodies finish; both pick_file calls wait in their dialogs at the same time, which takes both
// workers, and neither answers until its dialog is closed.
TEST_F(CommandsTest, TasksRunOnTheWorkersAndDispatchReturnsAtOnce) {
    auto first = start("pick_file", R"({"purpose":"excel"})");
    auto second = start("pick_file", R"({"purpose":"import"})");
    ASSERT_TRUE(dialogs_->wait_for(2));
    EXPECT_EQ(first->count(), 0u);
    EXPECT_EQ(second->count(), 0u);
    const auto shown = dialogs_->shown();
    for (const auto& dialog : shown)
        EXPECT_NE(dialog.thread, std::this_thread::get_id());
    // The two tasks run side by side, so either may show its dialog first.
    const std::size_t excel = shown[0].request.title == "Choose your password spreadsheet" ? 0 : 1;
    // The dialogs are closed in the other call's order so that each answer must reach its own
    // call: a chosen path answers as a JSON string, a dialog closed without a path answers ok:
    // null.
    dialogs_->answer(1 - excel, "/home/u/b.xlsx");
    dialogs_->answer(excel, std::nullopt);
    EXPECT_EQ(describe(*first->first()), "ok: null");
    EXPECT_EQ(describe(*second->first()), "ok: \"/home/u/b.xlsx\"");
}

// An exception from a service, whether in a sync body on this thread or in a task on a worker,
// becomes the generic error and is still answered once, which call checks.
TEST_F(CommandsTest, ABodyThatThrowsStillAnswersOnce) {
    clipboard_->throws = true;
    EXPECT_EQ(call("copy_generated", R"({"password":"pw"})"), "error: Something went wrong.");
    dialogs_->throws = true;
    EXPECT_EQ(call("pick_backup_destination"), "error: Something went wrong.");
}

// When a dialog's completion is released without being called, the call still answers the generic
// error, exactly once, instead of leaving the page waiting.
TEST_F(CommandsTest, AReplyDroppedUnansweredAnswersOnce) {
    auto log = start("pick_file", R"({"purpose":"backup"})");
    ASSERT_TRUE(dialogs_->wait_for(1));
    dialogs_->drop(0);
    auto answer = log->first();
    ASSERT_TRUE(answer);
    EXPECT_EQ(describe(*answer), "error: Something went wrong.");
    EXPECT_EQ(log->count(), 1u);
}

// AppServices{} supplies no services at all; commands that need the clipboard or a dialog, and the
// two update commands, answer the generic error.
TEST_F(CommandsTest, AServiceTheProgramDidNotSupplyAnswersTheInternalFailure) {
    context_->app = AppServices{};
    EXPECT_EQ(call("copy_generated", R"({"password":"pw"})"), "error: Something went wrong.");
    EXPECT_EQ(call("pick_file", R"({"purpose":"excel"})"), "error: Something went wrong.");
    EXPECT_EQ(call("check_for_update"), "error: Something went wrong.");
    EXPECT_EQ(call("install_update"), "error: Something went wrong.");
}

}  // namespace
}  // namespace quillnest::commands::testing
