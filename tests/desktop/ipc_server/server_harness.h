#pragma once

// What the server's tests share: a server on a real socket in a temporary folder, with a
// handler and a notifier the test controls, and clients that speak raw frames to it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "ipc_server/ipc_server.h"
#include "platform/process_start.h"
#include "platform/unique_fd.h"
#include "protocol/protocol.h"
#include "support/frames.h"
#include "support/temp_folder.h"

namespace quillnest::testing {

using namespace std::chrono_literals;

inline const protocol::AllowedExtensions kTestAllowed = {
    {"aaaabbbbccccddddeeeeffffgggghhhh", "iiiijjjjkkkkllllmmmmnnnnoooopppp"},
    "test@quillnest.test"};
inline const std::string kTestOrigin = "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/";

inline std::string envelope(std::string_view request, std::string_view extension = kTestOrigin) {
    return R"({"caller":{"browser":"chrome","extension":")" + std::string(extension) +
           R"("},"request":)" + std::string(request) + R"(,"v":1})";
}

inline std::string status_envelope(std::string_view id) {
    return envelope(R"({"v":1,"id":")" + std::string(id) + R"(","type":"status"})");
}

inline std::string not_allowed_without_id() {
    return compact(protocol::error_reply(std::nullopt, protocol::ErrorCode::NotAllowed));
}

// The handler's answer in these tests: the request's id and who asked.
inline json::Json echo_reply(const protocol::PipeEnvelope& envelope) {
    return protocol::ok_reply(
        envelope.request.id,
        protocol::sorted_object(
            {{"caller", json::Json(json::Json::string_t(envelope.caller.extension.c_str()))},
             {"type", json::Json(json::Json::string_t(
                          protocol::request_type_name(envelope.request.kind)))}}));
}

inline std::string echo_reply_text(std::string_view id, std::string_view type = "status") {
    return R"({"id":")" + std::string(id) + R"(","ok":true,"result":{"caller":")" + kTestOrigin +
           R"(","type":")" + std::string(type) + R"("},"v":1})";
}

inline sockaddr_un unix_address(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A connected client socket (blocking), or an empty one when nobody listens.
inline platform::UniqueFd connect_raw(const std::filesystem::path& socket) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unix_address(socket);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

// A socket bound to that path and listening, as another server holds one; empty when the name
// cannot be taken.
inline platform::UniqueFd listen_at(const std::filesystem::path& socket, int backlog) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unix_address(socket);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), backlog) != 0)
        return {};
    return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What a client gets back on one connection.
struct Answer {
    std::optional<std::string> reply;  // the first frame, when one came
    bool closed = false;               // the server closed the connection afterwards (or instead)
};

// Reads one reply frame and then waits for the connection to end, within the timeout.
inline Answer read_answer(int fd, std::chrono::milliseconds timeout = 10s) {
    Answer answer;
    auto body = protocol::read_frame(fd, protocol::kMaxPipeReplyBytes, timeout);
    if (body) {
        answer.reply = std::string(body->data(), body->size());
    } else if (body.error().kind != protocol::FrameFailure::EndOfStream &&
               body.error().kind != protocol::FrameFailure::Io) {
        return answer;  // timed out: neither a reply nor a close
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
        char byte;
        answer.closed = ::recv(fd, &byte, 1, 0) <= 0;  // end of stream, or reset by the close
    }
    return answer;
}

// One request on one connection: the reply, if any.
inline std::optional<std::string> request(const std::filesystem::path& socket,
                                          std::string_view body,
                                          std::chrono::milliseconds timeout = 10s) {
    auto fd = connect_raw(socket);
    if (!fd || !send_all(fd.get(), frame(body)))
        return std::nullopt;
    return read_answer(fd.get(), timeout).reply;
}

// A server in a fresh temporary folder, trusting the given program (by default this test
// program itself, so the test's own clients are the "native host").
class ServerFixture {
  public:
    explicit ServerFixture(std::size_t blocking_threads = 4)
        : runtime_(2, blocking_threads),
          socket_(folder_ / "run" / "quillnest" / "quillnest-v1-test") {
        std::filesystem::create_directories(socket_.parent_path().parent_path());
        handler_ = echo_reply;
    }
    ~ServerFixture() {
        server_.reset();
        runtime_.stop();
    }

    ipc_server::PipeServerConfig config() {
        ipc_server::PipeServerConfig config;
        config.socket = socket_;
        config.native_host = platform::own_executable_path();
        config.handler = [this](const protocol::PipeEnvelope& envelope) {
            ++handled;
            return handler_(envelope);
        };
        config.notify = [this] { ++notified; };
        config.allowed = kTestAllowed;
        return config;
    }

    // Starts the server with the config, adjusted by the caller first.
    std::expected<void, ipc_server::ListenError> start(
        std::function<void(ipc_server::PipeServerConfig&)> adjust = {}) {
        auto settings = config();
        if (adjust)
            adjust(settings);
        auto server = ipc_server::run_pipe_server(runtime_, std::move(settings));
        if (!server)
            return std::unexpected(server.error());
        server_ = std::make_unique<ipc_server::PipeServer>(std::move(*server));
        return {};
    }

    void set_handler(std::function<json::Json(const protocol::PipeEnvelope&)> handler) {
        handler_ = std::move(handler);
    }

    ipc_server::PipeServer& server() { return *server_; }
    void stop_server() { server_.reset(); }
    const std::filesystem::path& socket() const { return socket_; }
    const TempFolder& folder() const { return folder_; }

    std::atomic<int> handled{0};
    std::atomic<int> notified{0};

  private:
    TempFolder folder_;
    runtime::Runtime runtime_;
    std::filesystem::path socket_;
    std::function<json::Json(const protocol::PipeEnvelope&)> handler_;
    std::unique_ptr<ipc_server::PipeServer> server_;
};

}  // namespace quillnest::testing
