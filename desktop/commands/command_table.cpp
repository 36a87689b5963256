/*
 * Holds the fixed table of every command the bridge can dispatch, pairing each name with where it
 * runs and the body that serves it. dispatch_command resolves a call through find_command, and
 * command_table exposes the same rows in order. Bodies that finish at once are wrapped in
 * answers<...> so that all rows share the ReplyBody signature; the last four rows take their Reply
 * themselves because they answer later, from a dialog or the updater.
 */
#include "commands/command_table.h"

#include <array>

#include "commands/browser_bodies.h"

namespace quillnest::commands {

namespace {

// Short aliases keep each row on one line: S rows run on the calling GTK thread, T rows are posted
// to the context's executor.
constexpr auto S = Runs::sync;
constexpr auto T = Runs::task;

// The element type and the row count (40) are deduced from the initializer, so a new row needs no
// size change; the array is constant and static, so pointers into it stay valid for the whole
// program.
constexpr std::array kCommands = {
    CommandSpec{"get_state", S, answers<get_state>}, CommandSpec{"activity", S, answers<activity>},
    CommandSpec{"list_entries", S, answers<list_entries>},
    CommandSpec{"dismiss_notice", S, answers<dismiss_notice>},
    CommandSpec{"lock", S, answers<lock>}, CommandSpec{"get_entry", S, answers<get_entry>},
    CommandSpec{"copy_field", S, answers<copy_field>},
    CommandSpec{"reveal_password", S, answers<reveal_password>},
    CommandSpec{"open_website", S, answers<open_website>},
    CommandSpec{"copy_generated", S, answers<copy_generated>},
    CommandSpec{"generate_password", S, answers<generate_password>},
    CommandSpec{"password_strength", S, answers<password_strength>},
    CommandSpec{"cancel_pending", S, answers<cancel_pending>},
    CommandSpec{"reset_mode", S, answers<reset_mode>},
    CommandSpec{"vault_set_aside", S, answers<vault_set_aside>},
    CommandSpec{"set_preferences", S, answers<set_preferences>},
    CommandSpec{"finish_browser_step", S, answers<finish_browser_step>},
    CommandSpec{"browser_status", S, answers<browser_status>},
    CommandSpec{"browser_apps", S, answers<browser_apps>},
    CommandSpec{"browser_install", S, answers<browser_install>},
    CommandSpec{"browser_remove", S, answers<browser_remove>},
    CommandSpec{"browser_open_store", S, answers<browser_open_store>},
    CommandSpec{"vault_create", T, answers<vault_create>},
    CommandSpec{"vault_unlock", T, answers<vault_unlock>},
    CommandSpec{"change_master_password", T, answers<change_master_password>},
    CommandSpec{"save_entry", T, answers<save_entry>},
    CommandSpec{"delete_entry", T, answers<delete_entry>},
    CommandSpec{"backup_vault", T, answers<backup_vault>},
    CommandSpec{"restore_vault", T, answers<restore_vault>},
    CommandSpec{"inspect_file", T, answers<inspect_file>},
    CommandSpec{"preview_mapping", T, answers<preview_mapping>},
    CommandSpec{"excel_accept", T, answers<excel_accept>},
    CommandSpec{"excel_unlock", T, answers<excel_unlock>},
    CommandSpec{"excel_refresh", T, answers<excel_refresh>},
    CommandSpec{"import_review", T, answers<import_review>},
    CommandSpec{"import_commit", T, answers<import_commit>}, CommandSpec{"pick_file", T, pick_file},
    CommandSpec{"pick_backup_destination", T, pick_backup_destination},
    CommandSpec{"check_for_update", T, check_for_update},
    CommandSpec{"install_update", T, install_update},
};

}  // namespace

std::span<const CommandSpec> command_table() {
    return kCommands;
}

// A linear scan with byte-exact comparison, so "Lock" is not found; the pointer returned points
// into the static array.
const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& command : kCommands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

}  // namespace quillnest::commands
