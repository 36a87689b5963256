// The .xlsx reader takes packages from anywhere.
//
// The first byte picks the form of the input:
// - 'Z': the rest is a whole package, as a file would hold it;
// - anything else: the rest is the text of the workbook parts, separated by 0xFF bytes
//   (xl/workbook.xml, its relationships, xl/sharedStrings.xml, then worksheets), stored in a
//   package built here. Stored entries keep their CRCs right, so mutations reach the XML
//   parsers instead of stopping at the ZIP checks.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sheet/xlsx_reader.h"

namespace {

std::vector<std::uint8_t> stored_package(std::string_view text) {
    static const char* const kNames[] = {"xl/workbook.xml",          "xl/_rels/workbook.xml.rels",
                                         "xl/sharedStrings.xml",     "xl/worksheets/sheet1.xml",
                                         "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml"};
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    std::size_t part = 0;
    while (archive != nullptr && part < std::size(kNames)) {
        const std::size_t end = text.find('\xFF');
        const std::string_view content = text.substr(0, end);
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        const zip_int64_t index = zip_file_add(archive, kNames[part++], source, 0);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    std::vector<std::uint8_t> bytes;
    if (archive != nullptr && zip_close(archive) == 0) {
        zip_stat_t stat;
        zip_source_open(target);
        zip_source_stat(target, &stat);
        bytes.resize(stat.size);
        zip_source_read(target, bytes.data(), bytes.size());
        zip_source_close(target);
    }
    zip_source_free(target);
    zip_error_fini(&error);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] == 'Z') {
        (void)quillnest::read_xlsx_workbook(rest, false);
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const auto package = stored_package(text);
    auto workbook = quillnest::read_xlsx_workbook(package, false);
    if (workbook) {
        // Whatever is returned keeps the promises the callers rely on.
        if (workbook->sheets.empty()) __builtin_trap();
        for (const auto& sheet : workbook->sheets) {
            if (sheet.end_col() - sheet.first_col > quillnest::kMaxSheetColumns) __builtin_trap();
            for (const auto& row : sheet.rows) {
                if (row.size() != sheet.rows.front().size()) __builtin_trap();
            }
        }
    }
    return 0;
}
