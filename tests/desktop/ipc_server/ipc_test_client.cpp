// A client of the desktop's socket that is not the native host: it connects, sends one frame
// whose body is its second argument, and prints the reply's body. Exit codes: 0 a reply came,
// 2 usage, 3 no connection, 4 the frame could not be sent, 5 closed without a reply.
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
    if (!protocol::write_frame(fd, argv[2], std::chrono::seconds(10)))
        return 4;
    auto reply = protocol::read_frame(fd, protocol::kMaxPipeReplyBytes, std::chrono::seconds(20));
    if (!reply)
        return 5;
    std::fwrite(reply->data(), 1, reply->size(), stdout);
    return 0;
}
