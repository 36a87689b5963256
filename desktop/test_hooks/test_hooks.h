#pragma once

// Hooks of the test program (quillnest-desktop-test) only; the program people run has none.
//
// - The command test_idle_tick {"ahead": seconds}: one check of the idle-lock ticker, run on the
//   workers as the ticker runs it, as if `ahead` more seconds had passed since the last activity
//   could have been recorded. It answers whether it locked; when it did, the page hears
//   "state-changed" as after a real tick. So a test sees the whole idle lock without waiting a
//   minute.
// - QUILLNEST_TEST_EXIT_REPORT: when set, the state view as the program leaves it (after the exit
//   lock) is written to that file, so a test can see what closing the window did.
// - The command test_inspection_gate {"hold": [file names]}: an inspection of a file with one of
//   these names stops once it has read the file, before the state keeps it, until a later call
//   leaves the name out (the program's end does not wait for it); without "hold" the held names
//   stay. It answers {"waiting": inspections stopped now, "answered": inspect_file calls
//   answered so far}, so a test holds an inspection as long as it needs, acts meanwhile, then
//   lets it go and sees its answer leave, without timing anything.

#include <asio/any_io_executor.hpp>
#include <string_view>

#include "commands/command_context.h"
#include "shell/command_bridge.h"
#include "state/notifier.h"

namespace quillnest::test_hooks {

// Sets the state's hooks the test commands work through. Before the page can call.
void install(const commands::CommandContext& context);

// True when `name` is a test command; `respond` is then taken and answered. For a command the
// hooks only watch (inspect_file), `respond` is wrapped and false returned.
bool dispatch(const commands::CommandContext& context, const state::StateChangedNotifier& notifier,
              asio::any_io_executor workers, std::string_view name, std::string_view args_json,
              shell::CommandResponder& respond);

// Writes the exit report when QUILLNEST_TEST_EXIT_REPORT names a file.
void report_exit(const commands::CommandContext& context);

}  // namespace quillnest::test_hooks
