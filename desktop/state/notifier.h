#pragma once

// The "state-changed" event: tells the page to read the state view again after a change it did not
// make itself (an idle lock, a browser request, a new update status).
//
// A small copyable wrapper around the shell's way of sending the event. The shell's function posts
// to the main loop and never waits, so the notifier may be called from any thread and while any
// lock is held. A failure to send is ignored: the event is a hint, and the page reads the whole
// state whenever it gets one.

#include <functional>
#include <utility>

namespace quillnest::state {

class StateChangedNotifier {
public:
    // Sends nothing (headless use, tests that do not count events).
    StateChangedNotifier() = default;
    explicit StateChangedNotifier(std::function<void()> send) : send_(std::move(send)) {}

    // Sends the event; any number of times, from any thread. Never throws.
    void notify() const noexcept {
        if (!send_)
            return;
        try {
            send_();
        } catch (...) {
            // The window may be closing; the event is dropped.
        }
    }

    // Sends the event, then lets go of the shell's handle.
    void notify_once() && noexcept {
        notify();
        send_ = nullptr;
    }

    explicit operator bool() const noexcept { return static_cast<bool>(send_); }

private:
    std::function<void()> send_;
};

}  // namespace quillnest::state
