#pragma once

// The answers of the spreadsheet wizard's steps: what a chosen file holds (InspectResult), how a
// sheet maps to logins with the first rows as they would be read (MappingPreview), and the
// import review (ReviewItem, from core/logins), with their JSON forms.
//
// resolve_sheet_mapping turns the columns the user adjusted into the mapping that linking or
// importing uses; Core's wizard operations call it under the state's mutex.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "logins/logins.h"
#include "mapping/mapping.h"
#include "sheet/sheet.h"

namespace quillnest::state {

// What Core::inspect_file found in the chosen file.
struct InspectResult {
    FileKind kind;                    // unknown for a file taken as CSV
    bool needs_password = false;      // an encrypted workbook and no password: not opened
    std::vector<std::string> sheets;  // workbook order; one for CSV; none when not opened
    std::optional<WorkbookProtection> protection;  // none when not opened
    bool encrypted = false;                        // decrypted with a password, or needs one
    std::string file_name;                         // file_name_text of the path

    friend bool operator==(const InspectResult&, const InspectResult&) = default;
};

// One column of the header row in a preview.
struct SheetColumn {
    std::uint64_t column = 0;  // absolute 0-based index
    std::string letter;        // column_letter of the index
    SecretString header;       // the header cell, trimmed (may be any cell's text)

    friend bool operator==(const SheetColumn&, const SheetColumn&) = default;
};

// What Core::preview_mapping answers.
struct MappingPreview {
    std::string sheet;
    std::uint64_t header_row = 0;  // absolute 0-based, given or guessed
    std::uint64_t max_row = 0;     // the last used row: end_row - 1, or 0 for an empty sheet
    std::vector<SheetColumn> headers;
    SheetMapping mapping;
    std::vector<PreviewRow> rows;  // the first 8 logins
    std::uint64_t total = 0;       // logins the mapping gives for the whole sheet
    std::optional<std::string> mapping_error;
};

// The user's mapping made concrete for a sheet: the guessed mapping at the user's header row,
// each guessed column taking the field of the user's first entry for the same column and
// ignore without one; then validated.
std::expected<SheetMapping, MappingError> resolve_sheet_mapping(const Sheet& sheet,
                                                                const SheetMapping& user);

// {"kind":{…},"needs_password":…,"sheets":[…],"protection":{…}|null,"encrypted":…,
//  "file_name":…}
json::Json to_json(const InspectResult& result);

// {"column":…,"letter":…,"header":…}
json::Json to_json(const SheetColumn& column);

// {"sheet":…,"header_row":…,"max_row":…,"headers":[…],"mapping":{…},"rows":[…],"total":…,
//  "mapping_error":…|null}
json::Json to_json(const MappingPreview& preview);

// The import review's answer: an array of the items' objects.
json::Json to_json(std::span<const ReviewItem> items);

}  // namespace quillnest::state
