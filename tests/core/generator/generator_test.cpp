/*
 * Tests password and passcode generation by driving it with ScriptedRandom, so every draw, and the
 * order the generator consumes them in, is fixed and checkable. Options map to alphabets, minimums
 * and a length kept within 5 to 128. random_index redraws values that would bias its result. A
 * password draws its minimums, then the fill, then a shuffle; a passcode draws the number's place,
 * the number, the words and the symbol. The last tests check the built-in word list, that a
 * failing source becomes an error, and passwords from the real system source.
 */
#include "generator/generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace quillnest::generator {
namespace {

// Hands out the given 32-bit values in order, then fails like a broken system source.
class ScriptedRandom final : public RandomSource {
  public:
    explicit ScriptedRandom(std::vector<std::uint32_t> draws) : draws_(std::move(draws)) {}

    // Once the script runs out, every call fails with EIO. A test can therefore check both how
    // many draws were used and what the generator does when there are too few.
    std::expected<std::uint32_t, IoError> next_u32() override {
        if (used_ == draws_.size())
            return std::unexpected(IoError::from_errno(EIO));
        return draws_[used_++];
    }
    std::size_t used() const { return used_; }

  private:
    std::vector<std::uint32_t> draws_;
    std::size_t used_ = 0;
};

// The default alphabets leave out the look-alikes I, O, l, o, 0 and 1.
constexpr std::string_view kCapitals = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kSmall = "abcdefghijkmnpqrstuvwxyz";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kSymbols = "!@#$%^&*?-_+=~";

TEST(Generator, OptionsGiveClassesAndLength) {
    PasswordOptions defaults;
    PasswordOptions none{
        .uppercase = false, .lowercase = false, .numbers = false, .symbols = false};
    PasswordOptions none_all = none;
    none_all.avoidAmbiguous = false;
    PasswordOptions lookalikes{.avoidAmbiguous = false};
    PasswordOptions most{.length = 10, .minNumbers = 9, .minSymbols = 9};
    PasswordOptions capped{.minNumbers = 50};
    PasswordOptions no_digits{.numbers = false, .minNumbers = 9};
    PasswordOptions no_minimum{.minNumbers = 0};
    struct Row {
        const char* name;
        PasswordOptions options;
        std::vector<CharacterClass> classes;
        std::size_t length;
    };
    // With every class off, small letters remain, and turning avoidAmbiguous off appends the
    // look-alikes to each alphabet. A minimum is capped at 9 and dropped along with its class,
    // while a minimum of 0 still keeps the class. Minimums can raise the length: 1 + 1 + 9 + 9 =
    // 20 exceeds the asked 10, so the length is 20.
    const std::vector<Row> rows = {
        {"defaults", defaults, {{kCapitals, 1}, {kSmall, 1}, {kDigits, 1}, {kSymbols, 1}}, 20},
        {"no class", none, {{kSmall, 1}}, 20},
        {"no class, look-alikes", none_all, {{"abcdefghijkmnpqrstuvwxyzlo", 1}}, 20},
        {"look-alikes",
         lookalikes,
         {{"ABCDEFGHJKLMNPQRSTUVWXYZIO", 1},
          {"abcdefghijkmnpqrstuvwxyzlo", 1},
          {"2345678901", 1},
          {kSymbols, 1}},
         20},
        {"minimums 9 and 9, length 10",
         most,
         {{kCapitals, 1}, {kSmall, 1}, {kDigits, 9}, {kSymbols, 9}},
         20},
        {"minNumbers 50", capped, {{kCapitals, 1}, {kSmall, 1}, {kDigits, 9}, {kSymbols, 1}}, 20},
        {"digits off", no_digits, {{kCapitals, 1}, {kSmall, 1}, {kSymbols, 1}}, 20},
        {"minNumbers 0",
         no_minimum,
         {{kCapitals, 1}, {kSmall, 1}, {kDigits, 0}, {kSymbols, 1}},
         20},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(character_classes(row.options), row.classes) << row.name;
        EXPECT_EQ(password_length(row.options), row.length) << row.name;
    }

    struct LengthRow {
        std::uint64_t wanted;
        std::size_t length;
    };
    // Asked lengths are clamped to 5 through 128, the largest 64-bit value included.
    for (auto [wanted, length] : std::vector<LengthRow>{
             {0, 5}, {3, 5}, {5, 5}, {6, 6}, {128, 128}, {129, 128}, {500, 128}, {~0ull, 128}}) {
        PasswordOptions options{.length = wanted};
        EXPECT_EQ(password_length(options), length) << "length " << wanted;
    }
}

TEST(Generator, RandomIndexRejectsTheTopDraws) {
    struct Row {
        std::uint32_t n;
        std::vector<std::uint32_t> draws;  // the rejected ones, then the accepted one
        std::uint32_t answer;
    };
    // A draw is redrawn when it is at or above 4294967295 − (4294967295 mod n). For n = 90 that
    // bound is 4294967220, so the first two draws are rejected and the answer is 4294967219 mod
    // 90. For n = 8 the bound is 4294967288, and for n = 1 only 4294967295 is redrawn.
    const std::vector<Row> rows = {
        {90, {4294967220u, 4294967295u, 4294967219u}, 4294967219u % 90},
        {10, {4294967290u, 4294967289u}, 9},
        {8, {4294967288u, 4294967295u, 4294967287u}, 7},
        {1, {4294967295u, 4294967294u}, 0},
        {4294967295u, {4294967295u, 4294967294u}, 4294967294u},
        {1295, {0}, 0},
    };
    for (const auto& row : rows) {
        ScriptedRandom random(row.draws);
        auto index = random_index(row.n, random);
        ASSERT_TRUE(index) << "n = " << row.n;
        EXPECT_EQ(*index, row.answer) << "n = " << row.n;
        EXPECT_EQ(random.used(), row.draws.size()) << "n = " << row.n;
    }
}

TEST(Generator, PasswordDrawsInTheFixedOrder) {
    // 5 characters: one of each class, one fill from all 70 characters, then the shuffle.
    // The first fill draw is the lowest one rejected for 70 (4294967295 mod 70 = 45).
    ScriptedRandom random({0, 1, 2, 3, 4294967250u, 69, /* shuffle */ 0, 3, 1, 0});
    // With default alphabets of 24, 24, 8 and 14 there are 70 characters. Draws 0 to 3 give A, b,
    // 4 and $; the fill then rejects 4294967250 and takes 69, the last symbol ~. The shuffle draws
    // one index for each place from the end, each bounded by that place.
    PasswordOptions options{.length = 5};
    auto password = make_password(options, random);
    ASSERT_TRUE(password);
    // Before the shuffle: A b 4 $ ~. Swaps (4,0), (3,3), (2,1), (1,0).
    EXPECT_EQ(*password, "4~b$A");
    // The one rejected draw makes 10 draws instead of 9.
    EXPECT_EQ(random.used(), 10u);
}

TEST(Generator, MinimumsComeFirstAndTheFillUsesAllAlphabets) {
    // minNumbers 3 and no symbols: capital, small, three digits, then the fill of 5 from 56.
    std::vector<std::uint32_t> draws = {23, 23, 0, 1, 7, 0, 24, 48, 55, 23};
    // 23 gives Z and z, then 0, 1 and 7 give 2, 3 and 9. The fill indexes capitals, small letters
    // and digits in that order, so 0, 24, 48, 55 and 23 give A, a, 2, 9 and Z. Each shuffle draw
    // for place i is i itself, a swap of a place with itself.
    for (std::uint32_t i = 9; i >= 1; --i)
        draws.push_back(i);  // the shuffle keeps the order
    ScriptedRandom random(draws);
    PasswordOptions options{.length = 10, .symbols = false, .minNumbers = 3};
    auto password = make_password(options, random);
    ASSERT_TRUE(password);
    EXPECT_EQ(*password, "Zz239Aa29Z");
    EXPECT_EQ(random.used(), draws.size());
}

TEST(Generator, PasscodeDrawsInTheFixedOrder) {
    const auto& words = word_list();
    ASSERT_EQ(words.size(), 1295u);
    struct Row {
        const char* name;
        PasscodeOptions options;
        std::vector<std::uint32_t> draws;
        const char* passcode;
    };
    // The number is the draw plus 10, always two digits, so 5 gives 15 and 89 gives 99. Words
    // index word_list directly, and the symbol is attached to the last token without a blank. A
    // place draw comes first only when a number is wanted.
    const std::vector<Row> rows = {
        // position, number, word, word, word, symbol
        {"number first", {}, {0, 5, 0, 1294, 1, 9}, "15 acid zoom acorn?"},
        // position 3 of 3: the number comes last and the symbol sticks to it
        {"number last", {}, {3, 0, 1, 2, 89, 0}, "acid acorn acre 99~"},
        {"number between", {.symbol = false}, {1, 0, 40, 1, 2}, "acid 50 acorn acre"},
        {"words only", {.number = false, .symbol = false}, {0, 1, 2}, "acid acorn acre"},
        {"symbol only", {.number = false}, {1284, 1285, 0, 4}, "yield yodel acid$"},
    };
    for (const auto& row : rows) {
        ScriptedRandom random(row.draws);
        auto passcode = make_passcode(row.options, random);
        ASSERT_TRUE(passcode) << row.name;
        EXPECT_EQ(*passcode, row.passcode) << row.name;
        EXPECT_EQ(random.used(), row.draws.size()) << row.name;
    }
}

TEST(Generator, PasscodeWordCountIsClamped) {
    // Word counts are clamped to 3 through 8, counted as blanks plus one, with no blank at either
    // end.
    for (auto [wanted, count] : std::vector<std::pair<std::uint64_t, std::size_t>>{
             {0, 3}, {1, 3}, {2, 3}, {3, 3}, {8, 8}, {9, 8}, {~0ull, 8}}) {
        auto passcode = make_passcode({.words = wanted, .number = false, .symbol = false});
        ASSERT_TRUE(passcode);
        std::string_view text = passcode->view();
        EXPECT_EQ(std::count(text.begin(), text.end(), ' ') + 1u, count) << "words " << wanted;
        EXPECT_FALSE(text.starts_with(' ') || text.ends_with(' '));
    }
}

TEST(Generator, BuiltInWordListIsTheNumberedText) {
    const std::string_view text = word_list_text();
    ASSERT_EQ(text.size(), 13660u);
    std::size_t line = 0, start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        ASSERT_NE(end, std::string_view::npos) << "the last line ends with a line feed";
        const std::string_view row = text.substr(start, end - start);
        std::string dice;
        for (std::size_t k = line, digit = 0; digit < 4; ++digit, k /= 6) {
            dice.insert(dice.begin(), static_cast<char>('1' + k % 6));
        }
        ASSERT_EQ(row.substr(0, 5), dice + "\t") << "line " << line;
        const std::string_view word = row.substr(5);
        EXPECT_TRUE(word.size() >= 3 && word.size() <= 5) << word;
        start = end + 1;
        ++line;
    }
    EXPECT_EQ(line, 1296u);
    EXPECT_NE(text.find("6652\tyo-yo\n"), std::string_view::npos);

