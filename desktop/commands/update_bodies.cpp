/*
 * Passes each update call's Reply to the program's UpdateCommands and turns its callback into an
 * answer.
 */
#include "commands/update_bodies.h"

#include <utility>

namespace quillnest::commands {

void check_for_update(const CommandContext& context, Args&, Reply reply) {
    if (!context.app.updates) {
        reply(failure(std::string(shell::kInternalErrorText)));
        return;
    }
    // The callback keeps a copy of reply, so the call stays open until the updater calls back; a
    // newer version becomes a JSON string, no update becomes null, and a failure becomes its
    // message.
    context.app.updates->check_for_update(
        [reply](std::expected<std::optional<std::string>, std::string> found) {
            if (!found)
                reply(failure(std::move(found).error()));
            else if (*found)
                reply(json_answer(json::Json(**found)));
            else
                reply(null_answer());
        });
}

void install_update(const CommandContext& context, Args&, Reply reply) {
    if (!context.app.updates) {
        reply(failure(std::string(shell::kInternalErrorText)));
        return;
    }
    context.app.updates->install_update(
        [reply](std::expected<void, std::string> installed) { reply(void_answer(installed)); });
}

}  // namespace quillnest::commands
