#pragma once

// The state view: the one snapshot of everything the page shows, which it reads with get_state
// when it starts, after each of its own actions and on every "state-changed" event.
//
// Core::state_view builds it under the inner mutex (the vault-file check included); once built it
// shares nothing with the state. state_view_to_json writes it compactly with every key present in
// a fixed order, absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "sheet/sheet.h"
#include "state/core.h"
#include "state/settings.h"
#include "state/update_status.h"

namespace quillnest::state {

// What "platform" says in the view.
inline constexpr std::string_view kPlatformName = "linux";

// The linked workbook, in workbook mode with a source set.
struct ExcelView {
    std::string path;
    std::string file_name;  // file_name_text of the path
    std::string sheet;      // the mapping's sheet
    std::uint64_t count = 0;  // logins loaded; 0 without a loaded workbook
    std::optional<std::string> loaded_at;
    bool encrypted = false;  // the setting, not the session
    std::optional<WorkbookProtection> protection;
    std::optional<std::string> error;
    std::optional<std::string> refresh_note;

    friend bool operator==(const ExcelView&, const ExcelView&) = default;
};

// Members in the key order of the JSON object.
struct StateView {
    std::string app_version;
    std::string platform;
    bool onboarded = false;
    Mode mode = Mode::none;
    LockState lock = LockState::setup;
    bool vault_exists = false;
    std::optional<ExcelView> excel;
    std::uint64_t entry_count = 0;
    std::uint32_t idle_lock_minutes = 0;
    std::uint32_t clipboard_clear_seconds = 0;
    std::vector<std::uint32_t> idle_choices;
    std::vector<std::uint32_t> clipboard_choices;
    bool browser_integration = false;
    bool browser_step_done = false;
    std::vector<std::string> extensions_seen;
    bool auto_update_check = false;
    UpdateStatus update;
    std::optional<LastBrowserAction> last_browser;
    std::optional<std::string> notice;

    friend bool operator==(const StateView&, const StateView&) = default;
};

json::Json to_json(const StateView& view);
json::Json to_json(const LastBrowserAction& action);

// The view as compact JSON text. Texts that are not UTF-8 (none should be) are written with
// U+FFFD in place of the bad bytes, so writing never fails.
std::string state_view_to_json(const StateView& view);

// The last component of a path; the whole path when it has none (the root, a path ending in
// ".."). Only "/" separates: a backslash is an ordinary file-name character here. A separator at
// the end and "." components are ignored.
std::string file_name_text(std::string_view path);

}  // namespace quillnest::state