    // The list keeps line order and leaves out yo-yo only.
    const auto& words = word_list();
    ASSERT_EQ(words.size(), 1295u);
    EXPECT_EQ(words.front(), "acid");
    EXPECT_EQ(words[1284], "yield");
    EXPECT_EQ(words[1285], "yodel");
    EXPECT_EQ(words.back(), "zoom");
    EXPECT_TRUE(std::none_of(words.begin(), words.end(),
                             [](std::string_view w) { return w.contains('-'); }));
    // word_list returns the same object on every call.
    EXPECT_EQ(&word_list(), &words);
}

TEST(Generator, AFailingRandomSourceIsAnError) {
    // Length 5 takes 9 draws when none is rejected: four minimums, one fill and four for the
    // shuffle. Any shortfall must surface as the wrapped EIO text.
    for (std::size_t available = 0; available < 9; ++available) {  // 9 are needed
        std::vector<std::uint32_t> draws(available, 0);
        ScriptedRandom random(draws);
        auto password = make_password({.length = 5}, random);
        ASSERT_FALSE(password) << available << " draws";
        EXPECT_EQ(password.error().text(),
                  "Couldn't get random numbers from the system: Input/output error (os error 5)");
    }
    ScriptedRandom random({0, 0});
    // Two draws are fewer than the six a default passcode takes, as in the first row of the
    // passcode table.
    EXPECT_FALSE(make_passcode({}, random));
}

TEST(Generator, SystemPasswordsHaveEveryClass) {
    for (int round = 0; round < 200; ++round) {
        // With real system randomness, every password made from default options has each class,
        // because minimums come first, and has no look-alike.
        auto password = make_password({});
        ASSERT_TRUE(password);
        std::string_view text = password->view();
        ASSERT_EQ(text.size(), 20u);
        auto has = [&](std::string_view set) {
            return text.find_first_of(set) != std::string_view::npos;
        };
        EXPECT_TRUE(has(kCapitals) && has(kSmall) && has(kDigits) && has(kSymbols)) << text;
        EXPECT_FALSE(has("IOlo01")) << text;
    }
    // All classes off: small letters only, at the asked length.
    auto password = make_password({.length = 128,
                                   .uppercase = false,
                                   .lowercase = false,
                                   .numbers = false,
                                   .symbols = false});
    ASSERT_TRUE(password);
    EXPECT_EQ(password->size(), 128u);
    EXPECT_EQ(password->view().find_first_not_of(kSmall), std::string_view::npos);
}

}  // namespace
}  // namespace quillnest::generator
