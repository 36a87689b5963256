#include "commands/command_context.h"

#include <utility>

namespace quillnest::commands {

void close_commands(CommandContext& context) {
    context.closed.store(true);
    if (context.core)
        context.core->lock();
}

// ---- Answers -----------------------------------------------------------------------------------

Answer json_answer(const json::Json& value) {
    auto text = json::dump_compact(value);
    if (!text)
        return failure(std::string(shell::kInternalErrorText));
    return JsonText{std::move(*text)};
}

Answer null_answer() {
    return JsonText{ZeroingString("null")};
}

Answer failure(std::string message) {
    return std::unexpected(std::move(message));
}

Answer void_answer(const std::expected<void, std::string>& result) {
    if (!result)
        return failure(result.error());
    return null_answer();
}

Reply::Reply(shell::CommandResponder respond)
    : respond_(shell::answer_once([respond = std::move(respond)](shell::CommandAnswer answer) {
          respond(std::move(answer));
      })) {}

void Reply::operator()(Answer answer) const {
    if (answer) {
        // The bridge's answer is a plain string: this is the one copy of the text it needs.
        respond_({true, std::string(answer->text.data(), answer->text.size())});
    } else {
        respond_({false, std::move(answer).error()});
    }
}

// ---- Arguments ---------------------------------------------------------------------------------

std::string unreadable_payload_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the payload is not valid JSON";
}

Args::Args(std::string_view command, std::string_view payload)
    : command_(command), text_(payload) {}

std::expected<const json::Json*, std::string> Args::payload(std::string_view key) {
    if (!parsed_)
        parsed_.emplace(json::parse(text_));
    if (!*parsed_) {
        return std::unexpected(
            invalid_args_text(command_, key, unreadable_payload_reason(command_, key)));
    }
    return &**parsed_;
}

}  // namespace quillnest::commands
