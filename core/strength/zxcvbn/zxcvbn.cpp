/*
 * Turns a UTF-8 password into a zxcvbn estimate and gives the English text for each warning and
 * suggestion. estimate converts the user's words and the password to UTF-16 and lower-cases the
 * words. It fixes the reference year, runs the cover search, maps the guesses to a score and
 * builds feedback only below the top score. The text overloads are plain lookups that the estimate
 * path does not call.
 */
#include "strength/zxcvbn/zxcvbn.h"

#include <ctime>

#include "strength/zxcvbn/feedback.h"
#include "strength/zxcvbn/matching.h"
#include "strength/zxcvbn/scoring.h"

namespace quillnest::zxcvbn {
namespace {

// The reference measures dates from the current year in local time.
int current_year() {
    // std::time reads the clock once; the year then comes from the local calendar, so near New
    // Year it depends on the time zone.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // tm_year counts years since 1900, hence the addition below.
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

}  // namespace

std::string_view text(Warning warning) {
    switch (warning) {
        case Warning::none:
            // No warning gives an empty string, so a caller can test emptiness instead of
            // comparing enumerators.
            return "";
        case Warning::straight_rows:
            return "Straight rows of keys are easy to guess.";
        case Warning::short_keyboard_patterns:
            return "Short keyboard patterns are easy to guess.";
        case Warning::repeated_characters:
            return "Repeats like \"aaa\" are easy to guess.";
        case Warning::repeated_groups:
            return "Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\".";
        case Warning::top_10_password:
            return "This is a top-10 common password.";
        case Warning::top_100_password:
            return "This is a top-100 common password.";
        case Warning::very_common_password:
            return "This is a very common password.";
        case Warning::similar_to_common_password:
            return "This is similar to a commonly used password.";
        case Warning::sequences:
            return "Sequences like abc or 6543 are easy to guess.";
        case Warning::recent_years:
            return "Recent years are easy to guess.";
        case Warning::word_by_itself:
            return "A word by itself is easy to guess.";
        case Warning::dates:
            return "Dates are often easy to guess.";
        case Warning::names_by_themselves:
            return "Names and surnames by themselves are easy to guess.";
        case Warning::common_names:
            return "Common names and surnames are easy to guess.";
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to Warning;
    // it yields the same empty string as none.
    return "";
}

std::string_view text(Suggestion suggestion) {
    switch (suggestion) {
        case Suggestion::use_a_few_words:
            return "Use a few words, avoid common phrases.";
        case Suggestion::no_need_for_symbols:
            return "No need for symbols, digits, or uppercase letters.";
        case Suggestion::add_another_word:
            return "Add another word or two. Uncommon words are better.";
        case Suggestion::capitalization:
            return "Capitalization doesn't help very much.";
        case Suggestion::all_uppercase:
            return "All-uppercase is almost as easy to guess as all-lowercase.";
        case Suggestion::reversed_words:
            return "Reversed words aren't much harder to guess.";
        case Suggestion::predictable_substitutions:
            return "Predictable substitutions like '@' instead of 'a' don't help very much.";
        case Suggestion::longer_keyboard_pattern:
            return "Use a longer keyboard pattern with more turns.";
        case Suggestion::avoid_repeats:
            return "Avoid repeated words and characters.";
        case Suggestion::avoid_sequences:
            return "Avoid sequences.";
        case Suggestion::avoid_recent_years:
            return "Avoid recent years.";
        case Suggestion::avoid_associated_years:
            return "Avoid years that are associated with you.";
        case Suggestion::avoid_associated_dates:
            return "Avoid dates and years that are associated with you.";
    }
    // As for Warning, only an unlisted value gets here; it returns an empty string.
    return "";
}

Estimate estimate(std::string_view password, std::span<const std::string_view> user_words,
                  const Options& options) {
    std::vector<Text> lowered;
    // The words are lower-cased once here, so matching against them needs only the lower-cased
    // form of each password part.
    lowered.reserve(user_words.size());
    for (std::string_view word : user_words)
        lowered.push_back(to_lower(view(utf8_to_utf16(word))));
    const UserWords user(lowered);
    // value_or evaluates its argument eagerly, so the clock is read even when the options fix a
    // year.
    const Context context{.user = user,
                          .reference_year = options.reference_year.value_or(current_year()),
                          .shortcut = options.shortcut};

    const Text text = utf8_to_utf16(password);
    // analysis.guesses stays empty when every cover reaches kScore4Guesses, and the sequence is
    // then empty too.
    const Analysis analysis = analyze(view(text), context);
    Estimate result;
    // score_for maps empty guesses to 4.
    result.score = score_for(analysis.guesses);
    result.guesses = analysis.guesses;
    // At score 4 no cover sequence exists, so feedback keeps its default.
    if (result.score < 4)
        result.feedback = feedback_for(result.score, view(text), analysis.sequence);
    return result;
}

}  // namespace quillnest::zxcvbn
