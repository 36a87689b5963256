#pragma once

// What a child program writes to a pipe, read by the test that started it.

#include <unistd.h>

#include <cstddef>
#include <string>

namespace quillnest::testing {

// Everything written to the pipe until every writer has closed its end; closes `fd`, our end.
inline std::string read_until_closed(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace quillnest::testing
