#pragma once

// zxcvbn's ranked dictionaries: the six frequency lists, in a trie built once, and the user's
// own words, ranked anew for each estimate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "strength/zxcvbn/text.h"

namespace quillnest::zxcvbn {

// In zxcvbn's order, which decides between equally good matches.
enum class Dictionary : std::uint8_t {
    passwords,
    english_wikipedia,
    female_names,
    surnames,
    us_tv_and_film,
    male_names,
    user_inputs,
};

// A dictionary hit: text[i..j] is a word of the dictionary with the given rank (1 = most
// common).
struct WordHit {
    std::uint32_t i, j;
    Dictionary dictionary;
    std::uint32_t rank;
};

using WordHits = Wiped<WordHit>;

// The user's words, lower-cased; a word given twice keeps the rank of its last place.
class UserWords {
  public:
    explicit UserWords(const std::vector<Text>& lowered);

    std::size_t longest() const { return longest_; }
    const std::vector<std::pair<Text, std::uint32_t>>& words() const { return words_; }

  private:
    std::vector<std::pair<Text, std::uint32_t>> words_;
    std::size_t longest_ = 0;
};

// The length of the longest word of the frequency lists.
std::size_t longest_listed_word();

// Reading the frequency lists' trie a character at a time, from the root node 0.
// The node after reading c at node, or 0 when no listed word goes on that way.
std::uint32_t trie_child(std::uint32_t node, char16_t c);
// The listed word that ends at node as (list << 16 | rank), or 0.
std::uint32_t trie_word(std::uint32_t node);

// A reading of ASCII characters as others (a l33t substitution): entry c is read for c.
using AsciiMap = std::array<char16_t, 128>;

// Every hit of every dictionary in the lower-cased text `lower`, read through `map` if given,
// for words that start and end below `end` (the length of the text before lower-casing, which
// may have grown it) and start at one of `starts` (ascending; everywhere when empty). Sorted by
// i, then j, then dictionary.
WordHits find_words(View lower, std::size_t end, const UserWords& user,
                    std::span<const std::uint32_t> starts = {}, const AsciiMap* map = nullptr);

}  // namespace quillnest::zxcvbn
