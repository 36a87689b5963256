/*
 * Runs a repeating idle check on an asio executor. A Ticker re-arms its timer after every check.
 * Each pending wait holds a shared_ptr to the ticker, which keeps it and its Core alive with no
 * other owner. Once a wait ends with an error, nothing re-arms and the ticker is freed.
 * check_idle_lock does one check and notifies only when Core::lock_if_idle reports that it locked.
 */
#include "state/idle_lock.h"

#include <asio/steady_timer.hpp>

#include <utility>

namespace quillnest::state {

namespace {

struct Ticker : std::enable_shared_from_this<Ticker> {
    Ticker(std::shared_ptr<Core> core, StateChangedNotifier notifier,
           asio::any_io_executor executor, std::chrono::steady_clock::duration interval)
        : core(std::move(core)),
          notifier(std::move(notifier)),
          timer(std::move(executor)),
          interval(interval) {}

    void wait() {
        timer.expires_after(interval);
        timer.async_wait([self = shared_from_this()](const std::error_code& error) {
            if (error)
                return;  // cancelled: the run time is stopping
            self->check();
            self->wait();
        });
    }

    void check() noexcept { check_idle_lock(*core, notifier, activity_now()); }

    std::shared_ptr<Core> core;
    StateChangedNotifier notifier;
    asio::steady_timer timer;
    std::chrono::steady_clock::duration interval;
};

}  // namespace

bool check_idle_lock(Core& core, const StateChangedNotifier& notifier, std::int64_t now) noexcept {
    try {
        if (!core.lock_if_idle(now))
            return false;
    } catch (...) {
        return false;  // nothing was changed by a failed check
    }
    notifier.notify();
    return true;
}

void start_idle_lock_ticker(std::shared_ptr<Core> core, StateChangedNotifier notifier,
                            asio::any_io_executor executor,
                            std::chrono::steady_clock::duration interval) {
    // The shared_ptr made here is dropped at once; the copy captured by wait()'s handler is what
    // keeps the ticker running.
    std::make_shared<Ticker>(std::move(core), std::move(notifier), std::move(executor), interval)
        ->wait();
}

}  // namespace quillnest::state
