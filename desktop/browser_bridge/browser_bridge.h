#pragma once
// The browser bridge in the running program: what the setup step starts and the exit step stops.
//
// At start, while browser filling is on, the integration is written again (manifests and links),
// so a moved program or data folder is repaired; its failure is dropped until the next start.
// Then the socket server starts at socket_path(), trusting only the native host beside the
// program, and hands each accepted envelope to the state's browser-request handler on the run
// time's blocking pool. After each request that reached the handler the page is told to read
// the state again; the notifier posts to the main loop and never waits for it.
//
// The server lives until stop_browser_bridge, which the exit step calls before anything the
// server runs on goes away. A server that cannot start (another instance owns the socket, the
// socket folder is not ours) leaves the program working without a bridge.

#include <memory>
#include <optional>

#include "browser_integration/browser_integration.h"
#include "ipc_server/ipc_server.h"
#include "runtime/runtime.h"
#include "state/clipboard.h"
#include "state/core.h"
#include "state/notifier.h"

namespace quillnest::browser_bridge {

// The server's handler: Core::handle_browser_request with the given clipboard, then wipe_stack
// on the pool's thread, as after a page's command: a fill's frames held the login's texts.
ipc_server::RequestHandler browser_request_handler(
    std::shared_ptr<state::Core> core, std::shared_ptr<state::ClipboardWriter> clipboard);

struct BridgeSetup {
    std::shared_ptr<state::Core> core;
    std::shared_ptr<state::ClipboardWriter> clipboard;
    state::StateChangedNotifier notifier;
    // The integration's folders, the program folder and the allowed extensions; the server
    // trusts the native host in env.program_folder and nothing when that is unknown.
    browser_integration::IntegrationEnvironment env;
    std::filesystem::path socket;  // the program passes socket_path()
};

// Refreshes the integration when it is on, then starts the server. None when the server could
// not start.
std::optional<ipc_server::PipeServer> start_browser_bridge(runtime::Runtime& runtime,
                                                           BridgeSetup setup);

}  // namespace quillnest::browser_bridge
