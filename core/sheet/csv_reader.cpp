#include "sheet/csv_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "common/utf8.h"
#include "sheet/text_decode.h"

namespace quillnest {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";  // U+FEFF in UTF-8
constexpr std::string_view kMoreThanMaxColumns = "more than 200 columns";
// The most bytes kMaxCellChars characters can take; a quoted field stops growing beyond it.
constexpr std::size_t kMaxCellBytes = 4 * kMaxCellChars;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

void decode_with(SecretString& out, const char* encoding, std::span<const std::uint8_t> bytes,
                 std::size_t max_output) {
    out.reserve(max_output);
    text::Converter converter = text::open_converter(encoding);
    // ICU always has these three; without them nothing could be decoded at all.
    if (!converter) return;
    text::append_converted(out, *converter, bytes);
}

// Scanning eight bytes at a time: a word marks the bytes that equal a given one in the high bit
// of each byte. The test is exact in every byte (no carry crosses from one byte to the next), so
// marks can be counted as well as searched, and the text's bytes are read in memory order.
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;

std::uint64_t load_word(const char* at) noexcept {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return std::endian::native == std::endian::little ? word : std::byteswap(word);
}
std::uint64_t bytes_equal(std::uint64_t word, char byte) noexcept {
    const std::uint64_t x = word ^ (kEachByte * static_cast<unsigned char>(byte));
    // A byte of x is zero when neither its low seven bits (by overflowing into the eighth once
    // 0x7F is added) nor its eighth bit are set.
    return ~(((x & kLowBits) + kLowBits) | x | kLowBits);
}
std::size_t count_marked(std::uint64_t marks) noexcept {
    return static_cast<std::size_t>(((marks >> 7) * kEachByte) >> 56);
}
std::size_t first_marked(std::uint64_t marks) noexcept {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

// The first kMaxCellChars characters of a field.
std::string_view cut_field(std::string_view field) noexcept {
    if (field.size() <= kMaxCellChars) return field;  // fewer bytes than the limit in characters
    return field.substr(0, text::utf8_prefix_bytes(field, kMaxCellChars));
}

// Reads records one after another. Blank lines are records without fields, so that every record
// keeps the row number a spreadsheet program shows for that line.
class CsvParser {
public:
    CsvParser(std::string_view text, char delimiter, Sheet& sheet)
        : text_(text), delimiter_(delimiter), sheet_(sheet) {
        special_[static_cast<unsigned char>(delimiter)] = true;
        special_['\r'] = true;
        special_['\n'] = true;
    }

    std::expected<void, SheetError> run() {
        // Size the storage once instead of growing it: the texts take at most the text's bytes
        // (quotes and delimiters go), a record is a line in most files, and a field starts at
        // the text's start or after a delimiter or line feed.
        std::size_t lines = 0;
        std::size_t delimiters = 0;
        std::size_t i = 0;
        for (; i + sizeof(std::uint64_t) <= text_.size(); i += sizeof(std::uint64_t)) {
            const std::uint64_t word = load_word(text_.data() + i);
            lines += count_marked(bytes_equal(word, '\n'));
            delimiters += count_marked(bytes_equal(word, delimiter_));
        }
        for (; i < text_.size(); ++i) {
            lines += text_[i] == '\n';
            delimiters += text_[i] == delimiter_;
        }
        const std::size_t rows = std::min<std::size_t>(lines + 1, kMaxWorkbookRows);
        sheet_.rows.reserve(rows, std::min(lines + delimiters + 1, rows * kMaxSheetColumns),
                            text_.size());
        while (pos_ < text_.size()) {
            if (auto read = read_record(); !read) return read;
        }
        return {};
    }

private:
    // Appends the record's fields to the sheet as its next row. A record that is refused leaves
    // the sheet half-built, which is then thrown away with it.
    std::expected<void, SheetError> read_record() {
        std::size_t fields = 0;
        if (!at_line_end()) {
            for (;;) {
                std::string_view field;
                if (pos_ < text_.size() && text_[pos_] == '"') {
                    if (!read_quoted()) {
                        return std::unexpected(SheetError::damaged(
                            "CSV: a quoted field in row " + std::to_string(sheet_.rows.size() + 1) +
                            " has no closing quotation mark"));
                    }
                    field = quoted_;
                } else {
                    field = read_plain();
                }
                // Past the column limit the record is refused; its fields are not kept.
                if (++fields <= kMaxSheetColumns) sheet_.rows.append(cut_field(field));
                if (pos_ == text_.size() || text_[pos_] != delimiter_) break;
                ++pos_;  // the delimiter; a field follows, empty if the line ends here
            }
        }
        skip_line_end();

        if (fields > kMaxSheetColumns) {
            return std::unexpected(SheetError::too_big(std::string(kMoreThanMaxColumns)));
        }
        if (sheet_.rows.size() == kMaxWorkbookRows) {
            return std::unexpected(SheetError::too_big(std::string(kMoreThanMaxRows)));
        }
        sheet_.rows.end_row();
        return {};
    }

    bool at_line_end() const noexcept {
        return pos_ == text_.size() || text_[pos_] == '\r' || text_[pos_] == '\n';
    }
    void skip_line_end() noexcept {
        if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    }

    // An unquoted field: everything up to the delimiter or the line end, quotes included.
    std::string_view read_plain() noexcept {
        const std::size_t start = pos_;
        for (; pos_ + sizeof(std::uint64_t) <= text_.size(); pos_ += sizeof(std::uint64_t)) {
            const std::uint64_t word = load_word(text_.data() + pos_);
            const std::uint64_t special = bytes_equal(word, delimiter_) |
                                          bytes_equal(word, '\r') | bytes_equal(word, '\n');
            if (special != 0) {
                pos_ += first_marked(special);
                return text_.substr(start, pos_ - start);
            }
        }
        while (pos_ < text_.size() && !special_[static_cast<unsigned char>(text_[pos_])]) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // A quoted field into quoted_: "" stands for one quote; line ends inside are kept. Anything
    // between the closing quote and the delimiter is kept as it stands. False when the text
    // ends before the closing quote.
    bool read_quoted() {
        quoted_.clear();
        ++pos_;  // the opening quote
        for (;;) {
            const std::size_t quote = text_.find('"', pos_);
            if (quote == std::string_view::npos) return false;
            append_quoted(text_.substr(pos_, quote - pos_));
            pos_ = quote + 1;
            if (pos_ < text_.size() && text_[pos_] == '"') {
                append_quoted("\"");
                ++pos_;
                continue;
            }
            break;
        }
        append_quoted(read_plain());
        return true;
    }
    void append_quoted(std::string_view piece) {
        // Only the first kMaxCellChars characters are kept, so the field need not grow further.
        const std::size_t room = kMaxCellBytes - std::min(kMaxCellBytes, quoted_.size());
        quoted_.append(piece.substr(0, std::min(room, piece.size())));
    }

    std::string_view text_;
    char delimiter_;
    Sheet& sheet_;
    std::array<bool, 256> special_{};
    std::size_t pos_ = 0;
    SecretString quoted_;
};

}  // namespace

CsvText CsvText::decode(std::span<const std::uint8_t> bytes) {
    CsvText text;
    if (utf8::is_valid(bytes)) {
        while (starts_with(bytes, kUtf8Mark)) bytes = bytes.subspan(kUtf8Mark.size());
        text.borrowed_ = bytes;
        return text;
    }
    text.owned_ = true;
    if (starts_with(bytes, kUtf8Mark)) {
        const auto rest = bytes.subspan(kUtf8Mark.size());
        text.decoded_.reserve(rest.size() + rest.size() / 2);
        utf8::append_lossy(text.decoded_, rest);
    } else if (starts_with(bytes, "\xFF\xFE")) {
        // Each pair of bytes gives at most 3 bytes of UTF-8.
        decode_with(text.decoded_, "UTF-16LE", bytes.subspan(2), bytes.size() / 2 * 3 + 3);
    } else if (starts_with(bytes, "\xFE\xFF")) {
        decode_with(text.decoded_, "UTF-16BE", bytes.subspan(2), bytes.size() / 2 * 3 + 3);
    } else {
        // Bytes below 0x80 stay one byte; the others take two or three.
        const auto high = static_cast<std::size_t>(
            std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; }));
        decode_with(text.decoded_, "windows-1252", bytes, bytes.size() + 2 * high);
    }
    return text;
}

