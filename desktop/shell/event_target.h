#pragma once
// The main-thread side of PageEvents: the web view events go to, cleared when it goes away, the
// events that are sent at most once at a time, and the channel the page's calls come over.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/event_coalescing.h"
#include "shell/page_channel.h"

namespace quillnest::shell {

struct EventTarget {
    WebKitWebView* view = nullptr;  // not owned; main thread only
    // "state-changed": one waiting for the main loop and one in the page at most.
    CoalescedEvent state_changed;
    // "update-progress": the newest percent, posted at most once at a time.
    NewestValue progress;
    // The current page's channel (page_channel.h); none before its hello or after a lock. Main
    // thread only.
    std::shared_ptr<PageChannel> channel;
};

// Calls the bridge script's dispatch function with the name and the payload's JSON text as
// arguments. Main thread only. `done` runs on the main thread once the page has handled the
// event (the dispatch function and what its listeners wait for have finished), or when it
// cannot be delivered: at once without a view, later when the call fails.
void deliver_event(const EventTarget& target, const std::string& name,
                   const std::string& payload_json, std::function<void()> done = {});

// Closes the channel, ends the page's process and loads the start page afresh. Main thread only.
void restart_page(EventTarget& target);

}  // namespace quillnest::shell
