#pragma once
// The desktop program's server for the native host: the Windows program's named pipe, here a
// Unix-domain stream socket at socket_path() in the private socket folder.
//
// A connection carries exactly one request. The native host connects, writes one framed
// envelope and reads one framed reply; then both sides close, and a second frame is never read.
//
// - Accepting runs on the run time's workers. Trust is decided at accept, before anything else:
//   our own uid, and the native host file beside us as the client's program
//   (platform/peer_check.h). Any other client (a copy of the host in another folder, a leftover
//   of an older install, any other program) is answered not_allowed with no id in one send
//   that never waits, and closed at once: nothing of it is read, and it never counts against
//   the limit below, so no program of the user can keep the native host out by holding
//   connections open, while a host we refuse still learns why.
// - At most 16 trusted connections are served at once; later clients wait in the listen backlog
//   until a slot frees (the native host retries a full backlog for 20 s). Transient accept
//   failures (interrupted, aborted, out of descriptors, buffers or memory) pause the loop
//   briefly and never end the server.
// - Each connection runs on a strand of its own, from its first step to its close.
// - The whole request frame must arrive within 10 s of the accept. A refused envelope gets its
//   error; an accepted one is answered by the request handler on the blocking pool, after which
//   the state-changed notifier runs once, whatever the handler did (a handler that throws is
//   answered internal with no id).
// - The reply has its own 10 s to be written; then the connection is closed.
// Nothing is shown or logged: a client that breaks the rules is closed without a reply.
//
// The handler, the notifier, the trusted program and the allowed extensions come from the
// caller, so tests run the server with their own; nothing here reads the environment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/expected.h"
#include "common/json.h"
#include "ipc_server/native_host_path.h"
#include "ipc_server/platform/socket_listener.h"
#include "protocol/protocol.h"
#include "runtime/runtime.h"

namespace quillnest::ipc_server {

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};  // the whole request frame
inline constexpr std::chrono::milliseconds kReplyTimeout{10'000};    // writing the reply
inline constexpr std::chrono::milliseconds kAcceptBackOff{100};

// Answers one accepted envelope with a ProtocolReply. Runs on the blocking pool, several at once.
using RequestHandler = std::function<json::Json(const protocol::PipeEnvelope&)>;
// Tells the page to read the state again ("state-changed"). Runs on the blocking pool.
using StateChangedNotifier = std::function<void()>;

struct PipeServerConfig {
    std::filesystem::path socket;  // the product passes socket_path()
    // The only program whose connections are answered; the product passes
    // native_host_exe_path(). None trusts nobody.
    std::optional<std::filesystem::path> native_host;
    RequestHandler handler;
    StateChangedNotifier notify;
    protocol::AllowedExtensions allowed = protocol::built_in_allowed_extensions();
    std::chrono::milliseconds request_timeout = kRequestTimeout;
    std::chrono::milliseconds reply_timeout = kReplyTimeout;
};

// A running server. It serves until stop() or its destruction; it must be stopped before the
// run time it runs on is stopped.
class PipeServer {
  public:
    struct State;

    explicit PipeServer(std::shared_ptr<State> state);
    PipeServer(PipeServer&&) noexcept = default;
    PipeServer& operator=(PipeServer&&) noexcept = default;
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    ~PipeServer();

    // Stops accepting and removes the socket file (unless another server has bound the name
    // since). Connections being served finish on their own.
    void stop();

    // Accepts that failed (the server went on, unless the listener itself broke).
    std::uint64_t accept_failures() const;
    // Clients refused at accept (told not_allowed and closed) because they are not the native
    // host run by our user.
    std::uint64_t refused_peers() const;

  private:
    std::shared_ptr<State> state_;
};

// Binds the socket (a stale file from a crash is replaced; a live server there means we do not
// start) and starts accepting on the run time's workers.
std::expected<PipeServer, ListenError> run_pipe_server(runtime::Runtime& runtime,
                                                       PipeServerConfig config);

}  // namespace quillnest::ipc_server
