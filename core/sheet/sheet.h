#pragma once

// Spreadsheet files: the door every workbook or CSV file comes through.
//
// A file is read into memory within a fixed size limit and fingerprinted
// (read_spreadsheet_file), its kind is told from its bytes alone (detect_file_kind), and the
// bytes go to the matching reader (open_workbook), which gives a Workbook: sheets of cell texts
// plus the protection marks found in the file. Failures are SheetError values whose text is the
// sentence the user reads.
//
// Cells often hold passwords, so file bytes, decrypted packages and cell texts live in wiping
// types (SecretBytes, SecretString) from the moment they exist.
//
// The workbook readers (.xlsx, .xls) share the last step, "sheets and limits": a reader lists its
// sheets and hands over each sheet's cells through the WorkbookReader interface below, and
// build_workbook applies the column and row limits and builds the Workbook.
//
// Nothing here keeps state: calls may run on several threads at once.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "common/secret.h"

namespace quillnest {

// ---- Limits ------------------------------------------------------------------------------------

// The largest file read into memory (50 MiB).
inline constexpr std::uint64_t kMaxSpreadsheetFileBytes = 52'428'800;
// Columns in the used range of one sheet.
inline constexpr std::uint64_t kMaxSheetColumns = 200;
// Rows of all sheets of one workbook together (CSV: records).
inline constexpr std::uint64_t kMaxWorkbookRows = 50'000;
// Characters (Unicode scalar values) kept of one cell's text.
inline constexpr std::size_t kMaxCellChars = 10'000;
// Bytes of cell text in one workbook (300 MiB). Without it a small file could fill memory by
// pointing a million cells at one long shared string.
inline constexpr std::uint64_t kMaxWorkbookTextBytes = 314'572'800;

// ---- Errors ------------------------------------------------------------------------------------

// Every failure of the spreadsheet readers. text() is the sentence the user reads.
struct SheetError {
    enum class Kind : std::uint8_t {
        NotFound,  // detail: the path as the caller gave it
        PermissionDenied,
        TooLarge,  // the file is over 50 MiB
        PasswordRequired,
        WrongPassword,
        UnsupportedEncryption,  // detail: a description of the encryption
        Ods,
        Xlsb,
        NotWorkbook,
        Damaged,  // detail: what is damaged
        TooBig,   // detail: which limit was reached
        NoSheets,
        SheetMissing,  // detail: the sheet name
        Io,            // detail: the system's error text
    };

    Kind kind = Kind::Io;
    std::string detail;  // what the kind carries; empty for kinds that carry nothing

    std::string text() const;

    static SheetError not_found(std::string path) { return {Kind::NotFound, std::move(path)}; }
    static SheetError permission_denied() { return {Kind::PermissionDenied, {}}; }
    static SheetError too_large() { return {Kind::TooLarge, {}}; }
    static SheetError password_required() { return {Kind::PasswordRequired, {}}; }
    static SheetError wrong_password() { return {Kind::WrongPassword, {}}; }
    static SheetError unsupported_encryption(std::string description) {
        return {Kind::UnsupportedEncryption, std::move(description)};
    }
    static SheetError ods() { return {Kind::Ods, {}}; }
    static SheetError xlsb() { return {Kind::Xlsb, {}}; }
    static SheetError not_workbook() { return {Kind::NotWorkbook, {}}; }
    static SheetError damaged(std::string detail) { return {Kind::Damaged, std::move(detail)}; }
    static SheetError too_big(std::string detail) { return {Kind::TooBig, std::move(detail)}; }
    static SheetError no_sheets() { return {Kind::NoSheets, {}}; }
    static SheetError sheet_missing(std::string name) {
        return {Kind::SheetMissing, std::move(name)};
    }
    static SheetError io(std::string error) { return {Kind::Io, std::move(error)}; }

