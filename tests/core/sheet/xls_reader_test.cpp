/*
 * Checks read_xls_workbook, which takes the bytes of a compound file, finds its Workbook or Book
 * stream and turns the BIFF records into a Workbook of named sheets, cell text and protection
 * flags. Real fixtures made by other tools are read first. Hand-built streams from the
 * biff_builder helpers (rec, Data, workbook_stream, compound_file) then probe encryption, damage,
 * protection records, cell record kinds, strings split over CONTINUE records, sheet kinds, code
 * pages and size limits. biff::scan_records is also called directly on bare record streams.
 * Failures come back as a SheetError whose text is compared word for word.
 */
#include "sheet/xls_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "biff_builder.h"
#include "sheet/biff.h"

namespace quillnest {
namespace {

using namespace quillnest::testing;

// The single message for a legacy password-encrypted workbook, whether it is found in fixtures,
// through open_workbook or from a FILEPASS record.
const std::string kEncryptedText =
    "This spreadsheet is encrypted with Excel 97\u20132003 (.xls) password encryption, which "
    "Quillnest can't open. Quillnest supports password-encrypted .xlsx files made by Excel 2010 "
    "or later.";

Bytes read_fixture(const std::string& name) {
    // No error is raised here if the fixture cannot be opened; an unreadable name only shows up
    // later as a failed read.
    std::ifstream in(std::string(QUILLNEST_TEST_DATA) + "/xls/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> sheet_names(const Workbook& workbook) {
    std::vector<std::string> names;
    for (const auto& sheet : workbook.sheets) names.push_back(sheet.name);
    return names;
}

// Throws when no sheet has the name, which gtest reports as a failure of the running test.
const Sheet& sheet_named(const Workbook& workbook, std::string_view name) {
    for (const auto& sheet : workbook.sheets) {
        if (sheet.name == name) return sheet;
    }
    throw std::runtime_error("no sheet " + std::string(name));
}

// A workbook of one worksheet "Data" holding these records.
Bytes one_sheet(const std::vector<Rec>& records, const std::vector<Rec>& globals = {}) {
    // globals are extra workbook-level records, such as a shared string table; records form the
    // body of the single worksheet.
    return compound_file(workbook_stream(globals, {{.name = "Data", .records = records}}));
}

// Folds a result into one string, so a success and each failure text can be checked with a single
// EXPECT_EQ.
std::string error_text(const std::expected<Workbook, SheetError>& read) {
    return read ? "(read)" : read.error().text();
}

// ---- Files made by Excel, LibreOffice and others -----------------------------------------------

struct KnownCell {
    // Coordinates are zero-based, as the Plain sheet's B3 at row 2, column 1 shows.
    std::string sheet;
    std::uint64_t row;
    std::uint64_t col;
    std::string text;
};

struct RealFile {
    std::string file;
    std::vector<std::string> sheets;
    // Compared whole, so fixtures without protection expect every flag clear.
    WorkbookProtection protection;
    std::vector<KnownCell> cells;
};

TEST(XlsReader, ReadsRealFiles) {
    const std::string row_135 = "This is a long string with a serial num";
    // Date and time cells get no formatting: they read as their stored serial numbers, such as
    // 44197 and 10.632060185185185. Empty and error cells read as empty text, and booleans read as
    // TRUE or FALSE.
    const std::vector<RealFile> files = {
        {"calamine-any_sheets.xls",
         {"Visible", "Hidden", "VeryHidden", "Chart"},
         {},
         {{"Visible", 0, 0, "1"},
          {"Visible", 2, 1, "6"},
          {"Visible", 3, 0, ""},
          {"Visible", 4, 0,
           "This workbook contains 4 sheets: Visible, Hidden, VeryHidden and Chart"}}},
        {"calamine-date.xls",
         {"Sheet1"},
         {},
         {{"Sheet1", 0, 0, "44197"},
          {"Sheet1", 1, 0, "44198"},
          {"Sheet1", 2, 0, "10.632060185185185"}}},
        {"calamine-sst_continue.xls",
         {"Sheet1"},
         {},
         {{"Sheet1", 0, 0, "This is a long string with a serial number at the end 0001"},
          {"Sheet1", 133, 0, "This is a long string with a serial number at the end 0134"},
          {"Sheet1", 134, 0, row_135},
          {"Sheet1", 135, 0, "New CONTINUE block"}}},
        {"xlrd-Formate.xls",
         {"Bl\u00e4tt1", "\u00d6\u00c4\u00dc", "Bl\u00e4tt3", "Formate"},
         {},
         {{"Bl\u00e4tt1", 1, 0, "\u00c4cker"},
          {"Bl\u00e4tt1", 3, 1, "0.2736111111111111"},
          {"Bl\u00e4tt1", 8, 1, "1000.3"},
          {"\u00d6\u00c4\u00dc", 0, 0, "-100"},
          {"\u00d6\u00c4\u00dc", 2, 2, "MERGED CELLS"}}},
        {"poi-51498.xls",
         {"sortrange"},
         {},
         {{"sortrange", 7, 6, "FALSE"}, {"sortrange", 10, 6, "TRUE"}}},
        {"poi-19599-1.xls",
         {"customer", "adjusted syteline", "Sheet3"},
         {.protected_sheet_parts = 1},
         {{"customer", 0, 0, "FILTRONIC COMTEK LTD P.C.B PARTS LIST"},
          {"customer", 3, 0, "OPERATING TEMP:  -40\u00b0C TO +55\u00b0C"},
          // Formula cells whose text result follows in a STRING record.
          {"adjusted syteline", 2, 5, "023-1324-1"},
          {"adjusted syteline", 2, 7, "A1"},
          {"adjusted syteline", 3, 5, "560-0001"}}},
        {"poi-26100.xls",
         {"Page 1"},
         {.workbook_structure = true},
         {{"Page 1", 1, 0, "Message Box:"}}},
        {"poi-ReadOnlyRecommended.xls",
         {"Sheet1", "Sheet2", "Sheet3"},
         {.modify_password = true},
         {{"Sheet1", 0, 0, "abc"}}},
        // Made by tools/make_xls_fixtures.py.
        {"generated/xlwt-protected.xls",
         {"Logins", "Hidden", "Plain"},
         {.workbook_structure = true, .protected_sheet_parts = 2},
         {{"Logins", 1, 2, "p\u00e4ssw\u00f6rd \u20ac"},
          {"Logins", 2, 0, "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"},
          {"Logins", 2, 2, "\u5bc6\u7801"},
          {"Logins", 1, 3, "1234"},
          {"Logins", 2, 4, "-7.25"},
          {"Logins", 1, 5, "TRUE"},
          {"Logins", 2, 5, "FALSE"},
          // One MULRK record.
          {"Logins", 4, 0, "1"},
          {"Logins", 4, 2, "3.5"},
          {"Logins", 4, 3, "-4"},
          {"Logins", 4, 4, "100000"},
          {"Logins", 4, 5, "0.01"},
          {"Hidden", 0, 0, "hidden text"},
          {"Plain", 2, 1, "B3"}}},
        {"generated/libreoffice-formulas.xls",
         {"Formulas"},
         {},
         {{"Formulas", 0, 2, "user@example.org"},
          {"Formulas", 0, 3, ""},
          {"Formulas", 0, 4, "TRUE"},
          {"Formulas", 0, 5, ""},  // #DIV/0!
          {"Formulas", 0, 6, "7"},
          {"Formulas", 0, 7, "ababab"}}},
    };
    for (const auto& file : files) {
        // Names the fixture in every failure raised by the inner checks.
        SCOPED_TRACE(file.file);
        const auto read = read_xls_workbook(read_fixture(file.file));
        ASSERT_TRUE(read) << error_text(read);
        EXPECT_EQ(sheet_names(*read), file.sheets);
        EXPECT_EQ(read->protection, file.protection);
        EXPECT_FALSE(read->encrypted);
        for (const auto& cell : file.cells) {
            EXPECT_EQ(sheet_named(*read, cell.sheet).cell(cell.row, cell.col), cell.text)
                << cell.sheet << " " << cell.row << "," << cell.col;
        }
    }
}

TEST(XlsReader, UsedRangeStartsAtTheFirstCellWithAValue) {
    const auto read = read_xls_workbook(read_fixture("poi-51498.xls"));
    ASSERT_TRUE(read) << error_text(read);
    const Sheet& sheet = read->sheets[0];
    EXPECT_EQ(sheet.first_row, 0u);
    // first_row and first_col mark the top-left cell that holds a value, not A1. end_row and
    // end_col are one past the last used row and column, so this sheet covers rows 0 to 34 and
    // columns 1 to 15.
    EXPECT_EQ(sheet.first_col, 1u);  // column A is empty
    EXPECT_EQ(sheet.end_row(), 35u);
    EXPECT_EQ(sheet.end_col(), 16u);
    // A chart sheet and the empty sheets are kept, without rows.
    const auto any = read_xls_workbook(read_fixture("calamine-any_sheets.xls"));
    ASSERT_TRUE(any);
    // The chart sheet and the hidden sheet keep their places in the sheet list even though they
    // have no rows.
    EXPECT_TRUE(sheet_named(*any, "Chart").rows.empty());
    EXPECT_TRUE(sheet_named(*any, "Hidden").rows.empty());
}

TEST(XlsReader, SharedStringsSplitByARealWriter) {
    // xlwt carries its shared strings over two CONTINUE records, splitting strings in the middle
    // of their characters.
    const auto read = read_xls_workbook(read_fixture("generated/xlwt-protected.xls"));
    ASSERT_TRUE(read) << error_text(read);
    const Sheet& sheet = read->sheets[0];
    // Rows 10 to 409 hold the 400 generated strings, so end_row is 410.
    EXPECT_EQ(sheet.end_row(), 410u);
    for (int r = 0; r < 400; ++r) {
        char expected[64];
        std::snprintf(expected, sizeof expected,
                      "entry %04d with a long enough text to fill the table", r);
        // ASSERT stops at the first wrong row instead of printing hundreds of failures.
        ASSERT_EQ(sheet.cell(10 + r, 0), expected) << r;
    }
}

TEST(XlsReader, LongStringsAreCutToTenThousandCharacters) {
    // A1 holds 32,770 characters and A3 32,766, spread over CONTINUE records.
    const auto read = read_xls_workbook(read_fixture("poi-46368.xls"));
    ASSERT_TRUE(read) << error_text(read);
    const Sheet& sheet = read->sheets[0];
    // A1 keeps its first 10,000 characters, "8 " followed by 9,998 x's. A3 is cut to the same
    // length and keeps its own opening text.
    EXPECT_EQ(sheet.cell(0, 0), "8 " + std::string(9'998, 'x'));
    EXPECT_EQ(sheet.cell(2, 0).size(), 10'000u);
    EXPECT_TRUE(sheet.cell(2, 0).starts_with("32760 xxx"));
    // B2's number reads as plain text, unaffected by the cuts in column A.
    EXPECT_EQ(sheet.cell(1, 1), "32770");
}

TEST(XlsReader, PasswordEncryptedFilesAreRefused) {
    // Two fixtures from different tools both fail with the same error kind and text.
    for (const char* file : {"poi-password.xls", "msoffcrypto-rc4cryptoapi_password.xls"}) {
        const auto read = read_xls_workbook(read_fixture(file));
        ASSERT_FALSE(read) << file;
        EXPECT_EQ(read.error().kind, SheetError::Kind::UnsupportedEncryption) << file;
        EXPECT_EQ(read.error().text(), kEncryptedText) << file;
    }
}

TEST(XlsReader, OpenWorkbookDispatchesLegacyWorkbooks) {
    // A password given with a legacy workbook is not used.
    const auto read = open_workbook(read_fixture("poi-ReadOnlyRecommended.xls"), "unused");
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(read->sheets[0].cell(0, 0), "abc");
    EXPECT_TRUE(read->protection.modify_password);

    // A password does not help with legacy encryption, which stays refused.
    const auto encrypted = open_workbook(read_fixture("poi-password.xls"), "password");
    EXPECT_EQ(error_text(encrypted), kEncryptedText);
    // Excel 95's stream name counts as a legacy workbook too.
    const auto book = open_workbook(
        compound_file(workbook_stream({}, {{.name = "S", .records = {number(0, 0, 1)}}}), "Book"),
        std::nullopt);
    ASSERT_TRUE(book) << error_text(book);
    EXPECT_EQ(book->sheets[0].cell(0, 0), "1");
    // Compound-file names do not depend on letter case: some writers store "WORKBOOK".
    for (const char* name : {"WORKBOOK", "workbook", "BOOK"}) {
        // Each upper- or lower-case name holds 2 instead of 1, so a result left over from the Book
        // case cannot pass.
        const auto upper = open_workbook(
            compound_file(workbook_stream({}, {{.name = "S", .records = {number(0, 0, 2)}}}),
                          name),
            std::nullopt);
        ASSERT_TRUE(upper) << name << ": " << error_text(upper);
        EXPECT_EQ(upper->sheets[0].cell(0, 0), "2") << name;
    }
}

// ---- Encryption, damage and protection records --------------------------------------------------

TEST(XlsReader, FilePassAnywhereRefusesTheWorkbook) {
    // Only the presence of a FILEPASS record matters. EndsOfTheStream shows that one with no data
    // at all is refused.
    const Rec filepass = rec(0x002F, Data().u16(1).u16(1).u16(1));
    const std::vector<Bytes> streams = {
        workbook_stream({filepass}, {{.name = "Data", .records = {number(0, 0, 1)}}}),
        // Deep inside the last sheet, after its cells.
        workbook_stream({}, {{.name = "A", .records = {number(0, 0, 1)}},
                             {.name = "B", .records = {number(0, 0, 1), filepass}}}),
    };
    // Both placements give the encryption text, so the scan covers every substream, not just the
    // globals.
    for (const auto& stream : streams) {
        const auto read = read_xls_workbook(compound_file(stream));
        EXPECT_EQ(error_text(read), kEncryptedText);
    }
}

TEST(XlsReader, DamagedStreams) {
    Bytes truncated = workbook_stream({}, {{.name = "Data", .records = {number(0, 0, 1)}}});
    // The extra record comes after the last EOF of the stream, so the damage lies outside any
    // sheet and still fails the whole read.
    append(truncated, number(1, 0, 2));
    truncated.resize(truncated.size() - 1);  // the last record claims one byte more than is left

    Bytes trailing = workbook_stream({}, {{.name = "Data", .records = {number(0, 0, 1)}}});
    trailing.insert(trailing.end(), {0x03, 0x02, 0x0E});  // fewer than 4 bytes: the walk ends

    const std::string damaged = "The spreadsheet looks damaged and can't be read (";
    const std::string again = "). Try opening it in Excel and saving it again.";
    struct Row {
        std::string name;
        Bytes file;
        std::string text;
    };
    // Each kind of damage gets its own detail inside the fixed wrapper text. The shared string
    // table here announces one string of 5 characters but holds only 2, and "not a worksheet
    // first" starts with a worksheet BOF.
    const std::vector<Row> rows = {
        {"truncated record", compound_file(truncated), damaged + "truncated record" + again},
        {"stream of 3 bytes", compound_file({0x09, 0x08, 0x10}),
         damaged + "the workbook stream does not begin with a BOF record" + again},
        {"not a worksheet first", compound_file(stream_of({bof(0x0010), eof()})),
         damaged + "the workbook stream does not begin with the workbook globals" + again},
        {"shared strings cut short",
         one_sheet({}, {rec(0x00FC, Data().u32(1).u32(1).u16(5).u8(0).bytes("ab"))}),
         damaged + "the shared string table is cut short" + again},
        {"no workbook stream", compound_file({0x09, 0x08}, "Other"),
         damaged + "workbook stream: no stream named Workbook or Book" + again},
    };
    for (const auto& row : rows)
        EXPECT_EQ(error_text(read_xls_workbook(row.file)), row.text) << row.name;

    // Fewer than four leftover bytes cannot hold a record header, so they are dropped and the
    // sheet reads normally.
    const auto trailing_read = read_xls_workbook(compound_file(trailing));
    ASSERT_TRUE(trailing_read) << error_text(trailing_read);
    EXPECT_EQ(trailing_read->sheets[0].cell(0, 0), "1");

    // Bytes that are not a compound file fail as Damaged, with a detail starting "container: ".
    const auto not_compound = read_xls_workbook(Bytes{'P', 'K', 3, 4, 0, 0, 0, 0});
    ASSERT_FALSE(not_compound);
    EXPECT_EQ(not_compound.error().kind, SheetError::Kind::Damaged);
    EXPECT_TRUE(not_compound.error().detail.starts_with("container: "))
        << not_compound.error().detail;
}

TEST(BiffScan, ProtectionRecords) {
    // globals and worksheet wrap records in a substream of that kind: bof(0x0005) for the workbook
    // globals and bof(0x0010) for a worksheet, as the damaged-stream rows show.
    const auto globals = [](std::vector<Rec> records) {
        records.insert(records.begin(), bof(0x0005));
        records.push_back(eof());
        return records;
    };
    const auto worksheet = [](std::vector<Rec> records) {
        records.insert(records.begin(), bof(0x0010));
        records.push_back(eof());
        return records;
    };
    const auto join = [](std::vector<Rec> a, const std::vector<Rec>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // PROTECT counts only with a nonzero 16-bit value; protect_short holds a single byte and is
    // ignored.
    const Rec protect_on = rec(0x0012, Data().u16(1));
    const Rec protect_off = rec(0x0012, Data().u16(0));
    const Rec protect_short = rec(0x0012, Data().u8(1));
    const Rec password = rec(0x0013, Data().u16(0xCE4B));
    const Rec window_protect = rec(0x0019, Data().u16(1));
    struct Row {
        std::string name;
        std::vector<Rec> records;
        WorkbookProtection expected;
    };
    // PROTECT, PASSWORD and WINDOWPROTECT in the globals set workbook_structure, while in a
    // worksheet only PROTECT counts, adding to protected_sheet_parts. A PROTECT inside an embedded
    // chart or before any BOF counts for nothing, but one after the chart's EOF counts for the
    // worksheet again. FILESHARING sets modify_password wherever it appears when its read-only
    // flag or its hash is nonzero, and is ignored below two bytes. WRITEPROT sets modify_password
    // with no data at all.
    const std::vector<Row> rows = {
        {"globals PROTECT", globals({protect_on}), {.workbook_structure = true}},
        {"globals PROTECT 0", globals({protect_off}), {}},
        {"globals PROTECT of one byte", globals({protect_short}), {}},
        {"globals PASSWORD", globals({password}), {.workbook_structure = true}},
        {"globals WINDOWPROTECT", globals({window_protect}), {.workbook_structure = true}},
        {"worksheet PASSWORD and WINDOWPROTECT", worksheet({password, window_protect}), {}},
        {"two protected worksheets",
         join(join(globals({}), worksheet({protect_on})), worksheet({protect_on, number(0, 0, 1)})),
         {.protected_sheet_parts = 2}},
        {"worksheet PROTECT 0", worksheet({protect_off}), {}},
        {"chart inside a worksheet",
         worksheet({bof(0x0020), protect_on, eof(), number(0, 0, 1)}),
         {}},
        {"worksheet after an embedded chart",
         worksheet({bof(0x0020), eof(), protect_on}),
         {.protected_sheet_parts = 1}},
        {"PROTECT outside any substream", {protect_on, eof(), eof()}, {}},
        {"FILESHARING read-only recommended",
         {rec(0x005B, Data().u16(1).u16(0))},
         {.modify_password = true}},
        {"FILESHARING password hash",
         worksheet({rec(0x005B, Data().u16(0).u16(0x1234))}),
         {.modify_password = true}},
        {"FILESHARING without either", {rec(0x005B, Data().u16(0).u16(0))}, {}},
        {"FILESHARING of one byte", {rec(0x005B, Data().u8(1))}, {}},
        {"FILESHARING of two bytes", {rec(0x005B, Data().u16(1))}, {.modify_password = true}},
        {"WRITEPROT", {rec(0x0086)}, {.modify_password = true}},
    };
    for (const auto& row : rows) {
        // scan_records walks a bare record stream, with no compound file around it.
        const auto scanned = biff::scan_records(stream_of(row.records));
        ASSERT_TRUE(scanned) << row.name;
        // Only the three protection fields are compared, through WorkbookProtection's equality.
        const WorkbookProtection found{scanned->workbook_structure, scanned->protected_sheet_parts,
                                       scanned->modify_password};
        EXPECT_EQ(found, row.expected) << row.name;
    }
}

TEST(BiffScan, EndsOfTheStream) {
    // With fewer than four bytes no record header is complete, so the scan ends without failing
    // whatever the bytes are.
    for (std::size_t size = 0; size < 4; ++size) {
        const Bytes stream(size, 0x2F);  // even the first bytes of a FILEPASS header
        EXPECT_TRUE(biff::scan_records(stream)) << size;
    }
    // Four bytes make a complete FILEPASS header with length 0, which is enough to fail as
    // Encrypted.
    EXPECT_EQ(biff::scan_records(Bytes{0x2F, 0x00, 0x00, 0x00}).error(),
              biff::ScanFailure::Encrypted);
    // A PROTECT header that claims 2 bytes with only 1 following is a TruncatedRecord.
    EXPECT_EQ(biff::scan_records(Bytes{0x12, 0x00, 0x02, 0x00, 0x01}).error(),
              biff::ScanFailure::TruncatedRecord);
}

// ---- Cell records -------------------------------------------------------------------------------

std::uint32_t rk_int(std::int32_t v, bool hundredths = false) {
    // Places the integer above two flag bits: bit 1 marks an integer, and bit 0 divides the value
    // by 100. rk_int(123) is 123 × 4 + 2 = 494, and rk_int(12345, true) is 49,380 + 3 = 49,383,
    // which reads as 123.45.
    return (static_cast<std::uint32_t>(v) << 2) | 2u | (hundredths ? 1u : 0u);
}

TEST(XlsReader, CellValues) {
    // A MULRK: row, first column, (format, RK) per cell, last column.
    const Rec mulrk = rec(0x00BD, Data()
                                      .u16(1)
                                      .u16(2)
                                      .u16(15)
                                      .u32(rk_int(123))
                                      .u16(15)
                                      .u32(0x3FF80000)  // 1.5, the top half of a double
                                      .u16(15)
                                      .u32(rk_int(7))
                                      .u16(4));
    // Sits between a formula and its STRING record, and must not break that pairing: cell 3,2
    // still reads "shared".
    const Rec shared = rec(0x04BC, Data().u32(0).u16(0));
    // Row 1's MULRK fills columns 2 to 4 from one record. 0x3FF80001 has bit 0 set and bit 1
    // clear, so the double 1.5 is divided by 100 and reads as 0.015.
    const std::vector<Rec> records = {
        number(0, 0, 0.1),
        rk(0, 1, rk_int(123)),
        rk(0, 2, rk_int(-5)),
        rk(0, 3, rk_int(12345, true)),  // 123.45
        rk(0, 4, 0x3FF80000),           // 1.5
        rk(0, 5, 0x3FF80001),           // 1.5 / 100
        mulrk,
        boolerr(2, 0, 1, false),
        boolerr(2, 1, 0, false),
        boolerr(2, 2, 0x07, true),  // #DIV/0!
        label(2, 3, "caf\xe9"),     // 8-bit characters are U+0000..U+00FF
        label(2, 5, "d\xe9j\xe0 a longer run of ASCII before \xa9"),
        rec(0x0204, Data().cell(2, 4).wide(u"\u0436\U0001F600")),
        formula_number(3, 0, 2.5),
        formula_special(3, 1, 0),
        string_result("hello"),
        formula_special(3, 2, 0),
        shared,  // a shared formula definition between the formula and its text
        string_result("shared"),
        formula_special(3, 3, 1, 1),
        formula_special(3, 4, 2, 0x2A),
        formula_special(3, 5, 3),
        formula_special(3, 6, 0),  // its STRING record is missing: an empty text
        number(3, 7, 8),
        number(4, 0, 1),
        number(4, 0, 2),  // the later record for a cell wins
    };
    const auto read = read_xls_workbook(one_sheet(records));
    ASSERT_TRUE(read) << error_text(read);
    const Sheet& sheet = read->sheets[0];
    // Error cells, the formula with an empty result and the formula whose STRING record is missing
    // all read as empty text, just like cells no record touched.
    const std::vector<std::vector<std::string>> expected = {
        {"0.1", "123", "-5", "123.45", "1.5", "0.015", "", ""},
        {"", "", "123", "1.5", "7", "", "", ""},
        {"TRUE", "FALSE", "", "caf\u00e9", "\u0436\U0001F600",
         "d\u00e9j\u00e0 a longer run of ASCII before \u00a9", "", ""},
        {"2.5", "hello", "shared", "TRUE", "", "", "", "8"},
        {"2", "", "", "", "", "", "", ""},
    };
    ASSERT_EQ(sheet.rows.size(), expected.size());
    for (std::size_t r = 0; r < expected.size(); ++r) {
        // Every row is padded to the sheet's width, eight here, because row 3 uses column 7.
        ASSERT_EQ(sheet.rows[r].size(), 8u) << r;
        for (std::size_t c = 0; c < expected[r].size(); ++c) {
            EXPECT_EQ(sheet.cell(r, c), expected[r][c]) << r << "," << c;
        }
    }
}

TEST(XlsReader, SharedStringsSplitOverContinueRecords) {
    // Strings split at every kind of place: in the characters (the next record starts with a new
    // flags byte, which may change the width), between strings, between a string's header and
    // its characters, in a rich string's runs and phonetic data, and in a surrogate pair.
    const Rec sst = rec(0x00FC, Data().u32(8).u32(8).u16(8).u8(0).bytes("abc")  // 0: "abc" + ...
    );
    // The SST announces 8 strings. The first is 8 characters long with only "abc" present, so this
    // record's flags byte 1 makes the remaining 5 arrive as 16-bit units, giving "abcdefαβ".
    // String 1 is 4 characters and starts with "gh".
    const Rec c1 = rec(0x003C, Data()
                                   .u8(1)
                                   .utf16(u"def\u03b1\u03b2")  // ... 16-bit "defαβ"
                                   .u16(4)
                                   .u8(1)
                                   .utf16(u"gh"));  // 1: 16-bit "gh" + ...
    // Its flags byte 0 switches the rest of string 1 to 8-bit, giving "ghij". String 3's header
    // has flags 0x0C, one formatting run and 4 bytes of phonetic data, and the record ends before
    // its characters.
    const Rec c2 = rec(0x003C, Data()
                                   .u8(0)
                                   .bytes("ij")  // ... 8-bit "ij"
                                   .u16(3)
                                   .u8(0)
                                   .bytes("klm")  // 2: whole
                                   .u16(2)
                                   .u8(0x0C)
                                   .u16(1)
                                   .u32(4)  // 3: rich + phonetic header
    );
    // String 3's characters follow a fresh flags byte, then come the first 2 of its run's 4 bytes.
    const Rec c3 = rec(0x003C, Data()
                                   .u8(0)
                                   .bytes("no")  // its characters after a flags byte
                                   .u16(0));     // half its run ...
    // The run's last 2 bytes and the 4 phonetic bytes are skipped, so string 3 reads "no". String
    // 4 starts with a high surrogate.
    const Rec c4 = rec(0x003C, Data()
                                   .u16(1)
                                   .bytes("PHON")  // ... the other half, phonetic data
                                   .u16(2)
                                   .u8(1)
                                   .u16(0xD83D));  // 4: a surrogate pair, split
    // The low surrogate arrives after a new flags byte and is joined with the high one into a
    // single character, U+1F600.
    const Rec c5 = rec(0x003C, Data()
                                   .u8(1)
                                   .u16(0xDE00)
                                   .u16(0)
                                   .u8(0)  // 5: empty
                                   .u16(1)
                                   .u8(1)
                                   .u16(0xDC00)  // 6: a lone low surrogate
                                   .u16(4)
                                   .u8(1)
                                   .u16(0xD83D));  // 7: a high surrogate, then ...
    // String 7's high surrogate is followed by 8-bit text, so it cannot pair and becomes U+FFFD
    // before "xéy".
    const Rec c6 = rec(0x003C, Data().u8(0).bytes("x\xE9y"));  // ... 8-bit "xéy"
    std::vector<Rec> cells;
    // Row i shows shared string i.
    for (std::uint16_t i = 0; i < 8; ++i) cells.push_back(label_sst(i, 0, i));
    const auto read = read_xls_workbook(one_sheet(cells, {sst, c1, c2, c3, c4, c5, c6}));
    ASSERT_TRUE(read) << error_text(read);
    const std::vector<std::string> expected = {
        "abcdef\u03b1\u03b2", "ghij", "klm", "no", "\U0001F600", "", "\uFFFD", "\uFFFDx\u00e9y",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(read->sheets[0].cell(i, 0), expected[i]) << i;
    }
}

TEST(XlsReader, SharedStringTableShorterThanAnnounced) {
    // Some writers announce more strings than they write; the table ends with its data.
    const Rec sst = rec(0x00FC, Data().u32(5).u32(5).latin1("one").latin1("two"));
    const auto read = read_xls_workbook(one_sheet({label_sst(0, 0, 1)}, {sst}));
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(read->sheets[0].cell(0, 0), "two");
}

TEST(XlsReader, FormulaTextContinuedInAContinueRecord) {
    // The STRING record announces 6 characters but holds 3 in 8-bit form. The CONTINUE record
    // supplies the rest as 16-bit units after its flags byte 1.
    const Rec string = rec(0x0207, Data().u16(6).u8(0).bytes("abc"));
    const Rec more = rec(0x003C, Data().u8(1).utf16(u"d\u00e9f"));
    const auto read = read_xls_workbook(one_sheet({formula_special(0, 0, 0), string, more}));
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(read->sheets[0].cell(0, 0), "abcd\u00e9f");
}

// ---- Sheets -------------------------------------------------------------------------------------

TEST(XlsReader, SheetKinds) {
    // The module sheet (type 6) is left out, the chart sheet is kept without rows, and the macro
    // sheet is read like a worksheet.
    const Bytes stream = workbook_stream(
        {},
        {
            // An embedded chart is a substream of its own: its records are not cells.
            {.name = "Data",
             .records = {number(0, 0, 1), bof(0x0020), number(99, 99, 5), eof(), number(1, 1, 2)}},
            {.name = "Chart", .records = {number(0, 0, 1)}, .type = 2, .kind = 0x0020},
            {.name = "Module", .records = {}, .type = 6, .kind = 0x0100},
            {.name = "Macros", .records = {number(2, 0, 3)}, .type = 1, .kind = 0x0040},
        });
    const auto read = read_xls_workbook(compound_file(stream));
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(sheet_names(*read), (std::vector<std::string>{"Data", "Chart", "Macros"}));
    // The embedded chart's number at 99,99 is skipped, so the used range ends at 2 by 2.
    EXPECT_EQ(read->sheets[0].end_row(), 2u);
    EXPECT_EQ(read->sheets[0].end_col(), 2u);
    EXPECT_EQ(read->sheets[0].cell(1, 1), "2");
    EXPECT_TRUE(read->sheets[1].rows.empty());
    EXPECT_EQ(read->sheets[2].cell(2, 0), "3");
}

// Globals listing one sheet per offset given (each patched to point at the substream that
// starts that many bytes after the globals), then the records given.
Bytes sheets_at(const std::vector<std::uint32_t>& offsets, const std::vector<Rec>& records) {
    Bytes out;
    append(out, bof(0x0005));
    std::vector<std::size_t> patch;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // The offset field is the first 4 bytes of each sheet record's data, right after its
        // 4-byte header.
        patch.push_back(out.size() + 4);
        // A placeholder offset of 0 and the one-character name S.
        append(out, rec(0x0085, Data().u32(0).u8(0).u8(0).u8(1).u8(0).bytes("S")));
    }
    append(out, eof());
    // Offsets are known only once the globals have ended. They are patched in afterwards as
    // little-endian values, relative to the first byte after the globals' EOF.
    const auto base = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::uint32_t offset = base + offsets[i];
        for (int b = 0; b < 4; ++b) out[patch[i] + b] = (offset >> (8 * b)) & 0xFF;
    }
    for (const auto& r : records) append(out, r);
    return out;
}

TEST(XlsReader, ASubstreamIsReadForOneSheetOnly) {
    // Many sheets listing one substream: it is read once.
    const auto same = read_xls_stream(
        sheets_at(std::vector<std::uint32_t>(20'000, 0), {bof(0x0010), number(0, 0, 1), eof()}));
    ASSERT_TRUE(same) << error_text(same);
    // 20,000 entries that name the same substream produce one sheet.
    ASSERT_EQ(same->sheets.size(), 1u);
    EXPECT_EQ(same->sheets[0].cell(0, 0), "1");

    // Substreams nested in each other, each listed as a sheet, the innermost first: walking
    // each to its end would read the stream over and over. Together the sheets read take no
    // more than the stream, so most are left out.
    constexpr std::uint32_t kDepth = 20'000;
    // kBofSize is the byte size of one bof record, so every offset lands on a BOF. The first sheet
    // listed gets 19,999 × 20 = 399,980, the innermost BOF, and the last gets 0.
    constexpr std::uint32_t kBofSize = 20;
    std::vector<std::uint32_t> offsets;
    std::vector<Rec> records;
    for (std::uint32_t i = 0; i < kDepth; ++i) {
        offsets.push_back((kDepth - 1 - i) * kBofSize);
        records.push_back(bof(0x0010));
    }
    records.push_back(number(0, 0, 2));
    for (std::uint32_t i = 0; i < kDepth; ++i) records.push_back(eof());
    const auto nested = read_xls_stream(sheets_at(offsets, records));
    ASSERT_TRUE(nested) << error_text(nested);
    EXPECT_EQ(nested->sheets[0].cell(0, 0), "2");
    // kDepth / 10 is 2,000, so at most a tenth of the listed sheets may survive.
    EXPECT_LT(nested->sheets.size(), kDepth / 10);
}

TEST(XlsReader, UnreadableSheetsAreLeftOut) {
    const std::vector<Rec> bad = {label_sst(0, 0, 3)};  // no shared string 3
    // The bad sheet is dropped and its neighbour is still read.
    const auto some = read_xls_workbook(compound_file(workbook_stream(
        {}, {{.name = "Bad", .records = bad}, {.name = "Good", .records = {number(0, 0, 1)}}})));
    ASSERT_TRUE(some) << error_text(some);
    EXPECT_EQ(sheet_names(*some), std::vector<std::string>{"Good"});

    Bytes offset_outside = workbook_stream({}, {{.name = "Far", .records = {}}});
    // 24 is a 20-byte BOF plus a 4-byte EOF; the sheet entry still points where they were.
    offset_outside.resize(offset_outside.size() - 24);  // the sheet's BOF and EOF are gone
    // A missing shared string, a cell record of only 2 bytes, a sheet offset past the end and an
    // empty sheet list all leave nothing to show, and every one gives the same message.
    const std::vector<Bytes> none = {
        compound_file(workbook_stream({}, {{.name = "Bad", .records = bad}})),
        compound_file(
            workbook_stream({}, {{.name = "Short", .records = {rec(0x0203, Data().u16(0))}}})),
        compound_file(offset_outside),
        compound_file(workbook_stream({}, {})),
    };
    for (const auto& file : none) {
        EXPECT_EQ(error_text(read_xls_workbook(file)), "The spreadsheet has no sheets with data.");
    }
}

TEST(XlsReader, ExcelFiveTextInTheWorkbookCodePage) {
    // A BIFF5 label holds the cell position, a 16-bit byte count and raw bytes with no flags byte,
    // decoded through the workbook's code page.
    const auto biff5_label = [](std::uint16_t row, std::string_view bytes) {
        return rec(0x0204,
                   Data().cell(row, 0).u16(static_cast<std::uint16_t>(bytes.size())).bytes(bytes));
    };
    // A CODEPAGE of 1251 in the globals decides how the sheet name, the label and the formula's
    // STRING result are decoded.
    const Rec cyrillic = rec(0x0042, Data().u16(1251));
    // "Лист" and "Привет" in windows-1251; the formula text too.
    const Bytes stream = workbook_stream(
        {cyrillic},
        {{.name = "\xcb\xe8\xf1\xf2",
          .records = {biff5_label(0, "\xcf\xf0\xe8\xe2\xe5\xf2"), formula_special(1, 0, 0),
                      rec(0x0207, Data().u16(2).bytes("\xe4\xe0"))}}},
        kBiff5);
    // The Excel 5 stream is stored under the name Book.
    const auto read = read_xls_workbook(compound_file(stream, "Book"));
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(read->sheets[0].name, "\u041b\u0438\u0441\u0442");
    EXPECT_EQ(read->sheets[0].cell(0, 0), "\u041f\u0440\u0438\u0432\u0435\u0442");
    EXPECT_EQ(read->sheets[0].cell(1, 0), "\u0434\u0430");

    // Without a CODEPAGE record: windows-1252.
    const auto western = read_xls_workbook(compound_file(
        workbook_stream({}, {{.name = "S", .records = {biff5_label(0, "caf\xe9 \x80")}}}, kBiff5),
        "Book"));
    ASSERT_TRUE(western) << error_text(western);
    // In windows-1252 the byte 0x80 is the euro sign, so it becomes U+20AC.
    EXPECT_EQ(western->sheets[0].cell(0, 0), "caf\u00e9 \u20ac");
}

// ---- Limits -------------------------------------------------------------------------------------

TEST(XlsReader, ColumnAndRowLimits) {
    // One RK per row, with row r holding r, so A1 of a sheet that is read is 0.
    const auto rows_of = [](std::uint32_t count) {
        std::vector<Rec> records;
        for (std::uint32_t r = 0; r < count; ++r) {
            records.push_back(
                rk(static_cast<std::uint16_t>(r), 0, rk_int(static_cast<std::int32_t>(r))));
        }
        return records;
    };
    // Cells at column 0 and at columns - 1 make the sheet exactly that many columns wide.
    const auto width_of = [](std::uint16_t columns) {
        return std::vector<Rec>{label(0, 0, "first"), number(0, columns - 1, 1)};
    };
    const std::string too_big = "The spreadsheet is too big for Quillnest: ";
    struct Row {
        std::string name;
        std::vector<SheetSpec> sheets;
        std::string text;  // empty: read
    };
    // Up to 200 columns and 50,000 rows are read, and one more fails. The row limit covers the
    // whole workbook: two sheets of 30,000 make 60,000 and fail although each is under it.
    const std::vector<Row> rows = {
        {"200 columns", {{.name = "Data", .records = width_of(200)}}, ""},
        {"201 columns",
         {{.name = "Data", .records = width_of(201)}},
         too_big + "sheet \"Data\" has more than 200 columns."},
        {"50,000 rows", {{.name = "Data", .records = rows_of(50'000)}}, ""},
        {"50,001 rows",
         {{.name = "Data", .records = rows_of(50'001)}},
         too_big + "more than 50000 rows."},
        {"two sheets of 30,000 rows",
         {{.name = "A", .records = rows_of(30'000)}, {.name = "B", .records = rows_of(30'000)}},
         too_big + "more than 50000 rows."},
    };
    for (const auto& row : rows) {
        const auto read = read_xls_workbook(compound_file(workbook_stream({}, row.sheets)));
        if (row.text.empty()) {
            ASSERT_TRUE(read) << row.name << ": " << error_text(read);
            // A1 is "first" for the column rows and 0 for the row-count rows.
            EXPECT_EQ(read->sheets[0].cell(0, 0), row.name == "200 columns" ? "first" : "0");
        } else {
            EXPECT_EQ(error_text(read), row.text) << row.name;
        }
    }
}

}  // namespace
}  // namespace quillnest
