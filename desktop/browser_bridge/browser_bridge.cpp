#include "browser_bridge/browser_bridge.h"

#include <utility>

#include "common/secret.h"
#include "state/state_view.h"

namespace quillnest::browser_bridge {

ipc_server::RequestHandler browser_request_handler(
    std::shared_ptr<state::Core> core, std::shared_ptr<state::ClipboardWriter> clipboard) {
    return [core = std::move(core),
            clipboard = std::move(clipboard)](const protocol::PipeEnvelope& envelope) {
        // The request's frames held the login's texts (its password and name on their way into
        // the answer, its title into the state) in objects on the stack: gone before the pool's
        // thread goes on, however the request ends.
        struct WipeStackOnExit {
            ~WipeStackOnExit() { wipe_stack(); }
        } wipe;
        return core->handle_browser_request(envelope.caller, envelope.request, *clipboard);
    };
}

std::optional<ipc_server::PipeServer> start_browser_bridge(runtime::Runtime& runtime,
                                                           BridgeSetup setup) {
    // Read without holding anything across the writes below, which take no state lock.
    if (setup.core->state_view().browser_integration)
        (void)browser_integration::install_browser_integration(setup.env);

    ipc_server::PipeServerConfig config;
    config.socket = std::move(setup.socket);
    if (setup.env.program_folder)
        config.native_host = ipc_server::native_host_in(*setup.env.program_folder);
    config.allowed = setup.env.allowed;
    config.handler = browser_request_handler(std::move(setup.core), std::move(setup.clipboard));
    config.notify = [notifier = std::move(setup.notifier)] { notifier.notify(); };
    auto server = ipc_server::run_pipe_server(runtime, std::move(config));
    if (!server)
        return std::nullopt;
    return std::move(*server);
}

}  // namespace quillnest::browser_bridge
