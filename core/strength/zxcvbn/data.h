#pragma once

// zxcvbn's data, generated from its npm package by tools/zxcvbn-data.js (see data.cpp).

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace quillnest::zxcvbn::data {

// A key of a keyboard graph and its neighbours, one per direction in the graph's fixed order:
// two characters (unshifted, shifted) on keyboards, one on keypads, empty where there is none.
struct GraphKey {
    char key;
    std::array<std::string_view, 8> neighbours;
};

struct AdjacencyGraph {
    std::string_view name;
    std::span<const GraphKey> keys;
    std::size_t directions;
};

// The words of zxcvbn's six frequency lists, sorted by their bytes, one per line: the word, a
// TAB, the digit of its list and its rank in that list (1 = most frequent). "password\t02" is
// rank 2 of list 0. No word is in two lists.
extern const std::string_view kRankedWords;

// The lists in zxcvbn's order: passwords, english_wikipedia, female_names, surnames,
// us_tv_and_film, male_names.
extern const std::array<std::string_view, 6> kListNames;

// In zxcvbn's order: qwerty, dvorak, keypad, mac_keypad.
extern const std::array<AdjacencyGraph, 4> kAdjacencyGraphs;

}  // namespace quillnest::zxcvbn::data
