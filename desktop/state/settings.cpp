/*
 * Turns settings.json bytes into a Settings value and back. read_settings parses the text and
 * passes each member to read_key, matched by key name or by position in kSettingsKeys. read_key
 * picks a typed reader for each key, stops at the first refusal, and lets keys it does not know
 * pass untouched. load_settings connects this to the disk: read_whole_file fetches a regular file
 * without blocking, a parsed result has its two times snapped to the offered choices, and any
 * other existing file is renamed aside. Writing goes back out through to_json and
 * settings_file_text, and settings_file_holds lets a save that would change nothing be skipped.
 */
#include "state/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "commands/command_args.h"
#include "common/utf8.h"
#include "paths/file_write.h"
#include "platform/unique_fd.h"

namespace quillnest::state {

namespace {

using commands::ArgError;

// Indexed by the numeric value of Mode, so this order must stay none, excel, vault to match the
// enum; both mode_name and read_mode rely on it.
constexpr std::array<std::string_view, 3> kModeNames = {"none", "excel", "vault"};

// The keys of settings.json in file order; the array form lists the values in this order.
constexpr std::array<std::string_view, 10> kSettingsKeys = {
    "version",           "onboarded",           "mode",
    "excel",             "idle_lock_minutes",   "clipboard_clear_seconds",
    "browser_integration", "browser_step_done", "extensions_seen",
    "auto_update_check",
};

// Appended to the whole file name, not swapped for its extension, so settings.json becomes
// settings.json.unreadable.
constexpr std::string_view kUnreadableSuffix = ".unreadable";

// The key is attached here so SettingsError::text can prefix it to the reader's reason.
SettingsError refused(std::string_view key, const ArgError& error) {
    return {std::string(key), error.reason()};
}

// Reads one member into place. Null is refused by every reader, as the file's rules want.
template <class T, class Reader>
std::expected<void, SettingsError> read_member(std::string_view key, const json::Json& value,
                                               T& target, Reader read) {
    // The target is assigned only on success, so a refused value leaves the member as it was.
    auto decoded = read(value);
    if (!decoded)
        return std::unexpected(refused(key, decoded.error()));
    target = std::move(*decoded);
    return {};
}

// Only a JSON string naming one of kModeNames is accepted; the matching index is cast straight to
// Mode.
std::expected<Mode, ArgError> read_mode(const json::Json& value) {
    auto text = json::read_string(value);
    if (!text)
        return std::unexpected(
            ArgError{ArgError::Kind::WrongType, {}, json::type_name(value), "enum Mode"});
    for (std::size_t i = 0; i < kModeNames.size(); ++i) {
        if (*text == kModeNames[i])
            return static_cast<Mode>(i);
    }
    return std::unexpected(
        ArgError{ArgError::Kind::UnknownVariant, {}, {}, "`none`, `excel`, `vault`"});
}

std::expected<std::string, ArgError> read_plain_text(const json::Json& value) {
    auto text = json::read_string(value);
    if (!text)
        return std::unexpected(
            ArgError{ArgError::Kind::WrongType, {}, json::type_name(value), "a string"});
    return std::string(*text);
}

// null, or an object whose path, mapping and encrypted are all present; other keys are skipped.
std::expected<std::optional<ExcelSource>, ArgError> read_excel(const json::Json& value) {
    // A null source is read as "no workbook linked" and becomes an empty optional.
    if (value.is_null())
        return std::optional<ExcelSource>();
    if (!value.is_object())
        return std::unexpected(
            ArgError{ArgError::Kind::WrongType, {}, json::type_name(value), "struct ExcelSource"});
    ExcelSource source;
    // All three keys are checked before any is read, so a missing key is reported as MissingField
    // even when another key also holds a wrongly typed value.
    for (std::string_view key : {"path", "mapping", "encrypted"}) {
        if (value.find(key) == value.end())
            return std::unexpected(ArgError{ArgError::Kind::MissingField, std::string(key), {}, {}});
    }
    auto path = read_plain_text(value.at("path"));
    if (!path)
        return std::unexpected(path.error());
    auto mapping = commands::sheet_mapping_arg(value.at("mapping"));
    if (!mapping)
        return std::unexpected(mapping.error());
    auto encrypted = commands::bool_arg(value.at("encrypted"));
    if (!encrypted)
        return std::unexpected(encrypted.error());
    source.path = std::move(*path);
    source.mapping = std::move(*mapping);
    source.encrypted = *encrypted;
    return std::optional<ExcelSource>(std::move(source));
}

std::expected<void, SettingsError> read_key(std::string_view key, const json::Json& value,
                                            Settings& out) {
    // Each element of extensions_seen must itself be a string; the first non-string element
    // refuses the whole list.
    auto texts = [](const json::Json& v) { return commands::list_arg(v, read_plain_text); };
    if (key == "version") return read_member(key, value, out.version, commands::u32_arg);
    if (key == "onboarded") return read_member(key, value, out.onboarded, commands::bool_arg);
    if (key == "mode") return read_member(key, value, out.mode, read_mode);
    if (key == "excel") return read_member(key, value, out.excel, read_excel);
    if (key == "idle_lock_minutes")
        return read_member(key, value, out.idle_lock_minutes, commands::u32_arg);
    if (key == "clipboard_clear_seconds")
        return read_member(key, value, out.clipboard_clear_seconds, commands::u32_arg);
    if (key == "browser_integration")
        return read_member(key, value, out.browser_integration, commands::bool_arg);
    if (key == "browser_step_done")
        return read_member(key, value, out.browser_step_done, commands::bool_arg);
    if (key == "extensions_seen") return read_member(key, value, out.extensions_seen, texts);
    if (key == "auto_update_check")
        return read_member(key, value, out.auto_update_check, commands::bool_arg);
    // Returning success here skips an unknown key, so a file written by a newer program still
    // loads.
    return {};  // a key this program does not know
}

// Copies the view's bytes by length, since a string_view need not end in a NUL.
json::Json::string_t json_text(std::string_view text) {
    return json::Json::string_t(text.data(), text.size());
}

}  // namespace

// Precondition: mode holds one of the three declared values; anything else would index past
// kModeNames.
std::string_view mode_name(Mode mode) noexcept {
    return kModeNames[static_cast<std::size_t>(mode)];
}

bool is_idle_choice(std::uint32_t minutes) noexcept {
    return std::ranges::find(kIdleChoices, minutes) != kIdleChoices.end();
}

bool is_clipboard_choice(std::uint32_t seconds) noexcept {
    return std::ranges::find(kClipboardChoices, seconds) != kClipboardChoices.end();
}

std::string SettingsError::text() const {
    // For example, key "mode" with reason "unknown variant" gives "`mode`: unknown variant"; an
    // empty key, meaning the whole text, gives the reason alone.
    return key.empty() ? reason : "`" + key + "`: " + reason;
}

std::expected<Settings, SettingsError> read_settings(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) {
        // The message is picked by the parse error's kind, so these texts must stay in the order
        // of that enum.
        static constexpr std::array<std::string_view, 4> kFailures = {
            "not one JSON value", "starts with a byte-order mark", "a key given twice",
            "nested too deeply"};
        return std::unexpected(
            SettingsError{{}, std::string(kFailures[static_cast<std::size_t>(value.error().kind)])});
    }
    Settings settings;
    // Members are read in the order the parser yields them; any key that is absent keeps its
    // Settings default.
    if (value->is_object()) {
        for (const auto& [key, member] : value->items()) {
            if (auto read = read_key(key, member, settings); !read)
                return std::unexpected(read.error());
        }
        return settings;
    }
    // Element i is read as kSettingsKeys[i], so [2, true] sets version 2 and onboarded true and
    // leaves every later member at its default.
    if (value->is_array()) {
        // Only an array longer than the key list is refused here; a shorter one simply leaves its
        // trailing members at their defaults.
        if (value->size() > kSettingsKeys.size())
            return std::unexpected(SettingsError{
                {}, "invalid length " + std::to_string(value->size()) +
                        ", expected struct Settings with 10 elements"});
        for (std::size_t i = 0; i < value->size(); ++i) {
            if (auto read = read_key(kSettingsKeys[i], (*value)[i], settings); !read)
                return std::unexpected(read.error());
        }
        return settings;
    }
    // A number, string or other scalar at the top level is refused, and the error names its JSON
    // type.
    return std::unexpected(SettingsError{
        {}, "invalid type: " + json::type_name(*value) + ", expected struct Settings"});
}

