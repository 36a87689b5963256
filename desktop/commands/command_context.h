#pragma once

// What a command body is given and what it gives back.
//
// Every command runs with a `CommandContext`: the one `Core` of the process and the application's
// services (`AppServices`: the file dialogs, the web-address opener, the clipboard, and later the
// browser integration and the updater). The page's arguments come as `Args`, read by key in the
// command's fixed order; the first refusal is the answer. A body answers with an `Answer` (the
// compact JSON text of its value, or one message for the user), or, when it has to wait for
// something like a dialog, hands its `Reply` on to whatever answers later.
//
// No GTK here: the services are interfaces, and the tests give their own.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_integration/browser_integration.h"
#include "commands/command_args.h"
#include "common/expected.h"
#include "common/json.h"
#include "common/secret.h"
#include "platform/file_dialogs.h"
#include "platform/opener.h"
#include "shell/command_bridge.h"
#include "state/clipboard.h"
#include "state/core.h"

namespace quillnest::commands {

// ---- The state arguments -----------------------------------------------------------------------

class UpdateCommands;  // update_bodies.h

// The application's side of the commands, which the program's main fills in. A command that needs
// a service the program did not supply answers kInternalErrorText.
struct AppServices {
    std::shared_ptr<platform::FileDialogs> dialogs;
    std::shared_ptr<platform::Opener> opener;
    std::shared_ptr<state::ClipboardWriter> clipboard;
    // The browser commands' folders, program folder and allowed extensions.
    std::shared_ptr<const browser_integration::IntegrationEnvironment> browser;
    std::shared_ptr<UpdateCommands> updates;
};

// Shared by every call for the life of the program.
struct CommandContext {
    std::shared_ptr<state::Core> core;
    AppServices app;
    // Where task commands run: the run time's workers.
    asio::any_io_executor tasks;
    // Set once, at exit, before the state is locked for the last time: a task that finishes
    // afterwards locks the state again, so nothing it opened outlives the program's end.
    std::atomic<bool> closed{false};
};

// Marks the context closed and locks the state: the exit step.
void close_commands(CommandContext& context);

// ---- Answers -----------------------------------------------------------------------------------

// The compact JSON text of a successful answer. Wiped when dropped: answers carry passwords
// (reveal_password, generate_password).
struct JsonText {
    ZeroingString text;
};

// A success's JSON text, or the failure's message.
using Answer = std::expected<JsonText, std::string>;

// The value as compact JSON. A text that is not UTF-8 cannot be written: kInternalErrorText.
Answer json_answer(const json::Json& value);
// null, the answer of commands that give nothing back.
Answer null_answer();
// A failure with the message.
Answer failure(std::string message);
// An operation's result: null on success, its message on failure.
Answer void_answer(const std::expected<void, std::string>& result);

// Answers one call exactly once, from any thread. Copies share the call: the first answer wins,
// later ones are dropped, and when the last copy is dropped unanswered the call is answered
// kInternalErrorText, so a body that loses its reply (a dialog that never responds) never leaves
// the page waiting.
class Reply {
  public:
    explicit Reply(shell::CommandResponder respond);

    void operator()(Answer answer) const;

  private:
    shell::CommandResponder respond_;
};

// ---- Arguments ---------------------------------------------------------------------------------

// The payload of one call, read key by key. The JSON text is parsed on the first read, so a
// command without arguments ignores its payload whatever it holds; a payload the strict reader
// refuses fails the first argument read. A key given twice is the one exception: it fails only
// the argument that holds it ("duplicate field `<key>`"), the key itself when the payload
// names an argument twice, and a key the command does not read is ignored with its value.
class Args {
  public:
    Args(std::string_view command, std::string_view payload);

    std::string_view command() const noexcept { return command_; }

    // A key that must be present; the failure is the whole "invalid args ..." text.
    template <class Reader>
    auto required(std::string_view key, Reader&& read)
        -> std::expected<typename decltype(read(std::declval<const json::Json&>()))::value_type,
                         std::string>;

    // A key that may be missing or null, both meaning "not given".
    template <class Reader>
    auto optional(std::string_view key, Reader&& read) -> std::expected<
        std::optional<typename decltype(read(std::declval<const json::Json&>()))::value_type>,
        std::string>;

  private:
    // The parsed payload, or the failure text for key when it cannot be parsed.
    std::expected<const json::Json*, std::string> payload(std::string_view key);

    std::string_view command_;
    std::string_view text_;
    std::optional<std::expected<json::Json, json::ParseError>> parsed_;
    std::vector<json::DuplicateKey> duplicates_;  // keys given twice, each keeping its first value
};

// The reason for a payload the strict JSON reader refuses: "command <command> expected a value
// for key <key> but the payload is not valid JSON". Like every reason it names no value.
std::string unreadable_payload_reason(std::string_view command, std::string_view key);

template <class Reader>
auto Args::required(std::string_view key, Reader&& read)
    -> std::expected<typename decltype(read(std::declval<const json::Json&>()))::value_type,
                     std::string> {
    auto json = payload(key);
    if (!json)
        return std::unexpected(std::move(json).error());
    return required_arg(**json, command_, key, std::forward<Reader>(read));
}

template <class Reader>
auto Args::optional(std::string_view key, Reader&& read) -> std::expected<
    std::optional<typename decltype(read(std::declval<const json::Json&>()))::value_type>,
    std::string> {
    auto json = payload(key);
    if (!json)
        return std::unexpected(std::move(json).error());
    return optional_arg(**json, command_, key, std::forward<Reader>(read));
}

}  // namespace quillnest::commands
