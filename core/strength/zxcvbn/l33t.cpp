// Dictionary words typed with l33t substitutions (p@ssw0rd).
//
// zxcvbn lists every consistent way to read the password's l33t characters as letters (a "sub",
// up to 736 of them), looks the whole password up once per sub, and keeps the words that hold a
// substitution. For ASCII passwords this does the same in one walk of the word trie per start,
// trying each reading of a l33t character as it comes, and then files each word under the first
// sub that reads it that way, which is where zxcvbn finds it first.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "strength/zxcvbn/matching.h"
#include "strength/zxcvbn/scoring.h"

namespace quillnest::zxcvbn {
namespace {

// Each letter and the characters typed for it, in zxcvbn's order.
struct L33tEntry {
    char16_t letter;
    std::u16string_view substitutes;
};
constexpr std::array<L33tEntry, 12> kL33tTable = {{
    {u'a', u"4@"},
    {u'b', u"8"},
    {u'c', u"({[<"},
    {u'e', u"3"},
    {u'g', u"69"},
    {u'i', u"1!|"},
    {u'l', u"1|7"},
    {u'o', u"0"},
    {u's', u"$5"},
    {u't', u"+7"},
    {u'x', u"%"},
    {u'z', u"2"},
}};

// The table's distinct typed characters: 4 @ 8 ( { [ < 3 6 9 1 ! | 7 0 $ 5 + % 2.
constexpr std::size_t kMaxTyped = 20;

// One reading: which typed character stands for which letter, in the order zxcvbn built it.
struct Sub {
    std::array<L33tPair, kMaxTyped> pairs{};
    std::size_t count = 0;

