#pragma once

// The browser commands: connecting browsers to the native host from the page.
//
// browser_status and browser_apps only read. browser_install and browser_remove first save the
// browser-filling setting (a failed save changes nothing else), then write or remove the
// integration. browser_open_store turns filling on and installs when it is off, then starts the
// chosen browser on the extension's store page. All are sync: a few small file writes and one
// program start, no waiting.
//
// The integration's folders come from the context (AppServices::browser); without them every
// one of these answers the internal failure.

#include "commands/command_context.h"

namespace quillnest::commands {

Answer browser_status(const CommandContext& context, Args& args);
Answer browser_apps(const CommandContext& context, Args& args);
Answer browser_install(const CommandContext& context, Args& args);
Answer browser_remove(const CommandContext& context, Args& args);
Answer browser_open_store(const CommandContext& context, Args& args);

}  // namespace quillnest::commands
