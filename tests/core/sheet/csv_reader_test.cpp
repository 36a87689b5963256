/*
 * Tests the CSV reader from first-line delimiter detection through text decoding, record splitting
 * and limits to reading whole files. Small helpers view a string literal as bytes, run
 * read_csv_bytes and flatten the first sheet into plain string rows. This lets most tests be
 * tables of input text and expected rows, checked in a loop. TempFile writes content into a fresh
 * directory so read_csv_file sees a real path and file name, and its destructor removes the whole
 * directory. The last tests read shared fixture files from the csv folder under
 * QUILLNEST_TEST_DATA.
 */
#include "sheet/csv_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/json.h"

namespace quillnest {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Ends in a slash so fixture file names can be appended directly.
const std::string kData = std::string(QUILLNEST_TEST_DATA) + "/csv/";

// A view of the same bytes, not a copy: it is valid only while the text's storage lives, so
// callers hand it straight to the reader.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each cell view is copied into an owned string, so the result can be compared with == and
// outlives the sheet.
Rows rows_of(const Sheet& sheet) {
    Rows rows;
    for (const auto& row : sheet.rows) {
        auto& out = rows.emplace_back();
        for (const std::string_view cell : row) out.emplace_back(cell);
    }
    return rows;
}

// Reads under the sheet name "Sheet" and returns the first sheet's rows, or the error's user text
// so that failing assertions print it; at(0) throws rather than reading past the end if no sheet
// came back.
std::expected<Rows, std::string> read_text(std::string_view bytes) {
    const auto read = read_csv_bytes(bytes_of(bytes), "Sheet");
    if (!read) return std::unexpected(read.error().text());
    return rows_of(read->sheets.at(0));
}

// A file in a fresh temporary folder, removed with the object.
class TempFile {
public:
    // mkdtemp replaces the trailing XXXXXX in pattern's own buffer and creates that directory,
    // which is why pattern is a mutable string; the file can then take any name without clashing
    // between runs.
    TempFile(const std::string& name, std::string_view content) {
        std::string pattern = (fs::temp_directory_path() / "quillnest-csv-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        path_ = dir_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any test reads it.
        std::ofstream(path_, std::ios::binary).write(content.data(), content.size());
    }
    // Removes the file together with its directory.
    ~TempFile() { fs::remove_all(dir_); }
    const fs::path& path() const { return path_; }

private:
    fs::path dir_;
    fs::path path_;
};

// Every tie in the table is won by semicolon over comma and by tab over both, and a line with none
// of the three gives tab. For example, "a;b;c,d,e,f" has two semicolons and three commas, so comma
// wins.
TEST(CsvDelimiter, MostFrequentWithTiesToTheLater) {
    const std::vector<std::pair<std::string, char>> rows = {
        {"a,b;c", ';'},      // one each: the later
        {"a,b,c;d", ','},    // two commas beat one semicolon
        {"a;b\tc", '\t'},    // one each: the later
        {"a,b;c\td", '\t'},  // one of each
        {"a,b,c;d;e\tf\tg", '\t'},
        {"name|user|pass", '\t'},  // none present: tab
        {"", '\t'},
        {"a;b;c,d,e,f", ','},
    };
    for (const auto& [line, delimiter] : rows)
        EXPECT_EQ(detect_csv_delimiter(line), delimiter) << line;

    // Only the first line counts, without its line end.
    EXPECT_EQ(csv_first_line("a;b\r\nc,d,e,f"), "a;b");
    // Only a single CR directly before the first LF is dropped; an earlier bare CR stays part of
    // the first line.
    EXPECT_EQ(csv_first_line("a;b\r\r\nc"), "a;b\r");
    EXPECT_EQ(csv_first_line("a;b"), "a;b");
    // A leading line feed makes the first line empty, which the table above maps to tab.
    EXPECT_EQ(csv_first_line("\na"), "");
    // The semicolon is chosen from the first line alone and then used for every record, so the
    // commas of the second line stay inside its first field.
    const auto read = read_text("a;b\r\n1,2,3;4");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (Rows{{"a", "b"}, {"1,2,3", "4"}}));
}

// With a UTF-8 mark, leading marks are dropped and invalid bytes become U+FFFD. Without any mark,
// text that is not valid UTF-8 is read as windows-1252, and the bytes it leaves undefined map to
// the code points of the same number. A UTF-16 mark in either byte order selects UTF-16, where an
// unpaired surrogate or a trailing odd byte becomes U+FFFD and a second mark is kept as U+FEFF.
TEST(CsvText, Decoding) {
    struct Row {
        std::string name;
        std::string bytes;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"UTF-8", "a,\xc3\xa9", "a,\xc3\xa9"},
        {"UTF-8 with its mark",
         "\xef\xbb\xbf"
         "a,b",
         "a,b"},
        {"UTF-8 with two marks",
         "\xef\xbb\xbf\xef\xbb\xbf"
         "a",
         "a"},
        {"a mark inside stays", "a\xef\xbb\xbf", "a\xef\xbb\xbf"},
        {"UTF-8 mark, then bad bytes",
         "\xef\xbb\xbf"
         "a\xff"
         "b\xe2\x82",
         "a\uFFFDb\uFFFD"},
        {"UTF-16LE",
         std::string("\xff\xfe"
                     "a\0,\0\xe9\0",
                     8),
         "a,\u00e9"},
        {"UTF-16BE", std::string("\xfe\xff\0a\0,\x20\xac", 8), "a,\u20ac"},
        {"UTF-16LE pair", std::string("\xff\xfe\x3d\xd8\x00\xde", 6), "\U0001F600"},
        {"UTF-16LE lone surrogate, odd byte",
         std::string("\xff\xfe\x3d\xd8"
                     "a\0b",
                     7),
         "\uFFFDa\uFFFD"},
        {"UTF-16LE keeps a second mark",
         std::string("\xff\xfe\xff\xfe"
                     "a\0",
                     6),
         "\uFEFFa"},
        {"windows-1252", "caf\xe9;\x80;\x9f", "caf\u00e9;\u20ac;\u0178"},
        {"windows-1252 bytes it leaves undefined", "\x81\x8d", "\u0081\u008d"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        // The encoding is chosen once for the whole buffer, and view() gives the result as UTF-8.
        const CsvText text = CsvText::decode(bytes_of(row.bytes));
        EXPECT_EQ(text.view(), row.text) << row.name;
    }
}

// A line end directly before the end of the file closes the last record without adding an empty
// one. So "a\n\n\r\nb\n" gives four records, not five, while a trailing delimiter still gives an
// empty last field. Quotes are handled leniently: a quote inside a plain field is literal, and
// text after a closing quote is joined to the field. An empty file and one holding only a mark
// give no rows at all.
TEST(CsvReader, Records) {
    struct Row {
        std::string name;
        std::string text;
        Rows rows;
    };
    const std::vector<Row> rows = {
        {"quoting", "a,\"b,c\",\"say \"\"hi\"\"\"\n", {{"a", "b,c", "say \"hi\""}}},
        {"line ends inside quotes", "a,b\n\"1\r\n2\",\"3\n\"\r\n", {{"a", "b"}, {"1\r\n2", "3\n"}}},
        {"differing lengths", "a,b,c\n1\n1,2,3,4", {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
        {"CR, LF and CR LF", "a\rb\nc\r\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        // Blank lines are empty records: the rows after them keep the numbers a spreadsheet
        // program shows.
        {"blank lines", "a\n\n\r\nb\n", {{"a"}, {}, {}, {"b"}}},
        {"empty fields", ",\n\"\",x,\n", {{"", ""}, {"", "x", ""}}},
        {"a delimiter at the very end", "a,b,", {{"a", "b", ""}}},
        {"not trimmed", " a , b \n", {{" a ", " b "}}},
        {"quotes inside a plain field", "a\"b,c\"\n", {{"a\"b", "c\""}}},
        {"text after a closing quote", "\"ab\"cd,e\n", {{"abcd", "e"}}},
        {"a NUL byte", std::string("a\0b,c", 5), {{std::string("a\0b", 3), "c"}}},
        {"tab-separated", "a\tb c\n1\t2", {{"a", "b c"}, {"1", "2"}}},
        {"empty file", "", {}},
        {"only a mark", "\xef\xbb\xbf", {}},
    };
    for (const auto& row : rows) {
        const auto read = read_text(row.text);
        ASSERT_TRUE(read) << row.name << ": " << read.error();
        EXPECT_EQ(*read, row.rows) << row.name;
    }
}

// Fields are scanned several bytes at a time: fields of every length, with every kind of end at
// every place in a word, among bytes one bit away from an end, must give the same fields.
TEST(CsvReader, FieldsOfEveryLengthAndEnd) {
    // Once there are seven or more pieces, the field contains a quote, but never at its start, so
    // the quote is read as a literal character; some pieces are two bytes, so fields don't grow by
    // one byte per step.
    const std::vector<std::string> near_ends = {"-", ":", "\x0b", "\x0c", "\x08",
                                                "a", "\"", "\xC2\xAC", "\xC2\x8A"};
    // Up to 20 pieces gives fields from empty to well past several machine words.
    for (std::size_t pieces = 0; pieces <= 20; ++pieces) {
        std::string field;
        for (std::size_t i = 0; i < pieces; ++i) field += near_ends[i % near_ends.size()];
        for (const std::string_view end : {",", ";", "\t", "\r\n", "\n", "\r"}) {
            // Line-end cases use comma: their first line holds only the leading delimiter, so
            // detection picks it, and with end ";" the line holds two semicolons and nothing else
            // that counts.
            const char delimiter = end == ";" ? ';' : end == "\t" ? '\t' : ',';
            // The leading delimiter gives an empty first field and moves the field one byte off
            // the start of the buffer; the trailing z proves that scanning resumes right after the
            // end.
            const std::string text = std::string(1, delimiter) + field + std::string(end) + "z";
            // Only an end equal to the delimiter keeps z in the same record, giving three fields;
            // any line end splits the text into the records {"", field} and {"z"}.
            const bool ends_field = end.size() == 1 && end[0] == delimiter;
            const Rows expected = ends_field ? Rows{{"", field, "z"}} : Rows{{"", field}, {"z"}};
            // read_text returns an expected, which compares equal to plain Rows only when it holds
            // a value equal to them, so a read error fails here too.
            EXPECT_EQ(read_text(text), expected) << pieces << " " << int(end[0]);
        }
    }
}

TEST(CsvReader, RefusedRecords) {
    // 200 commas make 201 empty fields, and 199 make 200, the most a record may have.
    const std::string wide_201(200, ',');
    const std::string wide_200(199, ',');
    struct Row {
        std::string name;
        std::string text;
        std::string error;  // empty: read
    };
    const std::vector<Row> rows = {
        {"200 fields", "a,b\n" + wide_200, ""},
        {"201 fields", "a,b\n" + wide_201 + "\nb",
         "The spreadsheet is too big for Quillnest: more than 200 columns."},
        {"unclosed quote", "a,b\n1,\"2\n3,4\n",
         "The spreadsheet looks damaged and can't be read (CSV: a quoted field in row 2 has no "
         "closing quotation mark). Try opening it in Excel and saving it again."},
        // The record is read to its end before its width is judged.
        {"201 fields and an unclosed quote", wide_201 + "\"x",
         "The spreadsheet looks damaged and can't be read (CSV: a quoted field in row 1 has no "
         "closing quotation mark). Try opening it in Excel and saving it again."},
    };
    // An empty error means the text must read and its second record must hold exactly 200 fields.
    // Otherwise the error text must match exactly; a successful read is compared as "(read)",
    // which equals no message.
    for (const auto& row : rows) {
        const auto read = read_text(row.text);
        if (row.error.empty()) {
            ASSERT_TRUE(read) << row.name << ": " << read.error();
            // at(1) is the wide second record; the first, "a,b", is narrower.
            EXPECT_EQ(read->at(1).size(), 200u) << row.name;
        } else {
            EXPECT_EQ(read ? "(read)" : read.error(), row.error) << row.name;
        }
    }
}

TEST(CsvReader, FieldsAreCutToTenThousandCharacters) {
    // The two accented characters take two bytes each, so this is 10,003 bytes. The cut keeps
    // 10,000 characters, one of them accented, showing that the limit counts characters and never
    // splits one.
    const std::string wide = std::string(9'999, 'a') + "\u00e9\u00e9";  // 10,001 characters
    // Doubled quotes unescape to 10,000 quote characters. The x after the closing quote is joined
    // to them, making 10,001 characters, and the cut removes it again.
    const std::string quoted = "\"" + std::string(20'000, '"') + "\"";  // 10,000 quotes
    const auto read = read_text(wide + "," + std::string(10'001, 'b') + "," + quoted + "x");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at(0).at(0), std::string(9'999, 'a') + "\u00e9");
    // 10,001 plain characters are cut to exactly 10,000.
    EXPECT_EQ(read->at(0).at(1), std::string(10'000, 'b'));
    EXPECT_EQ(read->at(0).at(2), std::string(10'000, '"'));
}

TEST(CsvReader, RowLimitAndFileName) {
    std::string allowed;
    // Exactly 50,000 records, the row limit, each ending in a line feed so that no empty record
    // follows.
    for (int i = 0; i < 50'000; ++i) allowed += "site" + std::to_string(i) + ",user,pass\n";
    {
        // Only the last extension is removed from the file name, so "logins.export.csv" becomes
        // "logins.export".
        const TempFile file("logins.export.csv", allowed);
        const auto read = read_csv_file(file.path());
        ASSERT_TRUE(read) << read.error().text();
        ASSERT_EQ(read->sheets.size(), 1u);
        const Sheet& sheet = read->sheets[0];
        EXPECT_EQ(sheet.name, "logins.export");
        EXPECT_EQ(sheet.rows.size(), 50'000u);
        EXPECT_EQ(sheet.cell(49'999, 0), "site49999");
        // A CSV file carries no protection and no encryption, so both stay at their defaults.
        EXPECT_EQ(read->protection, WorkbookProtection{});
        EXPECT_FALSE(read->encrypted);
    }
    {
        // "one more" has no line end but is still record 50,001, so the read fails.
        const TempFile file("logins.csv", allowed + "one more");
        const auto read = read_csv_file(file.path());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(),
                  "The spreadsheet is too big for Quillnest: more than 50000 rows.");
    }
    {
        // The extension is removed whatever its case, and an empty file still gives one sheet,
        // with no rows.
        const TempFile file("empty.CSV", "");
        const auto read = read_csv_file(file.path());
        ASSERT_TRUE(read) << read.error().text();
        ASSERT_EQ(read->sheets.size(), 1u);
        EXPECT_EQ(read->sheets[0].name, "empty");
        EXPECT_TRUE(read->sheets[0].rows.empty());
    }
    // A missing path is reported with the NotFound kind, which the error text is built from.
    const auto missing = read_csv_file("/nonexistent/file.csv");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SheetError::Kind::NotFound);
}

// The sheet name is the last path component without its final extension. A dot at index 0 does not
// start an extension, and a trailing dot is removed. Invalid bytes become U+FFFD. A path with no
// file name, such as the root, an empty path or "..", gives "CSV".
TEST(CsvReader, SheetNames) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/home/u/data.csv", "data"},
        {"data.csv", "data"},
        {"/x/a.b.csv", "a.b"},
        {"/x/.csv", ".csv"},  // the only dot is the first character
        {"/x/.hidden.csv", ".hidden"},
        {"/x/noext", "noext"},
        {"/x/trailing.", "trailing"},
        {"/x/\xff"
         "ab.csv",
         "\uFFFD"
         "ab"},
        {"/", "CSV"},
        {"", "CSV"},
        {"/x/..", "CSV"},
    };
    for (const auto& [path, name] : rows) EXPECT_EQ(csv_sheet_name(path), name) << path;
}

// ---- Files from other projects ------------------------------------------------------------------

std::string read_file(const std::string& name) {
    // A missing file yields an empty string, and the parse assertion below then fails on it.
    std::ifstream in(kData + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JSON holds only data objects, so the header row is rebuilt from the keys of the first
// object, followed by one row of values per object; the sheet name must equal the file name
// without ".csv".
TEST(CsvReader, SpectrumFilesGiveTheirExpectedRecords) {
    for (const char* name : {"comma_in_quotes", "escaped_quotes", "newlines", "newlines_crlf",
                             "quotes_and_newlines", "empty", "json", "utf8"}) {
        const std::string base = std::string("csv-suite-") + name;
        // The expected records are objects keyed by the header, in column order.
        const auto expected_json = json::parse(read_file(base + ".expected.json"));
        ASSERT_TRUE(expected_json) << base;
        Rows expected;
        auto& header = expected.emplace_back();
        for (const auto& [key, value] : expected_json->at(0).items()) header.emplace_back(key);
        for (const auto& object : *expected_json) {
            auto& row = expected.emplace_back();
            for (const auto& [key, value] : object.items()) {
                // get_ref throws if a value is not a JSON string, so every fixture value must be a
                // string.
                row.emplace_back(value.get_ref<const json::Json::string_t&>());
            }
        }
        const auto read = read_csv_file(kData + base + ".csv");
        ASSERT_TRUE(read) << base << ": " << read.error().text();
        EXPECT_EQ(rows_of(read->sheets[0]), expected) << base;
        EXPECT_EQ(read->sheets[0].name, base);
    }
}

TEST(CsvReader, OtherProjectsFiles) {
    // Each fixture's encoding is found from its bytes alone: a mark selects UTF-8 or UTF-16 in
    // either byte order, and unmarked bytes that are not valid UTF-8 fall back to windows-1252.
    // The semicolon files are split on the delimiter detected from their first line.
    const Rows foo = {{"foo", "\u00fc\u00dc\u00df"}, {"123", "456"}};
    const Rows abc = {{"a", "b", "c"}, {"1", "2", "3"}, {"4", "5", "\u02a4"}};
    const Rows ansi = {{"One", "Two"}, {"\u00e4 \u00fb", "Belgi\u00eb"}};
    struct Row {
        std::string file;
        Rows rows;
    };
    const std::vector<Row> rows = {
        {"fastcsv-utf8_bom.csv", foo},
        {"fastcsv-utf16le_bom.csv", foo},
        {"fastcsv-utf16be_bom.csv", foo},
        {"csvkit-test_utf16_little.csv", abc},
        {"csvkit-test_utf16_big.csv", abc},
        {"csvkit-test_utf8_bom.csv",
         {{"foo", "bar", "baz"}, {"1", "2", "3"}, {"4", "5", "\u02a4"}}},
        {"csvkit-test_latin1.csv", {{"a", "b", "c"}, {"1", "2", "3"}, {"4", "5", "\u00a9"}}},
        {"netcsv-ansi-cp1252-semicolon.txt", ansi},
        {"netcsv-utf8-semicolon.txt", ansi},
        {"csvkit-bad.csv",
         {{"column_a", "column_b", "column_c"},
          {"1", "27", "", "I'm too long!"},
          {"", "I'm too short!"},
          {"0", "mixed types.... uh oh", "17"}}},
        {"csvkit-mac_newlines.csv",
         {{"a", "b", "c"}, {"1", "2", "3"}, {"Once upon\ra time", "5", "6"}}},
        {"csvkit-null_byte.csv", {{"a", "b", "c"}, {std::string(1, '\0'), "2", "3"}}},
        // The first line ends at the first line feed, here inside the quoted header, and holds
        // one tab and no comma: the file reads as tab-separated.
        {"csvkit-test_header_newline.csv",
         {{"\t\n\v\f\r start \t\n\v\f\r end \t\n\v\f\r,b,c"}, {"d,e,f"}}},
    };
    // The fixtures below also show that rows keep their own lengths, that a CR inside quotes stays
    // in the field while a bare CR ends a record, and that a NUL byte is ordinary content.
    for (const auto& row : rows) {
        const auto read = read_csv_file(kData + row.file);
        ASSERT_TRUE(read) << row.file << ": " << read.error().text();
        EXPECT_EQ(rows_of(read->sheets[0]), row.rows) << row.file;
    }

    // Only the first two rows are checked: the byte-order mark must not stick to "First", and the
    // semicolons and CR LF ends must split fields and records.
    const auto semicolons = read_csv_file(kData + "netcsv-test-bom-semicolon-crlf.csv");
    ASSERT_TRUE(semicolons);
    const Sheet& sheet = semicolons->sheets[0];
    EXPECT_EQ(rows_of(sheet).at(0),
              (std::vector<std::string>{"First", "Last", "BirthDate", "Quantity", "Price"}));
    EXPECT_EQ(rows_of(sheet).at(1),
              (std::vector<std::string>{"John", "Peters", "1970-05-23", "123", "5.89"}));
}

}  // namespace
}  // namespace quillnest
