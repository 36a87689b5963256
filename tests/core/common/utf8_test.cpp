#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::utf8 {
namespace {

// Each maximal ill-formed prefix is one U+FFFD; well-formed text comes through unchanged.
TEST(Utf8, IllFormedPrefixesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Row {
        std::string input;
        std::string lossy;
        bool valid;
    };
    const Row rows[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", true},
        {"\xC0\xAF", r + r, false},                  // overlong lead bytes are never valid
        {"\xE0\x80\xAF", r + r + r, false},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r, false},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
        {"\xE2\x82", r, false},                      // cut short at the end
        {"\xE2\x82x", r + "x", false},               // cut short before ASCII
        {"\xF0\x9F\x94", r, false},
        {"\x80\xBF", r + r, false},                               // lone continuation bytes
        {"0123456789abcdef\xFF", "0123456789abcdef" + r, false},  // after an ASCII run
    };
    for (const auto& row : rows) {
        EXPECT_EQ(lossy(row.input), row.lossy) << row.input;
        EXPECT_EQ(is_valid(row.input), row.valid) << row.input;
    }
}

TEST(Utf8, NextReadsOneScalarValue) {
    EXPECT_EQ(next("\xF0\x9F\x94\x91").scalar, U'\U0001F511');
    EXPECT_EQ(next("\xF0\x9F\x94\x91").length, 4u);
    EXPECT_EQ(next("\xF0\x9F\x94").length, 3u);
    EXPECT_EQ(next("\xF0\x9F\x94").scalar, kReplacement);
    std::string out;
    for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F511'})
        append(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91");
}

}  // namespace
}  // namespace quillnest::utf8
