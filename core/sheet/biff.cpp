#include "sheet/biff.h"

#include <vector>

namespace quillnest::biff {

namespace {

// The first 16-bit value of a record, when it has one and it is non-zero.
bool first_value_set(std::span<const std::uint8_t> data) noexcept {
    return data.size() >= 2 && read_u16(data, 0) != 0;
}

}  // namespace

std::expected<ScanProtection, ScanFailure> scan_records(std::span<const std::uint8_t> stream) {
    ScanProtection found;
    // The kinds of the substreams we are inside, innermost last. A chart inside a worksheet is
    // its own BOF..EOF substream, so what counts is only the innermost kind.
    std::vector<std::uint16_t> substreams;
    RecordWalker walker(stream);
    Record record;
    while (walker.next(record)) {
        const std::uint16_t inside = substreams.empty() ? 0 : substreams.back();
        const bool in_globals = inside == kGlobalsSubstream;
        const bool in_worksheet = inside == kWorksheetSubstream;
        switch (record.type) {
            case rt::kBof:
                substreams.push_back(record.data.size() >= 4 ? read_u16(record.data, 2) : 0);
                break;
            case rt::kEof:
                if (!substreams.empty()) substreams.pop_back();
                break;
            case rt::kFilePass:
                return std::unexpected(ScanFailure::Encrypted);
            case rt::kProtect:
                if (in_globals && first_value_set(record.data)) found.workbook_structure = true;
                if (in_worksheet && first_value_set(record.data)) ++found.protected_sheet_parts;
                break;
            case rt::kPassword:
            case rt::kWindowProtect:
                if (in_globals && first_value_set(record.data)) found.workbook_structure = true;
                break;
            case rt::kFileSharing:
                // Read-only recommended, then the hash of the password to modify.
                if (first_value_set(record.data) ||
                    (record.data.size() >= 4 && read_u16(record.data, 2) != 0)) {
                    found.modify_password = true;
                }
                break;
            case rt::kWriteProt:
                found.modify_password = true;
                break;
            default:
                break;
        }
    }
    if (walker.truncated()) return std::unexpected(ScanFailure::TruncatedRecord);
    return found;
}

}  // namespace quillnest::biff