// Values outside the offered lists are replaced rather than refused: an idle time of 10 becomes
// 15, and a clipboard time of 45 becomes 30.
void snap_choices(Settings& settings) noexcept {
    if (!is_idle_choice(settings.idle_lock_minutes))
        settings.idle_lock_minutes = kDefaultIdleLockMinutes;
    if (!is_clipboard_choice(settings.clipboard_clear_seconds))
        settings.clipboard_clear_seconds = kDefaultClipboardClearSeconds;
}

json::Json to_json(const Settings& settings) {
    json::Json out = json::Json::object();
    out["version"] = settings.version;
    out["onboarded"] = settings.onboarded;
    out["mode"] = json_text(mode_name(settings.mode));
    // An absent workbook is written as an explicit null, which read_excel accepts back as "none".
    if (settings.excel) {
        json::Json excel = json::Json::object();
        excel["path"] = json_text(settings.excel->path);
        excel["mapping"] = quillnest::to_json(settings.excel->mapping);
        excel["encrypted"] = settings.excel->encrypted;
        out["excel"] = std::move(excel);
    } else {
        out["excel"] = nullptr;
    }
    out["idle_lock_minutes"] = settings.idle_lock_minutes;
    out["clipboard_clear_seconds"] = settings.clipboard_clear_seconds;
    out["browser_integration"] = settings.browser_integration;
    out["browser_step_done"] = settings.browser_step_done;
    // Browsers are written in their stored order, the order in which they were first seen.
    json::Json seen = json::Json::array();
    for (const std::string& browser : settings.extensions_seen)
        seen.push_back(json_text(browser));
    out["extensions_seen"] = std::move(seen);
    out["auto_update_check"] = settings.auto_update_check;
    return out;
}

