/*
 * Tests the sheet model that all readers share: text for each kind of cell value, column letters,
 * Sheet and SheetRows lookups, error texts and JSON. It then tests build_workbook with SheetCells,
 * which takes cells from a WorkbookReader in any order. From them SheetCells tracks the used range
 * and text size, judges the column, row and size limits, and lays the cells out as rows.
 * FakeReader stands in for a real reader, with fixed cells per sheet or an unreadable sheet.
 * corners makes a sheet span a large range with only two cells.
 */
#include "sheet/sheet.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quillnest {
namespace {

// Indexes start at 0, and there is no zero digit: the letters spell index + 1 in base 26 with
// digits 1 to 26. For example, 16383 + 1 = 16384 = 24·676 + 6·26 + 4, giving X, F, D.
TEST(ColumnLetter, BijectiveBase26) {
    const std::vector<std::pair<std::uint64_t, std::string>> rows = {
        {0, "A"},   {25, "Z"},   {26, "AA"},   {27, "AB"},     {51, "AZ"},
        {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"},
    };
    for (const auto& [index, letters] : rows) EXPECT_EQ(column_letter(index), letters) << index;
}

// Integers are written as they are. Doubles are written in plain positional notation with the
// shortest digits that read back the same, with no ".0" on whole numbers and -0.0 as "0". Empty
// and error cells and NaN give "". Leading and trailing byte-order marks are removed from texts
// and ISO dates but one inside is kept, and texts are cut to 10,000 characters without splitting
// one.
TEST(CellText, EveryValueKind) {
    const std::string long_text(10'001, 'x');
    const std::string long_wide = std::string(9'999, 'a') + "\xC3\xA9\xC3\xA9";  // 10,001 chars
    const std::string bom = "\xEF\xBB\xBF";
    const std::string bom_around = bom + bom + "a" + bom + "b" + bom;
    struct Row {
        CellValue value;
        std::string text;
    };
    const std::vector<Row> rows = {
        {EmptyCell{}, ""},
        {ErrorCell{}, ""},
        {std::int64_t{42}, "42"},
        {std::int64_t{-7}, "-7"},
        {1.0, "1"},
        {3.0, "3"},
        {-12.0, "-12"},
        {-0.0, "0"},
        {0.1, "0.1"},
        {-1.5e-7, "-0.00000015"},
        {1e15, "1000000000000000"},
        {1e20, "100000000000000000000"},
        {123456789.125, "123456789.125"},
        {0.30000000000000004, "0.30000000000000004"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {true, "TRUE"},
        {false, "FALSE"},
        {DateSerial{44197.0}, "44197"},
        {DateSerial{10.632060185185185}, "10.632060185185185"},
        {IsoDateText{"2021-01-01T10:10:10"}, "2021-01-01T10:10:10"},
        {IsoDateText{bom_around}, "a" + bom + "b"},
        {std::string_view("plain"), "plain"},
        {std::string_view(bom_around), "a" + bom + "b"},
        {std::string_view(bom), ""},
        {std::string_view(long_text), std::string(10'000, 'x')},
        {std::string_view(long_wide), std::string(9'999, 'a') + "\xC3\xA9"},
    };
    // Rows are identified by index, since a CellValue need not be printable.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(cell_text(rows[i].value).view(), rows[i].text) << "row " << i;
    }
}

// Any finite double, whatever its magnitude: plain digits that read back as the same value.
TEST(CellText, NumbersReadBackExactly) {
    // A fixed seed makes every run test the same values.
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 200'000; ++i) {
        // Random bit patterns cover every exponent, subnormals included; infinities and NaN are
        // skipped because they have no digit form.
        const double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) continue;
        const SecretString text = cell_text(value);
        // Only sign, point and digits may appear: no exponent and no text such as "inf".
        ASSERT_EQ(text.view().find_first_not_of("-.0123456789"), std::string_view::npos) << text;
        // strtod rounds to nearest, so equality shows the printed digits identify exactly this
        // double.
        EXPECT_EQ(std::strtod(std::string(text.view()).c_str(), nullptr), value)
            << text;
    }
}

// first_row and first_col are 0-based offsets, so 4 and 2 put the first cell at C5; cell takes
// sheet coordinates, subtracts the offsets and gives "" anywhere nothing is stored. end_row is 4 +
// 2 stored rows = 6, and end_col is 2 + 2 cells in the widest row = 4.
TEST(SheetCell, RangeStartingAtC5) {
    Sheet sheet;
    sheet.first_row = 4;
    sheet.first_col = 2;
    sheet.rows = {{"c5", "d5"}, {"c6"}};
    EXPECT_EQ(sheet.cell(4, 2), "c5");
    EXPECT_EQ(sheet.cell(4, 3), "d5");
    EXPECT_EQ(sheet.cell(5, 2), "c6");
    EXPECT_EQ(sheet.cell(3, 2), "");  // before the first row
    EXPECT_EQ(sheet.cell(4, 1), "");  // before the first column
    EXPECT_EQ(sheet.cell(5, 3), "");  // past the end of a short row
    EXPECT_EQ(sheet.cell(6, 2), "");  // past the stored rows
    EXPECT_EQ(sheet.end_row(), 6u);
    EXPECT_EQ(sheet.end_col(), 4u);

    // A default sheet stores nothing, so both ends are 0.
    const Sheet empty;
    EXPECT_EQ(empty.end_row(), 0u);
    EXPECT_EQ(empty.end_col(), 0u);
    EXPECT_EQ(empty.cell(0, 0), "");
}

// Every row of a SheetRows as texts.
std::vector<std::vector<std::string>> texts_of(const SheetRows& rows) {
    std::vector<std::vector<std::string>> out;
    // Each row is iterated as views and copied into owned strings.
    for (const SheetRow row : rows) out.emplace_back(row.begin(), row.end());
    return out;
}

TEST(SheetRows, BuiltRowByRow) {
    // A row holds the cells appended since the last end_row. end_row closes a row even with no
    // cells, and cells appended after the last end_row are not counted as a row; reserve changes
    // nothing that is read back.
    SheetRows rows;
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(rows.widest(), 0u);
    rows.reserve(4, 5, 16);
    rows.append("a");
    rows.append("");
    // Texts keep their given length, so an embedded NUL survives.
    rows.append(std::string_view("n\0l", 3));
    rows.end_row();
    rows.end_row();  // a row without cells
    rows.append("a text longer than fifteen bytes");
    rows.end_row();
    rows.append("left open");  // not a row until it is ended

    using Texts = std::vector<std::vector<std::string>>;
    EXPECT_EQ(texts_of(rows), (Texts{{"a", "", std::string("n\0l", 3)},
                                     {},
                                     {"a text longer than fifteen bytes"}}));
    ASSERT_EQ(rows.size(), 3u);
    // widest is the largest cell count among the closed rows: 3.
    EXPECT_EQ(rows.widest(), 3u);
    EXPECT_TRUE(rows[1].empty());
    EXPECT_EQ(rows.front()[2], std::string_view("n\0l", 3));
    EXPECT_EQ(rows.back()[0], "a text longer than fifteen bytes");
    // Rows and cells are indexed and iterated like arrays, so end() - begin() is the row count and
    // end()[-1] is the last cell.
    EXPECT_EQ(rows.end() - rows.begin(), 3);
    EXPECT_EQ(rows[0].end()[-1], rows[0][2]);

    // Copies and hand-made rows from lists of texts read the same.
    const SheetRows copy = rows;
    EXPECT_EQ(texts_of(copy), texts_of(rows));
    // Building from nested vectors keeps an empty inner vector as an empty row.
    const std::vector<std::vector<SecretString>> secrets = {{"x", "y"}, {}, {"z"}};
    EXPECT_EQ(texts_of(SheetRows(secrets)), (Texts{{"x", "y"}, {}, {"z"}}));
}

// Names are compared exactly, letter case included. With duplicates the first match is returned,
// as a pointer into workbook.sheets.
TEST(FindSheet, ExactNamesOnly) {
    Workbook workbook;
    workbook.sheets.resize(3);
    workbook.sheets[0].name = "Logins";
    workbook.sheets[1].name = "Other";
    workbook.sheets[2].name = "Logins";
    auto found = find_sheet(workbook, "Logins");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, &workbook.sheets[0]);

    auto missing = find_sheet(workbook, "logins");
    ASSERT_FALSE(missing);
    // The error carries the name as asked, and the text quotes it verbatim.
    EXPECT_EQ(missing.error(), SheetError::sheet_missing("logins"));
    EXPECT_EQ(missing.error().text(),
              "The sheet \"logins\" is no longer in this spreadsheet. Please check the column "
              "matching again.");
}

// Each factory gives one fixed text with its argument inserted verbatim: too_big adds its detail
// after a colon, and damaged puts its detail in parentheses.
TEST(SheetError, EveryText) {
    const std::vector<std::pair<SheetError, std::string>> rows = {
        {SheetError::not_found("/home/u/logins.xlsx"),
         "We can't find the spreadsheet at \"/home/u/logins.xlsx\". It may have been moved, "
         "renamed, or deleted, or the drive it's on isn't connected. Choose the file again."},
        {SheetError::permission_denied(),
         "Quillnest isn't allowed to read this file. Check that you can open it yourself, then "
         "try again."},
        {SheetError::too_large(), "This file is too large for Quillnest (the limit is 50 MB)."},
        {SheetError::password_required(),
         "This spreadsheet is encrypted with a password. Enter the password you use to open it "
         "in Excel."},
        {SheetError::wrong_password(), "That spreadsheet password isn't correct."},
        {SheetError::unsupported_encryption(std::string(kXlsPasswordEncryption)),
         "This spreadsheet is encrypted with Excel 97\u20132003 (.xls) password encryption, "
         "which Quillnest can't open. Quillnest supports password-encrypted .xlsx files made by "
         "Excel 2010 or later."},
        {SheetError::ods(),
         "OpenDocument (.ods) spreadsheets aren't supported. Save the file as an Excel Workbook "
         "(.xlsx)."},
        {SheetError::xlsb(),
         "Excel Binary (.xlsb) workbooks aren't supported. In Excel, save a copy as \"Excel "
         "Workbook (.xlsx)\"."},
        {SheetError::not_workbook(), "This file isn't an Excel workbook (.xlsx or .xls)."},
        {SheetError::damaged(std::string(kDecryptedNotWorkbook)),
         "The spreadsheet looks damaged and can't be read (decrypted content is not a "
         "workbook). Try opening it in Excel and saving it again."},
        {SheetError::too_big(too_many_columns_detail("Data")),
         "The spreadsheet is too big for Quillnest: sheet \"Data\" has more than 200 columns."},
        {SheetError::no_sheets(), "The spreadsheet has no sheets with data."},
        {SheetError::io("Input/output error (os error 5)"),
         "Could not read the file: Input/output error (os error 5)"},
    };
    for (const auto& [error, text] : rows) EXPECT_EQ(error.text(), text);
}

TEST(FileKindJson, NameAndDetail) {
    // "detail" is written only when it is not empty. WorkbookProtection's fields appear in the
    // order of its initializer.
    EXPECT_EQ(json::dump_compact(to_json(FileKind{FileKind::Variant::encrypted_xlsx, {}})).value(),
              R"({"kind":"encrypted_xlsx"})");
    EXPECT_EQ(json::dump_compact(to_json(FileKind{FileKind::Variant::unsupported_encryption,
                                                  "Excel 2007 \"Standard\" encryption"}))
                  .value(),
              R"({"kind":"unsupported_encryption","detail":"Excel 2007 \"Standard\" encryption"})");
    EXPECT_EQ(json::dump_compact(to_json(WorkbookProtection{true, 2, false})).value(),
              R"({"workbook_structure":true,"protected_sheet_parts":2,"modify_password":false})");
}

// Invalid UTF-8 bytes become U+FFFD, written as three bytes, and valid multibyte sequences are
// kept as they are.
TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(path_text("/tmp/caf\xC3\xA9.xlsx"), "/tmp/caf\xC3\xA9.xlsx");
    EXPECT_EQ(path_text("/tmp/a\xFF"
                        "b.xlsx"),
              "/tmp/a\xEF\xBF\xBD"
              "b.xlsx");
    // A truncated sequence is one replacement, the byte after it is kept.
    EXPECT_EQ(path_text("x\xE2\x82y"), "x\xEF\xBF\xBDy");
}

// ---- Sheets and limits ----------------------------------------------------------------------

// A reader whose sheets are given as lists of (row, col, text); a sheet without cells is empty,
// a null sheet cannot be read.
struct Cell {
    // Zero-based row and column, as SheetCells::add takes them.
    std::uint64_t row, col;
    std::string text;
};
// Serves fixed cells per sheet, added in list order; a sheet whose cells are nullopt fails to read
// with the message "unreadable".
class FakeReader : public WorkbookReader {
public:
    struct FakeSheet {
        std::string name;
        std::optional<std::vector<Cell>> cells;
    };
    explicit FakeReader(std::vector<FakeSheet> sheets) : sheets_(std::move(sheets)) {}

    std::size_t sheet_count() const override { return sheets_.size(); }
    std::string sheet_name(std::size_t i) const override { return sheets_[i].name; }
    std::expected<void, std::string> read_sheet(std::size_t i, SheetCells& cells) override {
        if (!sheets_[i].cells) return std::unexpected(std::string("unreadable"));
        for (const auto& c : *sheets_[i].cells) cells.add(c.row, c.col, std::string_view(c.text));
        return {};
    }

private:
    std::vector<FakeSheet> sheets_;
};

// Only two cells, top-left and bottom-right, so the used range spans the whole rectangle though
// the sheet holds almost nothing; the limits are judged on that range, not on the cell count.
std::vector<Cell> corners(std::uint64_t first_row, std::uint64_t first_col, std::uint64_t last_row,
                          std::uint64_t last_col) {
    return {{first_row, first_col, "first"}, {last_row, last_col, "last"}};
}

// The column limit is per sheet and names it: columns 0 to 199 are allowed, and 200 fails. The
// 50,000 row limit is for the whole workbook, so two sheets of 30,000 rows fail. Wide's 300
// columns are reported even though its 6 rows would also push the total past 50,000. An unreadable
// sheet adds no rows.
TEST(BuildWorkbook, LimitsOnColumnsAndRows) {
    using Sheets = std::vector<FakeReader::FakeSheet>;
    struct Row {
        const char* what;
        Sheets sheets;
        std::optional<std::string> too_big;
    };
    const std::vector<Row> rows = {
        {"A1:GR1 is 200 columns", Sheets{{"Data", corners(0, 0, 0, 199)}}, std::nullopt},
        {"A1:GS1 is 201 columns", Sheets{{"Data", corners(0, 0, 0, 200)}},
         "sheet \"Data\" has more than 200 columns"},
        {"one sheet of 50,000 rows", Sheets{{"S", corners(0, 0, 49'999, 0)}}, std::nullopt},
        {"two sheets of 30,000 rows",
         Sheets{{"A", corners(0, 0, 29'999, 0)}, {"B", corners(0, 0, 29'999, 0)}},
         "more than 50000 rows"},
        {"columns are tested before rows",
         Sheets{{"A", corners(0, 0, 49'999, 0)}, {"Wide", corners(0, 0, 5, 300)}},
         "sheet \"Wide\" has more than 200 columns"},
        {"a tiny sheet claiming the whole grid", Sheets{{"Huge", corners(0, 0, 1'048'575, 0)}},
         "more than 50000 rows"},
        {"unreadable sheets count nothing",
         Sheets{{"Bad", std::nullopt}, {"S", corners(0, 0, 49'999, 0)}}, std::nullopt},
    };
    for (const auto& row : rows) {
        FakeReader reader(row.sheets);
        // An empty protection and not encrypted: only the limits are under test.
        auto workbook = build_workbook(reader, {}, false);
        if (row.too_big) {
            ASSERT_FALSE(workbook) << row.what;
            EXPECT_EQ(workbook.error(), SheetError::too_big(*row.too_big)) << row.what;
        } else {
            EXPECT_TRUE(workbook) << row.what;
        }
    }
}

TEST(BuildWorkbook, RangeStartingAtB3) {
    // Cells at (2,1) and (4,3) give rows 2 to 4 and columns 1 to 3, a 3 by 3 grid with the unset
    // cells read as "".
    FakeReader reader({{"S", std::vector<Cell>{{2, 1, "b3"}, {4, 3, "d5"}}}});
    auto workbook = build_workbook(reader, WorkbookProtection{false, 1, true}, true);
    ASSERT_TRUE(workbook);
    const Sheet& sheet = workbook->sheets.at(0);
    EXPECT_EQ(sheet.first_row, 2u);
    EXPECT_EQ(sheet.first_col, 1u);
    ASSERT_EQ(sheet.rows.size(), 3u);                          // rows 3 to 5
    for (const auto& r : sheet.rows) EXPECT_EQ(r.size(), 3u);  // columns B to D
    EXPECT_EQ(sheet.cell(2, 1), "b3");
    EXPECT_EQ(sheet.cell(4, 3), "d5");
    EXPECT_EQ(sheet.cell(3, 2), "");
    // Protection and the encrypted flag are passed through to the workbook unchanged.
    EXPECT_EQ(workbook->protection, (WorkbookProtection{false, 1, true}));
    EXPECT_TRUE(workbook->encrypted);
}

TEST(BuildWorkbook, EmptyAndUnreadableSheets) {
    // A readable sheet without cells is kept, with no rows and offsets of 0.
    FakeReader one_empty({{"Empty", std::vector<Cell>{}}});
    auto workbook = build_workbook(one_empty, {}, false);
    ASSERT_TRUE(workbook);
    ASSERT_EQ(workbook->sheets.size(), 1u);
    EXPECT_TRUE(workbook->sheets[0].rows.empty());
    EXPECT_EQ(workbook->sheets[0].first_row, 0u);

    FakeReader none_readable({{"A", std::nullopt}, {"B", std::nullopt}});
    // When every sheet fails to read, no sheet is left and the build fails with no_sheets.
    EXPECT_EQ(build_workbook(none_readable, {}, false).error(), SheetError::no_sheets());
}

TEST(BuildWorkbook, CellsInAnyOrderAndRepeatedCells) {
    // Bottom up, right to left, and one cell given many times: the last value counts.
    SheetCells cells;
    const std::vector<std::string> texts = {"a", "b", "c"};
    // The last write is i = 99,999, and 99,999 % 3 = 0, so (3,3) ends as "a".
    for (int i = 0; i < 100'000; ++i) cells.add(3, 3, std::string_view(texts[i % 3]));
    cells.add(2, 2, std::string_view("c3"));
    cells.add(1, 4, std::string_view("e2"));
    cells.add(1, 1, std::string_view("b2"));
    cells.add(3, 1, ErrorCell{});
    cells.add(0, 9, EmptyCell{});  // holds no value: outside the range
    // The fields are first row, first column, last row and last column: rows 1 to 3 and columns 1
    // to 4. The EmptyCell at column 9 does not widen the range.
    EXPECT_EQ(cells.used_range(), (CellRange{1, 1, 3, 4}));
    // Only final values count: "a" 1 + "c3" 2 + "e2" 2 + "b2" 2 = 7 bytes; the 99,999 overwritten
    // texts add nothing.
    EXPECT_EQ(cells.text_bytes(), 7u);
    const auto rows = cells.take_rows();
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::vector<std::string>> expected = {
        {"b2", "", "", "e2"}, {"", "c3", "", ""}, {"", "", "a", ""}};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 4u);
        for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(rows[r][c], expected[r][c]);
    }
}

TEST(BuildWorkbook, AnnouncedRange) {
    // With a limit of 10, an announced range is judged before any cell arrives: a 2 by 2 range is
    // within the limit, while 11 rows by 1 column is over it.
    SheetCells cells(10);
    cells.expect_range(CellRange{0, 0, 1, 1});
    cells.add(1, 1, std::string_view("b2"));
    cells.add(5, 5, std::string_view("outside"));  // the reader's fault: not stored
    EXPECT_FALSE(cells.over_limits());
    const auto rows = cells.take_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][1], "b2");

    SheetCells too_tall(10);
    too_tall.expect_range(CellRange{0, 0, 10, 0});
    EXPECT_TRUE(too_tall.over_limits());
}

TEST(BuildWorkbook, AnnouncedRangeWithCellsOutOfOrder) {
    // Laid out as the rows while the cells come in order, then sorted like any other cells.
    SheetCells cells;
    // The range covers rows 4 to 6 and columns 2 to 3.
    cells.expect_range(CellRange{4, 2, 6, 3}, 64);
    cells.add(4, 2, std::string_view("c5"));
    cells.add(5, 3, std::string_view("d6"));
    cells.add(4, 3, std::string_view("d5"));  // back up a row
    cells.add(6, 2, 42.5);
    cells.add(5, 3, std::string_view("D6"));  // given again: the later value counts
    // A number counts by its text: "c5" 2 + "D6" 2 + "d5" 2 + "42.5" 4 = 10 bytes, with the
    // replaced "d6" not counted.
    EXPECT_EQ(cells.text_bytes(), 10u);
    const auto rows = cells.take_rows();
    EXPECT_EQ(texts_of(rows),
              (std::vector<std::vector<std::string>>{{"c5", "d5"}, {"", "D6"}, {"42.5", ""}}));

    // In order to the end, the cells after the last value are empty.
    SheetCells in_order;
    // Cells of the range after the last one given are laid out as "", and true reads as "TRUE".
    in_order.expect_range(CellRange{0, 0, 2, 1});
    in_order.add(0, 1, std::string_view("b1"));
    in_order.add(1, 0, true);
    EXPECT_EQ(texts_of(in_order.take_rows()),
              (std::vector<std::vector<std::string>>{{"", "b1"}, {"TRUE", ""}, {"", ""}}));

    // Cells far apart, then some out of order (a file of a few hundred bytes can do this): the
    // empty cells laid out in between read back empty, and are not sorted one by one.
    SheetCells far;
    // 30,001 rows by 128 columns, announced before any cell.
    far.expect_range(CellRange{0, 0, 30'000, 127}, 16);
    far.add(0, 0, std::string_view("a1"));
    far.add(30'000, 127, std::string_view("end"));
    far.add(1, 5, std::string_view("f2"));
    far.add(0, 0, std::string_view(""));  // an empty text replaces one
    far.add(2, 0, std::string_view("a3"));
    // "" replaced "a1", so only "end" 3 + "f2" 2 + "a3" 2 = 7 bytes remain.
    EXPECT_EQ(far.text_bytes(), 7u);
    const auto far_rows = far.take_rows();
    ASSERT_EQ(far_rows.size(), 30'001u);
    EXPECT_EQ(far_rows[0][0], "");
    EXPECT_EQ(far_rows[1][5], "f2");
    EXPECT_EQ(far_rows[2][0], "a3");
    EXPECT_EQ(far_rows[2][1], "");
    EXPECT_EQ(far_rows[30'000][126], "");
    EXPECT_EQ(far_rows[30'000][127], "end");
}

TEST(BuildWorkbook, CellsInRandomOrderMatchASimpleModel) {
    // Rows read back as the last value given at each position, whatever the order, with the
    // range announced or not; mostly in order, as readers give them, with some cells out of
    // order or given again.
    std::mt19937 random(6);
    // Positions stay within rows 10 to 15 and columns 3 to 7. Texts may be empty, yet still set
    // their position and widen the range. A count of 0 leaves the range unset and the rows empty.
    for (int round = 0; round < 300; ++round) {
        struct Add {
            std::uint64_t row, col;
            std::string text;
        };
        std::vector<Add> adds;
        std::uint64_t row = 10, col = 3;
        const int count = static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            // One step in five jumps to a random position; the others take the next column,
            // wrapping from 7 back to 3 on the next row, capped at row 15.
            if (random() % 5 == 0) {
                row = 10 + random() % 6;  // anywhere
                col = 3 + random() % 5;
            } else if (++col == 8) {  // the next cell in reading order
                col = 3;
                row = std::min<std::uint64_t>(row + 1, 15);
            }
            adds.push_back({row, col, std::string(random() % 24, static_cast<char>('a' + i % 26))});
        }
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> model;
        // The map keeps the last text given at each position; the expected range is the bounding
        // box of its keys.
        for (const Add& add : adds) model[{add.row, add.col}] = add.text;
        std::optional<CellRange> range;
        for (const auto& [at, text] : model) {
            const auto [r, c] = at;
            if (!range) range = CellRange{r, c, r, c};
            range = CellRange{std::min(range->first_row, r), std::min(range->first_col, c),
                              std::max(range->last_row, r), std::max(range->last_col, c)};
        }

        for (const bool announced : {false, true}) {
            SheetCells cells;
            // When announced, the range is the exact final range, with a random second argument.
            if (announced) cells.expect_range(range, random() % 200);
            for (const Add& add : adds) cells.add(add.row, add.col, std::string_view(add.text));
            ASSERT_EQ(cells.used_range(), range) << round;
            std::uint64_t bytes = 0;
            for (const auto& [at, text] : model) bytes += text.size();
            EXPECT_EQ(cells.text_bytes(), bytes) << round;
            const SheetRows rows = cells.take_rows();
            if (!range) {
                EXPECT_TRUE(rows.empty()) << round;
                continue;
            }
            // Every position in the range is checked against the map, "" where nothing was given.
            ASSERT_EQ(rows.size(), range->height()) << round;
            for (std::uint64_t r = 0; r < range->height(); ++r) {
                ASSERT_EQ(rows[r].size(), range->width()) << round;
                for (std::uint64_t c = 0; c < range->width(); ++c) {
                    const auto found = model.find({range->first_row + r, range->first_col + c});
                    EXPECT_EQ(rows[r][c], found == model.end() ? "" : found->second)
                        << "round " << round << (announced ? " announced" : "") << " at " << r
                        << "," << c;
                }
            }
        }
    }
}

// 400 × 100 = 40,000 cells all hold the same longest allowed text; the size is counted per cell,
// so the build fails with the 300 MB message even though the reader shares one buffer.
TEST(BuildWorkbook, CellTextsAreBounded) {
    // A million cells pointing at one long text would need 10 GB.
    const std::string long_text(kMaxCellChars, 'x');
    class Repeating : public WorkbookReader {
    public:
        explicit Repeating(std::string_view text) : text_(text) {}
        std::size_t sheet_count() const override { return 1; }
        std::string sheet_name(std::size_t) const override { return "S"; }
        std::expected<void, std::string> read_sheet(std::size_t, SheetCells& cells) override {
            for (std::uint64_t r = 0; r < 400; ++r) {
                for (std::uint64_t c = 0; c < 100; ++c) cells.add(r, c, text_);
            }
            return {};
        }

    private:
        // A view of long_text, which outlives the reader.
        std::string_view text_;
    };
    Repeating reader(long_text);
    EXPECT_EQ(build_workbook(reader, {}, false).error(),
              SheetError::too_big("its contents expand to more than 300 MB"));
}

}  // namespace
}  // namespace quillnest
