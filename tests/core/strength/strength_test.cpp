#include "strength/strength.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quillnest {

void PrintTo(const StrengthRating& r, std::ostream* out) {
    *out << "{" << (r.score ? std::to_string(*r.score) : "null") << ", \"" << r.label << "\", \""
         << r.hint << "\"}";
}

namespace {

constexpr std::string_view kUserWords[] = {"quillnest", "quill nest", "password", "master"};

std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int k = 0; k < times; ++k)
        out += unit;
    return out;
}

TEST(Strength, RatesAsTheHintRulesSay) {
    struct Row {
        std::string password;
        StrengthRating rating;
    };
    const std::vector<Row> rows = {
        {"", {std::nullopt, "", "Use at least 10 characters."}},
        {"a", {0, "Too short", "1 characters so far. At least 10 are needed."}},
        {"password1", {0, "Too short", "9 characters so far. At least 10 are needed."}},
        // Characters are Unicode scalar values, not bytes: nine of two bytes are still nine.
        {repeat("é", 9), {0, "Too short", "9 characters so far. At least 10 are needed."}},
        {repeat("😀", 9), {0, "Too short", "9 characters so far. At least 10 are needed."}},
        // From 10 on, the estimator: its warning, else its first suggestion.
        {"password12", {1, "Weak", "This is a very common password."}},
        {"quill nest", {0, "Very weak", "Add another word or two. Uncommon words are better."}},
        {"aaaaaaaaaa", {0, "Very weak", "Repeats like \"aaa\" are easy to guess."}},
        {"xkcdpassword", {2, "Fair", "This is similar to a commonly used password."}},
        {"correcthorse1", {2, "Fair", "Add another word or two. Uncommon words are better."}},
        // Score 3 comes without feedback.
        {"bluehousecar", {3, "Good", "Add another word to make it stronger."}},
        {"kX9#mQ2$vL", {3, "Good", "Add another word to make it stronger."}},
        {"Tr0ub4dor&3", {4, "Strong", "Write it down and keep it somewhere safe at home."}},
        {"correct horse battery staple",
         {4, "Strong", "Write it down and keep it somewhere safe at home."}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rate_password(row.password, kUserWords), row.rating) << row.password;
    }

    // Ten two-byte characters reach the estimator.
    const StrengthRating ten = rate_password(repeat("é", 10), kUserWords);
    EXPECT_EQ(ten.score, 0);
    EXPECT_EQ(ten.label, "Very weak");
    EXPECT_EQ(ten.hint, "Repeats like \"aaa\" are easy to guess.");
}

TEST(Strength, HintRules) {
    using zxcvbn::Suggestion;
    using zxcvbn::Warning;
    struct Row {
        zxcvbn::Estimate estimate;
        std::string_view hint;
    };
    const std::vector<Row> rows = {
        // A score of 4 gets the write-it-down advice whatever feedback comes with it.
        {{4, {}, {Warning::dates, {Suggestion::avoid_sequences}}},
         "Write it down and keep it somewhere safe at home."},
        {{2, {}, {Warning::dates, {Suggestion::add_another_word}}},
         "Dates are often easy to guess."},
        {{1, {}, {Warning::none, {Suggestion::reversed_words, Suggestion::avoid_sequences}}},
         "Reversed words aren't much harder to guess."},
        {{3, {}, {}}, "Add another word to make it stronger."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(strength_hint(row.estimate), row.hint);
}

TEST(Strength, UserWordsReachTheEstimator) {
    // The order of the words shows in the estimator's guesses (zxcvbn_test); here, that they
    // arrive at all: twice the first user word is very weak, without it merely good.
    const std::string_view none[] = {""};
    EXPECT_EQ(rate_password("quillnestquillnest", kUserWords).score, 0);
    EXPECT_EQ(rate_password("quillnestquillnest", none).score, 3);
}

TEST(Strength, LongPastedTextsAreRated) {
    // 12,000 characters that repeat a short group stay weak however long they get.
    const StrengthRating rating = rate_password(repeat("abc123", 2000), kUserWords);
    EXPECT_EQ(rating,
              (StrengthRating{1, "Weak",
                              "Repeats like \"abcabcabc\" are only slightly harder to guess "
                              "than \"abc\"."}));
}

TEST(Strength, JsonFormKeepsTheKeyOrder) {
    auto text = [](const StrengthRating& r) {
        return std::string(*json::dump_compact(to_json(r)));
    };
    EXPECT_EQ(text({std::nullopt, "", "Use at least 10 characters."}),
              R"({"score":null,"label":"","hint":"Use at least 10 characters."})");
    EXPECT_EQ(text({3, "Good", "Add another word to make it stronger."}),
              R"({"score":3,"label":"Good","hint":"Add another word to make it stronger."})");
}

}  // namespace
}  // namespace quillnest
