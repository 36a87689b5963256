#include "state/core.h"

namespace quillnest::state {

namespace {
constexpr std::string_view kNotReady = "Something went wrong.";
std::unexpected<std::string> not_ready() { return std::unexpected(std::string(kNotReady)); }
}  // namespace

std::expected<std::vector<EntrySummary>, std::string> Core::list_entries(std::string_view) {
    return not_ready();
}
std::expected<SecretString, std::string> Core::list_entries_json(std::string_view) {
    return not_ready();
}
std::expected<EntryView, std::string> Core::get_entry(std::string_view) { return not_ready(); }
std::expected<SecretString, std::string> Core::entry_secret(std::string_view, std::string_view) {
    return not_ready();
}
std::expected<WebAddress, std::string> Core::website_url(std::string_view) { return not_ready(); }
std::expected<std::string, std::string> Core::save_entry(const commands::EntryInput&) { return not_ready(); }
std::expected<void, std::string> Core::delete_entry(std::string_view) { return not_ready(); }
std::expected<void, std::string> Core::vault_create(std::string_view) { return not_ready(); }
std::expected<void, std::string> Core::vault_unlock(std::string_view) { return not_ready(); }
std::expected<void, std::string> Core::change_master_password(std::string_view,
                                                              std::string_view) {
    return not_ready();
}
std::expected<void, std::string> Core::backup_vault(const std::filesystem::path&) {
    return not_ready();
}
std::expected<std::optional<std::string>, std::string> Core::restore_vault(
    const std::filesystem::path&, std::string_view) {
    return not_ready();
}
std::expected<std::string, std::string> Core::vault_set_aside() { return not_ready(); }

}  // namespace quillnest::state
