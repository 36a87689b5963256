/*
 * Turns a spreadsheet's header row into a column-to-field mapping and checks it. guess_header_row
 * picks the row, guess_mapping reads its trimmed cells through row_cells and gives each column a
 * field by header keywords, and validate_mapping then checks the result. check_mapping_headers
 * tests a mapping against the sheet's current headers. The rest produces the user-facing error
 * texts and converts mappings to and from JSON, each reader returning the first problem it meets
 * as a MappingJsonError.
 */
#include "mapping/mapping.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "mapping/text.h"

namespace quillnest {

// ---- Fields ------------------------------------------------------------------------------------

namespace {

// field_name and read_field both index this array by a Field's numeric value, so entry i must be
// the name of Field i; reordering one without the other would change the names in both directions.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "title", "website", "username", "email", "password", "notes", "extra", "ignore",
};

}  // namespace

std::string_view field_name(Field field) noexcept {
    return kFieldNames[static_cast<std::size_t>(field)];
}

// Each of the five single-use fields may be held by at most one column. Notes, extra and ignore
// may repeat, which is why guess_mapping and validate_mapping track only these five.
bool is_single_use(Field field) noexcept {
    switch (field) {
        case Field::title:
        case Field::website:
        case Field::username:
        case Field::email:
        case Field::password:
            return true;
        case Field::notes:
        case Field::extra:
        case Field::ignore:
            return false;
    }
    // Reached only for a value outside the enumerators, such as one cast from an out-of-range
    // integer.
    return false;
}

std::string_view field_label(Field field) noexcept {
    // Only the single-use fields have a label; the repeatable ones give an empty view.
    switch (field) {
        case Field::title:
            return "Name";
        case Field::website:
            return "Website";
        case Field::username:
            return "Username";
        case Field::email:
            return "Email";
        case Field::password:
            return "Password";
        case Field::notes:
        case Field::extra:
        case Field::ignore:
            return {};
    }
    return {};
}

// ---- Error texts -------------------------------------------------------------------------------

SecretString MappingError::text() const {
    // ColumnsChanged builds its sentence piece by piece in a SecretString, so the old and new
    // header texts are only ever joined inside a wiping type.
    switch (kind) {
        case Kind::NoLoginColumn:
            return "Choose which column holds the password (or the username).";
        case Kind::NoNameColumn:
            return "Choose which column holds the name of the account or the website.";
        case Kind::DuplicateField:
            return SecretString("Only one column can be used as \"" + label + "\".");
        case Kind::ColumnsChanged: {
            SecretString out(
                "The columns in your spreadsheet have changed since you set up Quillnest (column ");
            out.append(letters).append(" was \"").append(old_header).append("\" and is now \"");
            out.append(new_header).append("\"). Please check the column matching again.");
            return out;
        }
        case Kind::HeaderRowOutside:
            return "The header row is outside the sheet.";
    }
    return {};
}

// ---- Header row --------------------------------------------------------------------------------

std::vector<RowCell> row_cells(const Sheet& sheet, std::uint64_t row) {
    // Gives one cell per column from first_col up to end_col, empty cells included, so position i
    // in the result is column first_col + i. A sheet with no columns gives an empty vector.
    std::vector<RowCell> cells;
    const std::uint64_t end = sheet.end_col();
    cells.reserve(static_cast<std::size_t>(end - sheet.first_col));
    for (std::uint64_t column = sheet.first_col; column < end; ++column) {
        cells.push_back({column, SecretString(text::trim(sheet.cell(row, column)))});
    }
    return cells;
}

// Takes the first of the top kHeaderRowSearchRows rows with at least two non-blank cells. For
// example, if index 0 holds only a title in one cell and index 1 holds "Name" and "Password", the
// result is first_row + 1. If no searched row qualifies, the result is first_row.
std::uint64_t guess_header_row(const Sheet& sheet) {
    const std::size_t searched = std::min(sheet.rows.size(), kHeaderRowSearchRows);
    for (std::size_t i = 0; i < searched; ++i) {
        const auto& row = sheet.rows[i];
        const auto filled = std::count_if(row.begin(), row.end(), [](std::string_view cell) {
            return !text::trim(cell).empty();
        });
        if (filled >= 2)
            return sheet.first_row + i;
    }
    return sheet.first_row;
}

// ---- Mapping guess -----------------------------------------------------------------------------

