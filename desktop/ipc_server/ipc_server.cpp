#include "ipc_server/ipc_server.h"

#include <unistd.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "ipc_server/platform/peer_check.h"

namespace quillnest::ipc_server {

using Executor = asio::thread_pool::executor_type;
using Strand = asio::strand<Executor>;

namespace {

// not_allowed with no id: the reply the native host turns into internal with its request's id,
// so the extension hears of a host the desktop refuses instead of a desktop that is not open.
// Its texts are fixed, so writing it cannot fail; were it to, nothing would be sent.
std::string refusal_frame() {
    auto body =
        json::dump_compact(protocol::error_reply(std::nullopt, protocol::ErrorCode::NotAllowed));
    if (!body)
        return {};
    auto frame = protocol::encode_frame(*body);
    return frame ? std::string(frame->data(), frame->size()) : std::string();
}

}  // namespace

// The accept loop. Its fields marked "strand" are touched only on its strand.
struct PipeServer::State : std::enable_shared_from_this<PipeServer::State> {
    State(runtime::Runtime& runtime, PipeServerConfig config_in, Listener& bound)
        : blocking(runtime.blocking()),
          workers(runtime.workers().get_executor()),
          strand(asio::make_strand(workers)),
          config(std::move(config_in)),
          socket_file{{}, bound.path, bound.device, bound.inode},
          acceptor(strand),
          back_off(strand) {
        acceptor.assign(asio::local::stream_protocol(), bound.fd.get());
        bound.fd.release();
    }

    void wait_for_client();
    void on_listener_ready(const std::error_code& error);
    void pause_accepting();
    // Starts serving a client already found trusted; it holds one of the slots until it ends.
    void serve(platform::UniqueFd client);
    void release_slot();
    void stop();

    asio::thread_pool& blocking;
    Executor workers;
    Strand strand;
    const PipeServerConfig config;
    const Listener socket_file;  // the bound file's identity; the descriptor is the acceptor's
    asio::local::stream_protocol::acceptor acceptor;
    asio::steady_timer back_off;
    // What a client we do not trust is told, framed once for all of them.
    const std::string refusal = refusal_frame();
    const uid_t uid = ::geteuid();
    std::size_t active = 0;  // strand: connections being served
    bool waiting = false;    // strand: an async_wait on the listener is pending
    bool paused = false;     // strand: backing off after an accept failure
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> failures{0};
    std::atomic<std::uint64_t> refused{0};
};

namespace {

// One trusted client, from accept to close. Every handler runs on the connection's own strand,
// start() included, except the request handler, which runs on the blocking pool and posts its
// reply back: the deadline's handler may close the socket at any moment, so nothing may touch
// the socket or the timer from another thread.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(std::shared_ptr<PipeServer::State> server, platform::UniqueFd client)
        : server_(std::move(server)),
          socket_(asio::make_strand(server_->workers)),
          deadline_(socket_.get_executor()) {
        socket_.assign(asio::local::stream_protocol(), client.get());
        client.release();
    }

    // The connection's strand: start() must be posted there.
    asio::any_io_executor executor() { return socket_.get_executor(); }

    // On the connection's strand.
    void start() {
        try {
            arm_deadline(server_->config.request_timeout);
            asio::async_read(
                socket_, asio::buffer(prefix_),
                [self = shared_from_this()](const std::error_code& error, std::size_t) {
                    self->on_prefix(error);
                });
        } catch (...) {
            finish();
        }
    }

    // Closes the connection and frees its slot; later calls do nothing.
    void finish() {
        if (finished_)
            return;
        finished_ = true;
        ++deadline_generation_;
        deadline_.cancel();
        std::error_code ignored;
        socket_.close(ignored);
        server_->release_slot();
    }

