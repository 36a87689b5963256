#include "shell/page_events.h"

#include "platform/main_loop.h"
#include "shell/event_target.h"

namespace quillnest::shell {

void PageEvents::send(std::string_view name, const json::Json& payload) const {
    // Invalid UTF-8 in a text becomes U+FFFD rather than an exception: an event is never lost.
    auto dumped = payload.dump(-1, ' ', false, json::Json::error_handler_t::replace);
    std::string payload_text(dumped.begin(), dumped.end());
    platform::post_to_main_loop([target = target_, event = std::string(name),
                                 text = std::move(payload_text)] {
        deliver_event(*target, event, text);
    });
}

void PageEvents::state_changed() const { send(kStateChangedEvent, json::Json(nullptr)); }

void PageEvents::update_progress(int percent) const {
    send(kUpdateProgressEvent, json::Json(percent));
}

}  // namespace quillnest::shell
