#pragma once
// The main-thread side of PageEvents: the web view events go to, cleared when it goes away.
#include <webkit2/webkit2.h>

#include <string>

namespace quillnest::shell {

struct EventTarget {
    WebKitWebView* view = nullptr;  // not owned; main thread only
};

// Calls the bridge script's dispatch function with the name and the payload's JSON text as
// arguments. Main thread only; does nothing without a view.
void deliver_event(const EventTarget& target, const std::string& name,
                   const std::string& payload_json);

}  // namespace quillnest::shell