namespace {

struct KeywordList {
    Field field;
    std::vector<std::string_view> keywords;  // matched anywhere in the lower-cased header
};

// Tested in this order; the first list with a keyword inside the header decides. Password comes
// first so "Login password" is a password, email before username so "User email" is an email,
// and title last because its words ("name", "account") turn up inside the others' headers.
const std::array<KeywordList, 6>& keyword_lists() {
    // The lists are built once, on the first call, and the same array is returned after that.
    static const std::array<KeywordList, 6> lists = {{
        {Field::password,
         {"password", "passwd", "pwd", "passcode", "contrase\u00f1a", "mot de passe", "passwort"}},
        {Field::website, {"url", "website", "web site", "web address", "link", "domain", "site"}},
        {Field::email, {"e-mail", "email", "mail"}},
        {Field::username, {"user", "login", "account id", "member", "customer number", "benutzer"}},
        {Field::notes, {"note", "comment", "memo", "remark", "info"}},
        {Field::title,
         {"name", "title", "account", "service", "company", "what", "description", "bank",
          "store"}},
    }};
    return lists;
}

// Short words that mean a password only as the whole header: "pass" is inside "Passport".
constexpr std::array<std::string_view, 2> kWholePasswordWords = {"pw", "pass"};

// The result of one header's guess. exact_password lets guess_mapping prefer a column headed just
// "Password" over one that merely contains the word.
struct Guess {
    Field field = Field::ignore;
    bool exact_password = false;  // the whole header is one of the password words
};

// Lower-cases and trims the header, then checks the whole-header words, then the keyword lists in
// order. "PW" becomes an exact password. "Password hint" becomes a password, but not an exact one.
// "Passport" matches no keyword and becomes extra. A blank header becomes ignore.
Guess guess_field(std::string_view header) {
    const SecretString lowered = text::lower_case(header);
    const std::string_view test = text::trim(lowered.view());
    if (std::find(kWholePasswordWords.begin(), kWholePasswordWords.end(), test) !=
        kWholePasswordWords.end()) {
        return {Field::password, true};
    }
    for (const KeywordList& list : keyword_lists()) {
        for (std::string_view keyword : list.keywords) {
            if (test.find(keyword) == std::string_view::npos)
                continue;
            // Exact means the whole header is itself one of the password keywords, such as
            // "password" or "pwd", and not just a header that contains one.
            const bool exact =
                list.field == Field::password &&
                std::find(list.keywords.begin(), list.keywords.end(), test) != list.keywords.end();
            return {list.field, exact};
        }
    }
    return {test.empty() ? Field::ignore : Field::extra, false};
}

}  // namespace

// Headers are guessed on their own first, and the conflicts are settled afterwards. Each column
// keeps its header text, so a column demoted to extra still shows under its own name.
SheetMapping guess_mapping(const Sheet& sheet, std::uint64_t header_row) {
    SheetMapping mapping{sheet.name, header_row, {}};
    std::vector<RowCell> cells = row_cells(sheet, header_row);
    std::vector<Guess> guesses;
    guesses.reserve(cells.size());
    for (const RowCell& cell : cells)
        guesses.push_back(guess_field(cell.text.view()));

    // A column headed just "Password" gets the password even when an earlier column such as
    // "Password hint" contains the word: otherwise the real passwords would land in an extra
    // column, shown in clear and imported into the notes, while the hint posed as the password.
    std::optional<std::size_t> password_column;
    // With "Password hint" in column 0 and "Password" in column 1, i=0 sets password_column to 0
    // (not exact), and i=1 replaces it because it is exact. Of two exact columns, the first is
    // kept.
    for (std::size_t i = 0; i < guesses.size(); ++i) {
        if (guesses[i].field != Field::password)
            continue;
        if (!password_column ||
            (guesses[i].exact_password && !guesses[*password_column].exact_password)) {
            password_column = i;
        }
    }

    // Second-column rule: a single-use field goes to the first column that asks for it (the
    // password as chosen above); later ones become extras rather than trying the next keyword
    // list, so their values still show under their own header.
    std::array<bool, kFieldCount> taken{};
    mapping.columns.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        Field field = guesses[i].field;
        if (field == Field::password) {
            // password_column is always set here, since this branch runs only for a column guessed
            // as password, and the loop above chose one in that case.
            if (i != password_column)
                field = Field::extra;
        } else if (is_single_use(field)) {
            // With two columns headed "Email", the first marks the slot as taken and keeps email;
            // the second sees the slot taken and becomes extra.
            auto& used = taken[static_cast<std::size_t>(field)];
            if (used)
                field = Field::extra;
            used = true;
        }
        // The header text is moved out of cells, which is not used after this loop.
        mapping.columns.push_back({cells[i].column, std::move(cells[i].text), field});
    }
    return mapping;
}

// ---- Checks ------------------------------------------------------------------------------------

