#pragma once

// Builds small .xlsx packages in memory (libzip), for the cases no real file shows and for the
// limit cases that would be too big to keep in the repository.

#include <zip.h>

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::testing {

struct ZipEntry {
    std::string name;
    std::string_view data;  // the caller keeps it alive until make_zip returns
};

// A ZIP archive of the entries, in order, deflated at the given level.
inline std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries, int level = 1) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
    for (const ZipEntry& entry : entries) {
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        const zip_int64_t index =
            zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip_file_add " + entry.name);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(level));
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
    zip_stat_t stat;
    zip_source_open(target);
    zip_source_stat(target, &stat);
    std::vector<std::uint8_t> bytes(stat.size);
    zip_source_read(target, bytes.data(), bytes.size());
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return bytes;
}

struct SheetXml {
    std::string name;
    std::string data;         // the content of <sheetData>
    std::string before_data;  // elements before <sheetData>, such as <dimension>
    std::string after_data;   // elements after it, such as <sheetProtection>
};

// The parts of a workbook with the given sheets (and an optional shared-string table), whose
// texts live in the returned object.
class XlsxParts {
public:
    explicit XlsxParts(const std::vector<SheetXml>& sheets, std::string workbook_extra = {},
                       std::string shared_strings = {}) {
        add("[Content_Types].xml",
            R"(<?xml version="1.0" encoding="UTF-8"?>)"
            R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
            R"(<Default Extension="xml" ContentType="application/xml"/></Types>)");
        add("_rels/.rels",
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
            R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
            R"(</Relationships>)");
        std::string workbook =
            R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
            R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
            workbook_extra + "<sheets>";
        std::string rels =
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            workbook += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" +
                        n + "\"/>";
            rels += "<Relationship Id=\"rId" + n +
                    "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/worksheet\" Target=\"worksheets/sheet" +
                    n + ".xml\"/>";
        }
        if (!shared_strings.empty()) {
            rels +=
                R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
        }
        add("xl/workbook.xml", workbook + "</sheets></workbook>");
        add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
        if (!shared_strings.empty()) {
            add("xl/sharedStrings.xml",
                R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
                    shared_strings + "</sst>");
        }
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
                    sheets[i].before_data + "<sheetData>" + sheets[i].data + "</sheetData>" +
                    sheets[i].after_data + "</worksheet>");
        }
    }

    const std::vector<ZipEntry>& entries() const { return entries_; }
    std::vector<std::uint8_t> zip() const { return make_zip(entries_); }
    std::uint64_t total_size() const {
        std::uint64_t total = 0;
        for (const auto& e : entries_) total += e.data.size();
        return total;
    }

private:
    void add(std::string name, std::string text) {
        texts_.push_back(std::move(text));
        entries_.push_back(ZipEntry{std::move(name), texts_.back()});
    }

    std::deque<std::string> texts_;  // stable addresses for the entries' views
    std::vector<ZipEntry> entries_;
};

// One numeric cell per row, rows first_row..first_row+count-1 (1-based), in column A.
inline std::string column_of_rows(std::uint64_t count, std::uint64_t first_row = 1) {
    std::string data;
    for (std::uint64_t r = first_row; r < first_row + count; ++r) {
        const std::string n = std::to_string(r);
        data += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c></row>";
    }
    return data;
}

}  // namespace quillnest::testing
