#pragma once

// The record layer of the workbook stream of a legacy Excel file (BIFF5 and BIFF8): walking the
// records, and the scan for the records that mark encryption and protection.
//
// A record is a 2-byte little-endian type, a 2-byte little-endian data length and the data.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/expected.h"

namespace quillnest::biff {

// Record types read anywhere in this module.
namespace rt {
inline constexpr std::uint16_t kFormula = 0x0006;
inline constexpr std::uint16_t kEof = 0x000A;
inline constexpr std::uint16_t kProtect = 0x0012;
inline constexpr std::uint16_t kPassword = 0x0013;
inline constexpr std::uint16_t kWindowProtect = 0x0019;
inline constexpr std::uint16_t kFilePass = 0x002F;
inline constexpr std::uint16_t kContinue = 0x003C;
inline constexpr std::uint16_t kCodePage = 0x0042;
inline constexpr std::uint16_t kFileSharing = 0x005B;
inline constexpr std::uint16_t kBoundSheet = 0x0085;
inline constexpr std::uint16_t kWriteProt = 0x0086;
inline constexpr std::uint16_t kMulRk = 0x00BD;
inline constexpr std::uint16_t kRString = 0x00D6;
inline constexpr std::uint16_t kSst = 0x00FC;
inline constexpr std::uint16_t kLabelSst = 0x00FD;
inline constexpr std::uint16_t kNumber = 0x0203;
inline constexpr std::uint16_t kLabel = 0x0204;
inline constexpr std::uint16_t kBoolErr = 0x0205;
inline constexpr std::uint16_t kString = 0x0207;
inline constexpr std::uint16_t kArray = 0x0221;
inline constexpr std::uint16_t kTable = 0x0236;
inline constexpr std::uint16_t kRk = 0x027E;
inline constexpr std::uint16_t kShrFmla = 0x04BC;
inline constexpr std::uint16_t kBof = 0x0809;
}  // namespace rt

// Substream kinds in a BOF record.
inline constexpr std::uint16_t kGlobalsSubstream = 0x0005;
inline constexpr std::uint16_t kWorksheetSubstream = 0x0010;
inline constexpr std::uint16_t kChartSubstream = 0x0020;
inline constexpr std::uint16_t kMacroSheetSubstream = 0x0040;

inline constexpr std::size_t kRecordHeaderSize = 4;

inline std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}
inline std::uint32_t read_u32(std::span<const std::uint8_t> data, std::size_t at) noexcept {
    return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
           (static_cast<std::uint32_t>(data[at + 2]) << 16) |
           (static_cast<std::uint32_t>(data[at + 3]) << 24);
}

struct Record {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> data;
};

// Walks the records of a stream from a given offset.
class RecordWalker {
public:
    explicit RecordWalker(std::span<const std::uint8_t> stream, std::size_t offset = 0) noexcept
        : stream_(stream), offset_(offset) {}

    // Reads the next record. False at the end of the stream (fewer than 4 bytes left), or when
    // the record's data would run past the end, which truncated() then tells.
    bool next(Record& record) noexcept {
        if (offset_ > stream_.size() || stream_.size() - offset_ < kRecordHeaderSize) {
            return false;
        }
        const std::uint16_t type = read_u16(stream_, offset_);
        const std::size_t length = read_u16(stream_, offset_ + 2);
        const std::size_t start = offset_ + kRecordHeaderSize;
        if (length > stream_.size() - start) {
            truncated_ = true;
            return false;
        }
        record.type = type;
        record.data = stream_.subspan(start, length);
        offset_ = start + length;
        return true;
    }

    // The type of the next record, or nothing at the end of the stream.
    bool peek_type(std::uint16_t& type) const noexcept {
        if (offset_ > stream_.size() || stream_.size() - offset_ < kRecordHeaderSize) {
            return false;
        }
        type = read_u16(stream_, offset_);
        return true;
    }

    bool truncated() const noexcept { return truncated_; }
    // Where the next record starts.
    std::size_t offset() const noexcept { return offset_; }

private:
    std::span<const std::uint8_t> stream_;
    std::size_t offset_;
    bool truncated_ = false;
};

// What the scan found: the protection marks.
struct ScanProtection {
    bool workbook_structure = false;
    std::uint32_t protected_sheet_parts = 0;
    bool modify_password = false;
};

enum class ScanFailure {
    Encrypted,        // a FILEPASS record: the workbook is encrypted with a password
    TruncatedRecord,  // a record runs past the end of the stream
};

// Walks the whole stream once, collecting protection marks; stops at the first FILEPASS record
// or at a record that runs past the end.
std::expected<ScanProtection, ScanFailure> scan_records(std::span<const std::uint8_t> stream);

}  // namespace quillnest::biff
