#pragma once

// The updater's state as the page shows it.
//
// One of six variants; the JSON object carries the variant's name under "state", first, then the
// variant's fields. The state keeps it in CoreInner::update and changes it only through
// Core::set_update_status, which sends "state-changed" when the value really changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quillnest::state {

class UpdateStatus {
public:
    enum class State : std::uint8_t { unknown, checking, up_to_date, available, installing, failed };

    UpdateStatus() = default;  // unknown

    static UpdateStatus unknown() { return {}; }
    static UpdateStatus checking() { return UpdateStatus(State::checking); }
    // checked_at: RFC 3339 time of the check.
    static UpdateStatus up_to_date(std::string checked_at);
    static UpdateStatus available(std::string version, std::optional<std::string> notes);
    static UpdateStatus installing(std::string version);
    static UpdateStatus failed(std::string version, std::string message);

    State state() const noexcept { return state_; }
    // Fields of the variants that have them; empty (absent for notes) in the others.
    const std::string& checked_at() const noexcept { return checked_at_; }
    const std::string& version() const noexcept { return version_; }
    const std::optional<std::string>& notes() const noexcept { return notes_; }
    const std::string& message() const noexcept { return message_; }

    // Same variant and equal fields; an absent notes equals only an absent one.
    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;

private:
    explicit UpdateStatus(State state) : state_(state) {}

    State state_ = State::unknown;
    std::string checked_at_;
    std::string version_;
    std::optional<std::string> notes_;
    std::string message_;
};

// "unknown", "checking", "up_to_date", "available", "installing", "failed".
std::string_view update_state_name(UpdateStatus::State state) noexcept;

// {"state":"available","version":"0.1.6","notes":null}
json::Json to_json(const UpdateStatus& status);

}  // namespace quillnest::state