    friend bool operator==(const SheetError&, const SheetError&) = default;
};

// Details shared by several readers.
inline constexpr std::string_view kMoreThanMaxRows = "more than 50000 rows";
inline constexpr std::string_view kExpandsTooFar = "its contents expand to more than 300 MB";
inline constexpr std::string_view kDecryptedNotWorkbook = "decrypted content is not a workbook";
inline constexpr std::string_view kXlsPasswordEncryption =
    "Excel 97\u20132003 (.xls) password encryption";

// "sheet "{name}" has more than 200 columns"
std::string too_many_columns_detail(std::string_view sheet_name);

// ---- A file in memory --------------------------------------------------------------------------

struct SpreadsheetFile {
    SecretBytes bytes;                      // the whole file (at most 50 MiB); wiped on release
    std::optional<std::uint64_t> modified;  // last write, whole seconds since 1970 UTC
    std::string fingerprint;                // SHA-256 of bytes, 64 lower-case hex digits
    std::uint64_t size = 0;                 // bytes.size()
};

// Reads a file within the 50 MiB limit. Gives NotFound, PermissionDenied, Io, NotWorkbook (not a
// regular file) or TooLarge.
std::expected<SpreadsheetFile, SheetError> read_spreadsheet_file(const std::filesystem::path& path);
// The same without the fingerprint (left empty), for callers that have no use for it.
std::expected<SpreadsheetFile, SheetError> read_spreadsheet_bytes(
    const std::filesystem::path& path);

// The path as UTF-8 text, each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// ---- File kind ---------------------------------------------------------------------------------

struct FileKind {
    enum class Variant : std::uint8_t {
        xlsx,                    // an Office Open XML workbook in a ZIP package
        encrypted_xlsx,          // a compound file with an agile-encrypted OOXML package
        unsupported_encryption,  // a compound file with another kind of encryption; see detail
        xls,                     // a legacy binary workbook
        ods,                     // an OpenDocument spreadsheet
        xlsb,                    // an Excel binary workbook
        unknown,
    };

    Variant variant = Variant::unknown;
    std::string detail;  // names the encryption for unsupported_encryption; empty otherwise

    friend bool operator==(const FileKind&, const FileKind&) = default;
};

// The variant's name: "xlsx", "encrypted_xlsx", ...
std::string_view file_kind_name(FileKind::Variant variant) noexcept;

// {"kind":"xlsx"} or {"kind":"unsupported_encryption","detail":"..."}.
json::Json to_json(const FileKind& kind);

// Tells the kind from the bytes alone (never from a file name). Reads only the ZIP central
// directory or the compound-file directory; never fails.
FileKind detect_file_kind(std::span<const std::uint8_t> bytes);

// ---- Sheet texts -------------------------------------------------------------------------------

// Cell boundaries in a sheet's text: offsets into it, wiped like the text (they give away how long
// each cell is, passwords included).
using SheetOffsets = std::vector<std::uint32_t, ZeroingAllocator<std::uint32_t>>;

// The cells of one row as views of their texts. A row is a view itself: it and the texts it gives
// stay valid while the SheetRows it came from lives and is not changed.
class SheetRow {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using reference = std::string_view;
        using pointer = void;

        iterator() = default;
        std::string_view operator*() const noexcept { return text_at(text_, bounds_); }
        std::string_view operator[](difference_type n) const noexcept {
            return text_at(text_, bounds_ + n);
        }
        iterator& operator++() noexcept { return ++bounds_, *this; }
        iterator operator++(int) noexcept { return {text_, bounds_++}; }
        iterator& operator--() noexcept { return --bounds_, *this; }
        iterator operator--(int) noexcept { return {text_, bounds_--}; }
        iterator& operator+=(difference_type n) noexcept { return bounds_ += n, *this; }
        iterator& operator-=(difference_type n) noexcept { return bounds_ -= n, *this; }
        friend iterator operator+(iterator i, difference_type n) noexcept { return i += n; }
        friend iterator operator+(difference_type n, iterator i) noexcept { return i += n; }
        friend iterator operator-(iterator i, difference_type n) noexcept { return i -= n; }
        friend difference_type operator-(iterator a, iterator b) noexcept {
            return a.bounds_ - b.bounds_;
        }
        friend bool operator==(iterator a, iterator b) noexcept { return a.bounds_ == b.bounds_; }
        friend auto operator<=>(iterator a, iterator b) noexcept { return a.bounds_ <=> b.bounds_; }

    private:
        friend class SheetRow;
        iterator(const char* text, const std::uint32_t* bounds) : text_(text), bounds_(bounds) {}

