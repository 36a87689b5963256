#include "desktop_link.h"

#include <cerrno>
#include <optional>

#include "platform/socket_client.h"

namespace quillnest::native_host {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds time_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

RelayFailure connect_failure(ConnectFailure failure) {
    switch (failure) {
        case ConnectFailure::NotRunning:
            return RelayFailure::NotRunning;
        case ConnectFailure::Busy:
            return RelayFailure::Busy;
        case ConnectFailure::Untrusted:
            return RelayFailure::Untrusted;
        case ConnectFailure::Io:
            break;
    }
    return RelayFailure::Connect;
}

RelayFailure read_failure(protocol::FrameFailure failure) {
    switch (failure) {
        case protocol::FrameFailure::EndOfStream:
            return RelayFailure::Closed;
        case protocol::FrameFailure::TooLarge:
            return RelayFailure::TooLarge;
        case protocol::FrameFailure::TimedOut:
            return RelayFailure::TimedOut;
        case protocol::FrameFailure::Truncated:
        case protocol::FrameFailure::Io:
            break;
    }
    return RelayFailure::Read;
}

// A write that failed because the desktop closed its end: EPIPE when it was gone before we
// wrote, ECONNRESET when it closed with our bytes unread.
bool desktop_has_closed(const protocol::FrameError& error) {
    return error.kind == protocol::FrameFailure::Io &&
           (error.error_number == EPIPE || error.error_number == ECONNRESET);
}

}  // namespace

std::string_view relay_failure_text(RelayFailure failure) {
    switch (failure) {
        case RelayFailure::NotRunning:
            return "not running";
        case RelayFailure::Busy:
            return "busy";
        case RelayFailure::Untrusted:
            return "not our own server";
        case RelayFailure::Connect:
            return "connect failed";
        case RelayFailure::Write:
            return "write failed";
        case RelayFailure::TimedOut:
            return "timed out";
        case RelayFailure::Read:
            return "read failed";
        case RelayFailure::TooLarge:
            return protocol::kMessageTooLargeText;
        case RelayFailure::Closed:
            return "closed";
        case RelayFailure::BadResponse:
            break;
    }
    return "bad response";
}

std::expected<json::Json, RelayFailure> exchange_with_desktop(
    int socket, std::string_view envelope, std::chrono::milliseconds reply_timeout) {
    // The envelope out and the reply back, both within the reply time-out.
    const auto deadline = Clock::now() + reply_timeout;
    std::optional<RelayFailure> write_failure;
    if (auto written = protocol::write_frame(socket, envelope, time_left(deadline)); !written) {
        if (!desktop_has_closed(written.error())) {
            return std::unexpected(written.error().kind == protocol::FrameFailure::TimedOut
                                       ? RelayFailure::TimedOut
                                       : RelayFailure::Write);
        }
        // The desktop answers a host it does not trust at accept and closes without reading
        // us, so it may be gone before or while we write. Its answer is still queued for us:
        // the kernel hands out what was sent before it reports the reset or the end.
        write_failure = RelayFailure::Write;
    }
    auto body = protocol::read_frame(socket, protocol::kMaxPipeReplyBytes, time_left(deadline));
    if (!body)
        return std::unexpected(write_failure.value_or(read_failure(body.error().kind)));

    // A JSON object, or the desktop did not answer properly.
    auto reply = json::parse(*body);
    if (!reply || !reply->is_object())
        return std::unexpected(RelayFailure::BadResponse);
    return std::move(*reply);
}

std::expected<json::Json, RelayFailure> relay_to_desktop(const DesktopLink& link,
                                                         const protocol::Caller& caller,
                                                         const json::Json& request) {
    // 1. The envelope, written compactly.
    auto envelope = json::dump_compact(protocol::envelope_to_json(caller, request));
    if (!envelope)
        return std::unexpected(RelayFailure::Write);

    // 2. A connection to our own user's desktop program, waiting while it is busy.
    auto socket = connect_to_server(link.socket, Clock::now() + link.connect_budget);
    if (!socket)
        return std::unexpected(connect_failure(socket.error()));

    // 3. One envelope, one reply.
    return exchange_with_desktop(socket->get(), *envelope, link.reply_timeout);
}

}  // namespace quillnest::native_host
