#pragma once

// A password-strength estimator implementing zxcvbn 4.4.2 (Dropbox): it finds the dictionary
// words, keyboard patterns, repeats, sequences, years and dates a password is made of, estimates
// the guesses an attacker needs for the cheapest combination of them, and turns that into a
// score from 0 to 4 with feedback. With zxcvbn's word lists and keyboard graphs (data.cpp) it
// gives the JavaScript original's score, guesses and feedback, to the last bit, for any text.
// One deliberate difference: zxcvbn looks words up in plain JavaScript objects, so a part
// "constructor" is found in every list with a rank that is not a number; here it is only the
// English word it is.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::zxcvbn {

enum class Warning {
    none,
    straight_rows,
    short_keyboard_patterns,
    repeated_characters,
    repeated_groups,
    top_10_password,
    top_100_password,
    very_common_password,
    similar_to_common_password,
    sequences,
    recent_years,
    word_by_itself,
    dates,
    names_by_themselves,
    common_names,
};

enum class Suggestion {
    use_a_few_words,
    no_need_for_symbols,
    add_another_word,
    capitalization,
    all_uppercase,
    reversed_words,
    predictable_substitutions,
    longer_keyboard_pattern,
    avoid_repeats,
    avoid_sequences,
    avoid_recent_years,
    avoid_associated_years,
    avoid_associated_dates,
};

// The texts the user sees. Warning::none has none (an empty text).
std::string_view text(Warning warning);
std::string_view text(Suggestion suggestion);

struct Feedback {
    Warning warning = Warning::none;
    std::vector<Suggestion> suggestions;

    friend bool operator==(const Feedback&, const Feedback&) = default;
};

struct Estimate {
    int score = 0;  // 0 to 4
    // The estimated guesses; empty for a score of 4, which only needs to know that they reach
    // 10^10 + 5.
    std::optional<double> guesses;
    Feedback feedback;
};

struct Options {
    // The year that dates and recent years are measured from; empty for the current year.
    std::optional<int> reference_year;
    // The shortcuts for long texts: a text without a long repetition is decided at once, and
    // only matches that can take part in a cover below score 4 are looked for. The result is the
    // same either way; turning them off serves to check that.
    bool shortcut = true;
};

// password and user_words are UTF-8 (ill-formed sequences count as U+FFFD). The user's words
// become a dictionary of their own, ranked in the given order.
Estimate estimate(std::string_view password, std::span<const std::string_view> user_words,
                  const Options& options = {});

}  // namespace quillnest::zxcvbn
