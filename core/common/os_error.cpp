#include "common/os_error.h"

#include <cerrno>
#include <cstring>

namespace quillnest {

IoError IoError::last() { return from_errno(errno); }

std::string IoError::text() const {
    if (code_ == 0) return custom_;
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not live in buffer.
    const char* message = strerror_r(code_, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code_) + ")";
}

}  // namespace quillnest