std::expected<std::string, SettingsError> settings_file_text(const Settings& settings) {
    // Pretty-printing fails only on text that is not valid UTF-8; the error carries no key, so its
    // text is the reason alone.
    auto text = json::dump_pretty(to_json(settings));
    if (!text)
        return std::unexpected(SettingsError{{}, "a text is not valid UTF-8"});
    return std::string(text->data(), text->size());
}

std::filesystem::path unreadable_settings_path(const std::filesystem::path& settings_path) {
    // Works on a copy so the caller's path is left as it was.
    std::filesystem::path aside = settings_path;
    aside += kUnreadableSuffix;
    return aside;
}

namespace {

enum class FileRead : std::uint8_t { Missing, Failed, Read };

enum class Links : std::uint8_t { Follow, Refuse };

// The whole file when it is a regular file. Opened without blocking, so a pipe put in its place
// cannot hang start-up, nor a save that holds the state lock.
FileRead read_whole_file(const std::filesystem::path& path, std::string& out,
                         Links links = Links::Follow) {
    // With Refuse set, a symbolic link at the path makes open fail instead of reading the link's
    // target.
    const int no_follow = links == Links::Refuse ? O_NOFOLLOW : 0;
    platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow));
    // Because of short-circuit evaluation, stat runs only for errors other than ENOENT or ENOTDIR,
    // and errno is read before stat can change it. Anything that exists but is not a regular file
    // counts as Missing, while a regular file that cannot be opened counts as Failed.
    if (!fd) {
        struct stat info {};
        const bool not_a_file = errno == ENOENT || errno == ENOTDIR ||
                                (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode));
        return not_a_file ? FileRead::Missing : FileRead::Failed;
    }
    // Checked again on the open descriptor, because a directory or a pipe can be opened and must
    // still not be read as settings.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return FileRead::Failed;
    if (!S_ISREG(info.st_mode))
        return FileRead::Missing;
    // out is cleared only once the file is known to be regular, so Missing and Failed results
    // before this point leave it untouched.
    out.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return FileRead::Read;
        if (n < 0) {
            // A read interrupted by a signal is retried rather than treated as a failure.
            if (errno == EINTR)
                continue;
            return FileRead::Failed;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

bool settings_file_holds(const std::filesystem::path& settings_path, std::string_view text) {
    std::string bytes;
    // Both Missing and Failed count as "does not hold", so the caller goes on to write.
    return read_whole_file(settings_path, bytes, Links::Refuse) == FileRead::Read && bytes == text;
}

LoadedSettings load_settings(const std::filesystem::path& settings_path) {
    std::string bytes;
    const FileRead read = read_whole_file(settings_path, bytes);
    // A missing file or a non-regular file gives the defaults and renames nothing.
    if (read == FileRead::Missing)
        return {};
    // A Failed read skips this block and falls through to the rename, just as a parse error does.
    if (read == FileRead::Read) {
        if (auto settings = read_settings(bytes)) {
            snap_choices(*settings);
            return {std::move(*settings), SettingsSource::File};
        }
    }
    // Kept aside, so the next save cannot overwrite what the user had.
    (void)std::rename(settings_path.c_str(), unreadable_settings_path(settings_path).c_str());
    // The rename's result is not checked, so SetAside is reported even when the file stayed in
    // place.
    return {Settings{}, SettingsSource::SetAside};
}

}  // namespace quillnest::state
