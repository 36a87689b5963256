#pragma once

// What the native host's tests share: a stand-in for the desktop program listening on a real
// Unix socket, and a driver that runs a host program with frames on its standard input.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "paths/data_paths.h"
#include "platform/unique_fd.h"
#include "protocol/protocol.h"
#include "support/frames.h"

extern char** environ;

namespace quillnest::testing {

using namespace std::chrono_literals;

// Splits a byte stream into frame bodies; a broken tail is kept as "<broken>".
inline std::vector<std::string> split_frames(std::string_view bytes) {
    std::vector<std::string> bodies;
    while (!bytes.empty()) {
        if (bytes.size() < protocol::kFrameHeaderBytes) {
            bodies.push_back("<broken>");
            break;
        }
        std::array<std::uint8_t, protocol::kFrameHeaderBytes> prefix{};
        std::memcpy(prefix.data(), bytes.data(), prefix.size());
        const std::size_t length = protocol::frame_length(prefix);
        bytes.remove_prefix(prefix.size());
        if (bytes.size() < length) {
            bodies.push_back("<broken>");
            break;
        }
        bodies.emplace_back(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return bodies;
}

// The request id inside an envelope the host sent, or "" when there is none.
inline std::string envelope_request_id(const std::string& envelope) {
    auto value = json::parse(envelope);
    if (!value || !value->is_object() || !value->contains("request"))
        return "";
    const auto& request = (*value)["request"];
    if (!request.is_object() || !request.contains("id") || !request["id"].is_string())
        return "";
    return std::string(request["id"].get_ref<const json::Json::string_t&>());
}

// ---- The desktop's stand-in ------------------------------------------------------------------

// What the stand-in does with one connection's envelope.
struct DesktopAction {
    enum Kind { Reply, Close, Hang } kind = Reply;
    std::string body;  // the reply frame's body, for Reply
};

// Listens on the socket (creating its private folder) and answers each connection with the
// responder's action. Connections are served one after another on one thread.
class TestDesktop {
  public:
    using Responder = std::function<DesktopAction(const std::string& envelope)>;

    TestDesktop(const std::filesystem::path& socket, Responder responder)
        : socket_(socket), responder_(std::move(responder)) {
        std::filesystem::create_directories(socket.parent_path().parent_path());
        if (!create_socket_dir(socket.parent_path()))
            throw std::runtime_error("socket folder");
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 16) != 0) {
            throw std::runtime_error("bind " + socket.string());
        }
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        stop_read_.reset(pipe_fds[0]);
        stop_write_.reset(pipe_fds[1]);
        thread_ = std::thread([this] { serve(); });
    }
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;
    ~TestDesktop() {
        (void)!::write(stop_write_.get(), "x", 1);
        thread_.join();
        std::error_code ignored;
        std::filesystem::remove(socket_, ignored);
    }

    // The envelopes received, in order.
    std::vector<std::string> envelopes() const {
        std::lock_guard lock(mutex_);
        return envelopes_;
    }

    // A responder that answers every request as the desktop would: ok, with the request's id.
    static DesktopAction answer_ok(const std::string& envelope) {
        return {DesktopAction::Reply, R"({"id":")" + envelope_request_id(envelope) +
                                          R"(","ok":true,"result":{"app":"running"},"v":1})"};
    }

  private:
    bool stopped(int timeout_ms) {
        pollfd p{stop_read_.get(), POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0;
    }

    void serve() {
        for (;;) {
            pollfd fds[2] = {{stop_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[0].revents != 0)
                return;
            platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client)
                continue;
            auto body = protocol::read_frame(client.get(), protocol::kMaxPipeEnvelopeBytes, 5s);
            if (!body)
                continue;
            std::string envelope(body->data(), body->size());
            {
                std::lock_guard lock(mutex_);
                envelopes_.push_back(envelope);
            }
            const DesktopAction action = responder_(envelope);
            if (action.kind == DesktopAction::Reply) {
                (void)protocol::write_frame(client.get(), action.body, 5s);
            } else if (action.kind == DesktopAction::Hang) {
                if (stopped(30'000))
                    return;
            }
        }
    }

    std::filesystem::path socket_;
    Responder responder_;
    platform::UniqueFd listener_, stop_read_, stop_write_;
    mutable std::mutex mutex_;
    std::vector<std::string> envelopes_;
    std::thread thread_;
};

// ---- Running a host program ------------------------------------------------------------------

struct HostRun {
    std::vector<std::string> replies;  // frame bodies the host wrote, in order
    int wait_status = -1;              // as waitpid gives it
    std::chrono::milliseconds took{0};

    bool exited_with_zero() const {
        return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    }
};

struct HostCall {
    std::filesystem::path program;
    std::vector<std::string> args;                          // after the program path
    std::map<std::string, std::optional<std::string>> env;  // changes to our environment
    std::string input;                                      // bytes on its standard input, then EOF
    bool close_output = false;                              // its standard output closed at once
    bool own_process_group = false;                         // run it in a process group of its own
};

// The environment of this process with the changes applied (nullopt removes a variable).
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view line(*entry);
        std::string name(line.substr(0, line.find('=')));
        if (!changes.contains(name))
            out.emplace_back(line);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            out.push_back(name + "=" + *value);
    }
    return out;
}

