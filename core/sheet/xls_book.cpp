#include "sheet/xls_book.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "sheet/biff.h"

namespace quillnest::xls {

namespace {

using biff::read_u16;
using biff::read_u32;
using biff::Record;
using biff::RecordWalker;
namespace rt = biff::rt;

constexpr std::uint16_t kBiff5Version = 0x0500;
constexpr std::uint16_t kDefaultCodePage = 1252;

// Flags byte of a BIFF8 string.
constexpr std::uint8_t kStringHighByte = 0x01;  // characters are 16 bits wide, else 8
constexpr std::uint8_t kStringExtended = 0x04;  // phonetic data follows the runs
constexpr std::uint8_t kStringRich = 0x08;      // formatting runs follow the characters
constexpr std::size_t kRichRunSize = 4;

// Offsets shared by the cell records: row, column and format index come first.
constexpr std::size_t kCellHeaderSize = 6;
constexpr std::size_t kRkEntrySize = 6;  // format index and RK value in a MULRK record

// FORMULA: the cached result, 8 bytes at offset 6. When its last two bytes are FF FF it is not a
// number and its first byte says what it is.
constexpr std::size_t kFormulaValueSize = 8;
constexpr std::uint8_t kFormulaString = 0;  // the text follows in a STRING record
constexpr std::uint8_t kFormulaBoolean = 1;
constexpr std::uint8_t kFormulaError = 2;
constexpr std::uint8_t kFormulaEmptyString = 3;

// Data of a record followed by its CONTINUE records, read as one sequence. Character data split
// at a record boundary goes on after a new flags byte, which tells whether the characters in the
// next record are 8 or 16 bits wide; everything else just runs on.
class ContinuedReader {
public:
    ContinuedReader(std::span<const std::uint8_t> first, RecordWalker& walker)
        : piece_(first), walker_(walker) {}

    bool u8(std::uint8_t& value) {
        while (pos_ == piece_.size()) {
            if (!advance()) return false;
        }
        value = piece_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& value) {
        std::uint8_t lo, hi;
        if (!u8(lo) || !u8(hi)) return false;
        value = static_cast<std::uint16_t>(lo | (hi << 8));
        return true;
    }
    bool u32(std::uint32_t& value) {
        std::uint16_t lo, hi;
        if (!u16(lo) || !u16(hi)) return false;
        value = lo | (static_cast<std::uint32_t>(hi) << 16);
        return true;
    }
    bool skip(std::size_t count) {
        while (count > 0) {
            if (pos_ == piece_.size() && !advance()) return false;
            const std::size_t take = std::min(count, piece_.size() - pos_);
            pos_ += take;
            count -= take;
        }
        return true;
    }
    bool chars(std::size_t count, bool high_byte, text::Utf16Writer& out) {
        while (count > 0) {
            if (pos_ == piece_.size()) {
                if (!advance() || pos_ == piece_.size()) return false;
                high_byte = (piece_[pos_++] & kStringHighByte) != 0;
                continue;
            }
            const std::size_t available = piece_.size() - pos_;
            if (high_byte) {
                const std::size_t take = std::min(count, available / 2);
                if (take == 0) return false;  // half a character before the boundary
                for (std::size_t i = 0; i < take; ++i) {
                    out.push(static_cast<char16_t>(read_u16(piece_, pos_ + 2 * i)));
                }
                pos_ += 2 * take;
                count -= take;
            } else {
                const std::size_t take = std::min(count, available);
                out.push_latin1(piece_.subspan(pos_, take));
                pos_ += take;
                count -= take;
            }
        }
        return true;
    }
    // True when neither this record nor a CONTINUE record after it has a byte left.
    bool at_end() {
        while (pos_ == piece_.size()) {
            if (!advance()) return true;
        }
        return false;
    }

private:
    bool advance() {
        std::uint16_t type;
        if (!walker_.peek_type(type) || type != rt::kContinue) return false;
        Record record;
        if (!walker_.next(record)) return false;
        piece_ = record.data;
        pos_ = 0;
        return true;
    }

