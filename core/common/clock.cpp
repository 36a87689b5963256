/*
 * Turns Unix seconds into UTC text: gmtime_r splits the time, strftime formats it, and the RFC
 * 3339 helpers apply one pattern.
 */
#include "common/clock.h"

#include <chrono>

namespace quillnest {

std::string format_utc(std::time_t when, const char* pattern) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    // strftime returns 0 when the text needs over 63 characters, giving an empty string.
    std::size_t length = std::strftime(text, sizeof text, pattern, &parts);
    return std::string(text, length);
}

std::string format_rfc3339(std::time_t when) { return format_utc(when, "%Y-%m-%dT%H:%M:%SZ"); }

std::string now_rfc3339() { return format_rfc3339(static_cast<std::time_t>(unix_now())); }

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quillnest
