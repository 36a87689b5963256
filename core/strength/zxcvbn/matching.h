#pragma once

// zxcvbn's matchers and the search for the least guessable way to cover a password with them.
//
// Matches are kept in zxcvbn's order, sorted by start and end with ties in the order the
// matchers ran, because the search keeps the first of equally good candidates and that choice
// decides the feedback.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "strength/zxcvbn/dictionary.h"
#include "strength/zxcvbn/text.h"

namespace quillnest::zxcvbn {

enum class Pattern : std::uint8_t {
    dictionary,
    spatial,
    repeat,
    sequence,
    regex,
    date,
    bruteforce,
};

struct Match {
    Pattern pattern;
    std::uint32_t i, j;  // the token is password[i..j]
    double guesses;      // with the floor for a part of the password

    // dictionary
    Dictionary dictionary = Dictionary::passwords;
    std::uint32_t rank = 0;
    bool reversed = false;
    bool l33t = false;
    // spatial: direction changes; repeat: length of the repeated part
    std::uint32_t turns = 0;
    std::uint32_t base_length = 0;

    std::uint32_t length() const { return j - i + 1; }
};

using Matches = Wiped<Match>;

// What every estimate of one call shares.
struct Context {
    const UserWords& user;
    int reference_year;
    // The shortcuts for long texts (see analyze); off only to check that they change nothing.
    bool shortcut = true;
};

// Guesses at which a password scores 4. The search keeps nothing at or above it: a sequence
// that reaches it can only grow, so it can never be the answer for a score below 4, and a
// score of 4 needs nothing more than knowing that no cheaper cover exists.
inline constexpr double kScore4Guesses = 1e10 + 5;

struct Analysis {
    std::optional<double> guesses;  // empty when at least kScore4Guesses
    Matches sequence;               // the cheapest cover, when guesses is set
};

// zxcvbn's most_guessable_match_sequence over its omnimatch.
Analysis analyze(View password, const Context& context);

// Where a cover below kScore4Guesses can place its (at most three) matches, given that every
// match is at most `longest` units long except the listed long ones. A match anywhere else can
// only ever take part in covers that cost more, so leaving it out changes no result. Positions
// are boundaries 0..n between units.
class Reach {
  public:
    // Anywhere.
    explicit Reach(std::size_t n);
    Reach(std::size_t n, std::size_t longest, const Matches& long_matches);

    // Whether the match [i..j] fits in a cover of at most three matches.
    bool fits(std::size_t i, std::size_t j) const;

    // The units where a match may start (at most two matches before it), ascending; empty when
    // it may start anywhere.
    std::span<const std::uint32_t> starts() const { return starts_; }
    // The units where a match may end (at most two matches after it), read backwards from the
    // end: entry k is unit n - 1 - k. Empty when it may end anywhere.
    std::span<const std::uint32_t> ends_backwards() const { return ends_backwards_; }
    // ends_mask()[j]: a match may end at unit j; empty when it may end anywhere.
    std::span<const char> ends_mask() const { return ends_mask_; }

  private:
    // from_start_[a][b]: boundary b can be reached from 0 with at most a matches;
    // from_end_[a][b]: the end can be reached from b with at most a matches.
    std::array<std::vector<char>, 3> from_start_, from_end_;
    std::vector<std::uint32_t> starts_, ends_backwards_;
    std::vector<char> ends_mask_;
};

// Stable: ties keep their order.
void sort_by_position(Matches& matches);

// The matchers, each in zxcvbn's order; guesses are set for a password of the given text.
Matches dictionary_match(View password, const Context& context, const Reach& reach);
Matches reverse_dictionary_match(View password, const Context& context, const Reach& reach);
Matches l33t_match(View password, const Context& context, const Reach& reach);
Matches spatial_match(View password);
Matches repeat_match(View password, const Context& context);
Matches sequence_match(View password);
Matches regex_match(View password, const Context& context);
Matches date_match(View password, const Context& context);

// Whether some part of at least min_length units repeats a shorter part at least twice over
// (has a period of at most half its length).
bool has_long_repetition(View password, std::size_t min_length);

}  // namespace quillnest::zxcvbn
