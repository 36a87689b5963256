/*
 * Turns a scored sequence of matches into one warning and a list of suggestions. feedback_for
 * handles an empty sequence and scores above 2 itself; otherwise it takes the longest match and
 * passes it to match_feedback. match_feedback chooses advice by the match's pattern; dictionary
 * matches go on to dictionary_feedback, which picks a warning by list and rank and adds
 * suggestions from the token's case, reversal and l33t use.
 */
#include "strength/zxcvbn/feedback.h"

#include <cmath>
#include <optional>

#include "strength/zxcvbn/scoring.h"

namespace quillnest::zxcvbn {
namespace {

Feedback dictionary_feedback(const Match& match, View token, bool sole_match) {
    Feedback feedback;
    switch (match.dictionary) {
        case Dictionary::passwords:
            if (sole_match && !match.l33t && !match.reversed) {
                // Only an unchanged word that is the whole sequence gets a rank warning: rank 7
                // gives top_10, rank 50 top_100, rank 500 very_common.
                feedback.warning = match.rank <= 10    ? Warning::top_10_password
                                   : match.rank <= 100 ? Warning::top_100_password
                                                       : Warning::very_common_password;
            } else if (std::log(match.guesses) / std::log(10.0) <= 4) {
                // A log10 of guesses at most 4 means at most 10,000 guesses; 5,000 gives about 3.7
                // and warns.
                feedback.warning = Warning::similar_to_common_password;
            }
            break;
        case Dictionary::english_wikipedia:
            if (sole_match)
                feedback.warning = Warning::word_by_itself;
            break;
        case Dictionary::surnames:
        case Dictionary::male_names:
        case Dictionary::female_names:
            feedback.warning = sole_match ? Warning::names_by_themselves : Warning::common_names;
            break;
        case Dictionary::us_tv_and_film:
        case Dictionary::user_inputs:
            break;
    }

    if (starts_upper(token)) {
        feedback.suggestions.push_back(Suggestion::capitalization);
    } else if (all_upper(token) && view(to_lower(token)) != token) {
        // The lowering test skips tokens that lower-casing leaves unchanged.
        feedback.suggestions.push_back(Suggestion::all_uppercase);
    }
    // A reversed token shorter than 4 characters gets no reversal suggestion.
    if (match.reversed && token.size() >= 4) {
        feedback.suggestions.push_back(Suggestion::reversed_words);
    }
    if (match.l33t)
        feedback.suggestions.push_back(Suggestion::predictable_substitutions);
    return feedback;
}

std::optional<Feedback> match_feedback(const Match& match, View token, bool sole_match) {
    switch (match.pattern) {
        case Pattern::dictionary:
            return dictionary_feedback(match, token, sole_match);
        case Pattern::spatial:
            return Feedback{
                match.turns == 1 ? Warning::straight_rows : Warning::short_keyboard_patterns,
                {Suggestion::longer_keyboard_pattern}};
        case Pattern::repeat:
            return Feedback{
                match.base_length == 1 ? Warning::repeated_characters : Warning::repeated_groups,
                {Suggestion::avoid_repeats}};
        case Pattern::sequence:
            return Feedback{Warning::sequences, {Suggestion::avoid_sequences}};
        case Pattern::regex:
            return Feedback{Warning::recent_years,
                            {Suggestion::avoid_recent_years, Suggestion::avoid_associated_years}};
        case Pattern::date:
            return Feedback{Warning::dates, {Suggestion::avoid_associated_dates}};
        case Pattern::bruteforce:
            break;
    }
    // Bruteforce lands here, and feedback_for then keeps only add_another_word.
    return std::nullopt;
}

}  // namespace

Feedback feedback_for(int score, View password, const Matches& sequence) {
    if (sequence.empty()) {
        // With no matches this advice is given whatever the score.
        return {Warning::none, {Suggestion::use_a_few_words, Suggestion::no_need_for_symbols}};
    }
    // Scores 3 and 4 get no warning and no suggestions.
    if (score > 2)
        return {};

    const Match* longest = &sequence.front();
    // The strict comparison keeps the first of equally long matches.
    for (const auto& match : sequence) {
        if (match.length() > longest->length())
            longest = &match;
    }
    const View token = password.substr(longest->i, longest->length());
    // sole_match holds only when the sequence has exactly one match.
    Feedback feedback = match_feedback(*longest, token, sequence.size() == 1).value_or(Feedback{});
    // Put first, so it comes before the pattern's own suggestions.
    feedback.suggestions.insert(feedback.suggestions.begin(), Suggestion::add_another_word);
    return feedback;
}

}  // namespace quillnest::zxcvbn
