/*
 * Makes sure each command call gets exactly one answer: a shared AnswerSlot forwards the first
 * answer to deliver, drops later ones, and answers kInternalErrorText when the last responder copy
 * is destroyed unanswered. run_command turns an unknown name or a thrown exception into failure
 * answers.
 */
#include "shell/command_bridge.h"

#include <atomic>
#include <memory>
#include <utility>

namespace quillnest::shell {

namespace {

// Shared by every copy of one responder; the destructor runs when the last copy is gone.
class AnswerSlot {
public:
    explicit AnswerSlot(std::function<void(CommandAnswer)> deliver)
        : deliver_(std::move(deliver)) {}
    AnswerSlot(const AnswerSlot&) = delete;
    AnswerSlot& operator=(const AnswerSlot&) = delete;
    ~AnswerSlot() { answer({false, SecretString(kInternalErrorText)}); }

    void answer(CommandAnswer value) {
        // exchange lets only the first answer through even when answers race on several threads;
        // later answers, the destructor's included, return here.
        if (answered_.exchange(true)) {
            return;
        }
        try {
            deliver_(std::move(value));
        } catch (...) {
            // Delivery only queues work for the main loop; nothing useful is left to do.
        }
    }

private:
    std::function<void(CommandAnswer)> deliver_;
    std::atomic<bool> answered_{false};
};

}  // namespace

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

CommandResponder answer_once(std::function<void(CommandAnswer)> deliver) {
    auto slot = std::make_shared<AnswerSlot>(std::move(deliver));
    return [slot](CommandAnswer value) { slot->answer(std::move(value)); };
}

void run_command(const CommandHandler& handler, std::string_view name, std::string_view args_json,
                 std::function<void(CommandAnswer)> deliver) {
    CommandResponder respond = answer_once(std::move(deliver));
    try {
        // An empty handler is treated as not knowing the name.
        if (!handler || !handler(name, args_json, respond)) {
            respond({false, SecretString(command_not_found_text(name))});
        }
    } catch (...) {
        // If the handler answered before throwing, the slot drops this answer.
        respond({false, SecretString(kInternalErrorText)});
    }
}

bool no_commands(std::string_view, std::string_view, CommandResponder) { return false; }

}  // namespace quillnest::shell
