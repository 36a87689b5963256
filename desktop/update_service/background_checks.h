#pragma once

// The background update checks: about a minute after start, then at wake-ups every ten minutes
// whenever the next check is due, 12 hours after a check that answered and 1 hour after one that
// failed (counted from the check's start). Each due wake-up reads the user's choice first: with
// automatic checks off nothing is sent and the due time stays, so turning them on again checks
// at the next wake-up.
//
// The loop waits on asio timers (no thread is held while it waits) and never runs two checks at
// once: the next wait starts when the check has answered. The due times are counted on a clock
// that counts suspend (CLOCK_BOOTTIME seconds), so a computer woken after a night checks at its
// next wake-up and a clock set back changes nothing.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quillnest::update_service {

struct CheckTimes {
    std::chrono::steady_clock::duration first_wait = std::chrono::seconds(60);
    std::chrono::steady_clock::duration wake_up = std::chrono::seconds(600);
    std::int64_t after_success = 43200;  // seconds
    std::int64_t after_failure = 3600;
};

struct BackgroundChecks {
    asio::any_io_executor executor;     // the timers and the loop's own steps
    std::function<std::int64_t()> now;  // seconds on the due clock
    std::function<bool()> enabled;      // auto_update_check, read at each due wake-up
    // Runs one quiet check and calls back once, from any thread: true when it answered (an
    // update or up to date), false when it failed.
    std::function<void(std::function<void(bool)>)> check;
    CheckTimes times;
};

// Starts the loop; it runs until its executor stops.
void start_background_checks(BackgroundChecks checks);

}  // namespace quillnest::update_service
