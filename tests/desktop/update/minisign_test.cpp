/*
 * Tests the minisign reader and verifier against stored files and against signatures made at run
 * time with the minisign tool through testing::MinisignKey. The known-answer test covers both
 * signature algorithms and checks that changing the payload, the trusted comment or the key id
 * each gives its own error. The parsing test alters the lines of a good signature file; the
 * signed_version cases fix how the version is taken from a trusted comment. The release test
 * checks verify_release, which also matches the signed version to the release, and compares each
 * verdict with the tool's.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/update/test_tools.h"
#include "support/temp_folder.h"

namespace quillnest::update {
namespace {

using testing::read_file;

const std::string kData = std::string(QUILLNEST_TEST_DATA) + "/minisign/";

// The span borrows text's buffer and is valid only while that string lives; a temporary such as
// payload + "\n" lasts until the end of the full expression that uses it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Removes every trailing newline, so a .base64 file's line ending does not become part of the
// base64 text.
std::string without_newline(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Signatures made by Debian's minisign with a key whose secret half was not kept.
TEST(MinisignKnownAnswers, VerifiesBothSignatureKinds) {
    const std::string payload = read_file(kData + "payload.txt");
    auto key = parse_public_key(read_file(kData + "test.pub"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key_id_hex(key->key_id), "C4C56322E99989E0");
    auto key_from_base64 =
        parse_public_key_base64(without_newline(read_file(kData + "test.pub.base64")));
    ASSERT_TRUE(key_from_base64);
    EXPECT_EQ(key_from_base64->key, key->key);

    struct Case {
        const char* file;
        SignatureAlgorithm algorithm;
        const char* trusted_comment;
    };
    // Both files sign the same payload with the same key; they differ only in algorithm and
    // trusted comment.
    for (const Case& c : {Case{"payload.txt.minisig", SignatureAlgorithm::Prehashed,
                               "timestamp:1700000000\tfile:payload.txt\tprehashed"},
                          Case{"payload.txt.legacy.minisig", SignatureAlgorithm::Legacy,
                               "timestamp:1700000000\tfile:payload.txt\tlegacy"}}) {
        const std::string text = read_file(kData + c.file);
        auto signature = parse_signature(text);
        ASSERT_TRUE(signature) << c.file;
        EXPECT_EQ(signature->algorithm, c.algorithm) << c.file;
        EXPECT_EQ(signature->trusted_comment, c.trusted_comment) << c.file;
        EXPECT_TRUE(verify_signature(bytes_of(payload), *signature, *key)) << c.file;
        auto from_base64 = parse_signature_base64(
            without_newline(read_file(kData + c.file + std::string(".base64"))));
        ASSERT_TRUE(from_base64) << c.file;
        EXPECT_TRUE(verify_signature(bytes_of(payload), *from_base64, *key)) << c.file;

        // One changed byte of the payload, and a payload one byte longer.
        std::string tampered = payload;
        // Flips the lowest bit of the sixth byte, so the payload must be at least six bytes long.
        tampered[5] ^= 1;
        EXPECT_EQ(verify_signature(bytes_of(tampered), *signature, *key).error(),
                  MinisignFailure::BadSignature)
            << c.file;
        EXPECT_EQ(verify_signature(bytes_of(payload + "\n"), *signature, *key).error(),
                  MinisignFailure::BadSignature)
            << c.file;
        // The trusted comment is covered by the global signature.
        Signature altered = *signature;
        altered.trusted_comment += "\tversion:9.9.9";
        EXPECT_EQ(verify_signature(bytes_of(payload), altered, *key).error(),
                  MinisignFailure::BadGlobalSignature)
            << c.file;
        Signature other_id = *signature;
        // Only the first byte of the key id changes, and the expected failure is KeyIdMismatch.
        other_id.key_id[0] ^= 1;
        EXPECT_EQ(verify_signature(bytes_of(payload), other_id, *key).error(),
                  MinisignFailure::KeyIdMismatch)
            << c.file;
    }
}

TEST(MinisignParsing, RefusesMalformedFiles) {
    const std::string good = read_file(kData + "payload.txt.minisig");
    // Splits good into lines without their '\n'; because the file ends in a newline, the last find
    // lands at size - 1 and start then reaches size.
    const auto lines = [&] {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < good.size()) {
            std::size_t end = good.find('\n', start);
            out.push_back(good.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }();
    // The four lines are, in order, the untrusted comment, the signature record, the trusted
    // comment and the global signature, as the prefix cases below replace lines[0] and lines[2].
    ASSERT_EQ(lines.size(), 4u);
    // The end mark follows every part, the last one included, so join(lines) rebuilds good
    // exactly.
    auto join = [](std::vector<std::string> parts, const char* end = "\n") {
        std::string text;
        for (const auto& part : parts)
            text += part + end;
        return text;
    };
    std::string record = lines[1];
    std::string alien_algorithm = lines[1];
    // Only one character changes, so the record keeps its length and stays valid base64, and
    // UnknownAlgorithm is the only fault.
    alien_algorithm[1] = 'X';  // "RU…" decodes to "ED"; "RX…" to something else

    struct Case {
        const char* what;
        std::string text;
        std::optional<MinisignFailure> expected;
    };
    const std::vector<Case> cases = {
        {"as written", good, {}},
        {"CRLF line ends", join(lines, "\r\n"), {}},
        {"no final line end", without_newline(good), {}},
        {"empty", "", MinisignFailure::MalformedSignature},
        {"three lines", join({lines[0], lines[1], lines[2]}), MinisignFailure::MalformedSignature},
        {"five lines", join({lines[0], lines[1], lines[2], lines[3], ""}),
         MinisignFailure::MalformedSignature},
        {"untrusted prefix", join({"comment: x", lines[1], lines[2], lines[3]}),
         MinisignFailure::MalformedSignature},
        {"trusted prefix", join({lines[0], lines[1], "trusted: x", lines[3]}),
         MinisignFailure::MalformedSignature},
        {"long trusted comment",
         join({lines[0], lines[1], "trusted comment: " + std::string(8200, 'c'), lines[3]}),
         MinisignFailure::MalformedSignature},
        {"short record", join({lines[0], lines[1].substr(0, 96), lines[2], lines[3]}),
         MinisignFailure::MalformedSignature},
        {"record not base64", join({lines[0], "!" + lines[1].substr(1), lines[2], lines[3]}),
         MinisignFailure::MalformedSignature},
        {"global not base64", join({lines[0], lines[1], lines[2], lines[3] + "A"}),
         MinisignFailure::MalformedSignature},
        {"unknown algorithm", join({lines[0], alien_algorithm, lines[2], lines[3]}),
         MinisignFailure::UnknownAlgorithm},
        {"too large", good + std::string(13000, ' '), MinisignFailure::MalformedSignature},
    };
    for (const Case& c : cases) {
        auto parsed = parse_signature(c.text);
        if (!c.expected) {
            EXPECT_TRUE(parsed) << c.what;
        } else {
            ASSERT_FALSE(parsed) << c.what;
            EXPECT_EQ(parsed.error(), *c.expected) << c.what;
        }
    }

    const std::string pub = read_file(kData + "test.pub");
    // In order: empty text, the comment line alone, a leading "x", an extra line, and the last
    // five base64 characters plus the newline replaced by "AAAA\n", which leaves the key line one
    // character short.
    for (const std::string& bad : {std::string(""), pub.substr(0, pub.find('\n') + 1), "x" + pub,
                                   pub + "extra\n", pub.substr(0, pub.size() - 6) + "AAAA\n"}) {
        EXPECT_FALSE(parse_public_key(bad)) << bad;
    }
    EXPECT_FALSE(parse_public_key_base64("not base64"));
}

TEST(MinisignSignedVersion, NeedsExactlyOneVersionField) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"timestamp:1765000000\tfile:q.tar.gz\tversion:0.1.6", "0.1.6"},
        {"version:0.1.6", "0.1.6"},
        {"version:0.1.6\tfile:x", "0.1.6"},
        {"timestamp:1765000000\tfile:q.tar.gz", "<none>"},
        {"version:0.1.6\tversion:0.1.6", "<none>"},
        {"version:", "<none>"},
        {"file:version:0.1.6", "<none>"},
        {"version: 0.1.6", " 0.1.6"},
        {"", "<none>"},
    };
    for (const auto& [comment, expected] : cases) {
        auto version = signed_version(comment);
        EXPECT_EQ(version ? std::string(*version) : "<none>", expected) << comment;
    }
}

// Keys and signatures made here by Debian's minisign: our verifier and the tool agree, and the
// release rule adds the signed version.
TEST(MinisignRelease, AgreesWithTheToolAndChecksTheSignedVersion) {
    // Each MinisignKey makes its key pair with the tool in its own folder; other exists only to
    // sign with an unrelated key.
    testing::TempFolder temp;
    testing::MinisignKey key(temp / "key");
    testing::MinisignKey other(temp / "other");
    auto public_key = parse_public_key_base64(key.pub_base64());
    ASSERT_TRUE(public_key);
    const std::string package = "package bytes " + std::string(1000, 'p');
    const std::string comment = "timestamp:1765000000\tfile:q.tar.gz\tversion:0.1.6";

    struct Case {
        const char* what;
        std::string bytes;
        std::string signature;
        std::string release;
        std::optional<MinisignFailure> expected;
    };
    const std::string prehashed = key.sign(package, comment);
    const std::string legacy = key.sign(package, comment, true);
    std::string altered_comment = prehashed;
    // 13 is the length of "version:0.1.6"; the case then passes release "0.1.7", so the version
    // rule cannot be what fails.
    altered_comment.replace(altered_comment.find("version:0.1.6"), 13, "version:0.1.7");
    const std::vector<Case> cases = {
        {"prehashed", package, prehashed, "0.1.6", {}},
        {"legacy", package, legacy, "0.1.6", {}},
        {"tampered package", package + "x", prehashed, "0.1.6", MinisignFailure::BadSignature},
        {"other key", package, other.sign(package, comment), "0.1.6",
         MinisignFailure::KeyIdMismatch},
        {"altered trusted comment", package, altered_comment, "0.1.7",
         MinisignFailure::BadGlobalSignature},
        {"signed for another version", package, key.sign(package, "version:0.1.7"), "0.1.6",
         MinisignFailure::VersionMismatch},
        {"no signed version", package, key.sign(package, "timestamp:1765000000"), "0.1.6",
         MinisignFailure::NoSignedVersion},
        {"two signed versions", package, key.sign(package, "version:0.1.6\tversion:0.1.6"), "0.1.6",
         MinisignFailure::NoSignedVersion},
        {"not base64", package, "", "0.1.6", MinisignFailure::MalformedSignature},
    };
    for (const Case& c : cases) {
        // An empty signature marks the not-base64 case, which passes "@@" instead of encoded
        // bytes.
        const std::string encoded = c.signature.empty() ? "@@" : testing::base64_of(c.signature);
        auto verified = verify_release(bytes_of(c.bytes), encoded, *public_key, c.release);
        if (!c.expected) {
            EXPECT_TRUE(verified) << c.what;
        } else {
            ASSERT_FALSE(verified) << c.what;
            EXPECT_EQ(verified.error(), *c.expected) << c.what;
        }
        // The tool judges the signature itself the same way (the version rule is ours alone).
        if (!c.signature.empty()) {
            // The tool checks only the signature, so cases that fail on the version rule count as
            // good signatures for it.
            bool signature_good = !c.expected || *c.expected == MinisignFailure::VersionMismatch ||
                                  *c.expected == MinisignFailure::NoSignedVersion;
            EXPECT_EQ(key.tool_verifies(c.bytes, c.signature), signature_good) << c.what;
        }
    }
}

}  // namespace
}  // namespace quillnest::update
