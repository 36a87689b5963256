/*
 * Checks the zxcvbn estimator against fixed expectations: score, exact guesses and warning for
 * each kind of pattern, the full feedback, the ranking of user words, the agreement between the
 * long-text shortcuts and the full search, detection of long repetitions, and UTF-8 decoding and
 * lower-casing. Most calls pass a fixed reference_year so that year and date guesses do not drift.
 * Guesses are compared as exact doubles, so values such as 3889.0000000000005 must match to the
 * last bit. Long inputs are built from seeded std::mt19937 generators, whose sequence the standard
 * fixes, so each run sees the same texts.
 */
#include "strength/zxcvbn/zxcvbn.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "strength/zxcvbn/matching.h"
#include "strength/zxcvbn/text.h"

namespace quillnest::zxcvbn {
namespace {

// The position in this list gives the rank: "quillnest" is 1 and "master" is 4, which is why those
// rows expect 2 and 5 guesses.
constexpr std::string_view kUserWords[] = {"quillnest", "quill nest", "password", "master"};
// The rows below were rated by zxcvbn 4.4.2 in 2026; dates and years depend on the year.
constexpr Options kIn2026{.reference_year = 2026};
// Never compared; a row with score 4 instead checks that guesses is empty.
constexpr double kScore4 = 0;  // guesses are not kept for a score of 4

struct Row {
    std::string_view password;
    int score;
    double guesses;
    Warning warning;
};

TEST(Zxcvbn, AgreesWithTheReferenceOnEachPattern) {
    const std::vector<Row> rows = {
        // dictionaries: rank, capitals, l33t, reversed
        {"password", 0, 3.0, Warning::top_10_password},
        {"qwerty", 0, 5.0, Warning::top_10_password},
        {"iloveyou", 0, 48.0, Warning::top_100_password},
        {"Password1", 0, 379.0, Warning::very_common_password},
        {"PASSWORD", 0, 5.0, Warning::top_10_password},
        {"p@ssw0rd", 0, 9.0, Warning::similar_to_common_password},
        {"drowssap", 0, 5.0, Warning::similar_to_common_password},
        {"P4$$w0rd!", 1, 11100.0, Warning::similar_to_common_password},
        {"h1ll5", 1, 5253.0, Warning::word_by_itself},
        {"c0rr3ct", 1, 4561.0, Warning::none},
        {"johnsmith", 1, 15000.0, Warning::common_names},
        {"jennifer", 0, 7.0, Warning::names_by_themselves},
        {"Wikipedia", 1, 10627.0, Warning::word_by_itself},
        {"mississippi", 1, 1775.0, Warning::word_by_itself},
        {"thereforeunto", 2, 6142384.0, Warning::none},
        // the user's words, ranked 1 to 4 in the order given
        {"quillnest", 0, 2.0, Warning::none},
        {"quill nest", 0, 3.0, Warning::none},
        {"QUILLNEST", 0, 3.0, Warning::none},
        {"tsenlliuq", 0, 3.0, Warning::none},
        {"qu1lln3st", 0, 5.0, Warning::none},
        {"master", 0, 5.0, Warning::none},
        // keyboards
        {"qwertyuiop", 0, 23.0, Warning::top_100_password},
        {"asdfghjkl;", 1, 3889.0000000000005, Warning::straight_rows},
        {"zxcvbnm,./", 1, 3889.0000000000005, Warning::straight_rows},
        {"!@#$%^&*()", 1, 7777.000000000001, Warning::straight_rows},
        {"qazwsxedc", 0, 239.0, Warning::very_common_password},
        {"1qaz2wsx3edc", 0, 1001.0, Warning::very_common_password},
        {"7418529630", 1, 20916.0, Warning::very_common_password},
        {"2024", 1, 8007.346666666665, Warning::short_keyboard_patterns},
        // repeats and sequences
        {"aaaaaaaaaa", 0, 121.0, Warning::repeated_characters},
        {"abcabcabcabc", 0, 53.0, Warning::repeated_groups},
        {"aabaab", 1, 2003.0, Warning::repeated_groups},
        {"|3|3|3", 0, 304.0, Warning::repeated_groups},
        {"19741974", 0, 107.0, Warning::repeated_groups},
        {"ab\nab\nab", 2, 100000001.0, Warning::none},  // a repeat stops at a line feed
        {"abcdefghij", 0, 41.0, Warning::sequences},
        {"9876543210", 0, 81.0, Warning::sequences},
        {"acegikmoqs", 0, 41.0, Warning::sequences},
        {"ΑΒΓΔΕΖΗΘ", 0, 209.0, Warning::sequences},
        // years and dates
        {"1987", 0, 40.0, Warning::recent_years},
        {"2019", 0, 21.0, Warning::recent_years},
        {"11/11/1991", 1, 51101.0, Warning::dates},
        {"1991-07-04", 1, 51101.0, Warning::dates},
        {"4.7.1976", 1, 73001.0, Warning::dates},
        // bruteforce, at the edge of score 4, and beyond ASCII
        {"kX9#mQ2$vL", 3, 10000000001.0, Warning::none},
        {"correcthorsebatterystaple", 4, kScore4, Warning::none},
        {"Tr0ub4dor&3", 4, kScore4, Warning::none},
        {"İstanbul", 2, 100000001.0, Warning::none},
        {"ΣΊΣΥΦΟΣ", 2, 10000001.0, Warning::none},
        {"😀😁😂🤣", 2, 100000001.0, Warning::none},
        {"пароль123", 3, 100010000.0, Warning::none},
        {"x", 0, 12.0, Warning::none},
        {"", 0, 1.0, Warning::none},
    };
    // Every row checks score and warning; guesses are checked exactly only below score 4.
    for (const auto& row : rows) {
        const Estimate e = estimate(row.password, kUserWords, kIn2026);
        EXPECT_EQ(e.score, row.score) << row.password;
        if (row.score == 4) {
            EXPECT_FALSE(e.guesses) << row.password;
        } else {
            // value_or(-1) makes a missing guesses value fail against every row, since no row
            // expects a negative count.
            EXPECT_EQ(e.guesses.value_or(-1), row.guesses) << row.password;
        }
        EXPECT_EQ(e.feedback.warning, row.warning) << row.password;
    }
}

TEST(Zxcvbn, FeedbackAsTheReferenceGivesIt) {
    struct FeedbackRow {
        std::string_view password;
        Feedback feedback;
    };
    using enum Suggestion;
    // The empty password gets the two default suggestions. Rows at score 3 or 4 expect a default
    // Feedback, meaning no warning and no suggestions.
    const std::vector<FeedbackRow> rows = {
        {"", {Warning::none, {use_a_few_words, no_need_for_symbols}}},
        {"Password1", {Warning::very_common_password, {add_another_word, capitalization}}},
        {"MASTERPASSWORD",
         {Warning::similar_to_common_password, {add_another_word, all_uppercase}}},
        {"P4$$w0rd!",
         {Warning::similar_to_common_password,
          {add_another_word, capitalization, predictable_substitutions}}},
        {"drowssap", {Warning::similar_to_common_password, {add_another_word, reversed_words}}},
        {"asdfghjkl;", {Warning::straight_rows, {add_another_word, longer_keyboard_pattern}}},
        {"1991",
         {Warning::recent_years, {add_another_word, avoid_recent_years, avoid_associated_years}}},
        {"11/11/1991", {Warning::dates, {add_another_word, avoid_associated_dates}}},
        {"aaaaaa", {Warning::repeated_characters, {add_another_word, avoid_repeats}}},
        {"abcdef", {Warning::sequences, {add_another_word, avoid_sequences}}},
        {"thereforeunto", {Warning::none, {add_another_word}}},
        {"bluehousecar", {}},  // score 3: no feedback
        {"Tr0ub4dor&3", {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(estimate(row.password, kUserWords, kIn2026).feedback, row.feedback)
            << row.password;
    }
    // Spot checks of the enum-to-text mapping; Warning::none maps to the empty string, so a hint
    // can fall through to a suggestion.
    EXPECT_EQ(text(Warning::repeated_groups),
              "Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\".");
    EXPECT_EQ(text(Suggestion::predictable_substitutions),
              "Predictable substitutions like '@' instead of 'a' don't help very much.");
    EXPECT_EQ(text(Warning::none), "");
}

TEST(Zxcvbn, UserWordsAreRankedInTheOrderGiven) {
    struct RankRow {
        std::vector<std::string_view> words;
        std::string_view password;
        double guesses;  // the rank plus one for a word alone
    };
    // Guesses are the rank plus one. With {"master", "quillnest"}, "master" is rank 1, giving 2. A
    // duplicated word takes its last place, rank 3, giving 4. The upper-case entry is lower-cased
    // to rank 1, and two capitals multiply it by 45, plus 1, giving 46. With no user words, the
    // password is split into list words.
    const std::vector<RankRow> rows = {
        {{"quillnest", "quill nest", "password", "master"}, "quillnest", 2},
        {{"quillnest", "quill nest", "password", "master"}, "master", 5},
        {{"master", "quillnest"}, "master", 2},
        {{"quillnest", "x", "quillnest"}, "quillnest", 4},  // the last place counts
        {{"QUILLNEST"}, "QuillNest", 46},  // lower-cased; two capitals cost 45 variations
        {{}, "quillnest", 591010000},      // "quill" and "nest" from the lists
    };
    for (const auto& row : rows) {
        EXPECT_EQ(estimate(row.password, row.words).guesses.value_or(-1), row.guesses)
            << row.password << " with " << row.words.size() << " words";
    }
}

// Texts long enough for the shortcuts: their results must be those of the full search.
std::vector<std::string> long_texts() {
    // A fixed seed keeps the generated texts, and thus any failure, the same on every run.
    std::mt19937 random(7);
    // Draws n characters from `from`, chosen by modulo of the generator's output.
    auto pick = [&](std::string_view from, std::size_t n) {
        std::string s;
        for (std::size_t k = 0; k < n; ++k)
            s += from[random() % from.size()];
        return s;
    };
    // Each case aims at a shortcut: a 500-character run, a run that ends in a common password, and
    // two dictionary words separated by long filler.
    std::vector<std::string> texts = {
        std::string(500, 'a'),
        std::string(499, 'a') + "iloveyou",
        "password" + std::string(300, 'x') + "password",
    };
    // "abc" 120 times, 360 characters, which then gets a strong tail or dates around it.
    std::string abc;
    for (int k = 0; k < 120; ++k)
        abc += "abc";
    texts.push_back(abc);
    texts.push_back(abc + "Tr0ub4dor&3");
    texts.push_back("2019" + abc + "11/11/1991");
    // 300 consecutive code points from U+4E00 to U+4F2B, encoded as three-byte UTF-8. The lead
    // byte 0xE4 is fixed because every one of them has 4 as its top four bits. For example, U+4E00
    // gives E4 B8 80: (0x4E00 >> 6) & 0x3F is 0x38, and 0x80 | 0x38 is 0xB8.
    std::string sequence;
    for (char16_t c = u'\u4e00'; c < u'\u4e00' + 300; ++c) {
        sequence += "\xe4";
        sequence += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        sequence += static_cast<char>(0x80 | (c & 0x3F));
    }
    texts.push_back(sequence);
    // 30 random texts, cycling through three alphabets. Each has a prefix of 50 to 449 characters,
    // then a group of 1 to 5 letters from "xyz" repeated 2 to 81 times, then a suffix of 0 to 59
    // characters. None of the alphabets holds x, y or z, so the repeated group stands apart from
    // its surroundings.
    for (int k = 0; k < 30; ++k) {
        const std::string alphabet = k % 3 == 0 ? "ab" : k % 3 == 1 ? "abcdefghij0123!@#" : "a1!|";
        std::string text = pick(alphabet, 50 + random() % 400);
        std::string part = pick("xyz", 1 + random() % 5);
        for (std::size_t r = 0, times = 2 + random() % 80; r < times; ++r)
            text += part;
        texts.push_back(text + pick(alphabet, random() % 60));
    }
    return texts;
}

TEST(Zxcvbn, ShortcutsForLongTextsChangeNothing) {
    for (const auto& text : long_texts()) {
        const Estimate fast = estimate(text, kUserWords, kIn2026);
        // The same call with the shortcuts turned off gives the full-search baseline. Score,
        // guesses and feedback must all be identical.
        const Estimate full =
            estimate(text, kUserWords, {.reference_year = 2026, .shortcut = false});
        EXPECT_EQ(fast.score, full.score) << text;
        EXPECT_EQ(fast.guesses, full.guesses) << text;
        EXPECT_EQ(fast.feedback, full.feedback) << text;
    }
}

TEST(Zxcvbn, LongTextsKeepTheirScore) {
    // A repeat grows its guesses with its length only: 10,000 times "a" still scores 1.
    const Estimate repeat = estimate(std::string(10000, 'a'), kUserWords);
    EXPECT_EQ(repeat.score, 1);
    EXPECT_EQ(repeat.guesses.value_or(-1), 120001.0);
    EXPECT_EQ(repeat.feedback.warning, Warning::repeated_characters);

    // 10,000 characters drawn from the 95 printable ASCII values ' ' through '~'. Such random text
    // must reach score 4.
    std::mt19937 random(1);
    std::string pasted;
    for (int k = 0; k < 10000; ++k)
        pasted += static_cast<char>(' ' + random() % 95);
    EXPECT_EQ(estimate(pasted, kUserWords).score, 4);
}

TEST(Zxcvbn, LongRepetitions) {
    struct RepetitionRow {
        std::u16string_view text;
        std::size_t min_length;
        bool found;
    };
    // The rows expect a find only where a block of at least min_length characters is two or more
    // whole copies of one group. "abab" is found at 4 but not 5, and "xabcabx" is not found
    // because "abcab" is not two whole copies.
    const std::vector<RepetitionRow> rows = {
        {u"abab", 4, true},       {u"abab", 5, false},        {u"xabcabcx", 6, true},
        {u"xabcabx", 4, false},   {u"aaaa", 2, true},         {u"abcdefgh", 2, false},
        {u"abcabcabcd", 9, true}, {u"abcabcabcd", 10, false}, {u"zabababz", 6, true},
    };
    for (const auto& row : rows) {
        // The text is printed by narrowing each UTF-16 unit to char, which works because every row
        // here is ASCII.
        EXPECT_EQ(has_long_repetition(row.text, row.min_length), row.found)
            << std::string(row.text.begin(), row.text.end()) << " " << row.min_length;
    }
}

TEST(ZxcvbnText, Utf8AsTheReferenceSeesIt) {
    struct Utf8Row {
        std::string_view utf8;
        std::u16string_view utf16;
        std::size_t scalars;
    };
    // Invalid UTF-8 becomes U+FFFD: one per maximal subpart, so a truncated "\xe2\x82" gives one
    // replacement, while an encoded surrogate or an overlong form gives one per byte. Each
    // replacement counts as a scalar value. The emoji is two UTF-16 units but one scalar value.
    const std::vector<Utf8Row> rows = {
        {"abc", u"abc", 3},
        {"\xc3\xa9", u"\u00e9", 1},
        {"\xf0\x9f\x98\x80", u"\U0001F600", 1},      // a surrogate pair, one scalar value
        {"\xc3", u"\uFFFD", 1},                      // truncated
        {"\xe2\x82", u"\uFFFD", 1},                  // one maximal subpart
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", 3},  // an encoded surrogate
        {"\xff"
         "a",
         u"\uFFFDa", 2},
        {"\xc0\xaf", u"\uFFFD\uFFFD", 2},  // overlong
    };
    for (const auto& row : rows) {
        const Text text = utf8_to_utf16(row.utf8);
        EXPECT_EQ(view(text), row.utf16) << row.scalars;
        EXPECT_EQ(count_scalar_values(row.utf8), row.scalars);
    }
    // Lower-casing can change the length: U+0130 becomes 'i' plus U+0307. It also depends on
    // context: the sigma at the end of the word becomes the final form U+03C2.
    EXPECT_EQ(view(to_lower(u"İA")), u"i\u0307a");
    EXPECT_EQ(view(to_lower(u"\u039f\u0394\u039f\u03a3")),
              u"\u03bf\u03b4\u03bf\u03c2");  // final sigma
}

}  // namespace
}  // namespace quillnest::zxcvbn
