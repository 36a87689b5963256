#pragma once

// Dispatch: the command handler the shell calls for every call from the page.
//
// dispatch_command looks the name up in the command table; a name it does not know is left to
// the bridge (false: "Command <name> not found"). A sync command runs at once on the calling
// thread; a task is posted to the context's executor and dispatch returns at once. Either way
// the body reads its arguments in the table's order (the first refusal answers, later ones are
// not looked at, and the operation does not run) and answers.
//
// Every call taken is answered exactly once, from whichever thread finishes it: a body that
// throws answers "Something went wrong.", a body that answers twice has its second answer
// dropped, and a reply dropped unanswered (a dialog that never closes, a task never run because
// the run time stopped) answers "Something went wrong." when its last copy goes. Nothing here
// ends the program.

#include <memory>
#include <string_view>

#include "commands/command_context.h"
#include "shell/command_bridge.h"

namespace quillnest::commands {

// False when name is not a command; otherwise the call is answered through respond, now or
// later. The context must outlive every task; a task holds a share of it.
bool dispatch_command(const std::shared_ptr<CommandContext>& context, std::string_view name,
                      std::string_view args_json, shell::CommandResponder respond);

// dispatch_command over one context, as the shell takes it.
shell::CommandHandler command_handler(std::shared_ptr<CommandContext> context);

}  // namespace quillnest::commands
