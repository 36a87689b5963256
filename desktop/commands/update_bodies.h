#pragma once

// The two update commands and what they need of the program.
//
// check_for_update asks the update server and answers the newer version's text, or null when
// the program is up to date; install_update downloads, verifies and installs the update the
// last check found and restarts into it, so it answers only when that failed. Both are tasks,
// and both hand their call to the program's `UpdateCommands`, which does the network transfer on
// the run time's blocking pool and answers from there: a worker never waits on the network.

#include <functional>
#include <optional>
#include <string>

#include "commands/command_context.h"
#include "common/expected.h"

namespace quillnest::commands {

class UpdateCommands {
  public:
    // The newer version, nothing when up to date, or the message for the user.
    using CheckDone = std::function<void(std::expected<std::optional<std::string>, std::string>)>;
    // Only a failure comes back: a successful install has replaced the process.
    using InstallDone = std::function<void(std::expected<void, std::string>)>;

    virtual ~UpdateCommands() = default;
    // Each calls its callback once, later, on another thread.
    virtual void check_for_update(CheckDone done) = 0;
    virtual void install_update(InstallDone done) = 0;
};

// Tasks; without the program's updater they answer kInternalErrorText.
void check_for_update(const CommandContext& context, Args& args, Reply reply);
void install_update(const CommandContext& context, Args& args, Reply reply);

}  // namespace quillnest::commands
