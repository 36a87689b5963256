/*
 * Checks how a sheet's columns are matched to login fields and how that matching is kept.
 * guess_header_row picks the header row, row_cells reads one row across the used range, and
 * guess_mapping assigns a Field to each header. validate_mapping refuses repeated or missing
 * essential fields, and check_mapping_headers refuses headers that changed since the mapping was
 * saved. to_json and the read_* functions store and reload a SheetMapping. Row and column numbers
 * in a mapping are absolute sheet positions, so the helper's first_row and first_col shift where
 * the stored cells sit.
 */
#include "mapping/mapping.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace quillnest {
namespace {

using Rows = std::vector<std::vector<SecretString>>;

// The used range starts at first_row and first_col: stored row i is sheet row first_row + i, and
// cell j is column first_col + j.
Sheet make_sheet(Rows rows, std::uint64_t first_row = 0, std::uint64_t first_col = 0) {
    Sheet sheet;
    sheet.name = "Logins";
    sheet.rows = std::move(rows);
    sheet.first_row = first_row;
    sheet.first_col = first_col;
    return sheet;
}

std::vector<Field> fields_of(const SheetMapping& mapping) {
    std::vector<Field> out;
    for (const auto& column : mapping.columns)
        out.push_back(column.field);
    return out;
}

// Joins field names with commas so a whole guessed mapping compares as one string.
std::string names(const std::vector<Field>& fields) {
    std::string out;
    for (Field f : fields)
        out += std::string(out.empty() ? "" : ",") + std::string(field_name(f));
    return out;
}

// ---- Header row --------------------------------------------------------------------------------

TEST(GuessHeaderRow, FirstRowWithTwoFilledCells) {
    struct Row {
        const char* what;
        Sheet sheet;
        std::uint64_t expected;
    };
    // Twenty-one rows come first, each with a single filled cell, so the real header lands past
    // the rows that are searched.
    Rows late_header(21, std::vector<SecretString>{"only", " ", ""});
    late_header.push_back({"Site", "User", "Password"});  // row 21: never looked at
    // guess_header_row returns the absolute index of the first row with at least two non-blank
    // cells among the first 20 stored rows, where spaces, tabs and no-break spaces count as blank.
    // With first_row 3, the lone "x" is passed over and "Site","User" gives 4. Without such a row
    // it returns the used range's first row (2 and 7 here), and 0 for an empty sheet.
    const std::vector<Row> rows = {
        {"title and date lines above the headers",
         make_sheet({{"My logins", ""}, {"", "2024-01-05"}, {"Site", "User", "Password", "Notes"}}),
         2},
        {"used range starting at row 4", make_sheet({{"x"}, {"Site", "User"}}, 3, 1), 4},
        {"blank cells do not count", make_sheet({{" \u00A0", "\t", "Name"}, {"a", "b"}}), 1},
        {"only the first 20 rows are searched", make_sheet(late_header, 2), 2},
        {"one-column sheet", make_sheet({{"a"}, {"b"}}, 7), 7},
        {"empty sheet", make_sheet({}), 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(guess_header_row(row.sheet), row.expected) << row.what;
}

TEST(RowCells, EveryColumnOfTheUsedRangeTrimmed) {
    // CSV rows may differ in length; the used range is as wide as the longest row.
    const Sheet sheet = make_sheet({{" Site ", ""}, {"a", "b", "c"}}, 0, 2);
    const auto cells = row_cells(sheet, 0);
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0].column, 2u);
    EXPECT_EQ(cells[0].text, "Site");
    EXPECT_EQ(cells[1].text, "");
    EXPECT_EQ(cells[2].column, 4u);
    EXPECT_EQ(cells[2].text, "");
    EXPECT_EQ(row_cells(sheet, 9).size(), 3u);  // a row outside still lists the columns
}

// ---- Mapping guess -----------------------------------------------------------------------------

TEST(GuessMapping, KeywordsOneHeaderAtATime) {
    struct Row {
        std::string header;
        Field expected;
    };
    // guess_mapping matches trimmed, case-insensitive headers against keyword lists. A non-blank
    // header with no match becomes extra, and a blank one becomes ignore. Trimming covers Unicode
    // spaces such as U+3000, U+00A0 and U+2028. Email is tried before username, and the "name"
    // inside "Username" does not make it a title.
    const std::vector<Row> rows = {
        {"PW", Field::password},
        {" pass ", Field::password},
        {"Passport", Field::extra},  // "pass" counts only as the whole header
        {"Password hint", Field::password},
        {"Contrase\u00F1a", Field::password},
        {"MOT DE PASSE", Field::password},
        {"Passwort", Field::password},
        {"PIN / Passcode", Field::password},
        {"User email", Field::email},  // email is tested before username
        {"E-Mail", Field::email},
        {"Login URL", Field::website},
        {"Site name", Field::website},
        {"Web Address", Field::website},
        {"Account name", Field::title},
        {"Account ID", Field::username},
        {"Benutzername", Field::username},
        {"Customer number", Field::username},
        {"Username", Field::username},  // not title, although it contains "name"
        {"Information", Field::notes},
        {"Remarks", Field::notes},
        {"What", Field::title},
        {"Bank", Field::title},
        {"Column 7", Field::extra},
        {"", Field::ignore},
        {"   ", Field::ignore},
        {"\u3000\u00A0", Field::ignore},
        {"\u00A0Notes\u2028", Field::notes},
        {"\xFF\xFE", Field::extra},  // not UTF-8: kept as it is, matches nothing
    };
    // Each header is checked alone in a one-column sheet, so no other column can claim the field
    // first.
    for (const auto& row : rows) {
        const Sheet sheet = make_sheet({{SecretString(row.header)}});
        const SheetMapping mapping = guess_mapping(sheet, 0);
        ASSERT_EQ(mapping.columns.size(), 1u) << row.header;
        EXPECT_EQ(field_name(mapping.columns[0].field), field_name(row.expected)) << row.header;
    }
}

TEST(GuessMapping, LowerCasingIgnoresTheProcessLocale) {
    // Under Turkish rules "I" lower-cases to a dotless i and "TITLE" would not contain "title".
    UErrorCode status = U_ZERO_ERROR;
    // The default ICU locale is saved and set back after the guess, so later tests run under the
    // original locale.
    const icu::Locale saved = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Even under the Turkish default, "TITLE" lower-cases so that it contains "title", and the
    // check mark is just extra text around it.
    const Sheet sheet = make_sheet({{"TITLE \u2713", "\u0130NFO"}});
    const auto fields = fields_of(guess_mapping(sheet, 0));
    icu::Locale::setDefault(saved, status);
    // "İNFO" lower-cases to "i̇nfo" (i and a combining dot), which does not contain "info".
    EXPECT_EQ(names(fields), "title,extra");
}

TEST(GuessMapping, SecondColumnOfAFieldBecomesExtra) {
    struct Row {
        std::vector<SecretString> headers;
        std::string expected;
    };
    // A single-valued field goes to the first column that claims it, and later claimants become
    // extra, while notes may repeat. A header that is exactly a password word beats one that only
    // contains it, wherever it stands: in "Password hint", "PW", "Password" the exact "PW" takes
    // the password and the later exact "Password" becomes extra.
    const std::vector<Row> rows = {
        {{"Password", "Password 2"}, "password,extra"},
        {{"Notes", "Comments"}, "notes,notes"},
        {{"Website", "Login URL", "Email", "Mail"}, "website,extra,email,extra"},
        // An extra is final: "Login URL" does not fall through to the username list.
        {{"URL", "Login URL", "User"}, "website,extra,username"},
        // A column headed just like a password word takes the password from one that merely
        // contains it, so the hint is not taken for the password.
        {{"Password hint", "Password"}, "extra,password"},
        {{"Password hint", "PW", "Password"}, "extra,password,extra"},
        {{"Old password", "Password hint"}, "password,extra"},
        {{"Passwort-Hinweis", "Passwort"}, "extra,password"},
        {{"Name", "", "Column 7", "Title"}, "title,ignore,extra,extra"},
    };
    for (const auto& row : rows) {
        const Sheet sheet = make_sheet({row.headers});
        EXPECT_EQ(names(fields_of(guess_mapping(sheet, 0))), row.expected) << row.expected;
    }
}

TEST(GuessMapping, ListsEveryColumnWithItsTrimmedHeader) {
    // Header row 5 is stored row 1 because first_row is 4. Columns start at first_col 1, " Site "
    // is saved trimmed, the empty header maps to ignore, and mapping.sheet takes the sheet's name.
    const Sheet sheet = make_sheet({{"My logins"}, {" Site ", "", "User", "Password"}}, 4, 1);
    const SheetMapping mapping = guess_mapping(sheet, 5);
    EXPECT_EQ(mapping.sheet, "Logins");
    EXPECT_EQ(mapping.header_row, 5u);
    const std::vector<ColumnMapping> expected = {
        {1, "Site", Field::website},
        {2, "", Field::ignore},
        {3, "User", Field::username},
        {4, "Password", Field::password},
    };
    EXPECT_EQ(mapping.columns, expected);
    // Outside the sheet every header is empty.
    EXPECT_EQ(names(fields_of(guess_mapping(sheet, 40))), "ignore,ignore,ignore,ignore");
    // At row 40 the used range is still four columns wide, so four ignored columns are listed; a
    // sheet with no rows has no columns at all.
    EXPECT_TRUE(guess_mapping(make_sheet({}), 0).columns.empty());
}

// ---- Validation --------------------------------------------------------------------------------

SheetMapping mapping_of(std::vector<Field> fields) {
    // Column i gets field i and the header "h", so only the field list varies between cases.
    SheetMapping mapping{"Logins", 0, {}};
    for (std::size_t i = 0; i < fields.size(); ++i)
        mapping.columns.push_back({i, "h", fields[i]});
    return mapping;
}

TEST(ValidateMapping, ChecksInOrder) {
    using F = Field;
    struct Row {
        std::vector<Field> fields;
        std::string expected;  // empty: valid
    };
    // validate_mapping first refuses a repeated username, title or email, reporting the earliest
    // repeat in list order, while notes, extra and ignore may repeat. Next it needs a password or
    // username column, then a title or website column. An empty mapping fails the second check,
    // and the messages call the title field "Name".
    const std::vector<Row> rows = {
        {{F::username, F::username}, "Only one column can be used as \"Username\"."},
        {{F::title, F::password, F::title}, "Only one column can be used as \"Name\"."},
        {{F::email, F::website, F::email, F::website},
         "Only one column can be used as \"Email\"."},  // the first repeat in list order
        {{F::title, F::notes}, "Choose which column holds the password (or the username)."},
        {{F::password}, "Choose which column holds the name of the account or the website."},
        {{F::notes, F::notes, F::extra, F::extra, F::ignore, F::ignore},
         "Choose which column holds the password (or the username)."},
        {{}, "Choose which column holds the password (or the username)."},
        {{F::website, F::email}, ""},
        {{F::title, F::username, F::notes, F::notes, F::extra}, ""},
    };
    for (const auto& row : rows) {
        const auto result = validate_mapping(mapping_of(row.fields));
        // A success maps to the empty string, so valid and refused cases share one comparison.
        EXPECT_EQ(result ? std::string() : std::string(result.error().text().view()), row.expected)
            << names(row.fields);
    }
}

// ---- Header check ------------------------------------------------------------------------------

TEST(CheckMappingHeaders, SavedHeadersAgainstTheSheet) {
    // The saved mapping expects these four headers in row 0; column 3 is ignored, so its header is
    // never compared, and "x" in the second case passes.
    const SheetMapping saved{"Logins",
                             0,
                             {{0, "Name", Field::title},
                              {1, "Website", Field::website},
                              {2, "Password", Field::password},
                              {3, "Old", Field::ignore}}};
    struct Row {
        const char* what;
        Sheet sheet;
        std::string expected;  // empty: no change
    };
    // Sheet headers are trimmed, including tabs and no-break spaces, but compared
    // case-sensitively. The message names the first changed column by letter with its old and new
    // text. A column past the used range, or a header row above it, reads as "". An empty sheet
    // with header row 0 is reported as a changed header, not as a row outside the sheet.
    const std::vector<Row> rows = {
        {"unchanged", make_sheet({{"Name", "Website", "Password", "Old"}, {"a", "b", "c"}}), ""},
        {"surrounding spaces", make_sheet({{" Name\u00A0", "Website ", "\tPassword", "x"}}), ""},
        {"renamed", make_sheet({{"Name", "Web site", "Password"}}),
         "The columns in your spreadsheet have changed since you set up Quillnest (column B was "
         "\"Website\" and is now \"Web site\"). Please check the column matching again."},
        {"case", make_sheet({{"name", "Website", "Password"}}),
         "The columns in your spreadsheet have changed since you set up Quillnest (column A was "
         "\"Name\" and is now \"name\"). Please check the column matching again."},
        {"column moved out of the used range", make_sheet({{"Name", "Website"}}),
         "The columns in your spreadsheet have changed since you set up Quillnest (column C was "
         "\"Password\" and is now \"\"). Please check the column matching again."},
        {"header row above the used range", make_sheet({{"Name", "Website", "Password"}}, 5),
         "The columns in your spreadsheet have changed since you set up Quillnest (column A was "
         "\"Name\" and is now \"\"). Please check the column matching again."},
        {"empty sheet, header row 0", make_sheet({}),
         "The columns in your spreadsheet have changed since you set up Quillnest (column A was "
         "\"Name\" and is now \"\"). Please check the column matching again."},
    };
    for (const auto& row : rows) {
        const auto result = check_mapping_headers(row.sheet, saved);
        EXPECT_EQ(result ? std::string() : std::string(result.error().text().view()), row.expected)
            << row.what;
    }
}

TEST(CheckMappingHeaders, HeaderRowOutsideTheSheet) {
    Rows five(5, std::vector<SecretString>{"a", "b"});
    const SheetMapping at_row_9{"Logins", 9, {{0, "a", Field::title}}};
    // Five stored rows end at index 4, so header row 9 lies outside the sheet and gets its own
    // message instead of a header comparison.
    auto result = check_mapping_headers(make_sheet(five), at_row_9);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "The header row is outside the sheet.");

