#include "sheet/xlsx_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/utf8.h"
#include "sheet/xml_parser.h"
#include "sheet/zip_archive.h"

namespace quillnest {
namespace {

// The largest sheet Excel can hold; a cell reference beyond it is damage.
constexpr std::uint64_t kExcelMaxRows = 1'048'576;
constexpr std::uint64_t kExcelMaxColumns = 16'384;
// More distinct strings than the cells a workbook within the limits can hold: such a table can
// only waste memory.
constexpr std::size_t kMaxSharedStrings = kMaxSheetColumns * kMaxWorkbookRows;
// Workbook parts are inflated in pieces of this size for the XML parser.
constexpr std::size_t kPartPieceBytes = 65'536;
// The inflated bytes of sheets kept by the package scan, in all.
constexpr std::size_t kKeptPartsBytes = 128u << 20;

constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kWorkbookRelsPart = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kWorksheetPrefix = "xl/worksheets/";
constexpr std::string_view kSharedStringsPart = "xl/sharedStrings.xml";

}  // namespace

// ---- The protection scan -----------------------------------------------------------------------

namespace {

// Where an entry's inflated pieces go besides the budget and the tag scan: a parser, or a
// buffer that keeps them. The last call has last set and no bytes.
using PieceSink = std::function<void(std::string_view piece, bool last)>;

// read_zip_part_limited, each piece also handed to the sink when there is one.
std::expected<std::vector<std::optional<std::string>>, SheetError> scan_part(
    const PieceReader& read, std::span<const std::string_view> element_names,
    std::uint64_t& budget, const PieceSink& sink) {
    struct Pattern {
        std::string text;  // "<" + name
        std::optional<std::string> capture;
        bool complete = false;
    };
    std::vector<Pattern> patterns;
    std::size_t longest = 0;
    for (std::string_view name : element_names) {
        patterns.push_back(Pattern{"<" + std::string(name), std::nullopt, false});
        longest = std::max(longest, patterns.back().text.size());
    }

    SecretBytes buffer(kTagScanPieceBytes);
    SecretString window;  // the last `longest` bytes of what came before, then the new piece
    while (true) {
        auto got = read(buffer);
        if (!got) return std::unexpected(SheetError::damaged("compressed data: " + got.error()));
        const std::size_t n = *got;
        if (n == 0) {
            if (sink) sink({}, true);
            break;
        }
        if (n > budget) return std::unexpected(SheetError::too_big(std::string(kExpandsTooFar)));
        budget -= n;
        const std::string_view piece = as_text(buffer).substr(0, n);
        if (sink) sink(piece, false);

        // A capture begun in an earlier piece continues up to the first ">".
        for (Pattern& p : patterns) {
            if (!p.capture || p.complete) continue;
            const std::size_t close = piece.find('>');
            std::string_view more =
                close == std::string_view::npos ? piece : piece.substr(0, close + 1);
            more = more.substr(0, kMaxTagCaptureBytes - p.capture->size());
            p.capture->append(more);
            p.complete = p.capture->ends_with('>') || p.capture->size() >= kMaxTagCaptureBytes;
        }

        const std::size_t carried = window.size();
        window.append(piece);
        const std::string_view view = window.view();
        for (Pattern& p : patterns) {
            if (p.capture) continue;
            // Start far enough back to find a pattern that straddles the two pieces.
            const std::size_t from = carried >= p.text.size() ? carried - p.text.size() + 1 : 0;
            const void* found = ::memmem(view.data() + from, view.size() - from, p.text.data(),
                                         p.text.size());
            if (found == nullptr) continue;
            const std::size_t at = static_cast<const char*>(found) - view.data();
            std::string_view tag = view.substr(at, kMaxTagCaptureBytes);
            const std::size_t close = tag.find('>');
            if (close != std::string_view::npos) tag = tag.substr(0, close + 1);
            p.capture = std::string(tag);
            p.complete = tag.ends_with('>') || tag.size() >= kMaxTagCaptureBytes;
        }

        if (window.size() > longest) window.erase(0, window.size() - longest);
    }

    std::vector<std::optional<std::string>> captures;
    for (Pattern& p : patterns) captures.push_back(std::move(p.capture));
    return captures;
}

}  // namespace

std::expected<std::vector<std::optional<std::string>>, SheetError> read_zip_part_limited(
    const PieceReader& read, std::span<const std::string_view> element_names,
    std::uint64_t& budget) {
    return scan_part(read, element_names, budget, {});
}

namespace {

class TagAttributes : public XmlHandler {
public:
    std::vector<std::pair<std::string, std::string>> attributes;

