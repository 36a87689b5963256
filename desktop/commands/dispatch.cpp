#include "commands/dispatch.h"

#include <asio/post.hpp>
#include <utility>

#include "commands/command_table.h"

namespace quillnest::commands {

namespace {

// Runs a body and keeps its promise: whatever it throws, the call is answered.
void run_body(CommandContext& context, const CommandSpec& command, std::string_view payload,
              const Reply& reply) {
    try {
        Args args(command.name, payload);
        command.body(context, args, reply);
    } catch (...) {
        reply(failure(std::string(shell::kInternalErrorText)));
    }
    // The program is ending: whatever this call opened is closed again (see CommandContext).
    if (context.closed.load() && context.core)
        context.core->lock();
    // The body's frames held its arguments and answer in objects on the stack (short texts
    // inside them, a hash's blocks of the master password): gone before the thread goes on.
    wipe_stack();
}

}  // namespace

bool dispatch_command(const std::shared_ptr<CommandContext>& context, std::string_view name,
                      std::string_view args_json, shell::CommandResponder respond) {
    const CommandSpec* command = find_command(name);
    if (command == nullptr)
        return false;
    Reply reply(std::move(respond));
    if (command->runs == Runs::sync) {
        run_body(*context, *command, args_json, reply);
        return true;
    }
    try {
        // The payload may hold a password: the task's copy lives in wiping memory.
        asio::post(context->tasks,
                   [context, command, payload = SecretString(args_json), reply]() noexcept {
                       try {
                           run_body(*context, *command, payload.view(), reply);
                       } catch (...) {
                           // Not even the failure could be sent; the reply answers for itself
                           // when its last copy goes.
                       }
                   });
    } catch (...) {
        reply(failure(std::string(shell::kInternalErrorText)));
    }
    return true;
}

shell::CommandHandler command_handler(std::shared_ptr<CommandContext> context) {
    return [context = std::move(context)](std::string_view name, std::string_view args_json,
                                          shell::CommandResponder respond) {
        return dispatch_command(context, name, args_json, std::move(respond));
    };
}

}  // namespace quillnest::commands