    std::span<const std::uint8_t> piece_;
    std::size_t pos_ = 0;
    RecordWalker& walker_;
};

// A BIFF8 string: a character count of `count_bytes` bytes, the flags byte, the characters, and
// (shared strings only) formatting runs and phonetic data, which are skipped.
bool read_unicode_string(ContinuedReader& reader, std::size_t count_bytes, ZeroingString& out) {
    std::uint16_t count = 0;
    if (count_bytes == 1) {
        std::uint8_t short_count;
        if (!reader.u8(short_count)) return false;
        count = short_count;
    } else if (!reader.u16(count)) {
        return false;
    }
    std::uint8_t flags;
    if (!reader.u8(flags)) return false;
    std::uint16_t runs = 0;
    std::uint32_t extended = 0;
    if ((flags & kStringRich) != 0 && !reader.u16(runs)) return false;
    if ((flags & kStringExtended) != 0 && !reader.u32(extended)) return false;
    text::Utf16Writer writer(out);
    if (!reader.chars(count, (flags & kStringHighByte) != 0, writer)) return false;
    writer.finish();
    return reader.skip(std::size_t{runs} * kRichRunSize + extended);
}

// The ICU name of a Windows code page number, for the 8-bit texts of BIFF5.
std::string converter_name(std::uint16_t code_page) {
    switch (code_page) {
        case 367:
            return "US-ASCII";
        case 874:
            return "windows-874";
        case 932:
            return "windows-932";
        case 949:
            return "windows-949";
        case 950:
            return "windows-950";
        case 10000:
        case 32768:
            return "macintosh";
        case 1200:  // UTF-16 says nothing about 8-bit text
        case 32769:
            return "cp1252";
        default:
            return "cp" + std::to_string(code_page);
    }
}

double double_at(std::span<const std::uint8_t> data, std::size_t at) noexcept {
    const std::uint64_t bits = read_u32(data, at) | (std::uint64_t{read_u32(data, at + 4)} << 32);
    return std::bit_cast<double>(bits);
}

// An RK value: a 30-bit integer or the top 30 bits of a double, optionally divided by 100.
double rk_value(std::uint32_t rk) noexcept {
    double value;
    if ((rk & 0x02) != 0) {
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        value = std::bit_cast<double>(std::uint64_t{rk & 0xFFFFFFFCu} << 32);
    }
    if ((rk & 0x01) != 0) value /= 100;
    return value;
}

CellValue number_value(double number) {
    // Excel has no infinities or NaN; such bits in a cell are damage and read as an error value.
    if (!std::isfinite(number)) return CellValue{.kind = ValueKind::Error};
    return CellValue{.kind = ValueKind::Number, .number = number};
}

}  // namespace

// Reads the workbook globals into a Book.
class BookBuilder {
public:
    static std::expected<Book, BookError> build(std::span<const std::uint8_t> stream) {
        Book book;
        book.stream_ = stream;
        RecordWalker walker(stream);
        Record record;
        if (!walker.next(record) || record.type != rt::kBof || record.data.size() < 4) {
            return fail("the workbook stream does not begin with a BOF record");
        }
        if (read_u16(record.data, 2) != biff::kGlobalsSubstream) {
            return fail("the workbook stream does not begin with the workbook globals");
        }
        book.biff8_ = read_u16(record.data, 0) != kBiff5Version;

        std::vector<std::span<const std::uint8_t>> bound_sheets;
        bool ended = false;
        while (!ended && walker.next(record)) {
            switch (record.type) {
                case rt::kEof:
                    ended = true;
                    break;
                case rt::kFilePass:
                    return std::unexpected(BookError{.encrypted = true, .text = "encrypted"});
                case rt::kCodePage:
                    if (record.data.size() >= 2) book.code_page_ = read_u16(record.data, 0);
                    break;
                case rt::kBoundSheet:
                    bound_sheets.push_back(record.data);
                    break;
                case rt::kSst:
                    if (book.biff8_) {
                        if (auto read = read_shared_strings(book, record.data, walker); !read) {
                            return std::unexpected(read.error());
                        }
                    }
                    break;
                default:
                    break;
            }
        }
        if (walker.truncated()) return fail("truncated record");

        if (!book.biff8_) {
            const std::uint16_t code_page =
                book.code_page_ != 0 ? book.code_page_ : kDefaultCodePage;
            book.converter_ = text::open_converter(converter_name(code_page).c_str());
            if (!book.converter_) book.converter_ = text::open_converter("cp1252");
        }
        for (const auto data : bound_sheets) {
            auto entry = read_bound_sheet(book, data);
            if (!entry) return std::unexpected(entry.error());
            book.sheets_.push_back(std::move(*entry));
        }
        return book;
    }

private:
    static std::unexpected<BookError> fail(std::string text) {
        return std::unexpected(BookError{.text = std::move(text)});
    }

