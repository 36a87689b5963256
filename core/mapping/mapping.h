#pragma once

// Header row and column mapping: which row of a sheet names the columns, and which login field
// each column feeds.
//
// guess_header_row and guess_mapping make a first guess from the header texts for the
// spreadsheet wizard; validate_mapping checks a mapping the user has adjusted; and each time a
// linked workbook is read again, check_mapping_headers tells whether its columns are still where
// the saved mapping expects them. Everything here is a pure function of a Sheet and a mapping.
//
// A mapping is stored in settings.json and travels to and from the page as JSON, so it is read
// with the strict reader: every key required, no other key, Field names exact.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "common/secret.h"
#include "sheet/sheet.h"

namespace quillnest {

// ---- Data model --------------------------------------------------------------------------------

// What a column holds. The first five are single-use: a valid mapping gives each of them to at
// most one column. notes and extra may go to any number of columns.
enum class Field : std::uint8_t {
    title,  // the name of the account
    website,
    username,
    email,
    password,
    notes,
    extra,   // shown as an extra detail under the column's header
    ignore,  // not used
};

inline constexpr std::size_t kFieldCount = 8;

// "title", "website", ... as in the JSON form.
std::string_view field_name(Field field) noexcept;

bool is_single_use(Field field) noexcept;

// The label messages use for a single-use field: "Name", "Website", "Username", "Email",
// "Password"; empty for the others.
std::string_view field_label(Field field) noexcept;

// The role of one column. The header is a cell's text, and in a sheet without a header row the
// guessed "header" cells are a login's, password included: it is wiped like any cell.
struct ColumnMapping {
    std::uint64_t column = 0;  // absolute 0-based column index (A is 0)
    SecretString header;       // the header cell's trimmed text when the mapping was made
    Field field = Field::ignore;

    friend bool operator==(const ColumnMapping&, const ColumnMapping&) = default;
};

// How one sheet maps to logins.
struct SheetMapping {
    std::string sheet;             // the sheet's name
    std::uint64_t header_row = 0;  // absolute 0-based row index (spreadsheet row 1 is 0)
    std::vector<ColumnMapping> columns;

    friend bool operator==(const SheetMapping&, const SheetMapping&) = default;
};

// What can be wrong with a mapping. text() is the sentence the user reads; it may quote header
// cells, so it is wiped like them.
struct MappingError {
    enum class Kind : std::uint8_t {
        NoLoginColumn,
        NoNameColumn,
        DuplicateField,  // label: the field's label
        ColumnsChanged,  // letters, old_header, new_header
        HeaderRowOutside,
    };

    Kind kind = Kind::NoLoginColumn;
    std::string label;
    std::string letters;
    SecretString old_header;
    SecretString new_header;

    SecretString text() const;

    static MappingError no_login_column() { return {Kind::NoLoginColumn}; }
    static MappingError no_name_column() { return {Kind::NoNameColumn}; }
    static MappingError duplicate_field(Field field) {
        return {Kind::DuplicateField, std::string(field_label(field))};
    }
    static MappingError columns_changed(std::string letters, SecretString old_header,
                                        SecretString new_header) {
        return {Kind::ColumnsChanged,
                {},
                std::move(letters),
                std::move(old_header),
                std::move(new_header)};
    }
    static MappingError header_row_outside() { return {Kind::HeaderRowOutside}; }

    friend bool operator==(const MappingError&, const MappingError&) = default;
};

// ---- Operations --------------------------------------------------------------------------------

// One cell of a row: its absolute column index and its trimmed text. The text is a cell's and so
// may be a secret when the row is not really a header row.
struct RowCell {
    std::uint64_t column = 0;
    SecretString text;
};

// Every column of the used range (first_col up to end_col), in order, with the trimmed text of
// the cell at (row, column); empty cells included.
std::vector<RowCell> row_cells(const Sheet& sheet, std::uint64_t row);

// How many stored rows the header row guess looks at.
inline constexpr std::size_t kHeaderRowSearchRows = 20;

// The first of the first 20 stored rows with at least two non-empty cells; first_row when there
// is none.
std::uint64_t guess_header_row(const Sheet& sheet);

// A mapping with one column per column of the used range, its field guessed from the header
// cell's text by keyword.
SheetMapping guess_mapping(const Sheet& sheet, std::uint64_t header_row);

// DuplicateField, NoLoginColumn or NoNameColumn, tested in that order.
std::expected<void, MappingError> validate_mapping(const SheetMapping& mapping);

// HeaderRowOutside, or ColumnsChanged for the first non-ignored column whose header cell no
// longer holds the saved header (both trimmed, compared byte for byte).
std::expected<void, MappingError> check_mapping_headers(const Sheet& sheet,
                                                        const SheetMapping& mapping);

// ---- JSON forms --------------------------------------------------------------------------------

// {"sheet":…,"header_row":…,"columns":[{"column":…,"header":…,"field":…},…]}
json::Json to_json(const SheetMapping& mapping);
json::Json to_json(const ColumnMapping& column);
json::Json to_json(Field field);

// Why a JSON value was refused as a mapping. The command layer shows reason() after its own
// "invalid args …" prefix; settings.json that holds such a value is unreadable.
struct MappingJsonError {
    enum class Kind : std::uint8_t {
        WrongType,       // found: the JSON type found; expected: what belongs there
        OutOfRange,      // found: what was found; expected: what belongs there
        WrongLength,     // array form: found: the number of values; expected: the record
        MissingField,    // name: the key
        UnknownField,    // name: the key; expected: the record's keys
        UnknownVariant,  // name: the text; expected: the Field names
    };

    Kind kind = Kind::WrongType;
    std::string name;
    std::string found;
    std::string expected;

    std::string reason() const;

    friend bool operator==(const MappingJsonError&, const MappingJsonError&) = default;
};

// Object form by key, or array form with the values in declared order. Duplicate keys never
// reach here: json::parse refuses them.
std::expected<SheetMapping, MappingJsonError> read_sheet_mapping(const json::Json& value);
std::expected<ColumnMapping, MappingJsonError> read_column_mapping(const json::Json& value);
std::expected<Field, MappingJsonError> read_field(const json::Json& value);
// A list of ColumnMapping (the preview's columns argument); one bad element refuses the list.
std::expected<std::vector<ColumnMapping>, MappingJsonError> read_column_mappings(
    const json::Json& value);

}  // namespace quillnest