    void start(std::string_view, const XmlAttributes& list) override {
        if (seen_) return;
        seen_ = true;
        list.for_each([&](std::string_view name, std::string_view value) {
            attributes.emplace_back(std::string(name), std::string(value));
        });
    }
    void end(std::string_view) override {}

private:
    bool seen_ = false;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> tag_attributes(std::string_view captured) {
    // Only a start tag counts: no declaration, comment, processing instruction or end tag.
    if (captured.size() < 2 || captured[0] != '<' || captured[1] == '?' || captured[1] == '!' ||
        captured[1] == '/') {
        return {};
    }
    while (captured.ends_with('>')) captured.remove_suffix(1);
    while (captured.ends_with('/')) captured.remove_suffix(1);
    const std::string text = std::string(captured) + "/>";
    // The text holds no ">" but its last, so a document that parses is one empty-element tag.
    TagAttributes handler;
    XmlParser parser(handler);
    if (!parser.feed(text, true)) return {};
    return std::move(handler.attributes);
}

bool attribute_is_true(std::string_view value) noexcept {
    if (value == "1") return true;
    constexpr std::string_view kTrue = "true";
    if (value.size() != kTrue.size()) return false;
    for (std::size_t i = 0; i < kTrue.size(); ++i) {
        const char c = value[i] >= 'A' && value[i] <= 'Z' ? value[i] - 'A' + 'a' : value[i];
        if (c != kTrue[i]) return false;
    }
    return true;
}

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A password attribute: a non-empty value under a name containing "Password" or "HashValue",
// or named exactly "password".
bool has_password_attribute(const Attributes& attributes) {
    return std::any_of(attributes.begin(), attributes.end(), [](const auto& a) {
        const auto& [name, value] = a;
        return !value.empty() &&
               (name.find("Password") != std::string::npos ||
                name.find("HashValue") != std::string::npos || name == "password");
    });
}

bool has_true_attribute(const Attributes& attributes,
                        std::initializer_list<std::string_view> names) {
    return std::any_of(attributes.begin(), attributes.end(), [&](const auto& a) {
        return std::find(names.begin(), names.end(), a.first) != names.end() &&
               attribute_is_true(a.second);
    });
}

void apply_workbook_tags(const std::optional<std::string>& workbook_protection,
                         const std::optional<std::string>& file_sharing,
                         WorkbookProtection& protection) {
    if (workbook_protection) {
        const Attributes attributes = tag_attributes(*workbook_protection);
        if (has_password_attribute(attributes) ||
            has_true_attribute(attributes, {"lockStructure", "lockWindows", "lockRevision"})) {
            protection.workbook_structure = true;
        }
    }
    if (file_sharing) {
        const Attributes attributes = tag_attributes(*file_sharing);
        if (has_password_attribute(attributes) ||
            has_true_attribute(attributes, {"readOnlyRecommended"})) {
            protection.modify_password = true;
        }
    }
}

void apply_sheet_tag(const std::optional<std::string>& sheet_protection,
                     WorkbookProtection& protection) {
    if (sheet_protection && has_true_attribute(tag_attributes(*sheet_protection), {"sheet"})) {
        ++protection.protected_sheet_parts;
    }
}

// ---- Text helpers ------------------------------------------------------------------------------

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_xml_space(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
    return s;
}

// The UTF-16 code unit of an "_xHHHH_" escape at the start of s.
std::optional<char16_t> escape_at(std::string_view s) {
    if (s.size() < 7 || s[0] != '_' || s[1] != 'x' || s[6] != '_') return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(s.data() + 2, s.data() + 6, value, 16);
    if (ec != std::errc() || end != s.data() + 6) return std::nullopt;
    return static_cast<char16_t>(value);
}

// Appends text with Excel's "_xHHHH_" escapes decoded: Excel writes characters that XML cannot
// carry (and a literal "_x" sequence, as "_x005F_x") that way.
void append_unescaped(SecretString& out, std::string_view text) {
    std::size_t at = 0;
    while (true) {
        const std::size_t next = text.find("_x", at);
        if (next == std::string_view::npos) break;
        const auto unit = escape_at(text.substr(next));
        if (!unit) {
            out.append(text.substr(at, next + 2 - at));
            at = next + 2;
            continue;
        }
        out.append(text.substr(at, next - at));
        at = next + 7;
        char32_t scalar = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const auto low = escape_at(text.substr(at));
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                scalar = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                at += 7;
            } else {
                scalar = 0xFFFD;
            }
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
            scalar = 0xFFFD;
        }
        utf8::append(out, scalar);
    }
    out.append(text.substr(at));
}

std::optional<std::uint64_t> parse_uint(std::string_view s) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

struct CellRef {
    std::uint64_t row;
    std::uint64_t col;
};

// "B3" as 0-based (2, 1); nothing for anything that is not a reference inside Excel's grid.
std::optional<CellRef> parse_cell_ref(std::string_view ref) {
    std::uint64_t col = 0;
    std::size_t i = 0;
    for (; i < ref.size() && i < 4; ++i) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    }
    if (i == 0 || col > kExcelMaxColumns) return std::nullopt;
    const auto row = parse_uint(ref.substr(i));
    if (!row || *row == 0 || *row > kExcelMaxRows) return std::nullopt;
    return CellRef{*row - 1, col - 1};
}

