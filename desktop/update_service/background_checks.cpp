/*
 * Drives the periodic checks with one Loop that owns itself through shared_ptr: each timer wait
 * and each posted step holds a reference, so it lives while a wait or a check is outstanding. wake
 * compares the due clock with next_due and reads the setting only when due. It then either waits
 * again or starts one check, whose callback posts back to set the next due time and resume
 * waiting.
 */
#include "update_service/background_checks.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <utility>

namespace quillnest::update_service {

namespace {

struct Loop : std::enable_shared_from_this<Loop> {
    explicit Loop(BackgroundChecks parts) : parts(std::move(parts)), timer(this->parts.executor) {}

    void wait(std::chrono::steady_clock::duration duration) {
        timer.expires_after(duration);
        timer.async_wait([self = shared_from_this()](const std::error_code& error) {
            // Any error ends the loop: nothing further is scheduled and the last reference goes.
            if (!error)
                self->wake();
        });
    }

    void wake() {
        const std::int64_t now = parts.now();
        bool on = false;
        if (now >= next_due) {
            try {
                on = parts.enabled();
            } catch (...) {
                on = false;  // the setting could not be read: no check this time
            }
        }
        // Not due, or checks off or unreadable: next_due stays, so a check runs at the first
        // wake-up where it is both due and enabled.
        if (!on) {
            wait(parts.times.wake_up);
            return;
        }
        auto self = shared_from_this();
        auto checked = [self, started = now](bool answered) {
            // Back on the loop's executor: the due time and the timer are the loop's alone.
            asio::post(self->parts.executor, [self, started, answered] {
                // Counted from the check's start. Example: a check started at 1000 that answered
                // is next due at 44200; one that failed is due at 4600.
                self->next_due = started + (answered ? self->parts.times.after_success
                                                     : self->parts.times.after_failure);
                self->wait(self->parts.times.wake_up);
            });
        };
        try {
            parts.check(checked);
        } catch (...) {
            // A check that throws counts as failed and uses after_failure.
            checked(false);
        }
    }

    BackgroundChecks parts;
    asio::steady_timer timer;
    std::int64_t next_due = 0;  // due at once
};

}  // namespace

void start_background_checks(BackgroundChecks checks) {
    auto loop = std::make_shared<Loop>(std::move(checks));
    loop->wait(loop->parts.times.first_wait);
}

}  // namespace quillnest::update_service