    static std::expected<void, BookError> read_shared_strings(Book& book,
                                                              std::span<const std::uint8_t> data,
                                                              RecordWalker& walker) {
        ContinuedReader reader(data, walker);
        std::uint32_t total, unique;
        if (!reader.u32(total) || !reader.u32(unique)) {
            return fail("the shared string table is cut short");
        }
        // Each string takes at least 3 bytes, so the data bounds what the count may claim.
        // Mostly ASCII text takes about as many bytes as UTF-8 as in the table, so that is the
        // first guess at the text's size (the buffer wipes all it reserves when released).
        std::size_t table_bytes = data.size();
        RecordWalker ahead = walker;
        Record next;
        std::uint16_t type;
        while (ahead.peek_type(type) && type == rt::kContinue && ahead.next(next)) {
            table_bytes += next.data.size();
        }
        book.shared_offsets_.reserve(std::min<std::size_t>(unique, table_bytes / 3) + 1);
        book.shared_text_.reserve(table_bytes);
        book.shared_offsets_.push_back(0);
        for (std::uint32_t i = 0; i < unique; ++i) {
            // Some writers announce more strings than they write; the table ends with its data.
            if (reader.at_end()) break;
            if (!read_unicode_string(reader, 2, book.shared_text_)) {
                return fail("the shared string table is cut short");
            }
            book.shared_offsets_.push_back(static_cast<std::uint32_t>(book.shared_text_.size()));
        }
        return {};
    }

    static std::expected<SheetEntry, BookError> read_bound_sheet(
        const Book& book, std::span<const std::uint8_t> data) {
        // Stream offset of the sheet's BOF (4), visibility (1), sheet type (1), name.
        constexpr std::size_t kNameAt = 6;
        if (data.size() < kNameAt + 1) return fail("a sheet entry is cut short");
        SheetEntry entry;
        entry.offset = read_u32(data, 0);
        entry.type = data[5];
        const std::size_t count = data[kNameAt];
        ZeroingString name;
        if (book.biff8_) {
            if (data.size() < kNameAt + 2) return fail("a sheet entry is cut short");
            const bool high_byte = (data[kNameAt + 1] & kStringHighByte) != 0;
            const std::size_t bytes = high_byte ? 2 * count : count;
            if (data.size() - (kNameAt + 2) < bytes) return fail("a sheet entry is cut short");
            const auto chars = data.subspan(kNameAt + 2, bytes);
            if (high_byte) {
                text::append_utf16le(name, chars);
            } else {
                text::append_latin1(name, chars);
            }
        } else {
            if (data.size() - (kNameAt + 1) < count) return fail("a sheet entry is cut short");
            book.append_8bit(name, data.subspan(kNameAt + 1, count));
        }
        entry.name.assign(name.data(), name.size());
        return entry;
    }
};

void Book::append_8bit(ZeroingString& out, std::span<const std::uint8_t> bytes) const {
    // ICU always has windows-1252, the fallback; Latin-1 only if its data were missing.
    if (converter_) {
        text::append_converted(out, *converter_, bytes);
    } else {
        text::append_latin1(out, bytes);
    }
}

std::expected<Book, BookError> Book::open(std::span<const std::uint8_t> stream) {
    return BookBuilder::build(stream);
}

// Walks the records of one sheet's substream and hands its cells to a sink. The sink's type is a
// parameter so that the walk for the used range, which runs over every cell too, calls its sink
// directly.
template <class Sink>
class SheetWalker {
public:
    SheetWalker(const Book& book, Sink& sink) : book_(book), sink_(sink) {}

