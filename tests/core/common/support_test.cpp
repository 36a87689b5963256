/*
 * Tests the small support pieces: IoError texts, UTC timestamps, system random bytes, version-4
 * UUIDs and the strict base64 codec. The codec is checked against a reference encoder written out
 * in the test. In a sanitizer build, one more test fails if the build was compiled with NDEBUG.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>
#include <string>

#include "common/base64.h"
#include "common/clock.h"
#include "common/os_error.h"
#include "common/random.h"

namespace quillnest {
namespace {

TEST(IoError, SystemAndOwnTexts) {
    // A system error reads as the C library's message followed by the errno value in parentheses,
    // while a custom error is its text alone.
    EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::from_errno(EACCES).text(), "Permission denied (os error 13)");
    EXPECT_EQ(IoError::custom("no file name").text(), "no file name");
    EXPECT_EQ(IoError::from_errno(ENOENT).code(), ENOENT);
}

TEST(Clock, Rfc3339InUtcWithWholeSeconds) {
    // Whole seconds with a trailing Z, and no fraction or offset.
    EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(1772355907), "2026-03-01T09:05:07Z");
    EXPECT_TRUE(std::regex_match(now_rfc3339(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_GT(unix_now(), 1700000000);
}

TEST(Random, FillsTheWholeBuffer) {
    std::vector<std::uint8_t> a(4096), b(4096);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    // Two independent 4096-byte draws being equal has only a negligible chance.
    EXPECT_NE(a, b);
    ASSERT_TRUE(random_u64());
}

TEST(Random, Uuid4TextWithVersionAndVariant) {
    // Lower-case hex in groups of 8-4-4-4-12, with the version digit fixed at 4 and the variant
    // digit one of 8, 9, a or b.
    const std::regex form(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = random_uuid_v4();
        ASSERT_TRUE(id);
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    // 64 draws must give 64 distinct texts.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace quillnest

namespace quillnest {
namespace {

std::string as_string(const std::optional<std::vector<std::uint8_t>>& bytes) {
    // Refusals print as <refused>, so a single table holds both decodings and refusals.
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<refused>";
}

// Only the padded standard alphabet is accepted: no missing padding, blanks, line feeds, URL-safe
// characters, bytes above ASCII or embedded zero. TR== is refused because R leaves nonzero bits
// after the one decoded byte: T and R give 010011 010001, of which 01001101 makes M and 0001 is
// left over.
TEST(Base64, StrictPaddedStandardAlphabet) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"TQ", "<refused>"},           // padding missing
        {"TQ=", "<refused>"},
        {"TR==", "<refused>"},         // unused low bits set
        {"TWF=", "<refused>"},
        {"TQ==TQ==", "<refused>"},     // padding inside
        {"T===", "<refused>"},
        {"====", "<refused>"},
        {"TW Fu", "<refused>"},
        {"TWFu\n", "<refused>"},
        {"-_-_", "<refused>"},         // URL alphabet
        {"\xC3\xA9\xC3\xA9", "<refused>"},  // beyond ASCII is no digit, not "/"
        {std::string("TW\0u", 4), "<refused>"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(as_string(decode_base64(text)), expected) << text;
    }
}

// Long texts go eight characters at a time both ways: every length encodes as a plain encoder
// writes it and decodes back, and a bad character at every place of a block is refused.
TEST(Base64, LongTextsDecodeAsShortOnes) {
    // A reference encoder. Each group of up to three bytes becomes a 24-bit value split into four
    // 6-bit indices, and each byte missing from the last group turns one trailing character into
    // =. So one byte gives two characters and ==.
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        std::string text;
        for (std::size_t i = 0; i < n; i += 3) {
            std::uint32_t v = std::uint32_t(bytes[i]) << 16;
            if (i + 1 < n) v |= std::uint32_t(bytes[i + 1]) << 8;
            if (i + 2 < n) v |= bytes[i + 2];
            text += kAlphabet[v >> 18];
            text += kAlphabet[(v >> 12) & 63];
            text += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
            text += i + 2 < n ? kAlphabet[v & 63] : '=';
        }
        EXPECT_EQ(encode_base64(std::span<const std::uint8_t>(bytes.data(), n)), text) << n;
        EXPECT_EQ(base64_length(n), text.size()) << n;
        auto decoded = decode_base64(text);
        ASSERT_TRUE(decoded) << n;
        EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.begin() + n))
            << n;
        EXPECT_EQ(base64_decoded_size(text), n);
        // Every character before the final group of four is replaced by * in turn, and each such
        // text must be refused.
        for (std::size_t at = 0; at + 4 < text.size(); ++at) {
            std::string bad = text;
            bad[at] = '*';
            EXPECT_FALSE(decode_base64(bad)) << n << " " << at;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build is the one whose asserts run: there they guard every unit test.
TEST(SanitizerBuild, KeepsAsserts) {
#if defined(NDEBUG)
    // NDEBUG would compile every assert away.
    FAIL() << "the sanitizer build is compiled with NDEBUG, so no assert runs";
#endif
}
#endif

}  // namespace
}  // namespace quillnest
