// Password-encrypted workbooks through the door: detection, decryption and the .xlsx reader,
// with the encrypted files kept for the decryption tests (tests/data/offcrypto/).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sheet/sheet.h"

namespace quillnest {
namespace {

// The encrypted and decrypted workbook fixtures live in this subfolder.
const std::string kData = std::string(QUILLNEST_TEST_DATA) + "/offcrypto/";

// A missing fixture gives an empty vector, which the tests check for before using the bytes.
std::vector<std::uint8_t> file(const std::string& name) {
    std::ifstream in(kData + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EncryptedWorkbook, ExcelFileOpensWithItsPassword) {
    const auto bytes = file("msoffcrypto-example_password.xlsx");
    ASSERT_FALSE(bytes.empty());
    // Detection alone, with no password, already tells an encrypted .xlsx apart.
    EXPECT_EQ(detect_file_kind(bytes).variant, FileKind::Variant::encrypted_xlsx);

    // With the right password the package is decrypted and read as an ordinary .xlsx, and the
    // result is marked encrypted.
    auto workbook = open_workbook(bytes, "Password1234_");
    ASSERT_TRUE(workbook) << workbook.error().text();
    EXPECT_TRUE(workbook->encrypted);
    ASSERT_EQ(workbook->sheets.size(), 1u);
    EXPECT_EQ(workbook->sheets[0].name, "Sheet1");
    EXPECT_EQ(workbook->sheets[0].cell(0, 0), "lorem");
    EXPECT_EQ(workbook->sheets[0].cell(0, 1), "ipsum");

    // The same workbook, already decrypted, reads the same but is not marked encrypted.
    auto plain = open_workbook(file("msoffcrypto-example_password.decrypted.xlsx"), std::nullopt);
    // No password is passed, so the unencrypted copy takes the plain .xlsx path.
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->encrypted);
    EXPECT_EQ(plain->sheets[0].cell(0, 1), "ipsum");
}

TEST(EncryptedWorkbook, PasswordErrors) {
    const auto bytes = file("msoffcrypto-example_password.xlsx");
    // Omitting the password asks for one, a password that differs only in letter case is wrong,
    // and an empty string counts as a wrong password, not a missing one.
    EXPECT_EQ(open_workbook(bytes, std::nullopt).error(), SheetError::password_required());
    auto wrong_case = open_workbook(bytes, "password1234_");
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(wrong_case.error().text(), "That spreadsheet password isn't correct.");
    EXPECT_EQ(open_workbook(bytes, "").error(), SheetError::wrong_password());
}

// The fingerprint is that of the encrypted file as stored, so loading with a password and reading
// without one give the same value.
TEST(EncryptedWorkbook, LoadedWithTheEncryptedFilesFingerprint) {
    auto loaded = load_spreadsheet(kData + "msoffcrypto-example_password.xlsx", "Password1234_");
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto file = read_spreadsheet_file(kData + "msoffcrypto-example_password.xlsx");
    ASSERT_TRUE(file);
    EXPECT_EQ(loaded->fingerprint, file->fingerprint);
    EXPECT_TRUE(loaded->workbook.encrypted);
}

TEST(EncryptedWorkbook, WhatCannotBeOpened) {
    struct Row {
        std::string file;
        std::string password;
        SheetError error;
    };
    const std::vector<Row> rows = {
        // Excel 2007 and LibreOffice "Standard" encryption is refused whatever the password.
        {"excelize-encryptAES.xlsx", "password",
         SheetError::unsupported_encryption("Excel 2007 \"Standard\" encryption")},
        {"poi-protect.xlsx", "VelvetSweatshop",
         SheetError::unsupported_encryption("Excel 2007 \"Standard\" encryption")},
        // An encrypted Word document decrypts, but is no workbook.
        {"generated/agile-word-document.docx", "Fixture-p\u00E4ssword",
         SheetError::damaged("decrypted content is not a workbook")},
    };
    // The whole SheetError is compared, kind and detail, and its text is printed if they differ.
    for (const Row& row : rows) {
        auto opened = open_workbook(file(row.file), row.password);
        ASSERT_FALSE(opened) << row.file;
        EXPECT_EQ(opened.error(), row.error) << row.file << ": " << opened.error().text();
    }
}

}  // namespace
}  // namespace quillnest
