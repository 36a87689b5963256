/*
 * Renders a StateView as the compact JSON the page reads. Every text goes through
 * json::lossy_string, and optional members become null when absent. The workbook, update and
 * last-browser parts each get their own nested object. The update status is built by its own
 * to_json and then has its string members swapped for lossy copies. file_name_text derives the
 * last path component that the page shows as the workbook's file name.
 */
#include "state/state_view.h"

#include <utility>

namespace quillnest::state {

namespace {

// Texts go in through json::lossy_string: anything that is not UTF-8 becomes U+FFFD, so the
// compact writer cannot refuse them.
json::Json optional_text(const std::optional<std::string>& value) {
    return value ? json::lossy_string(*value) : json::Json(nullptr);
}

json::Json to_json(const ExcelView& excel) {
    json::Json out = json::Json::object();
    out["path"] = json::lossy_string(excel.path);
    out["file_name"] = json::lossy_string(excel.file_name);
    out["sheet"] = json::lossy_string(excel.sheet);
    out["count"] = excel.count;
    out["loaded_at"] = optional_text(excel.loaded_at);
    out["encrypted"] = excel.encrypted;
    // A workbook with no protection information is written as null, so the key is always present.
    out["protection"] = excel.protection ? quillnest::to_json(*excel.protection) : nullptr;
    out["error"] = optional_text(excel.error);
    out["refresh_note"] = optional_text(excel.refresh_note);
    return out;
}

// The update status with its texts made safe the same way.
json::Json safe_update_json(const UpdateStatus& status) {
    // The update's to_json copies its texts raw, so they are cleaned here afterwards. The object
    // it builds is flat, so one pass over its members reaches every string.
    json::Json out = to_json(status);
    for (auto& [key, value] : out.items()) {
        if (value.is_string()) {
            // Takes the stored string by reference so lossy_string can read its bytes before the
            // value is overwritten.
            const auto& s = value.get_ref<const json::Json::string_t&>();
            value = json::lossy_string(std::string_view(s.data(), s.size()));
        }
    }
    return out;
}

}  // namespace

json::Json to_json(const LastBrowserAction& action) {
    json::Json out = json::Json::object();
    out["action"] = json::lossy_string(action.action);
    out["title"] = json::lossy_string(action.title);
    out["site"] = json::lossy_string(action.site);
    out["browser"] = json::lossy_string(action.browser);
    out["at"] = json::lossy_string(action.at);
    return out;
}

json::Json to_json(const StateView& view) {
    json::Json out = json::Json::object();
    out["app_version"] = json::lossy_string(view.app_version);
    out["platform"] = json::lossy_string(view.platform);
    out["onboarded"] = view.onboarded;
    out["mode"] = json::lossy_string(mode_name(view.mode));
    out["lock"] = json::lossy_string(lock_state_name(view.lock));
    out["vault_exists"] = view.vault_exists;
    out["excel"] = view.excel ? to_json(*view.excel) : nullptr;
    out["entry_count"] = view.entry_count;
    out["idle_lock_minutes"] = view.idle_lock_minutes;
    out["clipboard_clear_seconds"] = view.clipboard_clear_seconds;
    json::Json idle = json::Json::array();
    // The choice lists are copied in the view's order, which the page offers as given.
    for (std::uint32_t minutes : view.idle_choices)
        idle.push_back(minutes);
    out["idle_choices"] = std::move(idle);
    json::Json clipboard = json::Json::array();
    for (std::uint32_t seconds : view.clipboard_choices)
        clipboard.push_back(seconds);
    out["clipboard_choices"] = std::move(clipboard);
    out["browser_integration"] = view.browser_integration;
    out["browser_step_done"] = view.browser_step_done;
    json::Json seen = json::Json::array();
    for (const std::string& browser : view.extensions_seen)
        seen.push_back(json::lossy_string(browser));
    out["extensions_seen"] = std::move(seen);
    out["auto_update_check"] = view.auto_update_check;
    out["update"] = safe_update_json(view.update);
    out["last_browser"] = view.last_browser ? to_json(*view.last_browser) : nullptr;
    out["notice"] = optional_text(view.notice);
    return out;
}

// The compact writer can fail, and in that case the page gets an empty object rather than nothing.
std::string state_view_to_json(const StateView& view) {
    auto written = json::dump_compact(to_json(view));
    // Every text above is valid UTF-8, so the writer has nothing to refuse.
    return written ? std::string(written->data(), written->size()) : std::string("{}");
}

std::string file_name_text(std::string_view path) {
    std::string_view last;
    std::string_view rest = path;
    // Walks the path one "/"-separated component at a time, remembering the last one that is
    // neither empty nor ".". For "/home/a/book.xlsx/" that is "book.xlsx", and for "a/./" it is
    // "a".
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (!component.empty() && component != ".")
            last = component;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // With no usable component, as in "/", or a last component of "..", as in "a/..", the whole
    // path is returned unchanged.
    if (last.empty() || last == "..")
        return std::string(path);
    return std::string(last);
}

}  // namespace quillnest::state
