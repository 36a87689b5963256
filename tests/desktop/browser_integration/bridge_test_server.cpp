// The desktop's side of the browser bridge without the window: it installs the browser
// integration for the program folder it is given (from the environment's HOME,
// XDG_CONFIG_HOME and QUILLNEST_DATA_DIR, allowing the test extension), prints the statuses as
// one JSON line, starts the socket server at socket_path() trusting that folder's native host,
// prints "ready", and serves until its standard input ends. Each request is answered with what
// the server received: the caller, the request's type and, when it has one, its origin.
//
// usage: bridge-test-server <program folder>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "browser_integration/browser_integration.h"
#include "ipc_server/ipc_server.h"
#include "paths/data_paths.h"

namespace {

using namespace quillnest;

json::Json text(std::string_view s) {
    return json::Json(json::Json::string_t(s.data(), s.size()));
}

json::Json echo(const protocol::PipeEnvelope& envelope) {
    std::vector<std::pair<std::string_view, json::Json>> members = {
        {"browser", text(protocol::caller_browser_name(envelope.caller.browser))},
        {"extension", text(envelope.caller.extension)},
        {"type", text(protocol::request_type_name(envelope.request.kind))},
    };
    if (const auto* list = std::get_if<protocol::ListMatchesRequest>(&envelope.request.kind))
        members.emplace_back("origin", text(list->origin));
    return protocol::ok_reply(envelope.request.id, protocol::sorted_object(std::move(members)));
}

std::string line(const json::Json& value) {
    auto dumped = json::dump_compact(value);
    return dumped ? std::string(dumped->data(), dumped->size()) : "null";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bridge-test-server <program folder>\n";
        return 2;
    }
    const protocol::AllowedExtensions allowed{{QUILLNEST_TEST_EXTENSION_ID},
                                              "native-host-test@quillnest.test"};
    auto env = browser_integration::IntegrationEnvironment::of_this_process();
    env.program_folder = std::filesystem::path(argv[1]);
    env.allowed = allowed;
    auto installed = browser_integration::install_browser_integration(env);
    if (!installed) {
        std::cerr << "install: " << installed.error() << "\n";
        return 1;
    }
    std::cout << line(browser_integration::to_json(*installed)) << std::endl;

    runtime::Runtime runtime(2, 4);
    {
        ipc_server::PipeServerConfig config;
        config.socket = socket_path();
        config.native_host = ipc_server::native_host_in(*env.program_folder);
        config.handler = echo;
        config.notify = [] {};
        config.allowed = allowed;
        auto server = ipc_server::run_pipe_server(runtime, std::move(config));
        if (!server) {
            std::cerr << "server: " << server.error().error.text() << "\n";
            return 1;
        }
        std::cout << "ready" << std::endl;
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    }
    runtime.stop();
    return 0;
}
