#include "shell/page_events.h"

#include "platform/main_loop.h"
#include "shell/event_target.h"

namespace quillnest::shell {

namespace {

std::string payload_text(const json::Json& payload) {
    // Invalid UTF-8 in a text becomes U+FFFD rather than an exception: an event is never lost.
    auto dumped = payload.dump(-1, ' ', false, json::Json::error_handler_t::replace);
    return std::string(dumped.begin(), dumped.end());
}

// Main loop: hands "state-changed" to the page; once the page is done with it, sends it again
// if more changes were announced meanwhile.
void deliver_state_changed(const std::shared_ptr<EventTarget>& target) {
    target->state_changed.delivering();
    deliver_event(*target, std::string(kStateChangedEvent), "null", [target] {
        if (target->state_changed.delivered())
            platform::post_to_main_loop([target] { deliver_state_changed(target); });
    });
}

}  // namespace

void PageEvents::send(std::string_view name, const json::Json& payload) const {
    platform::post_to_main_loop([target = target_, event = std::string(name),
                                 text = payload_text(payload)] {
        deliver_event(*target, event, text);
    });
}

void PageEvents::state_changed() const {
    if (!target_->state_changed.request())
        return;  // the event on its way covers this change too
    try {
        platform::post_to_main_loop([target = target_] { deliver_state_changed(target); });
    } catch (...) {
        target_->state_changed.withdraw();
        throw;
    }
}

void PageEvents::update_progress(int percent) const {
    if (!target_->progress.offer(percent))
        return;  // the posted delivery sends the newest percent
    try {
        platform::post_to_main_loop([target = target_] {
            if (auto newest = target->progress.take())
                deliver_event(*target, std::string(kUpdateProgressEvent),
                              payload_text(json::Json(*newest)));
        });
    } catch (...) {
        target_->progress.withdraw();
        throw;
    }
}

void PageEvents::lock_page() const {
    // Bounded by its cause: a lock needs an unlock before it can come again.
    platform::post_to_main_loop([target = target_] { restart_page(*target); });
}

}  // namespace quillnest::shell