// Started host process with pipes to its standard input and output.
class HostProcess {
  public:
    explicit HostProcess(const HostCall& call) {
        // Writing to a host that has already exited must fail, not kill the test.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        input_.reset(in[1]);
        output_.reset(out[0]);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The host starts with every signal at its default, as a browser starts it: that we
        // ignore SIGPIPE here must not protect it.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        sigset_t all_signals;
        ::sigfillset(&all_signals);
        ::posix_spawnattr_setsigdefault(&attributes, &all_signals);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (call.own_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            ::posix_spawnattr_setpgroup(&attributes, 0);
        }
        ::posix_spawnattr_setflags(&attributes, flags);
        std::vector<std::string> argv_text{call.program.string()};
        argv_text.insert(argv_text.end(), call.args.begin(), call.args.end());
        std::vector<std::string> env_text = environment_with(call.env);
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> out;
            for (auto& text : texts)
                out.push_back(text.data());
            out.push_back(nullptr);
            return out;
        };
        auto argv = pointers(argv_text);
        auto envp = pointers(env_text);
        started_ = std::chrono::steady_clock::now();
        const int rc =
            ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0)
            throw std::runtime_error("spawn " + call.program.string());
        if (call.close_output)
            output_.reset();
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
            if (n <= 0)
                return;  // the host stopped reading
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_input() { input_.reset(); }

    // The next reply frame, or none when the output ends or nothing complete comes in time.
    std::optional<std::string> read_reply(std::chrono::milliseconds timeout = 60s) {
        auto body =
            protocol::read_frame(output_.get(), protocol::kMaxBrowserReplyBytes * 2, timeout);
        if (!body)
            return std::nullopt;
        return std::string(body->data(), body->size());
    }

    // Everything left on the output until it ends, then the exit status.
    HostRun finish(std::chrono::milliseconds timeout = 60s) {
        HostRun run;
        std::string bytes;
        if (output_) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            char buffer[65536];
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p{output_.get(), POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                    break;
                }
                const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
                if (n <= 0)
                    break;
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
        }
        run.replies = split_frames(bytes);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (::waitpid(pid_, &run.wait_status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &run.wait_status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
        run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_);
        return run;
    }

  private:
    pid_t pid_ = -1;
    platform::UniqueFd input_, output_;
    std::chrono::steady_clock::time_point started_;
};

// Runs the host with the call's input, closes its input, and collects what it wrote.
inline HostRun run_host(const HostCall& call) {
    HostProcess host(call);
    host.write(call.input);
    host.close_input();
    return host.finish();
}

}  // namespace quillnest::testing