  private:
    // The deadline closes the connection. A deadline that was replaced or cancelled is ignored
    // even when its handler was already queued.
    void arm_deadline(std::chrono::milliseconds limit) {
        const std::uint64_t generation = ++deadline_generation_;
        deadline_.expires_after(limit);
        deadline_.async_wait([self = weak_from_this(), generation](const std::error_code& error) {
            auto connection = self.lock();
            if (error || !connection || connection->deadline_generation_ != generation)
                return;
            connection->finish();
        });
    }

    void disarm_deadline() {
        ++deadline_generation_;
        deadline_.cancel();
    }

    // read_pipe_frame, in two steps: the length, checked before any of the body is read, then
    // the body.
    void on_prefix(const std::error_code& error) {
        if (error)
            return finish();
        const std::uint32_t length = protocol::frame_length(prefix_);
        if (length > protocol::kMaxPipeEnvelopeBytes)
            return finish();  // too large: closed without a reply, the body never read
        body_.assign(length, '\0');
        asio::async_read(socket_, asio::buffer(body_.data(), body_.size()),
                         [self = shared_from_this()](const std::error_code& error, std::size_t) {
                             self->on_body(error);
                         });
    }

    void on_body(const std::error_code& error) {
        if (error || finished_)
            return finish();
        disarm_deadline();
        auto envelope = protocol::parse_pipe_envelope(body_, server_->config.allowed);
        body_ = ZeroingString();
        if (!envelope)
            return write_reply(protocol::error_reply(envelope.error()));
        asio::post(server_->blocking,
                   [self = shared_from_this(), envelope = std::move(*envelope)]() mutable {
                       json::Json reply = self->run_browser_request(envelope);
                       asio::post(self->socket_.get_executor(),
                                  [self, reply = std::move(reply)] { self->write_reply(reply); });
                   });
    }

    // On the blocking pool: the handler's reply, then the notification, whatever happened.
    json::Json run_browser_request(const protocol::PipeEnvelope& envelope) const {
        const PipeServerConfig& config = server_->config;
        json::Json reply;
        try {
            reply = config.handler(envelope);
        } catch (...) {
            reply = protocol::error_reply(std::nullopt, protocol::ErrorCode::Internal);
        }
        try {
            if (config.notify)
                config.notify();
        } catch (...) {
            // The page misses one redraw; the reply still goes out.
        }
        return reply;
    }

    // write_pipe_frame: compact JSON behind its length, within the reply's own time limit.
    void write_reply(const json::Json& reply) {
        if (finished_)
            return;
        auto body = json::dump_compact(reply);
        if (!body)  // a reply that is not valid UTF-8 cannot be sent as it is
            body = json::dump_compact(
                protocol::error_reply(std::nullopt, protocol::ErrorCode::Internal));
        auto frame = body ? protocol::encode_frame(*body)
                          : std::unexpected(protocol::FrameError{protocol::FrameFailure::Io});
        if (!frame)
            return finish();
        frame_ = std::move(*frame);
        arm_deadline(server_->config.reply_timeout);
        asio::async_write(socket_, asio::buffer(frame_.data(), frame_.size()),
                          [self = shared_from_this()](const std::error_code&, std::size_t) {
                              // Written or not, the connection ends here: one request each.
                              self->finish();
                          });
    }

    std::shared_ptr<PipeServer::State> server_;
    asio::local::stream_protocol::socket socket_;
    asio::steady_timer deadline_;
    std::uint64_t deadline_generation_ = 0;
    bool finished_ = false;
    std::array<std::uint8_t, protocol::kFrameHeaderBytes> prefix_{};
    ZeroingString body_;   // the envelope may carry nothing secret, but the reply frame does
    ZeroingString frame_;  // and both are wiped alike
};

}  // namespace

void PipeServer::State::wait_for_client() {
    if (stopped || waiting || paused || active >= kMaxConnections)
        return;
    waiting = true;
    acceptor.async_wait(asio::socket_base::wait_read,
                        [self = shared_from_this()](const std::error_code& error) {
                            self->on_listener_ready(error);
                        });
}

