// Spreadsheet cells are outside input: any bytes may reach the header guess, the mapping and
// the logins built from them. The input is a small sheet: cells separated by 0x1F, rows by 0x1E.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logins/logins.h"
#include "mapping/mapping.h"
#include "sheet/sheet.h"

using namespace quillnest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Sheet sheet;
    sheet.name = "Fuzz";
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find_first_of("\x1E\x1F", start);
        sheet.rows.append(input.substr(start, end - start));
        if (end == std::string_view::npos || input[end] == '\x1E')
            sheet.rows.end_row();
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }

    const SheetMapping mapping = guess_mapping(sheet, guess_header_row(sheet));
    if (mapping.columns.size() != sheet.end_col() - sheet.first_col)
        __builtin_trap();
    (void)validate_mapping(mapping);
    if (!check_mapping_headers(sheet, mapping))
        __builtin_trap();  // a fresh guess always fits

    const auto logins = logins_from_sheet(sheet, mapping, "f");
    for (const auto& item : preview_rows(logins, kPreviewRows))
        (void)json::dump_compact(to_json(item));
    for (const auto& item : review_import(logins, {}))
        (void)json::dump_compact(to_json(item));
    for (const auto& login : logins) {
        if (login.row <= mapping.header_row)
            __builtin_trap();
        (void)display_title(login);
    }
    return 0;
}
