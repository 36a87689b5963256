#pragma once

// settings.json: the user's preferences and the way the program is used.
//
// The file holds one JSON object (an array of the values in key order is read too), written
// indented by two spaces with its keys in the order of Settings. Reading is strict: one bad key or
// value makes the whole file unreadable, and nothing of it is used. Keys the reader does not know
// are skipped, so an older program reads a newer file; they are gone after the next save.
//
// Start-up never loses the user's settings silently: a file that exists but cannot be read or
// parsed is renamed to settings.json.unreadable before defaults are taken, so the next save does
// not overwrite it. Defaults are never written at start; settings.json comes into being with the
// first save, which is always an atomic write.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "mapping/mapping.h"

namespace quillnest::state {

// How the application is used.
enum class Mode : std::uint8_t { none, excel, vault };

// "none", "excel", "vault".
std::string_view mode_name(Mode mode) noexcept;

// The linked workbook of workbook mode. JSON keys in this order.
struct ExcelSource {
    std::string path;     // full path, as text
    SheetMapping mapping;  // the sheet, header row and columns that hold the logins
    bool encrypted = false;  // the workbook asked for a password; such a source is not read at start

    friend bool operator==(const ExcelSource&, const ExcelSource&) = default;
};

// The idle-lock and clipboard-clear times the state keeps and the page offers, in this order.
inline constexpr std::array<std::uint32_t, 6> kIdleChoices = {1, 5, 15, 30, 60, 240};
inline constexpr std::array<std::uint32_t, 4> kClipboardChoices = {15, 30, 60, 120};
inline constexpr std::uint32_t kDefaultIdleLockMinutes = 15;
inline constexpr std::uint32_t kDefaultClipboardClearSeconds = 30;

bool is_idle_choice(std::uint32_t minutes) noexcept;
bool is_clipboard_choice(std::uint32_t seconds) noexcept;

// The content of settings.json. The file's key order is the order of the members.
struct Settings {
    std::uint32_t version = 1;  // kept as read and written back unchanged
    bool onboarded = false;     // shown by the page; gates nothing
    Mode mode = Mode::none;
    std::optional<ExcelSource> excel;
    std::uint32_t idle_lock_minutes = kDefaultIdleLockMinutes;
    std::uint32_t clipboard_clear_seconds = kDefaultClipboardClearSeconds;
    bool browser_integration = true;
    bool browser_step_done = false;
    std::vector<std::string> extensions_seen;  // "chrome", "firefox", in the order first seen
    bool auto_update_check = true;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Why a settings text was refused: the key concerned and a reason naming JSON types only.
struct SettingsError {
    std::string key;  // empty for the whole text
    std::string reason;

    std::string text() const;
};

// Reads the bytes of settings.json by the rules above. The two times are not snapped here.
std::expected<Settings, SettingsError> read_settings(std::string_view bytes);

// An idle time that is not one of the idle choices becomes 15 minutes, a clipboard time that is not
// one of the clipboard choices 30 seconds.
void snap_choices(Settings& settings) noexcept;

// The JSON object of the settings, keys in file order.
json::Json to_json(const Settings& settings);

// The file's text: the object indented by two spaces, one member per line, and a final line feed.
// Fails only when a text is not UTF-8 (the texts come from JSON and valid paths, so in practice
// never).
std::expected<std::string, SettingsError> settings_file_text(const Settings& settings);

// Where an unreadable settings file is set aside: settings.json.unreadable beside it.
std::filesystem::path unreadable_settings_path(const std::filesystem::path& settings_path);

// What start-up found.
enum class SettingsSource : std::uint8_t {
    Defaults,  // no file (or no regular file: a folder, a pipe), nothing renamed
    File,      // read from the file
    SetAside,  // the file could not be read or parsed and was renamed (or the rename failed)
};

struct LoadedSettings {
    Settings settings;
    SettingsSource source = SettingsSource::Defaults;
};

// Start-up's reading of settings.json, which never fails: the file's settings with the two times
// snapped, or the defaults. A regular file that cannot be read or parsed is renamed to
// settings.json.unreadable (replacing an older one); a failed rename is ignored. The file itself
// is never rewritten here.
LoadedSettings load_settings(const std::filesystem::path& settings_path);

// Whether settings.json is a regular file (never through a link) holding exactly `text`: a save
// that would change nothing need not write.
bool settings_file_holds(const std::filesystem::path& settings_path, std::string_view text);

}  // namespace quillnest::state