    std::span<const L33tPair> view() const { return {pairs.data(), count}; }
    const L33tPair* find(char16_t typed) const {
        for (std::size_t k = 0; k < count; ++k) {
            if (pairs[k].first == typed)
                return &pairs[k];
        }
        return nullptr;
    }
    void push(char16_t typed, char16_t letter) { pairs[count++] = {typed, letter}; }
    friend bool operator==(const Sub& a, const Sub& b) {
        return std::equal(a.view().begin(), a.view().end(), b.view().begin(), b.view().end());
    }
};

struct SubHash {
    std::size_t operator()(const Sub& sub) const {
        std::size_t h = sub.count;
        for (const auto& [typed, letter] : sub.view())
            h = h * 1000003u ^ (typed << 16 | letter);
        return h;
    }
};

// Every sub in zxcvbn's order: letter by letter, each of the password's characters typed for it
// is added to each sub, or, when it already stands for an earlier letter, the sub is kept and a
// copy moves it to this letter. zxcvbn then drops exact repeats only (its duplicate check
// labels each pair with its place).
Wiped<Sub> enumerate_subs(View password) {
    Wiped<Sub> subs(1);
    for (const auto& entry : kL33tTable) {
        Wiped<Sub> next;
        for (char16_t typed : entry.substitutes) {
            if (password.find(typed) == View::npos)
                continue;
            for (const Sub& sub : subs) {
                const L33tPair* same = sub.find(typed);
                if (same == nullptr) {
                    next.push_back(sub);
                    next.back().push(typed, entry.letter);
                } else {
                    Sub moved;
                    for (const auto& pair : sub.view()) {
                        if (&pair != same)
                            moved.push(pair.first, pair.second);
                    }
                    moved.push(typed, entry.letter);
                    next.push_back(sub);
                    next.push_back(moved);
                }
            }
        }
        if (next.empty())
            continue;
        subs.clear();
        std::unordered_set<Sub, SubHash> seen;
        for (const Sub& sub : next) {
            if (seen.insert(sub).second)
                subs.push_back(sub);
        }
    }
    return subs;
}

// A sub as a JavaScript object iterates it: digit keys in numeric order, then the others in the
// order they were added. l33t_variations multiplies in this order.
Sub in_key_order(const Sub& sub) {
    Sub ordered;
    for (char16_t digit = u'0'; digit <= u'9'; ++digit) {
        if (const L33tPair* pair = sub.find(digit))
            ordered.push(pair->first, pair->second);
    }
    for (const auto& pair : sub.view()) {
        if (!is_digit(pair.first))
            ordered.push(pair.first, pair.second);
    }
    return ordered;
}

// The substitutions of `sub` whose typed character is in the token, in key order.
Wiped<L33tPair> used_in(const Sub& ordered, View token) {
    Wiped<L33tPair> used;
    for (const auto& pair : ordered.view()) {
        if (token.find(pair.first) != View::npos)
            used.push_back(pair);
    }
    return used;
}

Match l33t_match_of(View password, const WordHit& hit, View token_lower,
                    std::span<const L33tPair> used) {
    const std::size_t length = hit.j - hit.i + 1;
    const View token = password.substr(hit.i, length);
    return {.pattern = Pattern::dictionary,
            .i = hit.i,
            .j = hit.j,
            .guesses = with_floor(dictionary_guesses(token, token_lower, hit.rank, false, used),
                                  length, password.size()),
            .dictionary = hit.dictionary,
            .rank = hit.rank,
            .l33t = true};
}

// zxcvbn's own way: the whole password through each sub. Used for text beyond ASCII, where
// lower-casing may depend on the neighbours and so on the substitution.
Matches l33t_match_per_sub(View password, const Context& context, const Reach& reach,
                           const Wiped<Sub>& subs) {
    Matches matches;
    for (const Sub& sub : subs) {
        const Sub ordered = in_key_order(sub);
        Text subbed(password.begin(), password.end());
        for (auto& c : subbed) {
            if (const L33tPair* pair = sub.find(c))
                c = pair->second;
        }
        const Text subbed_lower = to_lower(view(subbed));
        for (const auto& hit :
             find_words(view(subbed_lower), password.size(), context.user, reach.starts())) {
            const std::size_t length = hit.j - hit.i + 1;
            // One-character matches ('1' for i, '4' for a) would only add noise.
            if (length <= 1)
                continue;
            const View token = password.substr(hit.i, length);
            const Text token_lower = to_lower(token);
            // Only parts that hold a substitution.
            if (view(token_lower) == view(subbed_lower).substr(hit.i, length))
                continue;
            matches.push_back(
                l33t_match_of(password, hit, view(token_lower), used_in(ordered, token)));
        }
    }
    sort_by_position(matches);
    return matches;
}

}  // namespace

Matches l33t_match(View password, const Context& context, const Reach& reach) {
    const Wiped<Sub> subs = enumerate_subs(password);
    if (subs.front().count == 0)
        return {};  // no l33t character at all
    if (!std::all_of(password.begin(), password.end(), [](char16_t c) { return c < 128; })) {
        return l33t_match_per_sub(password, context, reach, subs);
    }

    // The password's typed characters, numbered, and what each may be read as.
    std::array<int, 128> index{};
    index.fill(-1);
    Wiped<char16_t> typed;
    std::vector<std::u16string> letters;
    for (const auto& entry : kL33tTable) {
        for (char16_t c : entry.substitutes) {
            if (password.find(c) == View::npos)
                continue;
            if (index[c] < 0) {
                index[c] = static_cast<int>(typed.size());
                typed.push_back(c);
                letters.emplace_back();
            }
            letters[index[c]] += entry.letter;
        }
    }
    // readings[s][k]: the letter sub s reads typed[k] as, or 0 when it leaves it as typed.
    Wiped<std::array<char16_t, kMaxTyped>> readings(subs.size());
    for (std::size_t s = 0; s < subs.size(); ++s) {
        for (const auto& [c, letter] : subs[s].view())
            readings[s][index[c]] = letter;
    }

    struct Candidate {
        WordHit hit;
        std::size_t sub;
    };
    Wiped<Candidate> candidates;
    std::array<char16_t, kMaxTyped> reading{};  // per typed character: as what, or 0 (not seen)
    std::size_t substituted = 0;                // typed characters read as a letter

    // Files a word read with `reading` under the first sub that reads it so.
    auto file = [&](std::uint32_t i, std::uint32_t j, Dictionary dictionary, std::uint32_t rank) {
        for (std::size_t s = 0; s < subs.size(); ++s) {
            bool same = true;
            for (std::size_t k = 0; k < typed.size() && same; ++k) {
                if (reading[k] == 0)
                    continue;
                same = readings[s][k] == (reading[k] == typed[k] ? 0 : reading[k]);
            }
            if (same) {
                candidates.push_back({{i, j, dictionary, rank}, s});
                return;
            }
        }
    };

    const Text lower = to_lower(password);
    const std::size_t n = password.size();
    std::uint32_t start = 0;
    // Reads on from trie node `node` with lower[start..j) consumed.
    std::function<void(std::uint32_t, std::size_t)> walk = [&](std::uint32_t node, std::size_t j) {
        if (j >= n)
            return;
        const char16_t c = lower[j];
        auto read_as = [&](char16_t r) {
            const std::uint32_t next = trie_child(node, r);
            if (next == 0)
                return;
            const std::uint32_t word = trie_word(next);
            // Words of two characters or more that hold a substitution.
            if (word != 0 && j > start && substituted > 0) {
                file(start, static_cast<std::uint32_t>(j), static_cast<Dictionary>(word >> 16),
                     word & 0xFFFF);
            }
            walk(next, j + 1);
        };
        const int k = c < 128 ? index[c] : -1;
        if (k < 0)
            return read_as(c);
        if (reading[k] != 0)
            return read_as(reading[k]);
        reading[k] = c;
        read_as(c);
        for (char16_t letter : letters[k]) {
            reading[k] = letter;
            ++substituted;
            read_as(letter);
            --substituted;
        }
        reading[k] = 0;
    };

    auto each_start = [&](auto&& f) {
        if (reach.starts().empty()) {
            for (std::uint32_t i = 0; i < n; ++i)
                f(i);
        } else {
            for (std::uint32_t i : reach.starts()) {
                if (i < n)
                    f(i);
            }
        }
    };
    each_start([&](std::uint32_t i) {
        start = i;
        walk(0, i);
        // The user's words, read the same way.
        for (const auto& [word, rank] : context.user.words()) {
            if (word.size() < 2 || word.size() > n - i)
                continue;
            reading.fill(0);
            substituted = 0;
            bool same = true;
            for (std::size_t m = 0; m < word.size() && same; ++m) {
                const char16_t c = lower[i + m], want = word[m];
                const int k = c < 128 ? index[c] : -1;
                if (k < 0) {
                    same = c == want;
                } else if (reading[k] != 0) {
                    same = reading[k] == want;
                } else if (want == c || letters[k].find(want) != std::u16string::npos) {
                    reading[k] = want;
                    if (want != c)
                        ++substituted;
                } else {
                    same = false;
                }
            }
            if (same && substituted > 0) {
                file(i, static_cast<std::uint32_t>(i + word.size() - 1), Dictionary::user_inputs,
                     rank);
            }
        }
        reading.fill(0);
        substituted = 0;
    });

    // zxcvbn's order: by position, then by the sub that found the word, then lists before the
    // user's words.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         if (a.hit.i != b.hit.i)
                             return a.hit.i < b.hit.i;
                         if (a.hit.j != b.hit.j)
                             return a.hit.j < b.hit.j;
                         if (a.sub != b.sub)
                             return a.sub < b.sub;
                         return a.hit.dictionary < b.hit.dictionary;
                     });
    Matches matches;
    matches.reserve(candidates.size());
    for (const auto& [hit, s] : candidates) {
        const std::size_t length = hit.j - hit.i + 1;
        const View token = password.substr(hit.i, length);
        matches.push_back(l33t_match_of(password, hit, view(lower).substr(hit.i, length),
                                        used_in(in_key_order(subs[s]), token)));
    }
    return matches;
}

}  // namespace quillnest::zxcvbn
