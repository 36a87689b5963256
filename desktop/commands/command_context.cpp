/*
 * Provides the plumbing that command bodies share: closing the context, turning results into
 * JSON-text or failure answers, and delivering an answer through a responder wrapped by
 * shell::answer_once. Args holds a command's raw payload and parses it lazily on the first key
 * lookup, caching the outcome so later lookups reuse it. A payload that cannot be parsed refuses
 * every key in the same way. When the only fault is a duplicated key, the payload is parsed again
 * so that only the argument containing the duplicate is refused.
 */
#include "commands/command_context.h"

#include <utility>

namespace quillnest::commands {

// Sets closed first, then locks the core when there is one; a context without a core is only
// marked closed.
void close_commands(CommandContext& context) {
    context.closed.store(true);
    if (context.core)
        context.core->lock();
}

// ---- Answers -----------------------------------------------------------------------------------

Answer json_answer(const json::Json& value) {
    // A value that dump_compact cannot write becomes the generic internal failure text rather than
    // a partial answer.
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

// The caller's responder is wrapped through shell::answer_once, and that stored wrapper is the one
// every call of operator() goes through.
Reply::Reply(shell::CommandResponder respond)
    : respond_(shell::answer_once([respond = std::move(respond)](shell::CommandAnswer answer) {
          respond(std::move(answer));
      })) {}

void Reply::operator()(Answer answer) const {
    if (answer) {
        // Moved, never copied: a list answer of a large vault is megabytes.
        respond_({true, SecretString(std::move(answer->text))});
    } else {
        // The failure text is copied into a SecretString and sent with false as the success flag.
        respond_({false, SecretString(answer.error())});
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
    if (!parsed_) {
        auto strict = json::parse(text_);
        // Only a duplicate-key failure gets the second, first-value-keeping parse; any other parse
        // error is cached as it is.
        if (!strict && strict.error().kind == json::ParseFailure::DuplicateKey) {
            // Read again keeping each first value: the key given twice refuses only the
            // argument that holds it.
            auto kept = json::parse_keeping_first(text_);
            if (kept) {
                parsed_.emplace(std::move(kept->value));
                duplicates_ = std::move(kept->duplicates);
            } else {
                parsed_.emplace(std::unexpected(kept.error()));
            }
        } else {
            parsed_.emplace(std::move(strict));
        }
    }
    // A cached parse error refuses whichever key is asked for, each time with that key in the
    // text.
    if (!*parsed_) {
        return std::unexpected(
            invalid_args_text(command_, key, unreadable_payload_reason(command_, key)));
    }
    for (const json::DuplicateKey& duplicate : duplicates_) {
        if (!(*parsed_)->is_object())
            break;  // no argument is read from it
        // A recorded duplicate with a member is matched by that member, and one with an empty
        // member by its own key. For example, {key "title", member "entry"} refuses "entry" with
        // "duplicate field `title`".
        const bool holds = duplicate.member.empty() ? duplicate.key == key : duplicate.member == key;
        if (holds) {
            const ArgError error{ArgError::Kind::DuplicateField, duplicate.key, {}, {}};
            return std::unexpected(invalid_args_text(command_, key, error.reason()));
        }
    }
    // Points into the cached document held by parsed_, so it stays valid as long as this Args
    // lives.
    return &**parsed_;
}

}  // namespace quillnest::commands
