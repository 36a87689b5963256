/*
 * Builds the six UpdateStatus variants and writes them as JSON. Each factory sets the state and
 * only the fields its variant carries, leaving the others empty. to_json switches on the state,
 * writes its name under "state", and then writes just that variant's fields, with "notes" set to
 * null when absent.
 */
#include "state/update_status.h"

#include <array>
#include <utility>

namespace quillnest::state {

namespace {

// Copies the view's bytes by length into the JSON string type; the text is not checked for UTF-8
// here.
json::Json::string_t json_text(std::string_view text) {
    return json::Json::string_t(text.data(), text.size());
}

}  // namespace

UpdateStatus UpdateStatus::up_to_date(std::string checked_at) {
    UpdateStatus status(State::up_to_date);
    status.checked_at_ = std::move(checked_at);
    return status;
}

UpdateStatus UpdateStatus::available(std::string version, std::optional<std::string> notes) {
    UpdateStatus status(State::available);
    status.version_ = std::move(version);
    // Notes may be absent; to_json then writes null instead of leaving the key out.
    status.notes_ = std::move(notes);
    return status;
}

UpdateStatus UpdateStatus::installing(std::string version) {
    UpdateStatus status(State::installing);
    status.version_ = std::move(version);
    return status;
}

UpdateStatus UpdateStatus::failed(std::string version, std::string message) {
    UpdateStatus status(State::failed);
    status.version_ = std::move(version);
    status.message_ = std::move(message);
    return status;
}

std::string_view update_state_name(UpdateStatus::State state) noexcept {
    static constexpr std::array<std::string_view, 6> kNames = {
        "unknown", "checking", "up_to_date", "available", "installing", "failed"};
    // Indexed by the State enum's numeric value, so these names must stay in the enum's
    // declaration order.
    return kNames[static_cast<std::size_t>(state)];
}

json::Json to_json(const UpdateStatus& status) {
    using State = UpdateStatus::State;
    json::Json out = json::Json::object();
    out["state"] = json_text(update_state_name(status.state()));
    switch (status.state()) {
        // These two variants carry no fields, so their object holds only "state".
        case State::unknown:
        case State::checking:
            break;
        case State::up_to_date:
            out["checked_at"] = json_text(status.checked_at());
            break;
        case State::available:
            out["version"] = json_text(status.version());
            // An available update always has the "notes" key, either as text or as null, so the
            // page can rely on it being present.
            if (status.notes()) {
                out["notes"] = json_text(*status.notes());
            } else {
                out["notes"] = nullptr;
            }
            break;
        case State::installing:
            out["version"] = json_text(status.version());
            break;
        case State::failed:
            out["version"] = json_text(status.version());
            out["message"] = json_text(status.message());
            break;
    }
    return out;
}

}  // namespace quillnest::state