// Resolves a relationship target against the folder of the part that holds it.
std::string resolve_target(std::string_view base_folder, std::string_view target) {
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : std::string(base_folder) + std::string(target);
    std::vector<std::string_view> segments;
    std::string_view rest = joined;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string path;
    for (std::string_view segment : segments) {
        if (!path.empty()) path.push_back('/');
        path.append(segment);
    }
    return path;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The package's parts by name. Names are compared without regard to ASCII case, an exact match
// winning; the first entry of a name counts. Looked up once per sheet, so by hashing: a
// workbook may list far more sheets than the package has parts.
class PartIndex {
public:
    explicit PartIndex(const ZipArchive& archive) {
        for (std::uint64_t i = archive.entry_count(); i-- > 0;) {
            const std::string_view name = archive.entry_name(i);
            exact_[std::string(name)] = i;
            folded_[ascii_lower(name)] = i;
        }
    }

    std::optional<std::uint64_t> find(std::string_view name) const {
        if (const auto exact = exact_.find(std::string(name)); exact != exact_.end()) {
            return exact->second;
        }
        if (const auto folded = folded_.find(ascii_lower(name)); folded != folded_.end()) {
            return folded->second;
        }
        return std::nullopt;
    }

private:
    std::unordered_map<std::string, std::uint64_t> exact_;
    std::unordered_map<std::string, std::uint64_t> folded_;
};

// Streams one part through the handler, inflating it again. At most budget bytes are
// inflated: beyond that the part is not read (a part that large fails the package's budget).
// A handler that finished early ends the reading there.
std::expected<void, std::string> parse_part(const ZipArchive& archive, std::uint64_t index,
                                            XmlHandler& handler,
                                            std::uint64_t budget = kXlsxInflateBudget) {
    const std::string name(archive.entry_name(index));
    auto entry = archive.open_entry(index);
    if (!entry) return std::unexpected(name + ": " + entry.error());
    XmlParser parser(handler);
    SecretBytes buffer(kPartPieceBytes);
    while (true) {
        auto got = entry->read(buffer);
        if (!got) return std::unexpected(name + ": " + got.error());
        if (*got > budget) return std::unexpected(name + ": " + std::string(kExpandsTooFar));
        budget -= *got;
        auto fed = parser.feed(as_text(buffer).substr(0, *got), *got == 0);
        if (!fed) return std::unexpected(name + ": " + fed.error());
        if (*got == 0 || parser.finished()) return {};
    }
}

// The same for a part whose inflated bytes were kept, fed in the same pieces.
std::expected<void, std::string> parse_kept_part(std::string_view name,
                                                 std::span<const std::uint8_t> bytes,
                                                 XmlHandler& handler) {
    XmlParser parser(handler);
    std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (true) {
        const std::string_view piece = rest.substr(0, kPartPieceBytes);
        rest.remove_prefix(piece.size());
        auto fed = parser.feed(piece, piece.empty());
        if (!fed) return std::unexpected(std::string(name) + ": " + fed.error());
        if (piece.empty() || parser.finished()) return {};
    }
}

// Streams an entry's pieces, as the package scan inflates them, through a parser: the same
// pieces parse_part would feed, so the same result. Reading errors are the scan's.
class PartFeeder {
public:
    PartFeeder(std::string_view name, XmlHandler& handler) : name_(name), parser_(handler) {}

    void piece(std::string_view bytes, bool last) {
        if (result_) return;
        auto fed = parser_.feed(bytes, last);
        if (!fed) {
            result_ = std::unexpected(name_ + ": " + fed.error());
        } else if (last || parser_.finished()) {
            result_ = std::expected<void, std::string>();
        }
    }
    // Set once the parse is over.
    const std::optional<std::expected<void, std::string>>& result() const { return result_; }

private:
    std::string name_;
    XmlParser parser_;
    std::optional<std::expected<void, std::string>> result_;
};

// ---- Parts -------------------------------------------------------------------------------------

// Whether a relationship type ends in this last segment (".../relationships/worksheet").
bool has_suffix(std::string_view type, std::string_view last_segment) {
    return type.size() > last_segment.size() && type.ends_with(last_segment) &&
           type[type.size() - last_segment.size() - 1] == '/';
}

// What a relationship of the workbook points at, of what the reader uses.
enum class Related : std::uint8_t {
    Cells,          // a worksheet; dialog and macro sheets keep their cells the same way
    Chart,          // a chart sheet: a sheet of the workbook that holds no cells
    SharedStrings,  // the shared-string table
};

std::optional<Related> related_kind(std::string_view type) {
    if (has_suffix(type, "worksheet") || has_suffix(type, "dialogsheet") ||
        has_suffix(type, "xlMacrosheet") || has_suffix(type, "xlIntlMacrosheet")) {
        return Related::Cells;
    }
    if (has_suffix(type, "chartsheet")) return Related::Chart;
    if (has_suffix(type, "sharedStrings")) return Related::SharedStrings;
    return std::nullopt;
}

struct Relationship {
    Related kind;
    std::string target;  // the resolved part name
};

// The relationships the reader uses; the others are not kept, so what a large relationships
// part costs stays below its own size.
class RelationshipsPart : public XmlHandler {
public:
    explicit RelationshipsPart(std::string_view base_folder) : base_folder_(base_folder) {}
    std::unordered_map<std::string, Relationship> by_id;
    std::optional<std::string> shared_strings;  // the target of the first such relationship

    void start(std::string_view name, const XmlAttributes& a) override {
        if (name != "Relationship") return;
        if (a.get("TargetMode").value_or("Internal") == "External") return;
        const auto id = a.get("Id");
        const auto target = a.get("Target");
        const auto kind = related_kind(a.get("Type").value_or(""));
        if (!id || !target || !kind) return;
        std::string resolved = resolve_target(base_folder_, *target);
        if (*kind == Related::SharedStrings && !shared_strings) shared_strings = resolved;
        by_id.try_emplace(std::string(*id), Relationship{*kind, std::move(resolved)});
    }
    void end(std::string_view) override {}

private:
    std::string_view base_folder_;
};

// The sheets the workbook lists, handed over one at a time (name, relationship id) as they
// are read, so that only the readable ones need be kept.
class WorkbookPart : public XmlHandler {
public:
    using OnSheet = std::function<void(std::string_view name, std::string_view id)>;
    explicit WorkbookPart(OnSheet on_sheet) : on_sheet_(std::move(on_sheet)) {}

    void start(std::string_view name, const XmlAttributes& a) override {
        if (name == "sheets") {
            in_sheets_ = true;
        } else if (in_sheets_ && name == "sheet") {
            on_sheet_(a.get("name").value_or(""), a.get("id").value_or(""));
        }
    }
    void end(std::string_view name) override {
        if (name == "sheets") in_sheets_ = false;
    }

private:
    OnSheet on_sheet_;
    bool in_sheets_ = false;
};

// The shared-string table: every string in one wiping buffer, located by end offsets (the text
// is never longer than the part, whose size the inflate budget keeps far below 4 GiB).
class SharedStrings : public XmlHandler {
public:
    std::size_t size() const noexcept { return ends_.size(); }
    std::string_view at(std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return arena_.view().substr(begin, ends_[i] - begin);
    }

    void start(std::string_view name, const XmlAttributes&) override {
        if (name == "si" || name == "sstItem") {  // sstItem: Excel 2007 beta files
            in_item_ = true;
        } else if (in_item_ && name == "rPh") {
            in_phonetic_ = true;  // a reading guide above the text, not part of it
        } else if (in_item_ && !in_phonetic_ && name == "t") {
            in_text_ = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "t" && in_text_) {
            append_unescaped(arena_, piece_.view());
            piece_.clear();  // keeps its buffer, which is wiped when released
            in_text_ = false;
        } else if (name == "rPh") {
            in_phonetic_ = false;
        } else if ((name == "si" || name == "sstItem") && in_item_) {
            in_item_ = false;
            if (ends_.size() >= kMaxSharedStrings) return fail("too many shared strings");
            ends_.push_back(static_cast<std::uint32_t>(arena_.size()));
        }
    }
    void text(std::string_view s) override {
        if (in_text_) piece_.append(s);
    }

private:
    SecretString arena_;
    std::vector<std::uint32_t> ends_;
    SecretString piece_;
    bool in_item_ = false;
    bool in_phonetic_ = false;
    bool in_text_ = false;
};

// One worksheet's <sheetData>: every cell that holds a value goes to SheetCells.
class WorksheetPart : public XmlHandler {
public:
    // part_bytes: the size of the part, when known, for room for the cells to be made once.
    WorksheetPart(SheetCells& cells, const SharedStrings& strings,
                  std::optional<std::uint64_t> part_bytes = std::nullopt)
        : cells_(cells), strings_(strings), part_bytes_(part_bytes.value_or(0)) {}

    void start(std::string_view name, const XmlAttributes& a) override {
        if (in_cell_) {
            start_in_cell(name);
        } else if (name == "sheetData") {
            in_data_ = true;
        } else if (in_data_ && name == "row") {
            start_row(a);
        } else if (in_data_ && name == "c") {
            start_cell(a);
        }
    }

    void end(std::string_view name) override {
        if (!in_cell_) {
            if (name == "sheetData") in_data_ = false;
            return;
        }
        if (name == "c") {
            finish_cell();
        } else if (name == "v") {
            in_value_ = false;
        } else if (name == "rPh") {
            in_phonetic_ = false;
        } else if (name == "t" && in_text_) {
            append_unescaped(inline_text_, piece_.view());
            piece_.clear();  // keeps its buffer, which is wiped when released
            in_text_ = false;
        } else if (name == "is") {
            in_inline_ = false;
        }
    }

    void text(std::string_view s) override {
        if (in_value_) {
            value_.append(s);
        } else if (in_text_) {
            piece_.append(s);
        }
    }

private:
    enum class Type { Number, SharedString, InlineString, FormulaString, Boolean, Error, Date };

    static Type type_of(std::string_view t) {
        if (t == "s") return Type::SharedString;
        if (t == "inlineStr") return Type::InlineString;
        if (t == "str") return Type::FormulaString;
        if (t == "b") return Type::Boolean;
        if (t == "e") return Type::Error;
        if (t == "d") return Type::Date;
        return Type::Number;  // "n", absent, or a type no writer should use
    }

    void start_row(const XmlAttributes& a) {
        if (const auto r = a.get("r")) {
            const auto row = parse_uint(trim_xml_space(*r));
            if (!row || *row == 0 || *row > kExcelMaxRows) return fail("bad row number");
            row_ = *row - 1;
        } else {
            row_ = next_row_;
        }
        if (row_ >= kExcelMaxRows) return fail("bad row number");
        next_row_ = row_ + 1;
        next_col_ = 0;
        if (part_bytes_ != 0 && (++rows_seen_ % kRowsBetweenGuesses) == 0) guess_the_rest();
    }

    // Once a good part of the sheet is read, the cells so far tell about how many more come.
    void guess_the_rest() {
        const std::uint64_t read = parsed_bytes();
        if (read < std::min<std::uint64_t>(kGuessAfterBytes, part_bytes_ / 8) || read == 0) {
            return;
        }
        cells_.expect_more(static_cast<double>(part_bytes_) / static_cast<double>(read));
        part_bytes_ = 0;  // once
    }

    void start_cell(const XmlAttributes& a) {
        // One walk over the attributes: this runs for every cell.
        std::optional<std::string_view> r, t;
        a.for_each_raw([&](std::string_view name, const char* value) {
            if (name.size() != 1) return;
            if (name[0] == 'r' && !r) r = value;
            if (name[0] == 't' && !t) t = value;
        });
        if (r) {
            const auto ref = parse_cell_ref(trim_xml_space(*r));
            if (!ref) return fail("bad cell reference");
            cell_row_ = ref->row;
            cell_col_ = ref->col;
        } else {
            cell_row_ = row_;
            cell_col_ = next_col_;
            if (cell_col_ >= kExcelMaxColumns) return fail("bad cell reference");
        }
        next_col_ = cell_col_ + 1;
        type_ = type_of(t.value_or("n"));
        in_cell_ = true;
        has_value_ = has_inline_ = false;
        value_.clear();
        inline_text_.clear();
    }

    void start_in_cell(std::string_view name) {
        if (name == "v") {
            in_value_ = true;
            has_value_ = true;
        } else if (name == "is") {
            in_inline_ = true;
            has_inline_ = true;
        } else if (in_inline_ && name == "rPh") {
            in_phonetic_ = true;
        } else if (in_inline_ && !in_phonetic_ && name == "t") {
            in_text_ = true;
        }
    }

    // The text with its escapes decoded, in a scratch buffer that lives until the next cell.
    std::string_view unescaped(std::string_view text) {
        unescaped_.clear();
        append_unescaped(unescaped_, text);
        return unescaped_.view();
    }

    void finish_cell() {
        in_cell_ = in_value_ = in_inline_ = in_phonetic_ = in_text_ = false;
        const std::string_view raw = value_.view();
        switch (type_) {
            case Type::SharedString: {
                if (!has_value_) return;
                const auto index = parse_uint(trim_xml_space(raw));
                if (!index || *index >= strings_.size()) return fail("bad shared string index");
                return put(strings_.at(*index));
            }
            case Type::InlineString:
                if (has_inline_) return put(inline_text_.view());
                if (has_value_) return put(unescaped(raw));
                return;
            case Type::FormulaString:
                if (has_value_) put(unescaped(raw));
                return;
            case Type::Boolean: {
                if (!has_value_) return;
                const std::string_view v = trim_xml_space(raw);
                if (v == "1" || v == "true") return put(true);
                if (v == "0" || v == "false") return put(false);
                return put(raw);
            }
            case Type::Error:
                if (has_value_) put(ErrorCell{});
                return;
            case Type::Date:
                if (has_value_) put(IsoDateText{trim_xml_space(raw)});
                return;
            case Type::Number: {
                std::string_view v = trim_xml_space(raw);
                if (v.empty()) return;  // an empty <v/> holds no value
                // XML Schema numbers may carry a "+", which from_chars does not take.
                if (v.size() > 1 && v[0] == '+' && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
                double number = 0;
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
                if (ec == std::errc() && end == v.data() + v.size() && std::isfinite(number)) {
                    return put(number);
                }
                return put(raw);  // not a number after all: show what the file says
            }
        }
    }

    // Once the used range is past a limit the sheet is refused whatever follows, so the rest
    // of it is not read.
    void put(const CellValue& value) {
        cells_.add(cell_row_, cell_col_, value);
        if (cells_.over_limits()) finish();
    }

    // The cells are counted from this many rows on, every so many rows, and the rest guessed
    // once this much of the part is read (or an eighth of it, for a small part).
    static constexpr std::uint64_t kRowsBetweenGuesses = 1024;
    static constexpr std::uint64_t kGuessAfterBytes = 1 << 20;

    SheetCells& cells_;
    const SharedStrings& strings_;
    std::uint64_t part_bytes_;  // 0 once the rest was guessed, or when the size is not known
    std::uint64_t rows_seen_ = 0;

    bool in_data_ = false;
    std::uint64_t row_ = 0;
    std::uint64_t next_row_ = 0;
    std::uint64_t next_col_ = 0;

    bool in_cell_ = false;
    std::uint64_t cell_row_ = 0;
    std::uint64_t cell_col_ = 0;
    Type type_ = Type::Number;
    bool has_value_ = false;
    bool has_inline_ = false;
    bool in_value_ = false;
    bool in_inline_ = false;
    bool in_phonetic_ = false;
    bool in_text_ = false;
    SecretString value_;
    SecretString inline_text_;
    SecretString piece_;
    SecretString unescaped_;
};

// ---- The workbook reader -----------------------------------------------------------------------

// A sheet that can be read (those that cannot are left out as the workbook is read).
struct SheetPart {
    std::string name;
    bool chart = false;                 // a chart sheet: no cells
    std::optional<std::uint64_t> part;  // the entry holding the sheet's cells
};

// What the workbook's relationships and its list of sheets say: the sheets that can be read
// and the entry of the shared strings. Read before the package scan, so that the scan can
// parse the shared strings and keep the sheets' bytes as it inflates them. Any failure is kept
// as it comes (the first in the order the reader checks them) and given only after the scan:
// a package that fails the scan fails it first.
struct WorkbookIndex {
    std::optional<std::string> failure;
    std::vector<SheetPart> sheets;
    std::optional<std::uint64_t> strings_part;
};

WorkbookIndex read_workbook_index(const ZipArchive& archive, const PartIndex& parts) {
    WorkbookIndex index;
    const auto rels_index = parts.find(kWorkbookRelsPart);
    if (!rels_index) {
        index.failure = "missing " + std::string(kWorkbookRelsPart);
        return index;
    }
    RelationshipsPart rels("xl/");
    if (auto parsed = parse_part(archive, *rels_index, rels); !parsed) {
        index.failure = parsed.error();
        return index;
    }

    const auto workbook_index = parts.find(kWorkbookPart);
    if (!workbook_index) {
        index.failure = "missing " + std::string(kWorkbookPart);
        return index;
    }
    std::vector<bool> claimed(archive.entry_count());
    WorkbookPart workbook([&](std::string_view name, std::string_view id) {
        const auto found = rels.by_id.find(std::string(id));
        if (found == rels.by_id.end()) return;  // cannot be read: left out
        const Relationship& related = found->second;
        if (related.kind == Related::SharedStrings) return;
        // A part is one sheet's: a later sheet naming it again cannot be read, so a small
        // workbook cannot have one part read over and over.
        const auto part = parts.find(related.target);
        if (!part || claimed[*part]) return;
        claimed[*part] = true;
        const bool chart = related.kind == Related::Chart;
        index.sheets.push_back(
            SheetPart{std::string(name), chart, chart ? std::nullopt : std::optional(*part)});
    });
    if (auto parsed = parse_part(archive, *workbook_index, workbook); !parsed) {
        index.failure = parsed.error();
        return index;
    }

    // The table is where the relationship points; a package whose relationships leave it
    // out still has it at its usual place, where spreadsheet programs look for it too.
    if (rels.shared_strings) index.strings_part = parts.find(*rels.shared_strings);
    if (!index.strings_part) index.strings_part = parts.find(kSharedStringsPart);
    return index;
}

// The inflated bytes of the sheets' entries, kept as the package scan inflates them so that
// each is inflated once, up to kKeptPartsBytes in all; an entry past that is inflated again
// when its sheet is read. Wiped when released.
class KeptParts {
public:
    explicit KeptParts(const std::vector<SheetPart>& sheets) {
        for (const SheetPart& sheet : sheets) {
            if (sheet.part) parts_.try_emplace(*sheet.part);
        }
    }

    bool wanted(std::uint64_t entry) const { return parts_.contains(entry); }

    // Starts keeping an entry; stated_size makes room at once.
    void start(std::uint64_t entry, std::string_view name,
               std::optional<std::uint64_t> stated_size) {
        Part& part = parts_.at(entry);
        part.name = name;
        if (stated_size && *stated_size <= left_) {
            part.bytes.reserve(static_cast<std::size_t>(*stated_size));
        }
    }

    void piece(std::uint64_t entry, std::string_view bytes, bool last) {
        Part& part = parts_.at(entry);
        if (part.dropped) return;
        if (bytes.size() > left_) {
            left_ += part.bytes.size();
            UnfilledSecretBytes().swap(part.bytes);
            part.dropped = true;
            return;
        }
        left_ -= bytes.size();
        part.bytes.insert(part.bytes.end(), bytes.begin(), bytes.end());
        if (last) part.complete = true;
    }

    // Lets go of an entry's bytes once its sheet is read.
    void release(std::uint64_t entry) {
        const auto it = parts_.find(entry);
        if (it == parts_.end()) return;
        left_ += it->second.bytes.size();
        UnfilledSecretBytes().swap(it->second.bytes);
        it->second.complete = false;
        it->second.dropped = true;
    }

    // The whole entry, when it was kept.
    std::optional<std::span<const std::uint8_t>> find(std::uint64_t entry) const {
        const auto it = parts_.find(entry);
        if (it == parts_.end() || !it->second.complete) return std::nullopt;
        return std::span<const std::uint8_t>(it->second.bytes);
    }
    // The name of an entry that was kept.
    const std::string& name(std::uint64_t entry) const { return parts_.at(entry).name; }

private:
    struct Part {
        std::string name;
        UnfilledSecretBytes bytes;
        bool complete = false;
        bool dropped = false;
    };
    std::map<std::uint64_t, Part> parts_;
    std::size_t left_ = kKeptPartsBytes;
};

// The sheets in workbook order, each read as soon as it can be: while the package scan
// inflates its entry, when it is the next sheet and the shared strings are read (or there are
// none); else from its kept bytes once its turn comes; else, after the scan, by inflating it
// again. The sheets and limits step is the one build_workbook takes, one sheet at a time.
class SheetReading {
public:
    SheetReading(const ZipArchive& archive, const std::vector<SheetPart>& sheets,
                 const SharedStrings& strings, KeptParts& kept)
        : archive_(archive), sheets_(sheets), strings_(strings), kept_(kept) {}

    // The shared strings are read (true) or failed (false: no sheet is read, the failure
    // decides); without a shared-string part they count as read from the start.
    void strings_done(bool read) {
        strings_ready_ = read;
        stopped_ = !read;
        read_ready();
    }

    // The reading of the next sheet while its entry is inflated, when that entry is the next
    // sheet's part and the sheet can be read now; nothing otherwise.
    struct Streamed {
        SheetCells cells;
        WorksheetPart part;
        PartFeeder feeder;
        Streamed(SheetCells c, const SharedStrings& strings, std::string_view name,
                 std::optional<std::uint64_t> part_bytes)
            : cells(std::move(c)), part(cells, strings, part_bytes), feeder(name, part) {}
    };
    std::unique_ptr<Streamed> stream(std::uint64_t entry, std::string_view name,
                                     std::optional<std::uint64_t> part_bytes) {
        if (!can_read() || next_ >= sheets_.size() || sheets_[next_].part != entry) return {};
        return std::make_unique<Streamed>(builder_.next_cells(), strings_, name, part_bytes);
    }
    void streamed(Streamed& done) {
        if (done.feeder.result() && *done.feeder.result()) {
            builder_.add(sheets_[next_].name, done.cells);
        }
        ++next_;
        read_ready();
    }

    // Whether an entry's bytes are worth keeping for a sheet read later.
    bool wants_kept(std::uint64_t entry) const {
        return !stopped_ && !builder_.refused() && kept_.wanted(entry);
    }

    // After the scan: the sheets still to read, in order.
    std::expected<Workbook, SheetError> finish(const WorkbookProtection& protection,
                                               bool encrypted) && {
        for (; next_ < sheets_.size() && !builder_.refused(); ++next_) {
            SheetCells cells = builder_.next_cells();
            if (read_sheet(sheets_[next_], cells)) builder_.add(sheets_[next_].name, cells);
        }
        return std::move(builder_).finish(protection, encrypted);
    }

private:
    bool can_read() const { return strings_ready_ && !stopped_ && !builder_.refused(); }

    // Chart sheets, and sheets whose bytes were kept, as their turn comes.
    void read_ready() {
        while (can_read() && next_ < sheets_.size()) {
            const SheetPart& sheet = sheets_[next_];
            if (!sheet.chart && !kept_.find(*sheet.part)) return;
            SheetCells cells = builder_.next_cells();
            if (read_sheet(sheet, cells)) builder_.add(sheet.name, cells);
            ++next_;
        }
    }

    std::expected<void, std::string> read_sheet(const SheetPart& sheet, SheetCells& cells) {
        if (sheet.chart) return {};
        if (const auto bytes = kept_.find(*sheet.part)) {
            WorksheetPart part(cells, strings_, bytes->size());
            auto read = parse_kept_part(kept_.name(*sheet.part), *bytes, part);
            kept_.release(*sheet.part);
            return read;
        }
        WorksheetPart part(cells, strings_, archive_.stated_size(*sheet.part));
        return parse_part(archive_, *sheet.part, part);
    }

    const ZipArchive& archive_;
    const std::vector<SheetPart>& sheets_;
    const SharedStrings& strings_;
    KeptParts& kept_;
    WorkbookBuilder builder_;
    std::size_t next_ = 0;
    bool strings_ready_ = false;
    bool stopped_ = false;
};

}  // namespace

namespace {

// What the package scan's pieces go to: the shared strings as they come, the next sheet when
// it can be read, the kept bytes of a sheet that must wait. One entry at a time, in archive
// order: begin, its pieces, then one last call (last set, no bytes).
class PieceConsumer {
public:
    PieceConsumer(const ZipArchive& archive, const WorkbookIndex& index, SharedStrings& strings,
                  KeptParts& kept, SheetReading& sheets)
        : index_(index), strings_(strings), kept_(kept), sheets_(sheets),
          wanted_(archive.entry_count()) {
        if (index.failure) {
            sheets_.strings_done(false);
            return;
        }
        if (!index.strings_part) sheets_.strings_done(true);
        for (std::uint64_t i = 0; i < wanted_.size(); ++i) {
            wanted_[i] = index.strings_part == i || kept.wanted(i);
        }
    }

    // Whether an entry's pieces may be of use; fixed from the start, so any thread may ask.
    bool wanted(std::uint64_t entry) const { return wanted_[entry]; }

    void begin(std::uint64_t entry, std::string_view name, std::optional<std::uint64_t> stated) {
        if (index_.strings_part == entry && !strings_parsed_) strings_feeder_.emplace(name, strings_);
        sheet_ = sheets_.stream(entry, name, stated);
        keep_ = !sheet_ && sheets_.wants_kept(entry);
        if (keep_) kept_.start(entry, name, stated);
        entry_ = entry;
    }

    void piece(std::string_view bytes, bool last) {
        if (strings_feeder_) strings_feeder_->piece(bytes, last);
        if (sheet_) sheet_->feeder.piece(bytes, last);
        if (keep_) kept_.piece(entry_, bytes, last);
        if (!last) return;
        if (strings_feeder_) {
            strings_parsed_ = strings_feeder_->result();
            strings_feeder_.reset();
            sheets_.strings_done(strings_parsed_ && *strings_parsed_);
        }
        if (sheet_) sheets_.streamed(*sheet_);
        sheet_.reset();
        keep_ = false;
    }

    // Whether the rest of the current entry's pieces (all but the last call) can go unseen: the
    // parses it feeds are over and nothing of it is kept.
    bool rest_unwanted() const {
        return (!strings_feeder_ || strings_feeder_->result()) &&
               (!sheet_ || sheet_->feeder.result()) && !keep_;
    }

    // The shared strings' parse, when there was one.
    const std::optional<std::expected<void, std::string>>& strings_parsed() const {
        return strings_parsed_;
    }

private:
    const WorkbookIndex& index_;
    SharedStrings& strings_;
    KeptParts& kept_;
    SheetReading& sheets_;
    std::vector<bool> wanted_;
    std::optional<PartFeeder> strings_feeder_;
    std::unique_ptr<SheetReading::Streamed> sheet_;
    bool keep_ = false;
    std::uint64_t entry_ = 0;
    std::optional<std::expected<void, std::string>> strings_parsed_;
};

// Pieces from the thread that inflates to the thread that parses, through a few buffers that
// go back and forth (wiped when released). The inflating thread waits while all are full, the
// parsing one while none is.
class PieceQueue {
public:
    struct Piece {
        std::uint64_t entry = 0;
        bool begin = false;  // the entry's first call, with its name and stated size
        bool last = false;
        bool end = false;  // the scan is over
        std::optional<std::uint64_t> stated;
        UnfilledSecretBytes bytes;
    };

    PieceQueue() {
        for (std::size_t i = 0; i < kBuffers; ++i) {
            free_.emplace_back().bytes.reserve(kTagScanPieceBytes);
        }
    }

    // A free piece to fill, or nothing once the parsing side has stopped.
    std::optional<Piece> take_free() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || stopped_; });
        if (stopped_) return std::nullopt;
        Piece piece = std::move(free_.front());
        free_.pop_front();
        return piece;
    }
    void send(Piece piece) {
        {
            std::lock_guard lock(mutex_);
            full_.push_back(std::move(piece));
        }
        changed_.notify_all();
    }
    // The next piece sent, waiting for it.
    Piece receive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty(); });
        Piece piece = std::move(full_.front());
        full_.pop_front();
        return piece;
    }
    void give_back(Piece piece) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(std::move(piece));
        }
        changed_.notify_all();
    }
    // The parsing side takes no more pieces: the inflating side stops waiting for buffers.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