void PipeServer::State::on_listener_ready(const std::error_code& error) {
    waiting = false;
    if (stopped || error == asio::error::operation_aborted)
        return;
    if (error) {
        ++failures;
        return pause_accepting();
    }
    // Take every waiting client that a free slot allows; the rest stay in the backlog until
    // release_slot() resumes the loop.
    while (active < kMaxConnections) {
        auto client = accept_client(acceptor.native_handle());
        if (client) {
            // Trust is settled here, before the client may take a slot, from what the kernel
            // recorded at connect time. Any other program is told so and closed at once: one
            // send that never waits, nothing read, no timer and no strand of its own, so idle
            // connections from it never keep the native host waiting for a slot. A refusal that
            // does not fit at once is dropped; the client then sees only the close.
            if (is_trusted_peer(client->get(), uid, config.native_host)) {
                serve(std::move(*client));
            } else {
                ++refused;  // counted first: a client that has its answer sees the count
                (void)send_without_waiting(client->get(), refusal);
            }
            continue;
        }
        switch (client.error()) {
            case AcceptFailure::Empty:
                return wait_for_client();
            case AcceptFailure::Retry:
                ++failures;
                continue;
            case AcceptFailure::BackOff:
                ++failures;
                return pause_accepting();
            case AcceptFailure::Fatal:
                ++failures;
                return;  // the listener is unusable: the server ends
        }
    }
}

void PipeServer::State::pause_accepting() {
    paused = true;
    back_off.expires_after(kAcceptBackOff);
    back_off.async_wait([self = shared_from_this()](const std::error_code& error) {
        self->paused = false;
        if (!error)
            self->wait_for_client();
    });
}

void PipeServer::State::serve(platform::UniqueFd client) {
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>(shared_from_this(), std::move(client));
    } catch (...) {
        return;  // closed unanswered; the client sees the connection end
    }
    // The slot is taken here on the accept strand; the connection gives it back through
    // release_slot(), which is posted to this strand and so runs after this handler.
    ++active;
    try {
        asio::post(connection->executor(), [connection] { connection->start(); });
    } catch (...) {
        --active;  // never started: the socket closes with the connection
    }
}

void PipeServer::State::release_slot() {
    asio::post(strand, [self = shared_from_this()] {
        --self->active;
        self->wait_for_client();
    });
}

void PipeServer::State::stop() {
    if (stopped.exchange(true))
        return;
    remove_socket_file(socket_file);
    asio::post(strand, [self = shared_from_this()] {
        std::error_code ignored;
        self->acceptor.close(ignored);
        self->back_off.cancel();
    });
}

PipeServer::PipeServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

PipeServer::~PipeServer() {
    stop();
}

void PipeServer::stop() {
    if (state_)
        state_->stop();
}

std::uint64_t PipeServer::accept_failures() const {
    return state_ ? state_->failures.load() : 0;
}

std::uint64_t PipeServer::refused_peers() const {
    return state_ ? state_->refused.load() : 0;
}

std::expected<PipeServer, ListenError> run_pipe_server(runtime::Runtime& runtime,
                                                       PipeServerConfig config) {
    auto listener = listen_on_socket(config.socket);
    if (!listener)
        return std::unexpected(listener.error());
    std::shared_ptr<PipeServer::State> state;
    try {
        state = std::make_shared<PipeServer::State>(runtime, std::move(config), *listener);
    } catch (const std::system_error& error) {
        remove_socket_file(*listener);
        return std::unexpected(
            ListenError{ListenFailure::Io, IoError::from_errno(error.code().value())});
    } catch (const std::bad_alloc&) {
        remove_socket_file(*listener);
        return std::unexpected(ListenError{ListenFailure::Io, IoError::from_errno(ENOMEM)});
    }
    asio::post(state->strand, [state] { state->wait_for_client(); });
    return PipeServer(std::move(state));
}

}  // namespace quillnest::ipc_server
