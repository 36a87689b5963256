#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace quillnest {

// The current UTC time as RFC 3339 text with whole seconds and "Z": 2026-03-01T09:05:07Z.
std::string now_rfc3339();

// A Unix time as RFC 3339 text in UTC, as now_rfc3339 writes it.
std::string format_rfc3339(std::time_t when);

// A Unix time in UTC through a strftime pattern.
std::string format_utc(std::time_t when, const char* pattern);

// The current time in whole seconds since 1970-01-01 UTC.
std::int64_t unix_now();

}  // namespace quillnest