        const char* text_ = nullptr;
        const std::uint32_t* bounds_ = nullptr;  // the cell's start; its end follows
    };

    SheetRow() = default;

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // The text of the cell at a 0-based position in the row (col < size()).
    std::string_view operator[](std::size_t col) const noexcept {
        return text_at(text_, bounds_ + col);
    }
    iterator begin() const noexcept { return {text_, bounds_}; }
    iterator end() const noexcept { return {text_, bounds_ + count_}; }

private:
    friend class SheetRows;
    SheetRow(const char* text, const std::uint32_t* bounds, std::size_t count)
        : text_(text), bounds_(bounds), count_(count) {}

    static std::string_view text_at(const char* text, const std::uint32_t* bounds) noexcept {
        return {text + bounds[0], bounds[1] - bounds[0]};
    }

    const char* text_ = nullptr;
    const std::uint32_t* bounds_ = nullptr;  // start of each cell, then the end of the last
    std::size_t count_ = 0;
};

// The rows of a sheet, stored densely: every cell text back to back in one wiping buffer, the
// offset where each cell starts, and the index of each row's first cell. A cell costs its text
// and four bytes, whatever its length; rows are handed out as SheetRow views.
//
// Readers build it a row at a time: append each cell's text, then end_row. The texts of a sheet
// take less than 4 GiB in all (the readers' limits keep them far below).
class SheetRows {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = SheetRow;
        using difference_type = std::ptrdiff_t;
        using reference = SheetRow;
        using pointer = void;

        iterator() = default;
        SheetRow operator*() const noexcept { return (*rows_)[index_]; }
        SheetRow operator[](difference_type n) const noexcept { return (*rows_)[index_ + n]; }
        iterator& operator++() noexcept { return ++index_, *this; }
        iterator operator++(int) noexcept { return {rows_, index_++}; }
        iterator& operator--() noexcept { return --index_, *this; }
        iterator operator--(int) noexcept { return {rows_, index_--}; }
        iterator& operator+=(difference_type n) noexcept { return index_ += n, *this; }
        iterator& operator-=(difference_type n) noexcept { return index_ -= n, *this; }
        friend iterator operator+(iterator i, difference_type n) noexcept { return i += n; }
        friend iterator operator+(difference_type n, iterator i) noexcept { return i += n; }
        friend iterator operator-(iterator i, difference_type n) noexcept { return i -= n; }
        friend difference_type operator-(iterator a, iterator b) noexcept {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(iterator a, iterator b) noexcept { return a.index_ == b.index_; }
        friend auto operator<=>(iterator a, iterator b) noexcept { return a.index_ <=> b.index_; }

    private:
        friend class SheetRows;
        iterator(const SheetRows* rows, std::size_t index) : rows_(rows), index_(index) {}

        const SheetRows* rows_ = nullptr;
        std::size_t index_ = 0;
    };

    SheetRows() = default;

    // Rows written out, for sheets made by hand: {{"Site", "Password"}, {"example.com", "1234"}}.
    SheetRows(std::initializer_list<std::initializer_list<std::string_view>> rows) {
        for (const auto& row : rows) append_row(row);
    }
    // The same from any list of lists of texts (SecretString, std::string, ...).
    template <class Rows>
        requires std::ranges::input_range<const Rows&> &&
                 std::ranges::input_range<std::ranges::range_reference_t<const Rows&>> &&
                 std::convertible_to<
                     std::ranges::range_reference_t<std::ranges::range_reference_t<const Rows&>>,
                     std::string_view>
    SheetRows(const Rows& rows) {
        for (const auto& row : rows) append_row(row);
    }

    std::size_t size() const noexcept { return row_starts_.empty() ? 0 : row_starts_.size() - 1; }
    bool empty() const noexcept { return size() == 0; }
    // The row at a 0-based position (row < size()).
    SheetRow operator[](std::size_t row) const noexcept {
        const std::uint32_t first = row_starts_[row];
        return {text_.data(), cell_starts_.data() + first, row_starts_[row + 1] - first};
    }
    SheetRow front() const noexcept { return (*this)[0]; }
    SheetRow back() const noexcept { return (*this)[size() - 1]; }
    iterator begin() const noexcept { return {this, 0}; }
    iterator end() const noexcept { return {this, size()}; }