    const SheetMapping at_row_1{"Logins", 1, {}};
    // On an empty sheet, header row 1 is refused, while row 0 passes when every saved column is
    // ignored, since ignored columns are never compared.
    EXPECT_FALSE(check_mapping_headers(make_sheet({}), at_row_1));
    const SheetMapping only_ignored{"Logins", 0, {{0, "Name", Field::ignore}}};
    EXPECT_TRUE(check_mapping_headers(make_sheet({}), only_ignored));
    // Saved headers are trimmed before the comparison too.
    const SheetMapping spaced{"Logins", 4, {{1, " Site ", Field::website}}};
    EXPECT_TRUE(check_mapping_headers(make_sheet({{"", "Site"}}, 4), spaced));
}

// ---- JSON --------------------------------------------------------------------------------------

json::Json parse(std::string_view text) {
    // A parse failure is recorded here and a default Json is returned, so the read step still runs
    // and its own refusal appears in the output.
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Json();
}

TEST(MappingJson, WritesKeysInOrder) {
    const SheetMapping mapping{
        "Kontos \"2024\"", 3, {{0, "Name", Field::title}, {7, "", Field::ignore}}};
    // to_json writes sheet, header_row and columns in that order, and each column as column,
    // header and field, with the field as its lower-case name. Quotes in the sheet name are
    // escaped, and reading the text back gives an equal mapping.
    const auto text = json::dump_compact(to_json(mapping));
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string_view(*text), R"({"sheet":"Kontos \"2024\"","header_row":3,"columns":[)"
                                       R"({"column":0,"header":"Name","field":"title"},)"
                                       R"({"column":7,"header":"","field":"ignore"}]})");
    auto back = read_sheet_mapping(parse(*text));
    ASSERT_TRUE(back) << back.error().reason();
    EXPECT_EQ(*back, mapping);
}