std::string_view csv_first_line(std::string_view text) noexcept {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

char detect_csv_delimiter(std::string_view first_line) noexcept {
    const auto count = [&](char c) { return std::count(first_line.begin(), first_line.end(), c); };
    // A tie goes to the later candidate, and with none present the last one (tab) wins.
    char best = ',';
    auto best_count = count(',');
    for (const char candidate : {';', '\t'}) {
        const auto n = count(candidate);
        if (n >= best_count) {
            best = candidate;
            best_count = n;
        }
    }
    return best;
}

std::expected<Sheet, SheetError> parse_csv(std::string_view text, char delimiter,
                                           std::string sheet_name) {
    Sheet sheet;
    sheet.name = std::move(sheet_name);
    CsvParser parser(text, delimiter, sheet);
    if (auto read = parser.run(); !read) return std::unexpected(std::move(read.error()));
    return sheet;
}

std::expected<Workbook, SheetError> read_csv_bytes(std::span<const std::uint8_t> bytes,
                                                   std::string sheet_name) {
    const CsvText text = CsvText::decode(bytes);
    const char delimiter = detect_csv_delimiter(csv_first_line(text.view()));
    auto sheet = parse_csv(text.view(), delimiter, std::move(sheet_name));
    if (!sheet) return std::unexpected(std::move(sheet.error()));
    Workbook workbook;
    workbook.sheets.push_back(std::move(*sheet));
    return workbook;
}

std::string csv_sheet_name(const std::filesystem::path& path) {
    std::string_view name = path.native();
    while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (name.empty() || name == "." || name == "..") return std::string(kCsvDefaultSheetName);
    // The name up to its last dot, unless that dot is the first character (".csv" stays whole).
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        name = name.substr(0, dot);
    }
    return utf8::lossy(name);
}

std::expected<Workbook, SheetError> read_csv_file(const std::filesystem::path& path) {
    // No fingerprint: it is not used. file.bytes wipes itself when this returns, whatever happens.
    auto file = read_spreadsheet_bytes(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return read_csv_bytes(file->bytes, csv_sheet_name(path));
}

}  // namespace quillnest