    // The number of cells of the longest row; 0 when there are no rows.
    std::size_t widest() const noexcept;

    // Building. reserve sizes the storage for what is about to come (a hint, never a limit).
    void reserve(std::size_t rows, std::size_t cells, std::size_t text_bytes);
    // Adds a cell with this text at the end of the row being built.
    void append(std::string_view text);
    // Ends the row being built, which becomes the last row (it may have no cells).
    void end_row();

private:
    friend class SheetCells;

    template <class Row>
    void append_row(const Row& row) {
        for (const auto& text : row) append(std::string_view(text));
        end_row();
    }
    // The leading zeros of both offset lists, before the first cell or row.
    void start() {
        if (cell_starts_.empty()) cell_starts_.push_back(0);
        if (row_starts_.empty()) row_starts_.push_back(0);
    }

    SecretString text_;         // every cell's text, row by row, left to right
    SheetOffsets cell_starts_;  // where each cell starts in text_, then where the last one ends
    SheetOffsets row_starts_;   // each row's first cell, then one past the last row's last cell
};

// ---- Workbooks ---------------------------------------------------------------------------------

// One sheet as texts: the cells of its used range, top row first, each row left to right.
// Workbook readers store exactly one text per column of the range in every row; the CSV reader
// stores records as they come, so its rows may differ in length.
struct Sheet {
    std::string name;
    SheetRows rows;
    std::uint64_t first_row = 0;  // absolute 0-based index of rows[0] (spreadsheet row 1 is 0)
    std::uint64_t first_col = 0;  // absolute 0-based index of each row's first text (A is 0)

    // One past the last stored row.
    std::uint64_t end_row() const noexcept { return first_row + rows.size(); }
    // first_col plus the length of the longest row; first_col when there are no rows.
    std::uint64_t end_col() const noexcept { return first_col + rows.widest(); }
    // The text at an absolute position; empty outside what is stored.
    std::string_view cell(std::uint64_t row, std::uint64_t col) const noexcept;
};

// What the file says about protection. It is reported, it never stops reading.
struct WorkbookProtection {
    bool workbook_structure = false;          // structure/windows/revisions locked, or a password
    std::uint64_t protected_sheet_parts = 0;  // how many worksheets are protected
    bool modify_password = false;  // password to modify, read-only recommended, write-protected

    friend bool operator==(const WorkbookProtection&, const WorkbookProtection&) = default;
};

// {"workbook_structure":false,"protected_sheet_parts":0,"modify_password":false}
json::Json to_json(const WorkbookProtection& protection);

struct Workbook {
    std::vector<Sheet> sheets;  // in workbook order; never empty when a reader returns it
    WorkbookProtection protection;
    bool encrypted = false;  // decrypted with a password
};

struct LoadedWorkbook {
    Workbook workbook;
    std::optional<std::uint64_t> modified;
    std::string fingerprint;
    std::uint64_t size = 0;
};

// Opens the bytes by their detected kind. The password is used only for an encrypted .xlsx.
std::expected<Workbook, SheetError> open_workbook(std::span<const std::uint8_t> bytes,
                                                  std::optional<std::string_view> password);

// read_spreadsheet_file, then open_workbook; the file bytes are wiped afterwards either way.
std::expected<LoadedWorkbook, SheetError> load_spreadsheet(
    const std::filesystem::path& path, std::optional<std::string_view> password);

// The first sheet whose name equals the given one byte for byte, or SheetMissing.
std::expected<const Sheet*, SheetError> find_sheet(const Workbook& workbook, std::string_view name);

// The spreadsheet letters of a 0-based column index: 0 is A, 25 Z, 26 AA, 702 AAA.
std::string column_letter(std::uint64_t index);

// ---- Cell values -------------------------------------------------------------------------------

// A cell's value as a workbook reader delivers it. Texts are views: see WorkbookReader for how
// long they must stay valid.
struct EmptyCell {
    friend bool operator==(EmptyCell, EmptyCell) = default;
};
struct ErrorCell {  // #N/A, #DIV/0! and the like
    friend bool operator==(ErrorCell, ErrorCell) = default;
};
struct DateSerial {  // a date or time stored as a number: days since the workbook's epoch
    double serial;
    friend bool operator==(DateSerial, DateSerial) = default;
};
struct IsoDateText {  // a date, time or duration stored as ISO 8601 text
    std::string_view text;
    friend bool operator==(IsoDateText, IsoDateText) = default;
};

