#include "state/core.h"

namespace quillnest::state {

namespace {
constexpr std::string_view kNotReady = "Something went wrong.";
std::unexpected<std::string> not_ready() { return std::unexpected(std::string(kNotReady)); }
}  // namespace

std::expected<InspectResult, std::string> Core::inspect_file(const std::filesystem::path&,
                                                             std::optional<std::string_view>) {
    return not_ready();
}
std::expected<MappingPreview, std::string> Core::preview_mapping(
    std::string_view, std::optional<std::uint64_t>,
    const std::optional<std::vector<ColumnMapping>>&) {
    return not_ready();
}
std::expected<std::uint64_t, std::string> Core::excel_accept(const SheetMapping&) {
    return not_ready();
}
std::expected<std::uint64_t, std::string> Core::excel_unlock(std::string_view) {
    return not_ready();
}
std::expected<std::uint64_t, std::string> Core::excel_refresh() { return not_ready(); }
void Core::load_source_at_start() {}
std::expected<std::vector<ReviewItem>, std::string> Core::import_review(const SheetMapping&) {
    return not_ready();
}
std::expected<std::uint64_t, std::string> Core::import_commit(std::span<const std::uint64_t>) {
    return not_ready();
}
std::expected<std::uint64_t, std::string> Core::load_excel_source(const ExcelSource&,
                                                                  std::optional<SecretString>,
                                                                  std::uint64_t) {
    return not_ready();
}

}  // namespace quillnest::state
