#pragma once

// Our reader of the cells of a legacy Excel workbook stream (BIFF8, and the BIFF5 of Excel 95):
// the sheet list, the shared strings, and for each sheet the cells that hold a value, with the
// value stored in the file (for formulas, the last result Excel saved).
//
// The book borrows the stream; the caller keeps it alive while the book is used.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/secret.h"
#include "sheet/text_decode.h"

namespace quillnest::xls {

// BOUNDSHEET sheet types.
inline constexpr std::uint8_t kSheetTypeWorksheet = 0x00;
inline constexpr std::uint8_t kSheetTypeMacroSheet = 0x01;
inline constexpr std::uint8_t kSheetTypeChart = 0x02;
inline constexpr std::uint8_t kSheetTypeVbaModule = 0x06;

struct SheetEntry {
    std::string name;
    std::uint32_t offset = 0;  // of the sheet's BOF record in the stream
    std::uint8_t type = kSheetTypeWorksheet;
};

enum class ValueKind : std::uint8_t { Number, Text, Boolean, Error };

// One cell's value as the reader hands it over. The text lives only until the next cell.
struct CellValue {
    ValueKind kind = ValueKind::Number;
    double number = 0;
    bool boolean = false;
    std::string_view text;
};

// Receives the cells of one sheet, in the order of the stream; a later cell at the same
// position replaces an earlier one.
class CellSink {
public:
    virtual void cell(std::uint32_t row, std::uint32_t col, const CellValue& value) = 0;

protected:
    ~CellSink() = default;
};

// The rectangle of the cells that hold a value, 0-based and inclusive.
struct UsedRange {
    bool empty = true;
    std::uint32_t first_row = 0;
    std::uint32_t first_col = 0;
    std::uint32_t last_row = 0;
    std::uint32_t last_col = 0;
    // About how many bytes the cells' texts take: the texts' own lengths, and for each number
    // as much as an ordinary number takes written out (a guess for sizing, never a limit).
    std::uint64_t text_bytes = 0;
};

struct BookError {
    bool encrypted = false;  // the workbook is encrypted with a password
    std::string text;
};

class Book {
public:
    // Reads the workbook globals: sheet list, code page and shared strings.
    static std::expected<Book, BookError> open(std::span<const std::uint8_t> stream);

    const std::vector<SheetEntry>& sheets() const noexcept { return sheets_; }

    // The used range of a sheet, or a text saying why the sheet cannot be read.
    //
    // The sheets' substreams share the stream and do not overlap, so together they take no
    // more than it: stream_left is what the sheets walked before have left of it. The bytes
    // this sheet's walk takes are subtracted from it, whether the sheet can be read or not, and
    // a sheet that would run on past what is left cannot be read (one that is cut short by the
    // end of the stream can). So a workbook that lists one substream many times, or substreams
    // nested in each other, is not walked over and over.
    std::expected<UsedRange, std::string> used_range(std::size_t sheet,
                                                     std::uint64_t& stream_left) const;

    // Hands every cell that holds a value to the sink (after used_range has accepted the sheet).
    std::expected<void, std::string> read_cells(std::size_t sheet, CellSink& sink) const;

    std::size_t shared_string_count() const noexcept {
        return shared_offsets_.empty() ? 0 : shared_offsets_.size() - 1;
    }
    std::string_view shared_string(std::size_t index) const noexcept {
        return std::string_view(shared_text_)
            .substr(shared_offsets_[index], shared_offsets_[index + 1] - shared_offsets_[index]);
    }

private:
    friend class BookBuilder;
    template <class Sink>
    friend class SheetWalker;

    // Appends 8-bit text (BIFF5) in the workbook's code page.
    void append_8bit(ZeroingString& out, std::span<const std::uint8_t> bytes) const;

    std::span<const std::uint8_t> stream_;
    bool biff8_ = true;
    std::uint16_t code_page_ = 0;
    std::vector<SheetEntry> sheets_;
    // The shared strings, one after another as UTF-8; string i is
    // [shared_offsets_[i], shared_offsets_[i + 1]).
    ZeroingString shared_text_;
    std::vector<std::uint32_t> shared_offsets_;
    text::Converter converter_;  // for the 8-bit texts of BIFF5
};

}  // namespace quillnest::xls
