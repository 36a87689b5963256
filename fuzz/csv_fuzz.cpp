// CSV: decoding, delimiter guess and records, on bytes as a file would hold them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/utf8.h"
#include "sheet/csv_reader.h"
#include "sheet/text_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto read = quillnest::read_csv_bytes(std::span(data, size), "Fuzz");
    if (read) {
        // A CSV file always reads as exactly one sheet.
        if (read->sheets.size() != 1) __builtin_trap();
        const auto& rows = read->sheets[0].rows;
        // Accepted output stays within the workbook's row and column limits.
        if (rows.size() > quillnest::kMaxWorkbookRows) __builtin_trap();
        for (const auto& row : rows) {
            if (row.size() > quillnest::kMaxSheetColumns) __builtin_trap();
            for (const std::string_view cell : row) {
                // Every field is UTF-8 of at most 10,000 characters.
                const std::span<const std::uint8_t> bytes(
                    reinterpret_cast<const std::uint8_t*>(cell.data()), cell.size());
                // Every decoded cell must be valid UTF-8.
                if (!quillnest::utf8::is_valid(bytes)) __builtin_trap();
                // utf8_prefix_bytes gives the bytes of the first kMaxCellChars characters, so it
                // equals the cell's size only when the cell is no longer; a cell of 10,001
                // characters gives a shorter prefix and traps.
                if (quillnest::text::utf8_prefix_bytes(cell, quillnest::kMaxCellChars) !=
                    cell.size()) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
