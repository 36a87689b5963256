#pragma once
// Events from the program to the page: "state-changed" and "update-progress".
//
// `PageEvents` may be copied and used from any thread. Sending posts to the main loop and returns
// at once, never waiting for it: a sender may hold the state lock, which sync commands on the
// main thread take too. The event's name and its payload travel to the page as arguments of a
// fixed script function (the payload as JSON text that the page parses), never pasted into
// script text. An event sent before the page has loaded, or after the window is gone, is
// dropped.
//
// The two events the program sends are coalesced, so no number of senders can queue work
// without limit: "state-changed" is posted at most once until the main loop takes it, and sent
// once more after the page has handled it when changes came in meanwhile
// (event_coalescing.h); "update-progress" is posted at most once until the main loop takes it,
// which then sends the newest percent.
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quillnest::shell {

inline constexpr std::string_view kStateChangedEvent = "state-changed";
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";

struct EventTarget;  // the window's view, reached on the main thread only

class PageEvents {
public:
    explicit PageEvents(std::shared_ptr<EventTarget> target) : target_(std::move(target)) {}

    // Any event, posted as it is (the stand-in page's tests send their own).
    void send(std::string_view name, const json::Json& payload) const;

    // "state-changed" with no payload (null), coalesced.
    void state_changed() const;
    // "update-progress" with the whole number of percent, coalesced: the newest one wins.
    void update_progress(int percent) const;

    // After a lock: the page's process is ended, taking with it everything the page held, and
    // the page loads afresh on the lock screen; the channel's key is wiped (page_channel.h).
    void lock_page() const;

private:
    std::shared_ptr<EventTarget> target_;
};

}  // namespace quillnest::shell
