// Legacy workbooks: a whole compound file when the input starts with its signature, otherwise
// the input is taken as the workbook stream itself, so the record reader is reached directly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sheet/xls_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    const std::span<const std::uint8_t> bytes(data, size);
    const bool compound = size >= sizeof kSignature && std::equal(kSignature, kSignature + 8, data);
    const auto read =
        compound ? quillnest::read_xls_workbook(bytes) : quillnest::read_xls_stream(bytes);
    if (read) {
        // A workbook that reads holds sheets within the limits, with one text per column.
        if (read->sheets.empty()) __builtin_trap();
        for (const auto& sheet : read->sheets) {
            if (sheet.rows.size() > quillnest::kMaxWorkbookRows) __builtin_trap();
            for (const auto& row : sheet.rows) {
                if (row.size() > quillnest::kMaxSheetColumns) __builtin_trap();
                if (row.size() != sheet.rows[0].size()) __builtin_trap();
            }
        }
    }
    return 0;
}
