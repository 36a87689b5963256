/*
 * Turns the user's column choices into a concrete sheet mapping and renders the wizard's answers
 * as JSON for the page. resolve_sheet_mapping guesses the mapping again at the user's header row
 * and lays only the user's fields over it, so the set of columns comes from guess_mapping. The
 * to_json overloads nest: the preview's calls the SheetColumn one and the library's forms for the
 * mapping and rows. Every text field passes through json::lossy_string.
 */
#include "state/wizard.h"

#include <utility>

namespace quillnest::state {

std::expected<SheetMapping, MappingError> resolve_sheet_mapping(const Sheet& sheet,
                                                                const SheetMapping& user) {
    SheetMapping mapping = guess_mapping(sheet, user.header_row);
    // Example: guessed columns 0, 1 and 2, and user entries {1: password, 5: url}. Column 0
    // becomes ignore, 1 becomes password and 2 becomes ignore, and the entry for 5 is dropped.
    for (ColumnMapping& column : mapping.columns) {
        Field field = Field::ignore;
        for (const ColumnMapping& chosen : user.columns) {
            if (chosen.column == column.column) {
                field = chosen.field;
                break;
            }
        }
        column.field = field;
    }
    // Validation runs on the mapping with the user's fields laid over it, so a failure reflects
    // the user's choices.
    if (auto valid = validate_mapping(mapping); !valid)
        return std::unexpected(valid.error());
    return mapping;
}

json::Json to_json(const InspectResult& result) {
    json::Json out = json::Json::object();
    out["kind"] = quillnest::to_json(result.kind);
    out["needs_password"] = result.needs_password;
    json::Json sheets = json::Json::array();
    for (const std::string& name : result.sheets)
        sheets.push_back(json::lossy_string(name));
    out["sheets"] = std::move(sheets);
    // A missing protection becomes an explicit null, so the key is always present.
    out["protection"] =
        result.protection ? quillnest::to_json(*result.protection) : json::Json(nullptr);
    out["encrypted"] = result.encrypted;
    out["file_name"] = json::lossy_string(result.file_name);
    return out;
}

json::Json to_json(const SheetColumn& column) {
    json::Json out = json::Json::object();
    out["column"] = column.column;
    out["letter"] = json::lossy_string(column.letter);
    // The secret header text is read through view() and copied into the JSON.
    out["header"] = json::lossy_string(column.header.view());
    return out;
}

json::Json to_json(const MappingPreview& preview) {
    json::Json out = json::Json::object();
    out["sheet"] = json::lossy_string(preview.sheet);
    out["header_row"] = preview.header_row;
    out["max_row"] = preview.max_row;
    json::Json headers = json::Json::array();
    for (const SheetColumn& column : preview.headers)
        headers.push_back(to_json(column));
    out["headers"] = std::move(headers);
    out["mapping"] = quillnest::to_json(preview.mapping);
    json::Json rows = json::Json::array();
    for (const PreviewRow& row : preview.rows)
        rows.push_back(quillnest::to_json(row));
    out["rows"] = std::move(rows);
    out["total"] = preview.total;
    // Null here means the mapping validated.
    out["mapping_error"] =
        preview.mapping_error ? json::lossy_string(*preview.mapping_error) : json::Json(nullptr);
    return out;
}

json::Json to_json(std::span<const ReviewItem> items) {
    // An empty span gives an empty array.
    json::Json out = json::Json::array();
    for (const ReviewItem& item : items)
        out.push_back(quillnest::to_json(item));
    return out;
}

}  // namespace quillnest::state
