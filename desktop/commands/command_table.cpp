#include "commands/command_table.h"

#include <array>

namespace quillnest::commands {

namespace {

constexpr auto S = Runs::sync;
constexpr auto T = Runs::task;

constexpr std::array kCommands = {
    CommandSpec{"get_state", S, answers<get_state>},
    CommandSpec{"activity", S, answers<activity>},
    CommandSpec{"dismiss_notice", S, answers<dismiss_notice>},
    CommandSpec{"lock", S, answers<lock>},
    CommandSpec{"copy_generated", S, answers<copy_generated>},
    CommandSpec{"generate_password", S, answers<generate_password>},
    CommandSpec{"password_strength", S, answers<password_strength>},
    CommandSpec{"cancel_pending", S, answers<cancel_pending>},
    CommandSpec{"reset_mode", S, answers<reset_mode>},
    CommandSpec{"set_preferences", S, answers<set_preferences>},
    CommandSpec{"finish_browser_step", S, answers<finish_browser_step>},
    CommandSpec{"pick_file", T, pick_file},
    CommandSpec{"pick_backup_destination", T, pick_backup_destination},
};

}  // namespace

std::span<const CommandSpec> command_table() {
    return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& command : kCommands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

}  // namespace quillnest::commands
