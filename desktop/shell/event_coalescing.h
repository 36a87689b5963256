#pragma once
// One kind of event on its way to the page, at most once at a time.
//
// "state-changed" is sent after every browser request, and a browser may send a thousand a
// second. Posting each to the main loop on its own queued them faster than the page could read
// the state, froze the window and grew both processes without limit. The event carries nothing
// but "read the state again", so any number of requests while one is on its way are answered by
// that one, provided it reaches the page after them.
//
// The event goes through three phases: posted (waiting for the main loop), in the page (the
// page's dispatch runs, and the page reads the state), and done. A request while it is posted
// is already covered: the page has not read the state yet. A request while it is in the page
// may have come after the page read the state, so one more is sent when the page is done. So
// at most one event waits for the main loop and one is in the page, whatever the number of
// requests and threads, and no change is ever left unannounced.
//
// Lock-free and without GTK; PageEvents drives it on the main loop.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quillnest::shell {

class CoalescedEvent {
  public:
    // Any thread. True when the caller must post the delivery to the main loop; false when an
    // event already waiting or being delivered takes care of this request.
    bool request() noexcept;

    // The caller could not post the delivery request() asked for (out of memory): back to idle,
    // so that a later request tries again.
    void withdraw() noexcept;

    // Main loop: the posted delivery starts; requests from now on need an event after it.
    void delivering() noexcept;

    // Main loop: the page has taken the event. True when a request came in meanwhile: the
    // caller must post the delivery again (request() will not).
    bool delivered() noexcept;

  private:
    enum Phase : std::uint8_t { Idle, Posted, InPage, InPageAgain };
    std::atomic<std::uint8_t> phase_{Idle};
};

// The newest value of an event whose every value replaces the one before ("update-progress"):
// while a delivery is posted, newer values only replace the one it will send.
class NewestValue {
  public:
    // Any thread. True when the caller must post a delivery.
    bool offer(int value);
    // The caller could not post the delivery offer() asked for.
    void withdraw();
    // Main loop: the posted delivery runs; the value to send (none only after a withdraw).
    std::optional<int> take();

  private:
    std::mutex mutex_;
    std::optional<int> value_;
    bool posted_ = false;
};

}  // namespace quillnest::shell
