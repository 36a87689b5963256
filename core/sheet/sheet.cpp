/*
 * Turns spreadsheet failures into the sentences users read, gives file kinds and protection marks
 * as JSON, builds and indexes the dense SheetRows storage, and converts reader cell values into
 * stored cell texts. SheetRows keeps two offset lists, each starting with a zero that start()
 * adds. Each append and end_row then pushes one end offset, and widest and row lookup read the
 * differences between neighbouring entries. Numbers are formatted with to_chars into stack buffers
 * that are wiped before returning. Texts lose their leading and trailing U+FEFF and are cut by
 * counting UTF-8 lead bytes.
 */
#include "sheet/sheet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "common/utf8.h"

namespace quillnest {

// ---- Error texts -------------------------------------------------------------------------------

std::string SheetError::text() const {
    switch (kind) {
        case Kind::NotFound:
            return "We can't find the spreadsheet at \"" + detail +
                   "\". It may have been moved, renamed, or deleted, or the drive it's on isn't "
                   "connected. Choose the file again.";
        case Kind::PermissionDenied:
            return "Quillnest isn't allowed to read this file. Check that you can open it "
                   "yourself, then try again.";
        case Kind::TooLarge:
            return "This file is too large for Quillnest (the limit is 50 MB).";
        case Kind::PasswordRequired:
            return "This spreadsheet is encrypted with a password. Enter the password you use to "
                   "open it in Excel.";
        case Kind::WrongPassword:
            return "That spreadsheet password isn't correct.";
        case Kind::UnsupportedEncryption:
            return "This spreadsheet is encrypted with " + detail +
                   ", which Quillnest can't open. Quillnest supports password-encrypted .xlsx "
                   "files made by Excel 2010 or later.";
        case Kind::Ods:
            return "OpenDocument (.ods) spreadsheets aren't supported. Save the file as an Excel "
                   "Workbook (.xlsx).";
        case Kind::Xlsb:
            return "Excel Binary (.xlsb) workbooks aren't supported. In Excel, save a copy as "
                   "\"Excel Workbook (.xlsx)\".";
        case Kind::NotWorkbook:
            return "This file isn't an Excel workbook (.xlsx or .xls).";
        case Kind::Damaged:
            return "The spreadsheet looks damaged and can't be read (" + detail +
                   "). Try opening it in Excel and saving it again.";
        case Kind::TooBig:
            return "The spreadsheet is too big for Quillnest: " + detail + ".";
        case Kind::NoSheets:
            return "The spreadsheet has no sheets with data.";
        case Kind::SheetMissing:
            return "The sheet \"" + detail +
                   "\" is no longer in this spreadsheet. Please check the column matching again.";
        case Kind::Io:
            return "Could not read the file: " + detail;
    }
    // Only a Kind value outside the listed enumerators gets here, since every listed case returns.
    return {};
}

std::string too_many_columns_detail(std::string_view sheet_name) {
    return "sheet \"" + std::string(sheet_name) + "\" has more than 200 columns";
}

// ---- Paths as text -----------------------------------------------------------------------------

std::string path_text(const std::filesystem::path& path) {
    return utf8::lossy(path.native());
}

// ---- File kinds and protection as JSON ---------------------------------------------------------

std::string_view file_kind_name(FileKind::Variant variant) noexcept {
    switch (variant) {
        case FileKind::Variant::xlsx:
            return "xlsx";
        case FileKind::Variant::encrypted_xlsx:
            return "encrypted_xlsx";
        case FileKind::Variant::unsupported_encryption:
            return "unsupported_encryption";
        case FileKind::Variant::xls:
            return "xls";
        case FileKind::Variant::ods:
            return "ods";
        case FileKind::Variant::xlsb:
            return "xlsb";
        case FileKind::Variant::unknown:
            return "unknown";
    }
    return "unknown";
}

json::Json to_json(const FileKind& kind) {
    json::Json out = json::Json::object();
    const std::string_view name = file_kind_name(kind.variant);
    // The string is built from data and size because a string_view need not end in a null byte.
    out["kind"] = json::Json::string_t(name.data(), name.size());
    // Only this variant writes "detail"; for the others it is left out even if the field holds
    // text.
    if (kind.variant == FileKind::Variant::unsupported_encryption) {
        out["detail"] = json::Json::string_t(kind.detail.data(), kind.detail.size());
    }
    return out;
}

json::Json to_json(const WorkbookProtection& protection) {
    json::Json out = json::Json::object();
    out["workbook_structure"] = protection.workbook_structure;
    out["protected_sheet_parts"] = protection.protected_sheet_parts;
    out["modify_password"] = protection.modify_password;
    return out;
}

// ---- Sheets ------------------------------------------------------------------------------------

std::size_t SheetRows::widest() const noexcept {
    std::size_t widest = 0;
    // row_starts_ holds one entry more than there are rows, and an empty list skips the loop. For
    // example, {0,2,5} gives rows of 2 and 3 cells, so the result is 3.
    for (std::size_t row = 0; row + 1 < row_starts_.size(); ++row) {
        widest = std::max<std::size_t>(widest, row_starts_[row + 1] - row_starts_[row]);
    }
    return widest;
}

void SheetRows::reserve(std::size_t rows, std::size_t cells, std::size_t text_bytes) {
    // Each list needs one extra slot for its leading zero or its trailing end offset.
    row_starts_.reserve(rows + 1);
    cell_starts_.reserve(cells + 1);
    text_.reserve(text_bytes);
}

void SheetRows::append(std::string_view text) {
    start();
    text_.append(text);
    // The end offset of this cell is also the start of the next one. The 32-bit cast holds because
    // a sheet's texts stay under 4 GiB.
    cell_starts_.push_back(static_cast<std::uint32_t>(text_.size()));
}

void SheetRows::end_row() {
    // Calling start here lets a row with no cells, made before any append, still get both leading
    // zeros.
    start();
    // This value is the number of cells so far. For example, after "a" and "bc", cell_starts_ is
    // {0,1,3}, so 2 is pushed and the next row starts at cell 2.
    row_starts_.push_back(static_cast<std::uint32_t>(cell_starts_.size() - 1));
}

std::string_view Sheet::cell(std::uint64_t row, std::uint64_t col) const noexcept {
    // The check comes before the subtraction so the unsigned values cannot wrap. For example, with
    // first_row 3, row 5 becomes r = 2.
    if (row < first_row || col < first_col) return {};
    const std::uint64_t r = row - first_row;
    const std::uint64_t c = col - first_col;
    if (r >= rows.size()) return {};
    const SheetRow cells = rows[r];
    if (c >= cells.size()) return {};
    return cells[c];
}

std::expected<const Sheet*, SheetError> find_sheet(const Workbook& workbook,
                                                   std::string_view name) {
    for (const Sheet& sheet : workbook.sheets) {
        // The pointer refers into workbook.sheets, so it is valid only while that vector is
        // unchanged.
        if (sheet.name == name) return &sheet;
    }
    return std::unexpected(SheetError::sheet_missing(std::string(name)));
}

std::string column_letter(std::uint64_t index) {
    std::string letters;
    while (true) {
        letters.insert(letters.begin(), static_cast<char>('A' + index % 26));
        if (index < 26) break;
        // The minus one makes the count bijective base 26, which has no zero digit. For example,
        // 702 gives A, then 26 gives A, then 0 gives A, so the result is AAA. Likewise 26 gives A,
        // then 0 gives A, so the result is AA.
        index = index / 26 - 1;
    }
    return letters;
}

// ---- Cell texts --------------------------------------------------------------------------------

namespace {

// Whole numbers below this magnitude are written as integers; every one of them is exact.
constexpr double kIntegerFormLimit = 1e15;

// Numbers can be PINs, so even the scratch buffers are wiped.
void append_integer(SecretString& out, std::int64_t value) {
    char buffer[24];
    // 24 bytes hold the sign and all 19 digits of any int64, so the conversion always fits.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
    secure_wipe(buffer, sizeof buffer);
}

// The longest number written out: a minus sign, "0.", 323 zeros and 17 digits (the smallest
// subnormal); the largest double takes a sign and 309 digits.
constexpr std::size_t kMaxNumberTextBytes = 1 + 2 + 323 + 17;

// The shortest decimal that reads back as the same double, written out without an exponent:
// 1e20 gives 100000000000000000000, 1.5e-7 gives 0.00000015.
void append_double(SecretString& out, double value) {
    if (!std::isfinite(value)) return;  // no workbook stores these; nothing sensible to show
    // Every whole double below 10^15 fits in int64 without loss, so the cast is exact.
    if (std::fabs(value) < kIntegerFormLimit && value == std::trunc(value)) {
        append_integer(out, static_cast<std::int64_t>(value));  // also turns -0.0 into 0
        return;
    }
    // Scientific form gives the shortest digits as [-]d.ddde±xx, which is easy to expand.
    char scientific[40];
    const auto [end, ec] = std::to_chars(scientific, scientific + sizeof scientific, value,
                                         std::chars_format::scientific);
    const char* p = scientific;
    const bool negative = *p == '-';
    if (negative) ++p;
    // A shortest round-trip double has at most 17 significant digits.
    char digits[24];
    std::size_t count = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    // Scientific to_chars always writes an exponent, so an 'e' follows the digits.
    ++p;  // the 'e'
    const bool negative_exponent = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    long exponent = 0;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;

    // The value is 0.d1d2...dn times 10^point, written out in one piece.
    char text[kMaxNumberTextBytes];
    std::size_t length = 0;
    const auto put = [&](const char* from, std::size_t n) {
        std::memcpy(text + length, from, n);
        length += n;
    };
    const auto zeros = [&](std::size_t n) {
        std::memset(text + length, '0', n);
        length += n;
    };
    if (negative) text[length++] = '-';
    // The point is the exponent plus one. For example, 1.5e-07 gives digits "15" and point -6, so
    // "0.", six zeros and "15" give 0.00000015. 1234.5 gives digits "12345" and point 4, so the
    // result is "1234.5".
    const long point = exponent + 1;
    const long digit_count = static_cast<long>(count);
    if (point <= 0) {
        put("0.", 2);
        zeros(static_cast<std::size_t>(-point));
        put(digits, count);
    } else if (point >= digit_count) {
        // Here the point lies past the last digit. For example, 1e+20 gives digits "1" and point
        // 21, so twenty zeros follow.
        put(digits, count);
        zeros(static_cast<std::size_t>(point - digit_count));
    } else {
        put(digits, static_cast<std::size_t>(point));
        text[length++] = '.';
        put(digits + point, count - static_cast<std::size_t>(point));
    }
    out.append(text, length);
    // All three scratch buffers may hold the digits of a PIN, so each is wiped up to the length it
    // used.
    secure_wipe(text, length);
    secure_wipe(digits, count);
    secure_wipe(scientific, static_cast<std::size_t>(end - scientific));
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // U+FEFF

// The text without leading and trailing U+FEFF, cut to its first kMaxCellChars characters.
void append_text(SecretString& out, std::string_view text) {
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    while (text.ends_with(kByteOrderMark)) text.remove_suffix(kByteOrderMark.size());
    // Fewer bytes than the limit in characters: nothing to count.
    if (text.size() <= kMaxCellChars) {
        out.append(text);
        return;
    }
    // Count characters by their first bytes (every byte that is not 10xxxxxx).
    std::size_t chars = 0;
    std::size_t cut = text.size();
    // A character is counted at each byte that is not a continuation byte. The cut falls at the
    // lead byte of character 10,001, so no character is split. For example, 10,001 two-byte
    // characters are cut at byte 20,000.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > kMaxCellChars) {
            cut = i;
            break;
        }
    }
    // When no cut was found the whole text is kept, which covers long texts made of multi-byte
    // characters.
    out.append(text.data(), cut);
}

}  // namespace

void append_cell_text(SecretString& out, const CellValue& value) {
    // Empty and error cells add nothing. A DateSerial is written as its plain number. Only the two
    // text alternatives go through trimming and the length cut.
    struct Visitor {
        SecretString& out;
        void operator()(EmptyCell) const {}
        void operator()(ErrorCell) const {}
        void operator()(std::int64_t v) const { append_integer(out, v); }
        void operator()(double v) const { append_double(out, v); }
        void operator()(DateSerial v) const { append_double(out, v.serial); }
        void operator()(bool v) const { out.append(v ? "TRUE" : "FALSE"); }
        void operator()(std::string_view v) const { append_text(out, v); }
        void operator()(IsoDateText v) const { append_text(out, v.text); }
    };
    std::visit(Visitor{out}, value);
}

SecretString cell_text(const CellValue& value) {
    // A new wiping buffer is filled and returned, so the text never leaves a wiping type.
    SecretString out;
    append_cell_text(out, value);
    return out;
}

}  // namespace quillnest
