#pragma once

#include <string>

namespace quillnest {

// A failed system call, or a file operation refused by the program itself. Its text is the
// system's message followed by " (os error N)", or the program's own text alone.
class IoError {
public:
    static IoError from_errno(int code) { return IoError(code, {}); }
    // The current value of errno.
    static IoError last();
    static IoError custom(std::string text) { return IoError(0, std::move(text)); }

    // The errno value; 0 for an error made by the program itself.
    int code() const noexcept { return code_; }
    std::string text() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoError(int code, std::string text) : code_(code), custom_(std::move(text)) {}

    int code_;
    std::string custom_;
};

}  // namespace quillnest