std::expected<void, MappingError> validate_mapping(const SheetMapping& mapping) {
    // Duplicates are checked before the missing-column rules, so a mapping with two title columns
    // and no password reports DuplicateField first. Only single-use fields are recorded in seen.
    std::array<bool, kFieldCount> seen{};
    for (const ColumnMapping& column : mapping.columns) {
        if (!is_single_use(column.field))
            continue;
        auto& used = seen[static_cast<std::size_t>(column.field)];
        if (used)
            return std::unexpected(MappingError::duplicate_field(column.field));
        used = true;
    }
    const auto has = [&](Field field) { return seen[static_cast<std::size_t>(field)]; };
    // Any one of password, username or email is enough to sign in. A mapping with only title and
    // notes fails here.
    if (!has(Field::password) && !has(Field::username) && !has(Field::email)) {
        return std::unexpected(MappingError::no_login_column());
    }
    if (!has(Field::title) && !has(Field::website)) {
        return std::unexpected(MappingError::no_name_column());
    }
    return {};
}

std::expected<void, MappingError> check_mapping_headers(const Sheet& sheet,
                                                        const SheetMapping& mapping) {
    // An empty sheet with header row 0 is let through, so that a mapping made for an empty sheet
    // is still accepted.
    const bool empty_sheet_row_zero = sheet.rows.empty() && mapping.header_row == 0;
    if (mapping.header_row >= sheet.end_row() && !empty_sheet_row_zero) {
        return std::unexpected(MappingError::header_row_outside());
    }
    for (const ColumnMapping& column : mapping.columns) {
        // Ignored columns are not compared, so their headers may change freely.
        if (column.field == Field::ignore)
            continue;
        // Both sides are trimmed, so a change only in surrounding spaces does not count. The first
        // differing column, in mapping order, is the one reported.
        const std::string_view now = text::trim(sheet.cell(mapping.header_row, column.column));
        if (now == text::trim(column.header))
            continue;
        return std::unexpected(MappingError::columns_changed(column_letter(column.column),
                                                             column.header, SecretString(now)));
    }
    return {};
}

// ---- JSON forms --------------------------------------------------------------------------------

namespace {

// Copies exactly size() bytes from the view, so the text does not need to end in a terminator.
json::Json::string_t json_text(std::string_view text) {
    return json::Json::string_t(text.data(), text.size());
}

}  // namespace

json::Json to_json(Field field) {
    return json_text(field_name(field));
}

json::Json to_json(const ColumnMapping& column) {
    json::Json out = json::Json::object();
    out["column"] = column.column;
    out["header"] = json_text(column.header);
    out["field"] = to_json(column.field);
    return out;
}

json::Json to_json(const SheetMapping& mapping) {
    json::Json out = json::Json::object();
    out["sheet"] = json_text(mapping.sheet);
    out["header_row"] = mapping.header_row;
    json::Json columns = json::Json::array();
    for (const ColumnMapping& column : mapping.columns)
        columns.push_back(to_json(column));
    out["columns"] = std::move(columns);
    return out;
}

std::string MappingJsonError::reason() const {
    // For example, a MissingField error with name "header" reads: missing field `header`.
    switch (kind) {
        case Kind::WrongType:
            return "invalid type: " + found + ", expected " + expected;
        case Kind::OutOfRange:
            return "invalid value: " + found + ", expected " + expected;
        case Kind::WrongLength:
            return "invalid length " + found + ", expected " + expected;
        case Kind::MissingField:
            return "missing field `" + name + "`";
        case Kind::UnknownField:
            return "unknown field `" + name + "`, expected one of " + expected;
        case Kind::UnknownVariant:
            return "unknown variant `" + name + "`, expected one of " + expected;
    }
    return {};
}

namespace {

// These record names appear in the type and length messages, as the expected shape.
constexpr std::string_view kSheetMappingRecord = "struct SheetMapping";
constexpr std::string_view kColumnMappingRecord = "struct ColumnMapping";

// read_sheet_mapping unpacks the members in this same order (sheet, header_row, columns), as
// read_column_mapping does for the list below.
constexpr std::array<json::Field, 3> kSheetMappingFields = {{
    {"sheet", true},
    {"header_row", true},
    {"columns", true},
}};
constexpr std::array<json::Field, 3> kColumnMappingFields = {{
    {"column", true},
    {"header", true},
    {"field", true},
}};

// "`a`, `b`, `c`"
template <class Names>
std::string name_list(const Names& names) {
    // Names are wrapped in backticks and separated by ", ". An empty list gives an empty string.
    std::string out;
    for (const auto& name : names) {
        if (!out.empty())
            out += ", ";
        out += "`" + std::string(name) + "`";
    }
    return out;
}

template <std::size_t N>
std::string field_names(const std::array<json::Field, N>& fields) {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i)
        names[i] = fields[i].name;
    return name_list(names);
}

MappingJsonError wrong_type(const json::Json& value, std::string_view expected) {
    return {MappingJsonError::Kind::WrongType, {}, json::type_name(value), std::string(expected)};
}

