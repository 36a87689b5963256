#pragma once

// CSV files: decoded to UTF-8 (byte-order marks, UTF-16 and windows-1252 recognised), the
// delimiter guessed from the first line, and read as one sheet of records within the sheet
// limits. The first record is a record like the others: header rows are found later.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/secret.h"
#include "sheet/sheet.h"

namespace quillnest {

// The sheet name when the path has no file name.
inline constexpr std::string_view kCsvDefaultSheetName = "CSV";

// The file's text as UTF-8. Valid UTF-8 is used in place (a view of the bytes after any leading
// U+FEFF), so the text costs no second copy; anything else is decoded into a wiping buffer.
class CsvText {
public:
    // Valid UTF-8 without its leading U+FEFFs; else by its byte-order mark (EF BB BF, FF FE,
    // FE FF, tested in that order, the mark skipped) UTF-8, UTF-16LE or UTF-16BE; else
    // windows-1252. Malformed sequences become U+FFFD. The bytes must outlive the text.
    static CsvText decode(std::span<const std::uint8_t> bytes);

    std::string_view view() const noexcept {
        return owned_ ? std::string_view(decoded_)
                      : std::string_view(reinterpret_cast<const char*>(borrowed_.data()),
                                         borrowed_.size());
    }

private:
    bool owned_ = false;
    std::span<const std::uint8_t> borrowed_;
    SecretString decoded_;
};

// The delimiter for a file whose first line this is: the most frequent of comma, semicolon and
// tab, a tie going to the later of the three; tab when none occurs.
char detect_csv_delimiter(std::string_view first_line) noexcept;

// The text up to the first line feed, without it and without one carriage return before it.
std::string_view csv_first_line(std::string_view text) noexcept;

// Reads decoded text as records with the given delimiter into a sheet's rows. Gives Damaged
// "CSV: ..." for a quoted field that is never closed, TooBig "more than 200 columns" for a
// record of more than 200 fields and TooBig "more than 50000 rows" at the 50,001st record.
std::expected<Sheet, SheetError> parse_csv(std::string_view text, char delimiter,
                                           std::string sheet_name);

// Decoding, delimiter and records, on file bytes already in memory.
std::expected<Workbook, SheetError> read_csv_bytes(std::span<const std::uint8_t> bytes,
                                                   std::string sheet_name);

// The sheet name for a CSV file: its file name without the extension.
std::string csv_sheet_name(const std::filesystem::path& path);

// Reads a CSV file (within the 50 MiB limit of read_spreadsheet_file) as a workbook of one
// sheet. The file bytes and the decoded text are wiped in every case.
std::expected<Workbook, SheetError> read_csv_file(const std::filesystem::path& path);

}  // namespace quillnest