    // Walks the sheet's substream, which may take at most max_bytes of the stream (see
    // Book::used_range); walked() then tells how many it took.
    std::expected<void, std::string> walk(std::size_t index, std::uint64_t max_bytes) {
        const SheetEntry& entry = book_.sheets_.at(index);
        // A chart sheet has no cells: it is an empty sheet. VBA modules are no sheets at all.
        bool chart = entry.type == kSheetTypeChart;
        if (!chart && entry.type != kSheetTypeWorksheet && entry.type != kSheetTypeMacroSheet) {
            return std::unexpected("not a worksheet");
        }
        const std::span<const std::uint8_t> stream = book_.stream_;
        const bool bounded =
            entry.offset < stream.size() && stream.size() - entry.offset > max_bytes;
        RecordWalker walker(bounded ? stream.first(entry.offset + max_bytes) : stream,
                            entry.offset);
        // However the walk ends, what it read counts.
        struct Count {
            const RecordWalker& walker;
            std::size_t start;
            std::uint64_t& walked;
            ~Count() { walked = walker.offset() - start; }
        } count{walker, entry.offset, walked_};
        Record record;
        if (!walker.next(record) || record.type != rt::kBof) {
            return std::unexpected("no BOF record at the sheet's offset");
        }
        const std::uint16_t kind = record.data.size() >= 4 ? read_u16(record.data, 2) : 0;
        chart = chart || kind == biff::kChartSubstream;
        if (!chart && kind != biff::kWorksheetSubstream && kind != biff::kMacroSheetSubstream) {
            return std::unexpected("not a worksheet");
        }

        // Embedded charts are substreams of their own inside the sheet; only cells at the
        // sheet's own level count. A chart sheet is walked too, for its length, but its
        // records are no cells.
        std::size_t depth = 1;
        while (walker.next(record)) {
            if (record.type == rt::kBof) {
                flush_pending_formula();
                ++depth;
                continue;
            }
            if (record.type == rt::kEof) {
                flush_pending_formula();
                if (--depth == 0) break;
                continue;
            }
            if (depth != 1 || chart) continue;
            if (auto read = read_record(record, walker); !read) return read;
        }
        if (walker.truncated()) return std::unexpected("truncated record");
        // Substreams of a workbook do not overlap, so together they are no longer than the
        // stream: a sheet that runs on past what the sheets before it left is not one.
        if (bounded && depth != 0) return std::unexpected("the sheet runs into other sheets");
        flush_pending_formula();
        return {};
    }

    std::uint64_t walked() const noexcept { return walked_; }

private:
    static std::unexpected<std::string> damaged(std::uint16_t type) {
        return std::unexpected("a cell record of type " + std::to_string(type) + " is cut short");
    }

    void emit(std::span<const std::uint8_t> data, const CellValue& value) {
        sink_.cell(read_u16(data, 0), read_u16(data, 2), value);
    }

    // A formula whose text result should have followed in a STRING record, and did not.
    void flush_pending_formula() {
        if (!pending_formula_) return;
        sink_.cell(pending_formula_->row, pending_formula_->col,
                   CellValue{.kind = ValueKind::Text});
        pending_formula_.reset();
    }

    std::expected<void, std::string> read_record(const Record& record, RecordWalker& walker) {
        const auto data = record.data;
        const std::uint16_t type = record.type;
        if (pending_formula_) {
            if (type == rt::kString) return read_formula_string(record, walker);
            // A shared, array or table formula definition may come between the two.
            if (type == rt::kShrFmla || type == rt::kArray || type == rt::kTable) return {};
            flush_pending_formula();
        }
        switch (type) {
            case rt::kNumber:
                if (data.size() < kCellHeaderSize + 8) return damaged(type);
                emit(data, number_value(double_at(data, kCellHeaderSize)));
                return {};
            case rt::kRk:
                if (data.size() < kCellHeaderSize + 4) return damaged(type);
                emit(data, number_value(rk_value(read_u32(data, kCellHeaderSize))));
                return {};
            case rt::kMulRk:
                return read_mulrk(data);
            case rt::kBoolErr: {
                if (data.size() < kCellHeaderSize + 2) return damaged(type);
                const bool is_error = data[kCellHeaderSize + 1] != 0;
                emit(data, is_error ? CellValue{.kind = ValueKind::Error}
                                    : CellValue{.kind = ValueKind::Boolean,
                                                .boolean = data[kCellHeaderSize] != 0});
                return {};
            }
            case rt::kLabelSst: {
                if (data.size() < kCellHeaderSize + 4) return damaged(type);
                const std::uint32_t index = read_u32(data, kCellHeaderSize);
                if (index >= book_.shared_string_count()) {
                    return std::unexpected("a cell names a shared string that does not exist");
                }
                emit(data, CellValue{.kind = ValueKind::Text, .text = book_.shared_string(index)});
                return {};
            }
            case rt::kLabel:
            case rt::kRString:
                if (data.size() < kCellHeaderSize) return damaged(type);
                if (!read_text(data.subspan(kCellHeaderSize), walker)) return damaged(type);
                emit(data, CellValue{.kind = ValueKind::Text, .text = scratch_});
                return {};
            case rt::kFormula:
                return read_formula(data);
            default:
                return {};
        }
    }

