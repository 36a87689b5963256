#pragma once

// The command bodies: what each command does with its decoded arguments.
//
// Most bodies read their arguments in the table's order and hand them to one operation of the
// state, the generator or the strength rating, answering its value or its message unchanged.
// A few combine steps: copy_field and reveal_password count as activity before anything else,
// open_website hands the login's address to the opener in our parser's serialisation,
// copy_field and copy_generated copy with the clipboard time of the moment, and pick_file and
// pick_backup_destination show a file dialog and answer when it closes, without holding a thread
// meanwhile.
//
// A body never holds a state guard while it waits for the main loop (the clipboard, a dialog).

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_context.h"
#include "platform/file_dialogs.h"

namespace quillnest::commands {

// A body that answers before it returns.
using AnswerBody = Answer (*)(const CommandContext& context, Args& args);
// A body that answers through its reply, now or later.
using ReplyBody = void (*)(const CommandContext& context, Args& args, Reply reply);

// ---- Fixed values ------------------------------------------------------------------------------

// The user's own words for the strength rating, in rank order.
inline constexpr std::array<std::string_view, 4> kStrengthUserWords = {"quillnest", "quill nest",
                                                                       "password", "master"};

// One purpose of pick_file: its dialog's title and its one filter.
struct PickPurpose {
    std::string_view purpose;
    std::string_view title;
    std::string_view filter_name;
    std::array<std::string_view, 4> extensions;  // empty ones unused
};

inline constexpr std::array<PickPurpose, 3> kPickPurposes = {{
    {"excel", "Choose your password spreadsheet", "Excel workbook", {"xlsx", "xlsm", "xls"}},
    {"import", "Choose a spreadsheet to import", "Spreadsheet", {"xlsx", "xlsm", "xls", "csv"}},
    {"backup", "Choose an Quillnest backup", "Quillnest backup", {"quillnest"}},
}};

inline constexpr std::string_view kBackupDialogTitle = "Save an encrypted backup";
inline constexpr std::string_view kBackupFilterName = "Quillnest backup";
inline constexpr std::string_view kBackupExtension = "quillnest";

// A chosen path whose bytes are not UTF-8 cannot travel to the page and back as the same file.
inline constexpr std::string_view kUnusableFileNameText =
    "That file's name can't be used: it isn't valid text.";

// "Couldn't open the browser: {error}"
std::string couldnt_open_browser_text(std::string_view error);

// The dialog of a pick_file purpose (compared exactly); nothing for any other text.
std::optional<platform::FileDialogRequest> pick_file_request(std::string_view purpose);

// The save dialog of pick_backup_destination on the given day (local time).
platform::FileDialogRequest backup_destination_request(std::chrono::system_clock::time_point now);

// "Quillnest Backup <YYYY-MM-DD>.quillnest" with the local date of `now`.
std::string backup_file_name(std::chrono::system_clock::time_point now);

// A dialog's outcome as the page gets it: the path as a JSON text, null when nothing was
// chosen, kUnusableFileNameText when the path is not UTF-8.
Answer chosen_path_answer(const std::optional<std::string>& path);

// ---- The bodies, in the order of the command table ---------------------------------------------

// Sync.
Answer get_state(const CommandContext& context, Args& args);
Answer activity(const CommandContext& context, Args& args);
Answer list_entries(const CommandContext& context, Args& args);
Answer dismiss_notice(const CommandContext& context, Args& args);
Answer lock(const CommandContext& context, Args& args);
Answer get_entry(const CommandContext& context, Args& args);
Answer copy_field(const CommandContext& context, Args& args);
Answer reveal_password(const CommandContext& context, Args& args);
Answer open_website(const CommandContext& context, Args& args);
Answer copy_generated(const CommandContext& context, Args& args);
Answer generate_password(const CommandContext& context, Args& args);
Answer password_strength(const CommandContext& context, Args& args);
Answer cancel_pending(const CommandContext& context, Args& args);
Answer reset_mode(const CommandContext& context, Args& args);
Answer vault_set_aside(const CommandContext& context, Args& args);
Answer set_preferences(const CommandContext& context, Args& args);
Answer finish_browser_step(const CommandContext& context, Args& args);

// Tasks.
Answer vault_create(const CommandContext& context, Args& args);
Answer vault_unlock(const CommandContext& context, Args& args);
Answer change_master_password(const CommandContext& context, Args& args);
Answer save_entry(const CommandContext& context, Args& args);
Answer delete_entry(const CommandContext& context, Args& args);
Answer backup_vault(const CommandContext& context, Args& args);
Answer restore_vault(const CommandContext& context, Args& args);
Answer inspect_file(const CommandContext& context, Args& args);
Answer preview_mapping(const CommandContext& context, Args& args);
Answer excel_accept(const CommandContext& context, Args& args);
Answer excel_unlock(const CommandContext& context, Args& args);
Answer excel_refresh(const CommandContext& context, Args& args);
Answer import_review(const CommandContext& context, Args& args);
Answer import_commit(const CommandContext& context, Args& args);
void pick_file(const CommandContext& context, Args& args, Reply reply);
void pick_backup_destination(const CommandContext& context, Args& args, Reply reply);

}  // namespace quillnest::commands
