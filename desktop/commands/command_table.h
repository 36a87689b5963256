#pragma once

// The command table: every command the page may call, how it runs and its body.
//
// A name is compared exactly (Lock and "lock " are not lock). A sync command runs to its end on
// the thread that received the call, the GTK main thread; it does memory work, settings writes
// and the clipboard. A task runs on the run time's workers: everything that may take noticeable
// time (key derivation, reading workbooks, backups, file dialogs) is a task, so the window stays
// responsive.
//
// Adding a command is one row here and one body in bodies.h. Commands whose work is not built
// yet are absent, so the bridge answers "Command <name> not found" for them, never a stand-in.

#include <cstdint>
#include <span>
#include <string_view>

#include "commands/bodies.h"
#include "commands/update_bodies.h"

namespace quillnest::commands {

enum class Runs : std::uint8_t { sync, task };

struct CommandSpec {
    std::string_view name;
    Runs runs;
    ReplyBody body;
};

// Every command, in the page's vocabulary order.
std::span<const CommandSpec> command_table();

// The command of that exact name, or nullptr.
const CommandSpec* find_command(std::string_view name);

// A body that answers before it returns, as a table's body.
template <AnswerBody body>
void answers(const CommandContext& context, Args& args, Reply reply) {
    reply(body(context, args));
}

}  // namespace quillnest::commands