    std::expected<void, std::string> read_mulrk(std::span<const std::uint8_t> data) {
        // Row, first column, (format index, RK) for each cell, last column.
        constexpr std::size_t kFixed = 6;
        if (data.size() < kFixed + kRkEntrySize || (data.size() - kFixed) % kRkEntrySize != 0) {
            return damaged(rt::kMulRk);
        }
        const std::uint32_t row = read_u16(data, 0);
        const std::uint32_t first_col = read_u16(data, 2);
        const std::size_t count = (data.size() - kFixed) / kRkEntrySize;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t rk = read_u32(data, 4 + i * kRkEntrySize + 2);
            sink_.cell(row, first_col + static_cast<std::uint32_t>(i), number_value(rk_value(rk)));
        }
        return {};
    }

    std::expected<void, std::string> read_formula(std::span<const std::uint8_t> data) {
        if (data.size() < kCellHeaderSize + kFormulaValueSize) return damaged(rt::kFormula);
        const auto value = data.subspan(kCellHeaderSize, kFormulaValueSize);
        if (read_u16(value, 6) != 0xFFFF) {
            emit(data, number_value(double_at(value, 0)));
            return {};
        }
        switch (value[0]) {
            case kFormulaString:
                pending_formula_ = Position{read_u16(data, 0), read_u16(data, 2)};
                break;
            case kFormulaBoolean:
                emit(data, CellValue{.kind = ValueKind::Boolean, .boolean = value[2] != 0});
                break;
            case kFormulaEmptyString:
                emit(data, CellValue{.kind = ValueKind::Text});
                break;
            case kFormulaError:
            default:
                emit(data, CellValue{.kind = ValueKind::Error});
                break;
        }
        return {};
    }

    std::expected<void, std::string> read_formula_string(const Record& record,
                                                         RecordWalker& walker) {
        if (!read_text(record.data, walker)) return damaged(rt::kString);
        sink_.cell(pending_formula_->row, pending_formula_->col,
                   CellValue{.kind = ValueKind::Text, .text = scratch_});
        pending_formula_.reset();
        return {};
    }

    // The text of a LABEL, RSTRING or STRING record (after the cell header) into scratch_.
    bool read_text(std::span<const std::uint8_t> data, RecordWalker& walker) {
        scratch_.clear();
        if (book_.biff8_) {
            ContinuedReader reader(data, walker);
            return read_unicode_string(reader, 2, scratch_);
        }
        // BIFF5: a 16-bit byte count and bytes in the workbook's code page.
        if (data.size() < 2) return false;
        const std::size_t count = read_u16(data, 0);
        if (data.size() - 2 < count) return false;
        book_.append_8bit(scratch_, data.subspan(2, count));
        return true;
    }

    struct Position {
        std::uint32_t row;
        std::uint32_t col;
    };

    const Book& book_;
    Sink& sink_;
    std::optional<Position> pending_formula_;
    ZeroingString scratch_;
    std::uint64_t walked_ = 0;
};

namespace {

// Seventeen significant digits, a sign, a decimal point and a few zeros.
constexpr std::uint64_t kOrdinaryNumberTextBytes = 24;
constexpr std::uint64_t kBooleanTextBytes = 5;  // FALSE

class RangeSink final : public CellSink {
public:
    void cell(std::uint32_t row, std::uint32_t col, const CellValue& value) override {
        switch (value.kind) {
            case ValueKind::Number:
                range.text_bytes += kOrdinaryNumberTextBytes;
                break;
            case ValueKind::Text:
                range.text_bytes += value.text.size();
                break;
            case ValueKind::Boolean:
                range.text_bytes += kBooleanTextBytes;
                break;
            case ValueKind::Error:
                break;
        }
        if (range.empty) {
            range.empty = false;
            range.first_row = range.last_row = row;
            range.first_col = range.last_col = col;
            return;
        }
        range.first_row = std::min(range.first_row, row);
        range.first_col = std::min(range.first_col, col);
        range.last_row = std::max(range.last_row, row);
        range.last_col = std::max(range.last_col, col);
    }

    UsedRange range;
};

}  // namespace

std::expected<UsedRange, std::string> Book::used_range(std::size_t sheet,
                                                      std::uint64_t& stream_left) const {
    RangeSink sink;
    SheetWalker<RangeSink> walker(*this, sink);
    const auto walked = walker.walk(sheet, stream_left);
    stream_left -= std::min(stream_left, walker.walked());
    if (!walked) return std::unexpected(walked.error());
    return sink.range;
}

std::expected<void, std::string> Book::read_cells(std::size_t sheet, CellSink& sink) const {
    SheetWalker<CellSink> walker(*this, sink);
    return walker.walk(sheet, stream_.size());
}

}  // namespace quillnest::xls
