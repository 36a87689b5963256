// A client of the desktop's socket that is not the native host: it connects, sends one frame
// whose body is its second argument, and prints the reply's body. Like the native host it reads
// a reply even when its send failed (a server that refuses it answers and closes without
// reading). Exit codes: 0 a reply came, 2 usage, 3 no connection, 4 the frame could not be sent
// and no reply came, 5 closed without a reply.
//
// usage: ipc-test-client <socket> <body>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "protocol/protocol.h"

int main(int argc, char** argv) {
    using namespace quillnest;
    if (argc != 3)
        return 2;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 3;
    }
    const bool sent = protocol::write_frame(fd, argv[2], std::chrono::seconds(10)).has_value();
    // Generous: a test may hold the reply back while it starts other clients.
    auto reply = protocol::read_frame(fd, protocol::kMaxPipeReplyBytes, std::chrono::seconds(60));
    if (!reply)
        return sent ? 5 : 4;
    std::fwrite(reply->data(), 1, reply->size(), stdout);
    return 0;
}
