#pragma once
// The contract between the page's command bridge and the command layer.
//
// The page calls a command by name with one JSON object of arguments. The shell hands the name
// and the arguments, as compact JSON text, to the `CommandHandler`, together with a
// `CommandResponder` that takes the one answer. The handler answers false when the name is not
// a command; the bridge then answers "Command <name> not found" itself. Otherwise the call is
// answered exactly once, now or later, from any thread: the bridge moves the answer to the main
// loop, where the page gets it. On success `body` is the compact JSON text of the answer value;
// on failure it is the plain message, and the page's promise rejects with an Error whose message
// is exactly that text.
//
// The bridge also keeps the promise when the command layer does not: a handler that throws, or
// a responder dropped without an answer, answers kInternalErrorText, and a second answer is
// dropped. No GTK here, so the command layer and its tests need none.
#include <functional>
#include <string>
#include <string_view>

#include "common/secret.h"

namespace quillnest::shell {

// The body lives in wiping memory all the way to the page: answers carry passwords
// (reveal_password, generate_password), and a list answer is moved along, never copied.
struct CommandAnswer {
    bool ok;
    SecretString body;
};

using CommandResponder = std::function<void(CommandAnswer)>;

using CommandHandler =
    std::function<bool(std::string_view name, std::string_view args_json, CommandResponder)>;

inline constexpr std::string_view kInternalErrorText = "Something went wrong.";

// "Command <name> not found".
std::string command_not_found_text(std::string_view name);

// A responder that passes the first answer to `deliver` and drops later ones. When every copy
// is gone without an answer, `deliver` gets the internal failure. `deliver` runs on the thread
// that answers (or drops the last copy).
CommandResponder answer_once(std::function<void(CommandAnswer)> deliver);

// Runs one call through `handler` with a responder from answer_once(deliver): a name the
// handler does not take is answered "Command <name> not found"; an exception out of the
// handler is answered with the internal failure unless the call was answered already.
void run_command(const CommandHandler& handler, std::string_view name, std::string_view args_json,
                 std::function<void(CommandAnswer)> deliver);

// The handler used until the command layer is wired in: it knows no command.
bool no_commands(std::string_view name, std::string_view args_json, CommandResponder respond);

}  // namespace quillnest::shell