using CellValue = std::variant<EmptyCell,         // empty
                               std::int64_t,      // whole number
                               double,            // floating-point number
                               std::string_view,  // text
                               bool,              // boolean
                               DateSerial,        // date or time as a serial number
                               IsoDateText,       // date, time or duration as ISO 8601 text
                               ErrorCell>;        // error value

// The text a cell value is stored as: numbers as the shortest decimal that reads back as the
// same double, never with an exponent (whole numbers below 10^15 as integers); booleans as TRUE
// or FALSE; errors and empty cells as empty text. Leading and trailing U+FEFF are removed and
// the text is cut to its first 10,000 characters.
SecretString cell_text(const CellValue& value);
// The same text, appended to out.
void append_cell_text(SecretString& out, const CellValue& value);

// ---- Sheets and limits (shared by the workbook readers) ----------------------------------------

// A rectangle of cells, 0-based, both ends inclusive.
struct CellRange {
    std::uint64_t first_row = 0;
    std::uint64_t first_col = 0;
    std::uint64_t last_row = 0;
    std::uint64_t last_col = 0;

    std::uint64_t height() const noexcept { return last_row - first_row + 1; }
    std::uint64_t width() const noexcept { return last_col - first_col + 1; }

    friend bool operator==(const CellRange&, const CellRange&) = default;
};

// The cells of one sheet that hold values, as a reader hands them over. Each value becomes its
// cell text (cell_text) at once, appended to one buffer of texts, and the cell keeps only its
// position and where its text ends; take_rows then lays the texts out as the sheet's rows without
// copying them. The used range is the rectangle around the cells added.
//
// Readers hand cells over row by row, left to right, and then that is all that is kept; when the
// range was announced (below), the cells are even laid out as the rows at once. Cells in any
// other order are kept too, and the texts sorted into place afterwards; until then a value given
// again for the same position leaves the earlier text behind, so the texts are sorted and the
// replaced ones dropped whenever they could have grown to twice what was kept before.
//
// Memory stays bounded by the limits: once the range is wider than the column limit or taller
// than the rows still allowed, the sheet is going to be refused, so the texts are dropped and
// only the range is tracked; likewise once the texts outgrow the bytes still allowed.
//
// A reader that knows the used range before it hands over any value may announce it with
// expect_range: the limits are then checked at once, and values outside it are not stored.
class SheetCells {
public:
    // rows_allowed: how many rows the workbook may still take (at most the workbook limit);
    // text_bytes_allowed: how many bytes of cell text it may still hold.
    explicit SheetCells(std::uint64_t rows_allowed = kMaxWorkbookRows,
                        std::uint64_t text_bytes_allowed = kMaxWorkbookTextBytes)
        : rows_allowed_(std::min(rows_allowed, kMaxWorkbookRows)),
          text_bytes_allowed_(text_bytes_allowed) {}

    // Announces the used range (nothing: no cell holds a value), before any value is added, and
    // about how many bytes the texts will take, to make room for them at once.
    void expect_range(const std::optional<CellRange>& range, std::uint64_t text_bytes = 0);

    // Records the value at (row, col); texts it views need to stay valid only during the call.
    // An EmptyCell holds no value and is ignored. A later value for the same position replaces
    // an earlier one.
    void add(std::uint64_t row, std::uint64_t col, const CellValue& value);

    // The rectangle of the cells added with a value (or announced); nothing when there were none.
    const std::optional<CellRange>& used_range() const noexcept { return range_; }

    // Says that the cells added so far are about one part in `factor` of the sheet (a reader
    // that knows how far into its data it is), so room for the rest is made at once instead of
    // the texts being moved again and again as they grow. Only a hint; the limits still hold.
    void expect_more(double factor);

    // Whether the texts were dropped because the range outgrew the limits.
    bool over_limits() const noexcept { return over_limits_; }
    // Whether the texts were dropped because they outgrew text_bytes_allowed. Replaced texts
    // are sorted out first, so only the texts kept count.
    bool text_over_limit();
    // The bytes of the texts kept (replaced texts sorted out first, as above).
    std::uint64_t text_bytes();