private:
    static constexpr std::size_t kBuffers = 8;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> free_;
    std::deque<Piece> full_;
    bool stopped_ = false;
};

// Packages from this size on are inflated on a thread of their own while this one parses.
constexpr std::size_t kInflateOnThreadBytes = 512 * 1024;

}  // namespace

std::expected<Workbook, SheetError> read_xlsx_workbook(std::span<const std::uint8_t> package,
                                                       bool encrypted) {
    auto archive = ZipArchive::open(package);
    if (!archive) return std::unexpected(SheetError::damaged("zip: " + archive.error()));
    if (archive->entry_count() > kMaxXlsxEntries) {
        return std::unexpected(SheetError::too_big(std::string(kTooManyParts)));
    }
    const PartIndex parts(*archive);
    const WorkbookIndex index = read_workbook_index(*archive, parts);

    // Every entry is inflated once, in archive order, before the result is decided: the budget
    // refuses a package that expands too far, damaged compressed data shows up here, and the
    // protection tags are picked out on the way. The same pieces are parsed: the shared
    // strings, and the sheets, or the bytes of sheets that cannot be read yet are kept, so that
    // no part is inflated twice in the usual packages. What the parsing finds is given only
    // after the pass, in the order the reader checks it: the pass's own failures come first.
    // A large package is inflated on a second thread while this one parses.
    SharedStrings strings;
    KeptParts kept(index.sheets);
    SheetReading sheets(*archive, index.sheets, strings, kept);
    PieceConsumer consumer(*archive, index, strings, kept, sheets);
    WorkbookProtection protection;

    // The scan itself; each wanted entry's pieces go to deliver (begin, pieces, last).
    using Deliver = std::function<void(std::uint64_t entry, std::string_view name,
                                       std::optional<std::uint64_t> stated, bool begin,
                                       std::string_view bytes, bool last)>;
    const auto scan = [&](const Deliver& deliver,
                          const std::function<bool()>& rest_unwanted) -> std::optional<SheetError> {
        std::uint64_t budget = kXlsxInflateBudget;
        static constexpr std::string_view kWorkbookTags[] = {"workbookProtection", "fileSharing"};
        static constexpr std::string_view kSheetTags[] = {"sheetProtection"};
        for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
            const std::string_view name = archive->entry_name(i);
            auto entry = archive->open_entry(i);
            if (!entry) return SheetError::damaged("zip: " + entry.error());
            std::span<const std::string_view> tags;
            const bool is_workbook = name == kWorkbookPart;
            const bool is_worksheet = name.starts_with(kWorksheetPrefix) && name.ends_with(".xml");
            if (is_workbook) tags = kWorkbookTags;
            if (is_worksheet) tags = kSheetTags;

            PieceSink sink;
            if (consumer.wanted(i)) {
                deliver(i, name, entry->stated_size(), true, {}, false);
                sink = [&](std::string_view piece, bool last) {
                    if (last || !rest_unwanted()) deliver(i, name, {}, false, piece, last);
                };
            }
            const PieceReader read = [&](std::span<std::uint8_t> out) { return entry->read(out); };
            auto captures = scan_part(read, tags, budget, sink);
            if (!captures) return captures.error();
            if (is_workbook) apply_workbook_tags((*captures)[0], (*captures)[1], protection);
            if (is_worksheet) apply_sheet_tag((*captures)[0], protection);
        }
        return std::nullopt;
    };

    std::optional<SheetError> failed;
    bool scanned = false;
    if (package.size() >= kInflateOnThreadBytes) {
        PieceQueue queue;
        // The entry whose remaining pieces the parsing side has no use for.
        std::atomic<std::uint64_t> unwanted_entry = UINT64_MAX;
        std::atomic<std::uint64_t> current = 0;  // the entry being inflated
        std::exception_ptr inflating_failed;
        std::jthread inflating;
        try {
            inflating = std::jthread([&] {
                try {
                    failed = scan(
                        [&](std::uint64_t entry, std::string_view name,
                            std::optional<std::uint64_t> stated, bool begin,
                            std::string_view bytes, bool last) {
                            current = entry;
                            auto piece = queue.take_free();
                            if (!piece) return;
                            piece->entry = entry;
                            piece->begin = begin;
                            piece->last = last;
                            piece->stated = stated;
                            piece->bytes.assign(begin ? name.begin() : bytes.begin(),
                                                begin ? name.end() : bytes.end());
                            queue.send(std::move(*piece));
                        },
                        [&] { return unwanted_entry.load() == current.load(); });
                } catch (...) {
                    inflating_failed = std::current_exception();
                }
                PieceQueue::Piece end;
                end.end = true;
                queue.send(std::move(end));
            });
            scanned = true;
        } catch (const std::system_error&) {
            // No thread to be had: the scan runs on this one, below.
        }
        if (scanned) {
            try {
                while (true) {
                    PieceQueue::Piece piece = queue.receive();
                    if (piece.end) break;
                    // The begin piece carries the entry's name: libzip is not asked from here
                    // while the other thread reads the archive.
                    const std::string_view bytes(reinterpret_cast<const char*>(piece.bytes.data()),
                                                 piece.bytes.size());
                    if (piece.begin) {
                        consumer.begin(piece.entry, bytes, piece.stated);
                    } else {
                        consumer.piece(bytes, piece.last);
                    }
                    if (consumer.rest_unwanted()) unwanted_entry = piece.entry;
                    queue.give_back(std::move(piece));
                }
            } catch (...) {
                queue.stop();
                throw;
            }
            inflating.join();
            if (inflating_failed) std::rethrow_exception(inflating_failed);
        }
    }
    if (!scanned) {
        failed = scan(
            [&](std::uint64_t entry, std::string_view name, std::optional<std::uint64_t> stated,
                bool begin, std::string_view bytes, bool last) {
                if (begin) {
                    consumer.begin(entry, name, stated);
                } else {
                    consumer.piece(bytes, last);
                }
            },
            [&] { return consumer.rest_unwanted(); });
    }
    if (failed) return std::unexpected(std::move(*failed));

    if (index.failure) return std::unexpected(SheetError::damaged(*index.failure));
    const auto& strings_parsed = consumer.strings_parsed();
    if (strings_parsed && !*strings_parsed) {
        return std::unexpected(SheetError::damaged(strings_parsed->error()));
    }
    return std::move(sheets).finish(protection, encrypted);
}

}  // namespace quillnest