template <std::size_t N>
std::expected<std::array<const json::Json*, N>, MappingJsonError> read_members(
    const json::Json& value, const std::array<json::Field, N>& fields, std::string_view record) {
    // The JSON value may be an object or an array. For an array, too few values and too many are
    // both reported as a length error. For example, a two-element array read as a ColumnMapping
    // gives: invalid length 2, expected struct ColumnMapping with 3 elements.
    auto members = json::read_record(value, fields);
    if (members)
        return *members;
    const json::RecordError& error = members.error();
    switch (error.kind) {
        case json::RecordFailure::NotARecord:
            return std::unexpected(wrong_type(value, record));
        case json::RecordFailure::UnknownField:
            return std::unexpected(MappingJsonError{
                MappingJsonError::Kind::UnknownField, error.field, {}, field_names(fields)});
        case json::RecordFailure::MissingField:
            if (value.is_array())
                break;  // too few values: a length error, as for too many
            return std::unexpected(
                MappingJsonError{MappingJsonError::Kind::MissingField, error.field, {}, {}});
        case json::RecordFailure::TooManyValues:
            break;
    }
    return std::unexpected(
        MappingJsonError{MappingJsonError::Kind::WrongLength,
                         {},
                         std::to_string(value.size()),
                         std::string(record) + " with " + std::to_string(N) + " elements"});
}

std::expected<std::uint64_t, MappingJsonError> read_u64(const json::Json& value) {
    // Any value up to the largest uint64_t is accepted. OutOfRange and any other failure give
    // different messages, but both name u64 as expected.
    auto number = json::read_uint(value, std::numeric_limits<std::uint64_t>::max());
    if (number)
        return *number;
    if (number.error() == json::ValueFailure::OutOfRange) {
        return std::unexpected(MappingJsonError{
            MappingJsonError::Kind::OutOfRange, {}, json::type_name(value), "u64"});
    }
    return std::unexpected(wrong_type(value, "u64"));
}

std::expected<std::string, MappingJsonError> read_text(const json::Json& value) {
    auto text = json::read_string(value);
    if (!text)
        return std::unexpected(wrong_type(value, "a string"));
    return std::string(*text);
}

}  // namespace

// Matching is byte for byte against the eight names, so "Title" is not "title". An unknown name is
// reported along with the list of all the valid ones.
std::expected<Field, MappingJsonError> read_field(const json::Json& value) {
    auto text = json::read_string(value);
    if (!text)
        return std::unexpected(wrong_type(value, "enum Field"));
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (*text == kFieldNames[i])
            return static_cast<Field>(i);
    }
    return std::unexpected(MappingJsonError{
        MappingJsonError::Kind::UnknownVariant, std::string(*text), {}, name_list(kFieldNames)});
}

std::expected<ColumnMapping, MappingJsonError> read_column_mapping(const json::Json& value) {
    const auto members = read_members(value, kColumnMappingFields, kColumnMappingRecord);
    if (!members)
        return std::unexpected(members.error());
    const auto& [column_value, header_value, field_value] = *members;
    // The members are read in the order column, header, field, and the first one that fails
    // decides the error.
    auto column = read_u64(*column_value);
    if (!column)
        return std::unexpected(column.error());
    auto header = json::read_string(*header_value);
    if (!header)
        return std::unexpected(wrong_type(*header_value, "a string"));
    auto field = read_field(*field_value);
    if (!field)
        return std::unexpected(field.error());
    return ColumnMapping{*column, SecretString(*header), *field};
}

std::expected<std::vector<ColumnMapping>, MappingJsonError> read_column_mappings(
    const json::Json& value) {
    if (!value.is_array())
        return std::unexpected(wrong_type(value, "a sequence"));
    std::vector<ColumnMapping> out;
    out.reserve(value.size());
    // The first bad element fails the whole list. The error does not say which element it came
    // from.
    for (const json::Json& element : value) {
        auto column = read_column_mapping(element);
        if (!column)
            return std::unexpected(column.error());
        out.push_back(std::move(*column));
    }
    return out;
}

// Only the JSON shape and types are checked here. The result is not passed through
// validate_mapping or check_mapping_headers.
std::expected<SheetMapping, MappingJsonError> read_sheet_mapping(const json::Json& value) {
    const auto members = read_members(value, kSheetMappingFields, kSheetMappingRecord);
    if (!members)
        return std::unexpected(members.error());
    const auto& [sheet_value, header_row_value, columns_value] = *members;
    auto sheet = read_text(*sheet_value);
    if (!sheet)
        return std::unexpected(sheet.error());
    auto header_row = read_u64(*header_row_value);
    if (!header_row)
        return std::unexpected(header_row.error());
    auto columns = read_column_mappings(*columns_value);
    if (!columns)
        return std::unexpected(columns.error());
    return SheetMapping{std::move(*sheet), *header_row, std::move(*columns)};
}

}  // namespace quillnest