    // The used range's rows, each with one text per column of the range; call once, when the
    // range is within the limits and no texts were dropped.
    SheetRows take_rows();

private:
    // A cell added: its position relative to the first cell added (while texts are kept, the
    // range spans at most 200 columns and 50,000 rows, so both fit easily) and the end of its
    // text in text_, whose start is the end of the cell before.
    struct Entry {
        std::int32_t row;
        std::int32_t col;
        std::uint32_t end;
    };
    using Entries = std::vector<Entry, ZeroingAllocator<Entry>>;

    static bool before(const Entry& a, const Entry& b) noexcept {
        return a.row < b.row || (a.row == b.row && a.col < b.col);
    }
    // Lays the value out in rows_ when it comes after the cells laid out so far; false if not.
    bool lay_out(std::uint64_t row, std::uint64_t col, const CellValue& value);
    // Turns the cells laid out so far into entries, for cells that come out of order.
    void lay_out_as_entries();
    // Sorts the entries into position order, keeping the last value given for each position.
    void settle();
    void drop_texts() noexcept;

    std::uint64_t rows_allowed_;
    std::uint64_t text_bytes_allowed_;
    std::optional<CellRange> range_;
    bool announced_ = false;
    bool over_limits_ = false;
    bool text_over_limit_ = false;
    // The announced range's cells laid out in order, the texts of those not given left empty;
    // rows_.text_ holds the texts then, and entries_ stays empty.
    bool laying_out_ = false;
    SheetRows rows_;
    std::uint64_t base_row_ = 0;  // absolute position of the first cell added
    std::uint64_t base_col_ = 0;
    SecretString text_;  // the texts of entries_, back to back in the same order
    Entries entries_;
    bool ordered_ = true;  // entries_ are in position order, no position twice
    // What was kept when entries_ were last in order: all of them while ordered_.
    std::uint64_t kept_bytes_ = 0;
    std::size_t kept_entries_ = 0;
};

// What a workbook reader (.xlsx, .xls) offers the shared step.
class WorkbookReader {
public:
    virtual ~WorkbookReader() = default;

    // The sheets in workbook order, hidden ones included.
    virtual std::size_t sheet_count() const = 0;
    virtual std::string sheet_name(std::size_t index) const = 0;

    // Adds every cell of the sheet that holds a value to cells (row, column and value). An error
    // (its text is not shown) leaves the sheet out of the workbook.
    virtual std::expected<void, std::string> read_sheet(std::size_t index, SheetCells& cells) = 0;
};

// Sheets and limits one sheet at a time, for a reader that reads its sheets in order but not in
// one loop: build_workbook below is this step with the loop.
class WorkbookBuilder {
public:
    // The cells for the next sheet, with what the sheets before left of the limits.
    SheetCells next_cells() const;
    // Adds the next sheet, read into cells (from next_cells). After a refusal nothing is added.
    void add(std::string name, SheetCells& cells);
    // Whether a limit refused the workbook: no sheet after need be read.
    bool refused() const noexcept { return refusal_.has_value(); }
    // The workbook, or the refusal, or NoSheets when no sheet was added.
    std::expected<Workbook, SheetError> finish(const WorkbookProtection& protection,
                                               bool encrypted) &&;

private:
    Workbook workbook_;
    std::uint64_t total_rows_ = 0;
    std::uint64_t text_bytes_ = 0;
    std::optional<SheetError> refusal_;
};

// Sheets and limits: reads every sheet the reader lists, in order. A sheet the reader cannot read
// is left out. A used range wider than 200 columns gives TooBig "sheet "{name}" has more than 200
// columns"; more than 50,000 rows in all sheets together (used ranges summed, the column limit
// tested first within a sheet) gives TooBig "more than 50000 rows"; cell texts of more than
// 300 MiB in all give TooBig "its contents expand to more than 300 MB"; no sheet left gives
// NoSheets. Nothing is allocated in proportion to a range before it has passed both checks.
std::expected<Workbook, SheetError> build_workbook(WorkbookReader& reader,
                                                   const WorkbookProtection& protection,
                                                   bool encrypted);

}  // namespace quillnest
