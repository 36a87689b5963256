/*
 * Exercises the path from a file on disk to an opened workbook. read_spreadsheet_file loads the
 * bytes with a size cap, a content fingerprint and a modification time. detect_file_kind sorts
 * bytes into a FileKind from ZIP entry names or compound-file streams, and open_workbook refuses
 * the kinds it cannot read. load_spreadsheet chains these steps and carries the file facts
 * alongside the workbook. TempDir gives each test a private directory, and the zip and
 * compound-file builders make inputs in memory, so the kind checks need no fixture files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compound_file_builder.h"
#include "sheet/sheet.h"
#include "xlsx_package.h"

namespace quillnest {
namespace {

namespace fs = std::filesystem;
using testing::XlsxParts;
using testing::ZipEntry;

class TempDir {
public:
    // mkdtemp fills in the trailing XXXXXX of the pattern in place, which is why a mutable
    // std::string buffer is passed rather than a literal.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quillnest-sheet-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // Removes the directory and everything written into it, including the sparse files and the
    // FIFO made by the tests.
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

    // Any existing file of that name is overwritten. The ofstream temporary is closed at the end
    // of the statement, so the bytes are flushed before the path is returned.
    fs::path write(const std::string& name, std::string_view bytes) const {
        std::ofstream(path_ / name, std::ios::binary).write(bytes.data(), bytes.size());
        return path_ / name;
    }
    // A file of the given size whose blocks are not written (it reads as zeros).
    fs::path sparse(const std::string& name, off_t size) const {
        const fs::path path = path_ / name;
        // ftruncate grows the empty file to the given size without writing data, so the 50 MB
        // limit test uses almost no disk space.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    }

private:
    fs::path path_;
};

// Reinterprets the characters as bytes without copying; the span is valid only while text is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// QUILLNEST_TEST_DATA is a macro from the build that names the fixture directory.
fs::path data_file(const std::string& name) {
    return fs::path(QUILLNEST_TEST_DATA) / name;
}

// ---- Reading -----------------------------------------------------------------------------------

TEST(ReadSpreadsheetFile, SizeLimit) {
    TempDir dir;
    // 52,428,800 is 50 × 1,048,576, the 50 MB named in the message. A file of exactly that size is
    // read whole, and one byte more is refused.
    auto at_limit = read_spreadsheet_file(dir.sparse("limit.bin", 52'428'800));
    ASSERT_TRUE(at_limit) << at_limit.error().text();
    EXPECT_EQ(at_limit->size, 52'428'800u);
    EXPECT_EQ(at_limit->bytes.size(), 52'428'800u);

    auto over = read_spreadsheet_file(dir.sparse("over.bin", 52'428'801));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "This file is too large for Quillnest (the limit is 50 MB).");
}

TEST(ReadSpreadsheetFile, FingerprintModifiedAndSize) {
    TempDir dir;
    // An empty file still reads successfully, with a fixed fingerprint, a size of 0 and a
    // modification time present.
    auto empty = read_spreadsheet_file(dir.write("empty.xlsx", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->fingerprint,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty->size, 0u);
    ASSERT_TRUE(empty->modified);
    // The bound of 1,700,000,000 rules out a zero or unset time stamp.
    EXPECT_GT(*empty->modified, 1'700'000'000u);

    // The fingerprint depends only on content: two differently named files with the same bytes
    // match, and a single changed byte gives a different value.
    auto abc = read_spreadsheet_file(dir.write("a.bin", "abc"));
    auto abc_again = read_spreadsheet_file(dir.write("b.bin", "abc"));
    auto abd = read_spreadsheet_file(dir.write("c.bin", "abd"));
    EXPECT_EQ(abc->fingerprint, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(abc->fingerprint, abc_again->fingerprint);
    EXPECT_NE(abc->fingerprint, abd->fingerprint);
    EXPECT_EQ(as_text(abc->bytes), "abc");
}

TEST(ReadSpreadsheetFile, PathErrors) {
    TempDir dir;
    // A directory is reported as not being a workbook, not as missing.
    auto folder = read_spreadsheet_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "This file isn't an Excel workbook (.xlsx or .xls).");

    // The parent folder does not exist either. The message quotes the full path and asks the user
    // to choose the file again.
    const fs::path missing = dir.path() / "gone" / "logins.xlsx";
    auto not_found = read_spreadsheet_file(missing);
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().text(),
              "We can't find the spreadsheet at \"" + missing.string() +
                  "\". It may have been moved, renamed, or deleted, or the drive it's on isn't "
                  "connected. Choose the file again.");

    // A name that is not UTF-8 is shown with a replacement character.
    const fs::path odd = dir.path() / "caf\xE9.xlsx";
    // The byte 0xE9 on its own is not valid UTF-8, so the error detail shows it as the three UTF-8
    // bytes of U+FFFD.
    EXPECT_EQ(read_spreadsheet_file(odd).error().detail,
              dir.path().string() + "/caf\xEF\xBF\xBD.xlsx");

    // A pipe swapped in for a file is refused without waiting for a writer.
    const fs::path pipe = dir.path() / "pipe.xlsx";
    // Opening a FIFO for reading blocks until a writer appears, so the read must return
    // not_workbook instead of hanging.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(read_spreadsheet_file(pipe).error(), SheetError::not_workbook());

    if (::geteuid() != 0) {  // root reads everything
        const fs::path locked = dir.write("locked.xlsx", "x");
        // With every permission bit cleared, a non-root process cannot open the file, and the read
        // must map that to permission_denied.
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(read_spreadsheet_file(locked).error(), SheetError::permission_denied());
    }
}

// ---- Kinds -------------------------------------------------------------------------------------

std::vector<std::uint8_t> zip_of(const std::vector<std::string>& names) {
    // Every entry holds the single byte x, because only the entry names take part in detection.
    std::vector<ZipEntry> entries;
    for (const auto& name : names) entries.push_back(ZipEntry{name, "x"});
    return testing::make_zip(entries);
}

TEST(DetectFileKind, ZipPackagesByEntryNames) {
    using V = FileKind::Variant;
    struct Row {
        std::vector<std::string> names;
        V kind;
    };
    // xl/workbook.xml takes precedence over xl/workbook.bin. content.xml needs mimetype beside it
    // to count as ods, and names differing only in letter case do not match.
    const std::vector<Row> rows = {
        {{"[Content_Types].xml", "xl/workbook.xml"}, V::xlsx},
        {{"xl/workbook.bin", "xl/workbook.xml"}, V::xlsx},  // workbook.xml wins
        {{"xl/workbook.bin"}, V::xlsb},
        {{"XL/workbook.xml"}, V::unknown},  // names are compared exactly
        {{"xl/Workbook.xml"}, V::unknown},
        {{"mimetype", "content.xml"}, V::ods},
        {{"content.xml"}, V::unknown},
        {{"word/document.xml"}, V::unknown},
    };
    for (const Row& row : rows) {
        // The first entry name is printed on failure to identify the row.
        EXPECT_EQ(detect_file_kind(zip_of(row.names)).variant, row.kind) << row.names.front();
    }
}

TEST(DetectFileKind, BytesAloneDecide) {
    using V = FileKind::Variant;
    // None of these inputs is a complete container. Empty input and plain text are unknown, and so
    // are a truncated ZIP and a compound-file signature with nothing after it.
    EXPECT_EQ(detect_file_kind(bytes_of("")).variant, V::unknown);
    EXPECT_EQ(detect_file_kind(bytes_of("name,password\n")).variant, V::unknown);
    EXPECT_EQ(detect_file_kind(bytes_of("PK\x03\x04 truncated")).variant, V::unknown);
    const std::string compound_signature_only = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    EXPECT_EQ(detect_file_kind(bytes_of(compound_signature_only)).variant, V::unknown);
}

TEST(DetectFileKind, CompoundFiles) {
    using testing::encryption_info;
    using V = FileKind::Variant;
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> streams;
        FileKind kind;
    };
    // encryption_info(4, 4) comes out as encrypted_xlsx, and (4, 2) and (3, 3) as
    // unsupported_encryption with a description. EncryptionInfo without EncryptedPackage is
    // unknown, and a Workbook or Book stream makes xls.
    const std::vector<Row> rows = {
        {"agile", {{"EncryptionInfo", encryption_info(4, 4)}, {"EncryptedPackage", "x"}},
         {V::encrypted_xlsx, {}}},
        {"standard", {{"EncryptionInfo", encryption_info(4, 2)}, {"EncryptedPackage", "x"}},
         {V::unsupported_encryption, "Excel 2007 \"Standard\" encryption"}},
        {"extensible", {{"EncryptionInfo", encryption_info(3, 3)}, {"EncryptedPackage", "x"}},
         {V::unsupported_encryption, "third-party \"Extensible\" encryption"}},
        {"legacy Workbook", {{"Workbook", std::string(16, '\0')}}, {V::xls, {}}},
        {"legacy Book", {{"Book", std::string(16, '\0')}}, {V::xls, {}}},
        {"encryption info alone", {{"EncryptionInfo", encryption_info(4, 4)}}, {V::unknown, {}}},
        {"a document", {{"WordDocument", "x"}}, {V::unknown, {}}},
    };
    for (const Row& row : rows) {
        // FileKind is compared whole, so the description string must match too.
        EXPECT_EQ(detect_file_kind(testing::compound_file_of(row.streams)), row.kind)
            << row.what;
    }
}

// ---- Opening -----------------------------------------------------------------------------------

TEST(OpenWorkbook, KindsThatAreRefused) {
    // Each refused kind maps to its own SheetError, and the password argument plays no part.
    const std::vector<std::pair<std::vector<std::uint8_t>, SheetError>> rows = {
        {zip_of({"xl/workbook.bin"}), SheetError::xlsb()},
        {zip_of({"mimetype", "content.xml"}), SheetError::ods()},
        {zip_of({"content.xml"}), SheetError::not_workbook()},
    };
    for (const auto& [bytes, error] : rows) {
        EXPECT_EQ(open_workbook(bytes, "ignored").error(), error) << error.text();
    }
}

TEST(OpenWorkbook, EncryptedPackages) {
    using testing::encryption_info;
    const auto agile = testing::compound_file_of(
        {{"EncryptionInfo", encryption_info(4, 4)}, {"EncryptedPackage", "x"}});
    // Agile encryption with no password asks for one instead of failing.
    auto no_password = open_workbook(agile, std::nullopt);
    ASSERT_FALSE(no_password);
    EXPECT_EQ(no_password.error().text(),
              "This spreadsheet is encrypted with a password. Enter the password you use to open "
              "it in Excel.");

    const auto standard = testing::compound_file_of(
        {{"EncryptionInfo", encryption_info(3, 2)}, {"EncryptedPackage", "x"}});
    // encryption_info(3, 2) also counts as Standard. The message names the unsupported scheme even
    // though a password is given.
    EXPECT_EQ(open_workbook(standard, "password").error().text(),
              "This spreadsheet is encrypted with Excel 2007 \"Standard\" encryption, which "
              "Quillnest can't open. Quillnest supports password-encrypted .xlsx files made by "
              "Excel 2010 or later.");
}

TEST(LoadSpreadsheet, TextFileNamedXlsx) {
    TempDir dir;
    // The content decides, not the .xlsx extension: comma-separated text is refused as not a
    // workbook.
    auto loaded =
        load_spreadsheet(dir.write("logins.xlsx", "name,password\nme,secret\n"), std::nullopt);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "This file isn't an Excel workbook (.xlsx or .xls).");
}

TEST(LoadSpreadsheet, WorkbookWithItsFileFacts) {
    const fs::path path = data_file("xlsx/poi-sample.xlsx");
    auto loaded = load_spreadsheet(path, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto file = read_spreadsheet_file(path);
    ASSERT_TRUE(file);
    // load_spreadsheet reports the same fingerprint, size and modification time as reading the
    // file alone, together with the parsed workbook.
    EXPECT_EQ(loaded->fingerprint, file->fingerprint);
    EXPECT_EQ(loaded->size, fs::file_size(path));
    EXPECT_EQ(loaded->modified, file->modified);
    EXPECT_EQ(loaded->workbook.sheets.at(0).cell(0, 0), "Lorem");
    EXPECT_FALSE(loaded->workbook.encrypted);
}

}  // namespace
}  // namespace quillnest
