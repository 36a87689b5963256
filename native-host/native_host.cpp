#include "native_host.h"

#include <signal.h>
#include <unistd.h>

#include <variant>
#include <vector>

#include "common/version.h"
#include "desktop_launch.h"
#include "paths/data_paths.h"
#include "platform/process_hardening.h"
#include "platform/process_start.h"

namespace quillnest::native_host {
namespace {

using protocol::ErrorCode;
using String = json::Json::string_t;

json::Json text(std::string_view s) {
    return json::Json(String(s.data(), s.size()));
}

bool ends_with_ascii_lower(std::string_view value, std::string_view lower_suffix) {
    if (value.size() < lower_suffix.size())
        return false;
    value.remove_prefix(value.size() - lower_suffix.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_suffix[i])
            return false;
    }
    return true;
}

// The desktop's reply is passed on only when it answers this request: its "id" is the request's
// id and its "v" the whole number 1 (1.0 does not count). Anything else becomes internal with the
// request's id; so does the desktop's not_allowed with no id for a host it does not trust (a
// copy of us in another folder), which must not read as "the app isn't open": it is open.
bool is_reply_to(const json::Json& reply, std::string_view id) {
    const auto reply_id = reply.find("id");
    const auto version = reply.find("v");
    if (reply_id == reply.end() || version == reply.end())
        return false;
    const auto reply_id_text = json::read_string(*reply_id);
    if (!reply_id_text || *reply_id_text != id)
        return false;
    return protocol::read_protocol_version(*version) == protocol::PROTOCOL_VERSION;
}

json::Json open_app(const std::string& id) {
    if (!launch_desktop_app()) {
        return protocol::error_reply(id, ErrorCode::Internal, protocol::kAppLaunchFailedMessage);
    }
    return protocol::ok_reply(id, protocol::sorted_object({{"launched", true}}));
}

json::Json relay(const protocol::BrowserRequest& request, const protocol::Caller& caller,
                 const json::Json& value, const HostOptions& options) {
    const DesktopLink link{socket_path(), options.connect_budget, options.reply_timeout};
    auto reply = relay_to_desktop(link, caller, value);
    if (reply) {
        if (is_reply_to(*reply, request.id))
            return std::move(*reply);
        return protocol::error_reply(request.id, ErrorCode::Internal);
    }
    if (std::holds_alternative<protocol::StatusRequest>(request.kind)) {
        return protocol::ok_reply(request.id, local_status_result());
    }
    return protocol::error_reply(request.id, ErrorCode::AppNotRunning);
}

}  // namespace

std::optional<protocol::Caller> caller_from_args(std::span<const std::string> args) {
    if (args.empty())
        return std::nullopt;
    const auto after_program = args.subspan(1);
    // 1. Chrome and Edge: the first argument that is an extension origin, wherever it stands.
    for (const auto& argument : after_program) {
        if (argument.starts_with(kChromeExtensionPrefix)) {
            return protocol::Caller{protocol::CallerBrowser::Chrome, argument};
        }
    }
    // 2. Firefox: the manifest's path (".json" in any letter case), then the add-on id.
    if (after_program.size() >= 2 &&
        ends_with_ascii_lower(after_program[0], kFirefoxManifestSuffix)) {
        return protocol::Caller{protocol::CallerBrowser::Firefox, after_program[1]};
    }
    // 3. No caller.
    return std::nullopt;
}

json::Json local_status_result() {
    return protocol::sorted_object({{"app", text("not_running")},
                                    {"app_version", text(kAppVersion)},
                                    {"mode", text("none")},
                                    {"state", text("unknown")}});
}

std::expected<void, protocol::FrameError> send_to_browser(int fd, const json::Json& reply) {
    auto body = json::dump_compact(reply);
    if (!body || body->size() > protocol::kMaxBrowserReplyBytes) {
        body = json::dump_compact(protocol::error_reply(std::nullopt, ErrorCode::Internal));
    }
    return protocol::write_frame(fd, *body);
}

json::Json answer_request(std::string_view body, const std::optional<protocol::Caller>& caller,
                          const HostOptions& options) {
    // 1. JSON.
    auto value = json::parse(body);
    if (!value)
        return protocol::error_reply(std::nullopt, ErrorCode::BadRequest);
    // 2. A request.
    auto request = protocol::parse_request(*value);
    if (!request)
        return protocol::error_reply(request.error());
    // 3. From one of our extensions.
    if (!caller || !protocol::is_allowed_caller(*caller, options.allowed)) {
        return protocol::error_reply(request->id, ErrorCode::NotAllowed);
    }
    // 4. open_app is ours to do; everything else is the desktop's.
    if (std::holds_alternative<protocol::OpenAppRequest>(request->kind)) {
        return open_app(request->id);
    }
    return relay(*request, *caller, *value, options);
}

void run_native_host(std::span<const std::string> args, int input, int output,
                     const HostOptions& options) {
    const auto caller = caller_from_args(args);
    for (;;) {
        auto body = protocol::read_frame(input, protocol::kMaxBrowserRequestBytes);
        if (!body) {
            if (body.error().kind == protocol::FrameFailure::EndOfStream)
                return;
            // Past a bad frame the stream cannot be trusted to be in step: answer and stop.
            (void)send_to_browser(output,
                                  protocol::error_reply(std::nullopt, ErrorCode::BadRequest));
            return;
        }
        if (!send_to_browser(output, answer_request(*body, caller, options)))
            return;
    }
}

int native_host_main(int argc, char** argv, const HostOptions& options) {
    // No core file may hold what passes through us. The host stays dumpable: the desktop's
    // bridge server checks who is calling by reading our /proc/<pid>/exe.
    (void)platform::harden_process_against_core_dumps(platform::Dumpable::Keep);
    // A browser that closes our output must not kill us with SIGPIPE; the write fails instead.
    ::signal(SIGPIPE, SIG_IGN);
    // The desktop programs we start are not waited for.
    (void)platform::reap_children_automatically();
    try {
        const std::vector<std::string> args(argv, argv + argc);
        run_native_host(args, STDIN_FILENO, STDOUT_FILENO, options);
    } catch (...) {
        // Out of memory is the only thing that throws here; the browser sees the host exit.
    }
    return 0;
}

}  // namespace quillnest::native_host
