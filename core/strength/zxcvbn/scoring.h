#pragma once

// zxcvbn's guess estimates, one per kind of match, and the search for the cheapest cover. The
// arithmetic is done in doubles in the reference's order of operations, so results agree to the
// last bit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "strength/zxcvbn/matching.h"
#include "strength/zxcvbn/text.h"

namespace quillnest::zxcvbn {

// The floor for a match that covers only part of the password (10 for one character, 50 for
// more), so that it is never cheaper than guessing its characters.
double with_floor(double guesses, std::size_t token_length, std::size_t password_length);

double bruteforce_guesses(std::size_t length);

// A l33t substitution in use: the character typed and the letter it stands for.
using L33tPair = std::pair<char16_t, char16_t>;

// token as typed; lower is token lower-cased; subs is empty when there is no substitution.
double dictionary_guesses(View token, View lower, std::uint32_t rank, bool reversed,
                          std::span<const L33tPair> subs);

// graph: 0 qwerty, 1 dvorak, 2 keypad, 3 mac_keypad.
double spatial_guesses(std::size_t graph, std::size_t length, std::uint32_t turns,
                       std::uint32_t shifted_count);

double sequence_guesses(View token, bool ascending);
double recent_year_guesses(int year, int reference_year);
double date_guesses(int year, bool has_separator, int reference_year);

// START_UPPER, END_UPPER, ALL_UPPER and ALL_LOWER of the reference.
bool starts_upper(View token);
bool all_upper(View token);

// The minimum-guesses search over matches sorted by (i, j) that are all below kScore4Guesses.
// Positions k where `ends` is not set are skipped: no cover of at most three matches has a
// match ending there (empty: none is skipped).
Analysis search(View password, Matches matches, std::span<const char> ends = {});

// 0 to 4; no guesses means at least kScore4Guesses.
int score_for(const std::optional<double>& guesses);

}  // namespace quillnest::zxcvbn
