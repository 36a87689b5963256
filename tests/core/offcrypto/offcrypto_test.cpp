/*
 * Exercises decrypting agile-encrypted Office packages held in compound files, using real fixtures
 * and files built on the fly by a test encryptor with one setting changed per row. describe turns
 * each result into a short string, so every row states its outcome as a decrypted size, wrong
 * password, or an error's text. The tests fix what is accepted, how compound files are classified
 * by their root streams, and the order of checks: container and streams, then descriptor values,
 * then the password, then integrity.
 */
#include "offcrypto/offcrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "agile_encryptor.h"
#include "offcrypto/compound_file.h"

namespace quillnest {
namespace {

using testing::AgileOptions;
using testing::ByteVector;
using testing::encrypt_agile;
using testing::encrypted_file;
using testing::make_compound_file;
using Reason = OffcryptoError::Reason;

// Reads a fixture from the test data directory as raw bytes; a file that cannot be opened is
// reported by name but the test goes on.
ByteVector read_fixture(const std::string& name) {
    std::ifstream in(std::string(QUILLNEST_TEST_DATA) + "/offcrypto/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Byte i is the low 8 bits of i * 7 + i / 251, so byte 1 is 7 and byte 251 is 222 (1758 mod 256);
// the i / 251 term keeps the bytes from repeating every 256 positions.
ByteVector sample_package(std::size_t size) {
    ByteVector bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Tests keep the key derivation cheap unless the spin count is what they test.
AgileOptions quick_options(std::string password = "Secret") {
    AgileOptions options;
    options.password = std::move(password);
    // Three spins keep each password check fast; DescriptorValues shows spinCount written as +3 or
    // 003 reads as this same value.
    options.spin_count = 3;
    return options;
}

// Maps a result to the string rows compare against: the size on success (a 5000-byte package gives
// decrypted 5000 bytes), wrong password by error kind rather than text, otherwise the error's own
// text.
std::string describe(const std::expected<UnfilledSecretBytes, OffcryptoError>& result) {
    if (result)
        return "decrypted " + std::to_string(result->size()) + " bytes";
    if (result.error().kind() == OffcryptoError::Kind::WrongPassword)
        return "wrong password";
    return std::string(result.error().text());
}

// Gives the same wording for a bare reason, so parser errors compare with the strings
// describe(result) gives for whole decryptions.
std::string describe(Reason reason) {
    if (reason == Reason::WrongPassword)
        return "wrong password";
    return std::string(OffcryptoError(reason).text());
}

// ---- Real files --------------------------------------------------------------------------------

TEST(DecryptOfficePackage, RealAgileFilesOpenWithTheirPasswordOnly) {
    struct Row {
        const char* file;
        const char* password;
        // The right password with some letters in another case, which must be refused.
        const char* wrong_case;
        std::size_t size;
        const char* plain;  // the known package, where there is one
    };
    // Decrypted copy of the first file, also the plain package inside the generated workbooks.
    const char* workbook = "msoffcrypto-example_password.decrypted.xlsx";
    const std::vector<Row> rows = {
        {"msoffcrypto-example_password.xlsx", "Password1234_", "password1234_", 8369, workbook},
        {"excelize-encryptSHA512.xlsx", "password", "Password", 8192, nullptr},
        {"excelize-encryptSHA1.xlsx", "password", "passworD", 7811, nullptr},
        {"generated/agile-sha1-aes128.xlsx", "Fixture-pässword", "Fixture-pÄssword", 8369,
         workbook},
        {"generated/agile-sha256-aes192-salt8.xlsx", "Fixture-pässword", "fixture-pässword", 8369,
         workbook},
        {"generated/agile-sha384-aes256-salt64.xlsx", "Fixture-pässword", "FIXTURE-PÄSSWORD", 8369,
         workbook},
        {"generated/agile-sha512-certificate-and-password.xlsx", "Fixture-pässword",
         "Fixture-päsSword", 8369, workbook},
        // Not a workbook, but decrypting it is all this module does.
        {"generated/agile-word-document.docx", "Fixture-pässword", "Fixture-PÄSSWORD", 3939,
         "msoffcrypto-ecma376standard_password.decrypted.docx"},
    };
    for (const auto& row : rows) {
        const ByteVector file = read_fixture(row.file);
        auto package = decrypt_office_package(file, row.password);
        ASSERT_TRUE(package) << row.file << ": " << describe(package);
        EXPECT_EQ(package->size(), row.size) << row.file;
        // Every decrypted package must begin with the ZIP signature PK.
        EXPECT_TRUE(package->size() > 4 && (*package)[0] == 'P' && (*package)[1] == 'K')
            << row.file;
        if (row.plain != nullptr) {
            // Where a known plain package exists, the output must match it byte for byte.
            EXPECT_TRUE(std::ranges::equal(*package, read_fixture(row.plain))) << row.file;
        }
        // Passwords compare exactly: a change of case alone, including in the non-ASCII ä, gives
        // the wrong-password result.
        auto wrong = decrypt_office_package(file, row.wrong_case);
        EXPECT_EQ(describe(wrong), "wrong password") << row.file;
    }
}

TEST(DecryptOfficePackage, OtherEncryptionKindsAreRefusedBeforeThePassword) {
    // Standard encryption (Excel 2007, LibreOffice) has version 3.2: not agile.
    for (const char* file : {"excelize-encryptAES.xlsx", "poi-protect.xlsx",
                             "msoffcrypto-ecma376standard_password.docx"}) {
        // The version check refuses these files whatever password is given.
        auto result = decrypt_office_package(read_fixture(file), "password");
        EXPECT_EQ(describe(result), "encryption version") << file;
        // The kind is checked as well as the text: both must mark the scheme as unsupported.
        EXPECT_EQ(result.error().kind(), OffcryptoError::Kind::Unsupported) << file;
    }
    // A plain ZIP package is no compound file, so the container check fails first.
    auto plain =
        decrypt_office_package(read_fixture("msoffcrypto-example_password.decrypted.xlsx"), "x");
    EXPECT_EQ(describe(plain), "container");
}

// ---- Classification ----------------------------------------------------------------------------

TEST(ClassifyCompoundFile, RealFiles) {
    struct Row {
        const char* file;
        CompoundFileKind expected;
    };
    const std::vector<Row> rows = {
        {"msoffcrypto-example_password.xlsx", CompoundFileKind::agile_encrypted()},
        {"excelize-encryptSHA512.xlsx", CompoundFileKind::agile_encrypted()},
        {"excelize-encryptSHA1.xlsx", CompoundFileKind::agile_encrypted()},
        {"generated/agile-sha1-aes128.xlsx", CompoundFileKind::agile_encrypted()},
        {"excelize-encryptAES.xlsx", CompoundFileKind::unsupported_encryption(kStandardEncryption)},
        {"poi-protect.xlsx", CompoundFileKind::unsupported_encryption(kStandardEncryption)},
        {"msoffcrypto-ecma376standard_password.docx",
         CompoundFileKind::unsupported_encryption(kStandardEncryption)},
        {"msoffcrypto-example_password.decrypted.xlsx", CompoundFileKind::not_compound_file()},
    };
    for (const auto& row : rows) {
        // Classification takes only the file bytes, no password.
        EXPECT_EQ(classify_compound_file(read_fixture(row.file)), row.expected) << row.file;
    }
}

// Version pairs decide the kind: only 4.4 is agile; minor 2 with major 2 to 4 is standard; minor 3
// with major 3 or 4 is extensible; anything else, such as 3.4, 4.0 or 5.4, is unknown.
TEST(ClassifyCompoundFile, EncryptionVersions) {
    struct Row {
        std::uint16_t major, minor;
        CompoundFileKind expected;
    };
    const auto standard = CompoundFileKind::unsupported_encryption(kStandardEncryption);
    const auto extensible = CompoundFileKind::unsupported_encryption(kExtensibleEncryption);
    const auto unknown = CompoundFileKind::unsupported_encryption(kUnknownEncryptionVersion);
    const std::vector<Row> rows = {
        {4, 4, CompoundFileKind::agile_encrypted()},
        {4, 2, standard},
        {3, 2, standard},
        {2, 2, standard},
        {4, 3, extensible},
        {3, 3, extensible},
        {2, 3, unknown},
        {4, 5, unknown},
        {4, 0, unknown},
        {3, 4, unknown},
        {1, 1, unknown},
        {5, 4, unknown},
        {0x0104, 4, unknown},  // only the low byte would say 4
    };
    for (const auto& row : rows) {
        // Major and minor are written as little-endian 16-bit values before four more header
        // bytes, so 0x0104 becomes 04 01 and must not read as 4.
        ByteVector info = {std::uint8_t(row.major),
                           std::uint8_t(row.major >> 8),
                           std::uint8_t(row.minor),
                           std::uint8_t(row.minor >> 8),
                           0x40,
                           0,
                           0,
                           0};
        // A package stream is present, so only the version decides.
        auto file = make_compound_file({{"EncryptionInfo", info}, {"EncryptedPackage", {1, 2}}});
        EXPECT_EQ(classify_compound_file(file), row.expected) << row.major << "." << row.minor;
    }
}

// Stream names at the root decide: an EncryptionInfo under 8 bytes, empty, or over
// kEncryptionInfoCap is unreadable; EncryptionInfo without EncryptedPackage only counts when a
// Workbook or Book stream makes the file a legacy workbook; names match in any case; a stream
// inside a storage is not seen.
TEST(ClassifyCompoundFile, StreamsThatDecide) {
    const auto unreadable = CompoundFileKind::unsupported_encryption(kUnreadableEncryptionHeader);
    // A bare header declaring version 4.4, with no descriptor after it.
    const ByteVector agile = {4, 0, 4, 0, 0x40, 0, 0, 0};
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, ByteVector>> streams;
        CompoundFileKind expected;
    };
    const std::vector<Row> rows = {
        {"header of 7 bytes",
         {{"EncryptionInfo", {4, 0, 4, 0, 0, 0, 0}}, {"EncryptedPackage", {}}},
         unreadable},
        {"empty header", {{"EncryptionInfo", {}}, {"EncryptedPackage", {}}}, unreadable},
        {"header over 1 MiB",
         {{"EncryptionInfo", ByteVector(kEncryptionInfoCap + 1, 4)}, {"EncryptedPackage", {}}},
         unreadable},
        {"no package, no workbook",
         {{"EncryptionInfo", agile}},
         CompoundFileKind::not_compound_file()},
        {"no package, a workbook",
         {{"EncryptionInfo", agile}, {"Workbook", {9}}},
         CompoundFileKind::legacy_workbook()},
        {"Workbook", {{"Workbook", {9}}}, CompoundFileKind::legacy_workbook()},
        {"Book", {{"Book", {9}}}, CompoundFileKind::legacy_workbook()},
        // Names compare without regard to letter case, as the compound-file format defines.
        {"name in another case", {{"WORKBOOK", {9}}}, CompoundFileKind::legacy_workbook()},
        {"encryption streams in another case",
         {{"ENCRYPTIONINFO", agile}, {"encryptedpackage", {1}}},
         CompoundFileKind::agile_encrypted()},
        {"storage named Workbook",
         {{"Workbook/Sheet", {9}}},
         CompoundFileKind::not_compound_file()},
        {"storage named EncryptionInfo",
         {{"EncryptionInfo/x", agile}, {"EncryptedPackage", {1}}},
         CompoundFileKind::not_compound_file()},
        {"streams in a storage",
         {{"Inner/EncryptionInfo", agile}, {"Inner/EncryptedPackage", {1}}},
         CompoundFileKind::not_compound_file()},
        {"other streams", {{"WordDocument", {9}}}, CompoundFileKind::not_compound_file()},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(classify_compound_file(make_compound_file(row.streams)), row.expected)
            << row.name;
    }

    // A file cut to 700 bytes, short of its 10000-byte stream, is not a compound file; neither is
    // empty input nor the signature alone.
    ByteVector truncated = make_compound_file({{"Workbook", ByteVector(10000, 1)}});
    truncated.resize(700);
    EXPECT_EQ(classify_compound_file(truncated), CompoundFileKind::not_compound_file());
    EXPECT_EQ(classify_compound_file({}), CompoundFileKind::not_compound_file());
    const ByteVector signature_only(std::begin(kCompoundFileSignature),
                                    std::end(kCompoundFileSignature));
    EXPECT_EQ(classify_compound_file(signature_only), CompoundFileKind::not_compound_file());
}

// ---- Parameters --------------------------------------------------------------------------------

TEST(CheckCipherParams, ChecksInOrder) {
    // A valid set: AES-256 in CBC with SHA-512, a 64-byte hash size and a 16-byte salt; each row
    // edits one copy.
    CipherParams good{.salt = ByteVector(16, 1),
                      .cipherAlgorithm = "AES",
                      .cipherChaining = "ChainingModeCBC",
                      .hashAlgorithm = "SHA512",
                      .blockSize = 16,
                      .keyBits = 256,
                      .hashSize = 64};
    struct Row {
        const char* name;
        // Captureless lambdas convert to this function pointer.
        void (*change)(CipherParams&);
        std::expected<HashAlgorithm, OffcryptoError> expected;
    };
    // Checks run cipher name, chaining, key and block size, hash name, then consistency, so a row
    // with several faults reports the first: RC4 with hashSize 1 is CipherNotAes. Names match
    // exactly, so aes, sha512, SHA-512 and SHA-256 fail while SHA-1 and SHA1 pass; keyBits 128,
    // 192 and 256 pass where 0 and 512 fail; salts of 8 and 64 pass where 7 and 65 fail; hashSize
    // must match the algorithm's digest.
    const std::vector<Row> rows = {
        {"as written", [](CipherParams&) {}, HashAlgorithm::Sha512},
        {"SHA-1", [](CipherParams& p) { p.hashAlgorithm = "SHA-1", p.hashSize = 20; },
         HashAlgorithm::Sha1},
        {"SHA1", [](CipherParams& p) { p.hashAlgorithm = "SHA1", p.hashSize = 20; },
         HashAlgorithm::Sha1},
        {"SHA256", [](CipherParams& p) { p.hashAlgorithm = "SHA256", p.hashSize = 32; },
         HashAlgorithm::Sha256},
        {"SHA384", [](CipherParams& p) { p.hashAlgorithm = "SHA384", p.hashSize = 48; },
         HashAlgorithm::Sha384},
        {"AES-128", [](CipherParams& p) { p.keyBits = 128; }, HashAlgorithm::Sha512},
        {"AES-192", [](CipherParams& p) { p.keyBits = 192; }, HashAlgorithm::Sha512},
        {"salt of 8", [](CipherParams& p) { p.salt.resize(8); }, HashAlgorithm::Sha512},
        {"salt of 64", [](CipherParams& p) { p.salt.resize(64); }, HashAlgorithm::Sha512},
        {"DES", [](CipherParams& p) { p.cipherAlgorithm = "DES"; },
         std::unexpected(Reason::CipherNotAes)},
        {"aes", [](CipherParams& p) { p.cipherAlgorithm = "aes"; },
         std::unexpected(Reason::CipherNotAes)},
        {"CFB", [](CipherParams& p) { p.cipherChaining = "ChainingModeCFB"; },
         std::unexpected(Reason::CipherModeNotCbc)},
        {"keyBits 512", [](CipherParams& p) { p.keyBits = 512; }, std::unexpected(Reason::KeySize)},
        {"keyBits 0", [](CipherParams& p) { p.keyBits = 0; }, std::unexpected(Reason::KeySize)},
        {"blockSize 32", [](CipherParams& p) { p.blockSize = 32; },
         std::unexpected(Reason::KeySize)},
        {"sha512", [](CipherParams& p) { p.hashAlgorithm = "sha512"; },
         std::unexpected(Reason::HashAlgorithm)},
        {"SHA-512", [](CipherParams& p) { p.hashAlgorithm = "SHA-512"; },
         std::unexpected(Reason::HashAlgorithm)},
        {"SHA-256", [](CipherParams& p) { p.hashAlgorithm = "SHA-256"; },
         std::unexpected(Reason::HashAlgorithm)},
        {"MD5", [](CipherParams& p) { p.hashAlgorithm = "MD5"; },
         std::unexpected(Reason::HashAlgorithm)},
        {"hashSize 32 with SHA512", [](CipherParams& p) { p.hashSize = 32; },
         std::unexpected(Reason::InconsistentParameters)},
        {"salt of 7", [](CipherParams& p) { p.salt.resize(7); },
         std::unexpected(Reason::InconsistentParameters)},
        {"salt of 65", [](CipherParams& p) { p.salt.resize(65); },
         std::unexpected(Reason::InconsistentParameters)},
        {"cipher before hash", [](CipherParams& p) { p.cipherAlgorithm = "RC4", p.hashSize = 1; },
         std::unexpected(Reason::CipherNotAes)},
        {"empty", [](CipherParams& p) { p = {}; }, std::unexpected(Reason::CipherNotAes)},
    };
    for (const auto& row : rows) {
        // Each row starts from a fresh copy of good, so edits never carry over.
        CipherParams params = good;
        row.change(params);
        EXPECT_EQ(check_cipher_params(params), row.expected) << row.name;
    }
}

// Descriptor attributes written by the encryptor in place of the real ones; each row decrypts
// a fresh file with the right password.
TEST(DecryptOfficePackage, DescriptorValues) {
    // Salts of 8, 20 and 64 bytes open and 7 or 65 fail in either element; a 20-byte salt need not
    // fit the 16-byte block, and a saltSize attribute of 3 beside a longer salt still opens, so
    // the decoded salt's length is what is checked.
    struct Row {
        const char* name;
        void (*change)(AgileOptions&);
        const char* expected;
    };
    // Spin counts of 0, empty, text, -3, 10000001 and 4294967299 are refused, the last being 2^32
    // + 3, which would read as 3 if cut to 32 bits; +3 and 003 read as 3 and decrypt.
    const std::vector<Row> rows = {
        {"defaults", [](AgileOptions&) {}, "decrypted 5000 bytes"},
        {"spinCount 0", [](AgileOptions& o) { o.encryptor.attributes["spinCount"] = "0"; },
         "spin count"},
        {"spinCount abc", [](AgileOptions& o) { o.encryptor.attributes["spinCount"] = "abc"; },
         "spin count"},
        {"spinCount empty", [](AgileOptions& o) { o.encryptor.attributes["spinCount"] = ""; },
         "spin count"},
        {"spinCount -3", [](AgileOptions& o) { o.encryptor.attributes["spinCount"] = "-3"; },
         "spin count"},
        {"spinCount 2^32+3",
         [](AgileOptions& o) { o.encryptor.attributes["spinCount"] = "4294967299"; }, "spin count"},
        {"spinCount 10000001",
         [](AgileOptions& o) { o.encryptor.attributes["spinCount"] = "10000001"; }, "spin count"},
        {"spinCount +3", [](AgileOptions& o) { o.encryptor.attributes["spinCount"] = "+3"; },
         "decrypted 5000 bytes"},
        {"spinCount 003", [](AgileOptions& o) { o.encryptor.attributes["spinCount"] = "003"; },
         "decrypted 5000 bytes"},
        {"SHA-1 name",
         [](AgileOptions& o) {
             // Hash enums and names change together in both elements, so they still agree and only
             // the SHA-1 spelling is under test.
             o.encryptor.hash = o.key_data.hash = HashAlgorithm::Sha1;
             o.encryptor.attributes["hashAlgorithm"] = o.key_data.attributes["hashAlgorithm"] =
                 "SHA-1";
         },
         "decrypted 5000 bytes"},
        {"encryptor hashSize 32",
         [](AgileOptions& o) { o.encryptor.attributes["hashSize"] = "32"; },
         "inconsistent parameters"},
        {"key data sha512",
         [](AgileOptions& o) { o.key_data.attributes["hashAlgorithm"] = "sha512"; },
         "hash algorithm"},
        {"encryptor salt of 7", [](AgileOptions& o) { o.encryptor.salt_size = 7; },
         "inconsistent parameters"},
        {"key data salt of 65", [](AgileOptions& o) { o.key_data.salt_size = 65; },
         "inconsistent parameters"},
        {"salts of 8", [](AgileOptions& o) { o.key_data.salt_size = o.encryptor.salt_size = 8; },
         "decrypted 5000 bytes"},
        {"salts of 64", [](AgileOptions& o) { o.key_data.salt_size = o.encryptor.salt_size = 64; },
         "decrypted 5000 bytes"},
        {"salt of 20, no fit to the block needed",
         [](AgileOptions& o) { o.key_data.salt_size = o.encryptor.salt_size = 20; },
         "decrypted 5000 bytes"},
        {"saltSize that lies", [](AgileOptions& o) { o.encryptor.attributes["saltSize"] = "3"; },
         "decrypted 5000 bytes"},
        {"key data cipher",
         [](AgileOptions& o) { o.key_data.attributes["cipherAlgorithm"] = "RC2"; },
         "cipher other than AES"},
        {"encryptor chaining",
         [](AgileOptions& o) { o.encryptor.attributes["cipherChaining"] = "ChainingModeCFB"; },
         "cipher mode other than CBC"},
        {"encryptor keyBits 64", [](AgileOptions& o) { o.encryptor.attributes["keyBits"] = "64"; },
         "key size"},
        {"key data blockSize 8", [](AgileOptions& o) { o.key_data.attributes["blockSize"] = "8"; },
         "key size"},
        {"key data checked before the encryptor",
         [](AgileOptions& o) {
             // Key data holds an invalid hash and no password encryptor exists; the hash error
             // wins, so key data is checked before any encryptor is sought.
             o.key_data.attributes["hashAlgorithm"] = "MD5";
             o.password_encryptor = false;
         },
         "hash algorithm"},
        {"certificate only",
         [](AgileOptions& o) {
             // Only a certificate encryptor: the file is refused as certificate-only, ahead of the
             // bad spin count set in the next row.
             o.password_encryptor = false;
             o.certificate_encryptor = true;
         },
         "certificate-only encryption"},
        {"certificate-only before a bad encryptor value",
         [](AgileOptions& o) {
             o.password_encryptor = false;
             o.certificate_encryptor = true;
             o.encryptor.attributes["spinCount"] = "0";
         },
         "certificate-only encryption"},
        {"certificate and password", [](AgileOptions& o) { o.certificate_encryptor = true; },
         "decrypted 5000 bytes"},
        {"unsupported before the password",
         [](AgileOptions& o) {
             // A wrong password with CFB chaining reports the mode: parameters are checked before
             // the password is tried.
             o.password = "another";
             o.encryptor.attributes["cipherChaining"] = "ChainingModeCFB";
         },
         "cipher mode other than CBC"},
        {"salt not Base64", [](AgileOptions& o) { o.encryptor.attributes["saltValue"] = "abc"; },
         "encryption header value"},
        {"verifier without padding",
         [](AgileOptions& o) { o.encryptor.attributes["encryptedVerifierHashInput"] = "QUI"; },
         "encryption header value"},
        {"short verifier input",
         [](AgileOptions& o) { o.encryptor.attributes["encryptedVerifierHashInput"] = "QUJD"; },
         "verifier"},
        {"short verifier value",
         [](AgileOptions& o) {
             o.encryptor.attributes["encryptedVerifierHashValue"] = "AAAAAAAAAAAAAAAAAAAAAA==";
         },
         "verifier"},
        {"short key value",
         [](AgileOptions& o) {
             // The verifier passes, the wrapped key is one block where two are needed.
             o.key_data.key_bits = 256;
             o.encryptor.attributes["encryptedKeyValue"] = "AAAAAAAAAAAAAAAAAAAAAA==";
         },
         "key"},
        {"version 4.2 header", [](AgileOptions& o) { o.header[2] = 2; }, "encryption version"},
        {"version 3.4 header", [](AgileOptions& o) { o.header[0] = 3; }, "encryption version"},
    };
    // One plaintext serves every row, decrypted with Secret, the password quick_options sets.
    const ByteVector package = sample_package(5000);
    for (const auto& row : rows) {
        AgileOptions options = quick_options();
        row.change(options);
        // Each row encrypts anew from its own edited options.
        const ByteVector file = encrypted_file(encrypt_agile(package, options));
        auto result = decrypt_office_package(file, "Secret");
        EXPECT_EQ(describe(result), row.expected) << row.name;
        // On success the bytes must equal the original, not just its length.
        if (result) {
            EXPECT_TRUE(std::ranges::equal(*result, package)) << row.name;
        }
    }
}

TEST(DecryptOfficePackage, TenMillionSpinsAreTheLimit) {
    // The file was made with 3 spins, so once its spin count is accepted the verifier fails;
    // the ten million iterations run in full first.
    AgileOptions options = quick_options();
    options.encryptor.hash = HashAlgorithm::Sha1;
    // Ten million is accepted where DescriptorValues refuses 10000001, so the limit is inclusive.
    options.encryptor.attributes["spinCount"] = "10000000";
    auto result = decrypt_office_package(encrypted_file(encrypt_agile(sample_package(10), options)),
                                         "Secret");
    // Getting wrong password rather than spin count shows the value passed the range check.
    EXPECT_EQ(describe(result), "wrong password");
}

TEST(DecryptOfficePackage, Passwords) {
    struct Row {
        const char* encrypted_with;
        const char* tried;
        bool opens;
    };
    // An empty password opens a file made with one, but a space does not; a missing password, a
    // case change, a trailing space or GRÜSSE for Grüße fails, while non-ASCII passwords open when
    // typed the same.
    const std::vector<Row> rows = {
        {"", "", true},
        {"", " ", false},
        {"Secret", "", false},
        {"Secret", "secret", false},
        {"Secret", "Secret ", false},
        {"Grüße", "Grüße", true},
        {"Grüße", "GRÜSSE", false},
        {"日本語", "日本語", true},
    };
    for (const auto& row : rows) {
        const ByteVector file =
            encrypted_file(encrypt_agile(sample_package(100), quick_options(row.encrypted_with)));
        auto result = decrypt_office_package(file, row.tried);
        EXPECT_EQ(describe(result), row.opens ? "decrypted 100 bytes" : "wrong password")
            << row.encrypted_with << " / " << row.tried;
    }
}

// ---- The descriptor ----------------------------------------------------------------------------

std::expected<AgileEncryptionInfo, OffcryptoError> parse_xml(std::string_view xml) {
    // Prefixes the XML with an 8-byte version 4.4 header so parse_encryption_info reaches the
    // descriptor.
    ByteVector stream = {4, 0, 4, 0, 0x40, 0, 0, 0};
    stream.insert(stream.end(), xml.begin(), xml.end());
    return parse_encryption_info(stream);
}

TEST(ParseEncryptionInfo, ReadsAttributesByLocalName) {
    // Two byte-order marks and a declared ISO-8859-1 encoding do not stop parsing; attributes
    // match by local name whatever their prefix; the later keyData's values win; &#69; and &amp;
    // are expanded; +256 reads as 256; a hashSize of 4294967296 ends up 0.
    auto info = parse_xml(
        "\xEF\xBB\xBF\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
        "<e:encryption xmlns:e=\"urn:e\" xmlns:x=\"urn:x\">"
        "<keyData saltValue=\"AAAAAAAAAAAAAAAAAAAAAA==\" keyBits=\"128\"/>"
        "<keyData x:saltValue=\"AQID\" x:keyBits=\"+256\" blockSize=\"16\" hashSize=\"4294967296\""
        " cipherAlgorithm=\"A&#69;S\" cipherChaining=\"Chaining&amp;Mode\" "
        "hashAlgorithm=\"SHA512\"/>"
        "<dataIntegrity encryptedHmacKey=\"AQ==\"/>"
        "<keyEncryptors>"
        "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/certificate\">"
        "<encryptedKey spinCount=\"1\"/></keyEncryptor>"
        "</keyEncryptors>"
        "<encryptedKey spinCount=\"2\"/>"
        "</e:encryption>");
    ASSERT_TRUE(info) << describe(info.error().reason());
    EXPECT_EQ(info->key_data, (CipherParams{.salt = {1, 2, 3},
                                            .cipherAlgorithm = "AES",
                                            .cipherChaining = "Chaining&Mode",
                                            .hashAlgorithm = "SHA512",
                                            .blockSize = 16,
                                            .keyBits = 256,
                                            .hashSize = 0}));
    // Only the HMAC key attribute is given, so the value stays empty.
    EXPECT_EQ(info->data_integrity, (DataIntegrity{{1}, {}}));
    // An encryptedKey outside a password key encryptor is not one.
    EXPECT_FALSE(info->password_key_encryptor);
}

TEST(ParseEncryptionInfo, PasswordEncryptorLastOneCounts) {
    // Inside the password encryptor the last encryptedKey replaces the earlier one whole: spin
    // count 9 and its verifier input are kept and the earlier key value is gone. The uri compares
    // exactly, so the encryptor ending in Password with a capital P is ignored and its spin count
    // 11 never applies.
    auto info = parse_xml(
        "<encryption><keyEncryptors>"
        "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\">"
        "<p:encryptedKey spinCount=\"7\" encryptedKeyValue=\"AQ==\"/>"
        "<p:encryptedKey spinCount=\"9\" encryptedVerifierHashInput=\"AgI=\"/>"
        "</keyEncryptor>"
        "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/Password\">"
        "<p:encryptedKey spinCount=\"11\"/></keyEncryptor>"
        "</keyEncryptors></encryption>");
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->password_key_encryptor);
    EXPECT_EQ(info->password_key_encryptor->spin_count, 9u);
    EXPECT_EQ(info->password_key_encryptor->encrypted_verifier_hash_input, (ByteVector{2, 2}));
    EXPECT_TRUE(info->password_key_encryptor->encrypted_key_value.empty());
    // Without a keyData element the key parameters stay at their defaults.
    EXPECT_EQ(info->key_data, CipherParams{});
}

TEST(ParseEncryptionInfo, RefusesWhatIsNotAPlainDescriptor) {
    struct Row {
        const char* name;
        std::string xml;
        Reason expected;
    };
    // Malformed XML, any DOCTYPE including an internal entity, a NUL byte and text after the root
    // give EncryptionHeaderXml; invalid UTF-8, overlong forms and surrogates give
    // EncryptionHeader; Base64 with a space, a line break or URL-safe characters gives
    // EncryptionHeaderValue.
    const std::vector<Row> rows = {
        {"empty", "", Reason::EncryptionHeaderXml},
        {"unclosed", "<encryption>", Reason::EncryptionHeaderXml},
        {"two roots", "<a/><b/>", Reason::EncryptionHeaderXml},
        {"duplicate attribute", "<keyData keyBits=\"1\" keyBits=\"2\"/>",
         Reason::EncryptionHeaderXml},
        {"unknown entity", "<keyData cipherAlgorithm=\"&aes;\"/>", Reason::EncryptionHeaderXml},
        {"doctype",
         "<!DOCTYPE encryption [<!ENTITY a \"AES\">]><encryption>"
         "<keyData cipherAlgorithm=\"&a;\"/></encryption>",
         Reason::EncryptionHeaderXml},
        {"external doctype", "<!DOCTYPE encryption SYSTEM \"file:///etc/passwd\"><encryption/>",
         Reason::EncryptionHeaderXml},
        {"NUL byte", std::string("<encryption/>\0", 14), Reason::EncryptionHeaderXml},
        {"trailing text", "<encryption/>junk", Reason::EncryptionHeaderXml},
        {"Latin-1 byte", "<encryption a=\"\xE9\"/>", Reason::EncryptionHeader},
        {"overlong slash", "<encryption a=\"\xC0\xAF\"/>", Reason::EncryptionHeader},
        {"surrogate", "<encryption a=\"\xED\xA0\x80\"/>", Reason::EncryptionHeader},
        {"Base64 with a space", "<keyData saltValue=\"AQ ID\"/>", Reason::EncryptionHeaderValue},
        {"Base64 with a line break", "<keyData saltValue=\"AQID&#10;\"/>",
         Reason::EncryptionHeaderValue},
        {"Base64 URL alphabet", "<dataIntegrity encryptedHmacKey=\"-_-_\"/>",
         Reason::EncryptionHeaderValue},
        {"Base64 after a bad element", "<keyData saltValue=\"A\"/><a",
         Reason::EncryptionHeaderValue},
    };
    // A bad Base64 value is reported even when the XML breaks later, as in the last row.
    for (const auto& row : rows) {
        auto info = parse_xml(row.xml);
        // Both sides go through describe so a mismatch prints readable text.
        EXPECT_EQ(info ? "parsed" : describe(info.error().reason()), describe(row.expected))
            << row.name;
    }
    // A 7-byte header is too short for the full header, and 4.2 is not agile; both give
    // EncryptionVersion.
    EXPECT_EQ(parse_encryption_info(ByteVector{4, 0, 4, 0, 0, 0, 0}).error(),
              Reason::EncryptionVersion);
    EXPECT_EQ(parse_encryption_info(ByteVector{4, 0, 2, 0, 0, 0, 0, 0, '<', 'a', '/', '>'}).error(),
              Reason::EncryptionVersion);
}

// ---- Streams, integrity and the package --------------------------------------------------------

TEST(DecryptOfficePackage, Streams) {
    // Streams of one 100-byte package, arranged into a different container per row.
    const auto streams = encrypt_agile(sample_package(100), quick_options());
    struct Row {
        const char* name;
        ByteVector file;
        const char* expected;
    };
    // A missing stream, or EncryptionInfo only as a storage, reads as missing stream; one byte
    // over either cap is stream too large; the raw package bytes alone are no container.
    const std::vector<Row> rows = {
        {"no package", make_compound_file({{"EncryptionInfo", streams.encryption_info}}),
         "missing stream"},
        {"no info", make_compound_file({{"EncryptedPackage", streams.encrypted_package}}),
         "missing stream"},
        {"info is a storage",
         make_compound_file({{"EncryptionInfo/x", streams.encryption_info},
                             {"EncryptedPackage", streams.encrypted_package}}),
         "missing stream"},
        {"info over its cap",
         make_compound_file({{"EncryptionInfo", ByteVector(kEncryptionInfoCap + 1, ' ')},
                             {"EncryptedPackage", streams.encrypted_package}}),
         "stream too large"},
        {"package over its cap",
         make_compound_file({{"EncryptionInfo", streams.encryption_info},
                             {"EncryptedPackage", ByteVector(kEncryptedPackageCap + 1, 0)}}),
         "stream too large"},
        {"not a compound file", streams.encrypted_package, "container"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(describe(decrypt_office_package(row.file, "Secret")), row.expected) << row.name;
    }

    // A directory entry whose first sector lies outside the file: the stream is there but
    // cannot be read. A file cut short is no compound file at all.
    const ByteVector intact = make_compound_file(
        {{"EncryptionInfo", streams.encryption_info}, {"EncryptedPackage", ByteVector(20000, 7)}});
    // Directory names are UTF-16LE, so the ASCII letters are interleaved with zero bytes; sizeof
    // minus one drops the literal's implicit terminator.
    const char entry_name[] = "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0";
    const auto entry =
        std::search(intact.begin(), intact.end(), entry_name, entry_name + sizeof(entry_name) - 1);
    ASSERT_NE(entry, intact.end());
    ByteVector broken = intact;
    constexpr std::size_t kStartSectorOffset = 116;  // within a 128-byte directory entry
    // Fills the four-byte start sector field with 0x70, pointing the stream at a sector far past
    // the end of a file of about 20 KB.
    std::fill_n(broken.begin() + (entry - intact.begin()) + kStartSectorOffset, 4, 0x70);
    EXPECT_EQ(describe(decrypt_office_package(broken, "Secret")), "unreadable stream");
    // Classification is unaffected by the unreadable package stream.
    EXPECT_EQ(classify_compound_file(broken), CompoundFileKind::agile_encrypted());
    // Dropping the last 4096 bytes fails the whole file as a container, not one stream.
    const ByteVector cut(intact.begin(), intact.end() - 4096);
    EXPECT_EQ(describe(decrypt_office_package(cut, "Secret")), "container");
}

TEST(DecryptOfficePackage, OneChangedByteFailsTheIntegrityCheck) {
    const ByteVector package = sample_package(5000);
    const auto streams = encrypt_agile(package, quick_options());
    // The untouched streams must decrypt first, so later failures come from the flip alone.
    ASSERT_EQ(describe(decrypt_office_package(encrypted_file(streams), "Secret")),
              "decrypted 5000 bytes");
    const std::size_t size = streams.encrypted_package.size();
    // Offsets 0 and 7 lie in the 8-byte size field, 8 is the first encrypted byte, then the middle
    // and the last byte; each flip must fail the HMAC with the right password.
    for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, size / 2, size - 1}) {
        auto tampered = streams;
        tampered.encrypted_package[at] ^= 0x01;
        EXPECT_EQ(describe(decrypt_office_package(encrypted_file(tampered), "Secret")),
                  "integrity check failed")
            << "byte " << at;
        // The password is checked first.
        EXPECT_EQ(describe(decrypt_office_package(encrypted_file(tampered), "secret")),
                  "wrong password")
            << "byte " << at;
    }
    // One extra trailing byte also fails the check, so trailing bytes are not ignored.
    auto longer = streams;
    longer.encrypted_package.push_back(0);
    EXPECT_EQ(describe(decrypt_office_package(encrypted_file(longer), "Secret")),
              "integrity check failed");

    // HMAC key or value shorter than the hash.
    for (const char* attribute : {"encryptedHmacKey=\"", "encryptedHmacValue=\""}) {
        std::string xml = streams.descriptor;
        const std::size_t start = xml.find(attribute) + std::strlen(attribute);
        // Swaps only the text between the attribute's quotes, leaving the rest of the descriptor
        // as encrypted.
        xml.replace(start, xml.find('"', start) - start, "AAAAAAAAAAAAAAAAAAAAAA==");
        EXPECT_EQ(
            describe(decrypt_office_package(testing::with_descriptor(streams, xml), "Secret")),
            "integrity data")
            << attribute;
    }
    std::string no_integrity = streams.descriptor;
    const std::size_t start = no_integrity.find("<dataIntegrity");
    // Erases the whole self-closing dataIntegrity element through its />; a file with no integrity
    // data is refused, not opened unchecked.
    no_integrity.erase(start, no_integrity.find("/>", start) + 2 - start);
    EXPECT_EQ(
        describe(decrypt_office_package(testing::with_descriptor(streams, no_integrity), "Secret")),
        "integrity data");
}

TEST(DecryptOfficePackage, PackageSizeField) {
    // Writes the size as 8 little-endian bytes at the start of the EncryptedPackage stream.
    auto set_size = [](ByteVector& stream, std::uint64_t size) {
        for (int i = 0; i < 8; ++i)
            stream[i] = static_cast<std::uint8_t>(size >> (8 * i));
    };
    struct Row {
        const char* name;
        std::size_t plain_size;
        // Handed to the encryptor as edit_package; null means no edit.
        std::function<void(ByteVector&)> edit;
        const char* expected;
    };
    // A size above the data present, above kEncryptedPackageCap or at 2^64 - 1 is refused; a
    // smaller size cuts the output, and zero gives an empty package. 100 plain bytes pad to 112,
    // seven 16-byte blocks, and 112 is accepted; with 3 stray bytes added only those 112 count, so
    // 115 is too large. A stream under 8 bytes has no room for the size.
    const std::vector<Row> rows = {
        {"as written", 4096, nullptr, "decrypted 4096 bytes"},
        {"one more than the data", 4096, [&](ByteVector& s) { set_size(s, 4097); }, "package size"},
        {"over the cap", 4096, [&](ByteVector& s) { set_size(s, kEncryptedPackageCap + 1); },
         "package size"},
        {"2^64 - 1", 4096, [&](ByteVector& s) { set_size(s, ~std::uint64_t{0}); }, "package size"},
        {"smaller: the rest is cut", 4096, [&](ByteVector& s) { set_size(s, 10); },
         "decrypted 10 bytes"},
        {"zero", 4096, [&](ByteVector& s) { set_size(s, 0); }, "decrypted 0 bytes"},
        {"padding counts as data", 100, [&](ByteVector& s) { set_size(s, 112); },
         "decrypted 112 bytes"},
        {"a partial block is dropped", 100,
         [&](ByteVector& s) {
             s.insert(s.end(), {1, 2, 3});
             set_size(s, 115);
         },
         "package size"},
        {"seven bytes", 0, [](ByteVector& s) { s.resize(7); }, "package"},
        {"no bytes", 0, [](ByteVector& s) { s.clear(); }, "package"},
    };
    for (const auto& row : rows) {
        AgileOptions options = quick_options();
        options.edit_package = row.edit;
        const ByteVector file =
            encrypted_file(encrypt_agile(sample_package(row.plain_size), options));
        EXPECT_EQ(describe(decrypt_office_package(file, "Secret")), row.expected) << row.name;
    }
}

// Sizes sit at and around block (16) and segment (4096) edges, from empty up to 12289 = 3 × 4096 +
// 1, which needs a fourth segment.
TEST(DecryptOfficePackage, SegmentBoundaries) {
    // 4,096 bytes are one segment, 4,097 two: the second byte run is decrypted with index 1.
    for (std::size_t size : {0, 1, 15, 16, 4095, 4096, 4097, 8192, 12289}) {
        const ByteVector package = sample_package(size);
        AgileOptions options = quick_options();
        // Key data set to SHA-256 with a 128-bit key for these runs.
        options.key_data.hash = HashAlgorithm::Sha256;
        options.key_data.key_bits = 128;
        auto result =
            decrypt_office_package(encrypted_file(encrypt_agile(package, options)), "Secret");
        ASSERT_TRUE(result) << size << ": " << describe(result);
        EXPECT_TRUE(std::ranges::equal(*result, package)) << size;
    }
}

// From 1 MiB on, ranges of segments are decrypted on other threads while the HMAC is checked
// (one thread per 8 MiB, at most three): the result is the same, and a changed byte still fails
// the integrity check before anything is handed out.
TEST(DecryptOfficePackage, LargePackagesDecryptBesideTheHmac) {
    // Sizes just over 1 MiB, 17 MiB and 26 MiB; the last passes three times 8 MiB, where by the
    // rule above the thread count stops growing.
    for (std::size_t size : {std::size_t{(1 << 20) + 4097}, std::size_t{(17 << 20) + 12345},
                             std::size_t{(26 << 20) + 1}}) {
        const ByteVector package = sample_package(size);
        const auto streams = encrypt_agile(package, quick_options());
        auto result = decrypt_office_package(encrypted_file(streams), "Secret");
        ASSERT_TRUE(result) << size << ": " << describe(result);
        EXPECT_TRUE(std::ranges::equal(*result, package)) << size;

        auto tampered = streams;
        // A byte flipped a third of the way in must still give the integrity error, not a package.
        tampered.encrypted_package[tampered.encrypted_package.size() / 3] ^= 0x01;
        EXPECT_EQ(describe(decrypt_office_package(encrypted_file(tampered), "Secret")),
                  "integrity check failed")
            << size;
    }
}

}  // namespace
}  // namespace quillnest