// read_sheet_mapping accepts a record either as an object with keys in any order or as a
// three-element array in field order, and the two forms may be mixed inside the columns list; the
// largest u64 is a valid header_row.
TEST(MappingJson, ReadsBothRecordForms) {
    const SheetMapping expected{
        "S", 18446744073709551615u, {{2, "Pw", Field::password}, {3, "Notes", Field::notes}}};
    const std::vector<std::string> texts = {
        R"({"columns":[{"field":"password","column":2,"header":"Pw"},[3,"Notes","notes"]],)"
        R"("header_row":18446744073709551615,"sheet":"S"})",
        R"(["S",18446744073709551615,[[2,"Pw","password"],{"header":"Notes","column":3,"field":"notes"}]])",
    };
    for (const auto& text : texts) {
        auto mapping = read_sheet_mapping(parse(text));
        ASSERT_TRUE(mapping) << text << ": " << mapping.error().reason();
        EXPECT_EQ(*mapping, expected) << text;
    }
    // Each Field index below kFieldCount, written by to_json, reads back as the same value.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const Field field = static_cast<Field>(i);
        EXPECT_EQ(read_field(to_json(field)), field);
    }
}

TEST(MappingJson, RefusalsNameTheReason) {
    const std::string column = R"({"column":0,"header":"h","field":"title"})";
    struct Row {
        std::string text;
        std::string reason;
    };
    // Keys and field names must match exactly: an extra key is refused, as is "Password" with a
    // capital P, and array records need exactly three elements. header_row must be a non-negative
    // integer that fits in u64, so 3.0, -1, "3" and one past the u64 maximum are refused, the last
    // reported as a floating-point number. A field given as a number is refused too.
    const std::vector<Row> rows = {
        {R"({"sheet":"S","header_row":0,"columns":[],"x":1})",
         "unknown field `x`, expected one of `sheet`, `header_row`, `columns`"},
        {R"({"sheet":"S","header_row":0,"columns":[{"column":0,"header":"h","field":"title","y":2}]})",
         "unknown field `y`, expected one of `column`, `header`, `field`"},
        {R"({"sheet":"S","header_row":0,"columns":[{"column":0,"header":"h","field":"Password"}]})",
         "unknown variant `Password`, expected one of `title`, `website`, `username`, `email`, "
         "`password`, `notes`, `extra`, `ignore`"},
        {R"({"sheet":"S","columns":[]})", "missing field `header_row`"},
        {R"({"sheet":"S","header_row":0,"columns":[{"column":0,"field":"title"}]})",
         "missing field `header`"},
        {R"(["S",0])", "invalid length 2, expected struct SheetMapping with 3 elements"},
        {R"(["S",0,[],1])", "invalid length 4, expected struct SheetMapping with 3 elements"},
        {R"(["S",0,[[0,"h"]]])", "invalid length 2, expected struct ColumnMapping with 3 elements"},
        {R"("S")", "invalid type: string, expected struct SheetMapping"},
        {R"(null)", "invalid type: null, expected struct SheetMapping"},
        {R"(["S",0,[7]])", "invalid type: integer, expected struct ColumnMapping"},
        {R"({"sheet":"S","header_row":3.0,"columns":[]})",
         "invalid type: floating-point number, expected u64"},
        {R"({"sheet":"S","header_row":-1,"columns":[]})",
         "invalid value: negative integer, expected u64"},
        {R"({"sheet":"S","header_row":18446744073709551616,"columns":[]})",
         "invalid type: floating-point number, expected u64"},
        {R"({"sheet":"S","header_row":"3","columns":[]})", "invalid type: string, expected u64"},
        {R"({"sheet":null,"header_row":3,"columns":[]})", "invalid type: null, expected a string"},
        {R"({"sheet":"S","header_row":3,"columns":{}})", "invalid type: map, expected a sequence"},
        {R"(["S",0,[[0,"h",1]]])", "invalid type: integer, expected enum Field"},
    };
    for (const auto& row : rows) {
        auto mapping = read_sheet_mapping(parse(row.text));
        ASSERT_FALSE(mapping) << row.text;
        EXPECT_EQ(mapping.error().reason(), row.reason) << row.text;
    }
    // The same column text as an object on its own passes read_column_mapping.
    EXPECT_TRUE(read_column_mapping(parse(column)));
}

TEST(MappingJson, ColumnListForThePreview) {
    // read_column_mappings reads a bare list of columns, mixing array and object elements.
    auto columns = read_column_mappings(
        parse(R"([[2,"","ignore"],{"column":1,"header":"x","field":"extra"}])"));
    ASSERT_TRUE(columns);
    ASSERT_EQ(columns->size(), 2u);
    EXPECT_EQ((*columns)[1], (ColumnMapping{1, "x", Field::extra}));
    auto bad = read_column_mappings(parse(R"([[2,"","ignore"],[1,"x","Extra"]])"));
    ASSERT_FALSE(bad);  // one bad element refuses the whole list
    // The error kind, not only its text, tells which check refused: "Extra" is an unknown variant
    // because field names are lower-case.
    EXPECT_EQ(bad.error().kind, MappingJsonError::Kind::UnknownVariant);
}

}  // namespace
}  // namespace quillnest
