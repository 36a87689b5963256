#include "offcrypto/offcrypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillnest {
namespace {

std::vector<std::uint8_t> read_fixture(const std::string& name) {
    std::ifstream in(std::string(QUILLNEST_TEST_DATA) + "/offcrypto/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ClassifyCompoundFile, RealFiles) {
    struct Row {
        const char* file;
        CompoundFileKind expected;
    };
    const std::vector<Row> rows = {
        {"msoffcrypto-example_password.xlsx", CompoundFileKind::agile_encrypted()},
        {"excelize-encryptSHA512.xlsx", CompoundFileKind::agile_encrypted()},
        {"excelize-encryptSHA1.xlsx", CompoundFileKind::agile_encrypted()},
        {"excelize-encryptAES.xlsx", CompoundFileKind::unsupported_encryption(kStandardEncryption)},
        {"poi-protect.xlsx", CompoundFileKind::unsupported_encryption(kStandardEncryption)},
        {"msoffcrypto-ecma376standard_password.docx",
         CompoundFileKind::unsupported_encryption(kStandardEncryption)},
        {"msoffcrypto-example_password.decrypted.xlsx", CompoundFileKind::not_compound_file()},
    };
    for (const auto& row : rows) {
        auto kind = classify_compound_file(read_fixture(row.file));
        EXPECT_EQ(kind.kind, row.expected.kind) << row.file;
        EXPECT_EQ(kind.description, row.expected.description) << row.file;
    }
}

}  // namespace
}  // namespace quillnest
