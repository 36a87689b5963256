/*
 * Merges repeated requests for a page event so at most one delivery is posted at a time.
 * CoalescedEvent steps through Idle, Posted, InPage and InPageAgain with atomic compare-and-swap;
 * NewestValue keeps only the latest int under a mutex.
 */
#include "shell/event_coalescing.h"

#include <utility>

namespace quillnest::shell {

// Returns true only on Idle to Posted, when the caller must post; a request arriving during
// delivery sets InPageAgain so one more delivery follows.
bool CoalescedEvent::request() noexcept {
    std::uint8_t phase = phase_.load();
    for (;;) {
        std::uint8_t next = phase;
        switch (phase) {
            case Idle:
                next = Posted;
                break;
            case InPage:
                next = InPageAgain;
                break;
            default:
                return false;  // posted, or a repeat already promised
        }
        if (phase_.compare_exchange_weak(phase, next))
            return next == Posted;
    }
}

void CoalescedEvent::withdraw() noexcept {
    phase_.store(Idle);
}

void CoalescedEvent::delivering() noexcept {
    // Only the posted delivery calls this, so the phase is Posted.
    phase_.store(InPage);
}

bool CoalescedEvent::delivered() noexcept {
    std::uint8_t phase = phase_.load();
    for (;;) {
        // A request made while in the page becomes a fresh Posted, and true tells the caller to
        // post again; otherwise the phase returns to Idle.
        const std::uint8_t next = phase == InPageAgain ? Posted : Idle;
        if (phase_.compare_exchange_weak(phase, next))
            return next == Posted;
    }
}

bool NewestValue::offer(int value) {
    std::lock_guard lock(mutex_);
    value_ = value;
    // Only the first offer since the last take or withdraw returns true: offers 1, 2, 3 return
    // true, false, false, and take then gives 3.
    return !std::exchange(posted_, true);
}

void NewestValue::withdraw() {
    std::lock_guard lock(mutex_);
    posted_ = false;
}

std::optional<int> NewestValue::take() {
    std::lock_guard lock(mutex_);
    posted_ = false;
    return std::exchange(value_, std::nullopt);
}

}  // namespace quillnest::shell
