#pragma once
// The Linux side of the desktop's named pipe: a Unix-domain stream socket that one server owns.
//
// Creating "the first pipe instance" becomes a bind in the private socket folder. A bind that
// finds the name taken probes it with a connect: a refused connect means a file left by a
// program that crashed, which is removed before binding again; an answer means another server
// owns the name, and we do not start. Every descriptor here is close-on-exec (an inherited
// listener would outlive an update's restart and block the new program's server) and
// non-blocking, ready to be handed to asio.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/expected.h"
#include "common/os_error.h"
#include "platform/unique_fd.h"

namespace quillnest::ipc_server {

// Clients beyond those being served wait here; the native host retries a full queue for 20 s.
inline constexpr int kListenBacklog = 64;

enum class ListenFailure : std::uint8_t {
    SocketFolder,  // the private folder cannot be created, or is not private
    InUse,         // another server answers on the socket, or something else has its name
    Io,            // another failure to create, bind or listen
};

struct ListenError {
    ListenFailure kind;
    IoError error;
};

// A listening socket and the file it is bound to, so that only that file is ever removed.
struct Listener {
    platform::UniqueFd fd;
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Creates the socket's folder (0700, checked), binds the socket (file mode 0600), and listens.
std::expected<Listener, ListenError> listen_on_socket(const std::filesystem::path& socket,
                                                      int backlog = kListenBacklog);

// Removes the socket file, unless another server has bound that name since.
void remove_socket_file(const Listener& listener);

// What to do after a failed accept.
enum class AcceptFailure : std::uint8_t {
    Empty,    // nobody waits: wait for the listener to become readable again
    Retry,    // the call was interrupted or the client gave up: try again at once
    BackOff,  // out of descriptors or memory for now: try again after a short pause
    Fatal,    // the listener itself is unusable
};

AcceptFailure classify_accept_error(int error_number);

// Takes the next waiting client, close-on-exec and non-blocking.
std::expected<platform::UniqueFd, AcceptFailure> accept_client(int listener);

// Offers bytes to a client with a single send that never waits and never raises SIGPIPE. True
// when all of them went out; anything less is not retried.
bool send_without_waiting(int client, std::string_view bytes);

}  // namespace quillnest::ipc_server
