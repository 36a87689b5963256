/*
 * Table-driven checks for the UTF-8 text helpers: trimming, lower-casing, splitting and counting
 * the bytes taken by a number of characters. Each table pairs an input with its expected output,
 * and streams the input on failure so the broken row shows.
 */
#include "mapping/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::text {
namespace {

// Trimming strips Unicode White_Space, not only ASCII, so no-break, ideographic, line-separator
// and next-line characters go; a zero-width space stays, and stray invalid bytes are kept as text,
// not dropped.
TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    struct Row {
        std::string in;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  ab  ", "ab"},
        {"\u00A0\u3000a b\u2028\u0085\u202F", "a b"},
        {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // not White_Space
        {"\xFF a \xC3", "\xFF a \xC3"},                        // bad UTF-8 is kept
        {" \xC3 ", "\xC3"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(trim(row.in), row.out) << row.in;
}

// Full mappings apply, so one character can lower to two, and a sigma's form depends on whether it
// ends the word.
TEST(LowerCase, FullUnicodeRootRules) {
    struct Row {
        std::string in;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"Password", "password"},
        {"CONTRASE\u00D1A", "contrase\u00F1a"},
        {"\u0130", "i\u0307"},                                     // İ: i and a combining dot
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
        {"\u1E9E", "\u00DF"},                                      // capital sharp s
        {"A\xFF"
         "B",
         "a\xFF"
         "b"},  // bad UTF-8 passes through
    };
    for (const auto& row : rows)
        EXPECT_EQ(lower_case(row.in).view(), row.out) << row.in;
}

TEST(Split, AtWhiteSpaceAndSeparators) {
    std::vector<std::string> pieces;
    // Pieces break at white space and at any byte of the separator set; the empty piece between ;;
    // is not passed to the callback.
    split(" example.com, www.example.org;shop.example.net\u00A0\u3000;;x ", ",;",
          [&](std::string_view piece) { pieces.emplace_back(piece); });
    EXPECT_EQ(pieces, (std::vector<std::string>{"example.com", "www.example.org",
                                                "shop.example.net", "x"}));
    pieces.clear();
    split("  ", ",;", [&](std::string_view piece) { pieces.emplace_back(piece); });
    EXPECT_TRUE(pieces.empty());
}

TEST(PrefixBytes, CountsScalarValues) {
    EXPECT_EQ(prefix_bytes("abc", 2), 2u);
    EXPECT_EQ(prefix_bytes("abc", 9), 3u);
    // A two-byte and a four-byte character make 6 bytes for two values; each invalid byte counts
    // as one value, so two give 2.
    EXPECT_EQ(prefix_bytes("\u00E9\U0001F511x", 2), 6u);
    EXPECT_EQ(prefix_bytes("\xFF\xFFx", 2), 2u);
}

}  // namespace
}  // namespace quillnest::text
