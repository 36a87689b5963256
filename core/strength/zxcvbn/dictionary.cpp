#include "strength/zxcvbn/dictionary.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "strength/zxcvbn/data.h"

namespace quillnest::zxcvbn {
namespace {

// The frequency lists hold printable ASCII only, so a trie edge is a byte below 128.
constexpr char16_t kAlphabet = 128;

// The six lists in one trie, built on first use in one pass over the sorted words: breadth
// first, so that the children of a node lie side by side. Kept small: it is built while the user
// types.
class Trie {
  public:
    Trie() {
        const std::string_view text = data::kRankedWords;
        // Where each line starts; a line is the word, a TAB, the list digit and the rank.
        std::vector<std::uint32_t> lines;
        lines.reserve(kExpectedWords);
        for (std::size_t at = 0; at < text.size();) {
            lines.push_back(static_cast<std::uint32_t>(at));
            const auto end = text.find('\n', at);
            const auto tab = text.find('\t', at);
            longest_ = std::max(longest_, tab - at);
            at = end == std::string_view::npos ? text.size() : end + 1;
        }
        auto char_at = [&](std::uint32_t line, std::uint32_t depth) {
            return text[lines[line] + depth];
        };
        auto payload = [&](std::uint32_t line) {
            std::size_t at = text.find('\t', lines[line]) + 1;
            const auto list = static_cast<std::uint32_t>(text[at++] - '0');
            std::uint32_t rank = 0;
            for (; at < text.size() && text[at] != '\n'; ++at) {
                rank = rank * 10 + static_cast<std::uint32_t>(text[at] - '0');
            }
            return list << 16 | rank;
        };

        // Node k stands for the lines [begin[k], end[k]), whose words share its first depth[k]
        // characters; a word of exactly that length sorts first. The nodes are numbered in the
        // order they are visited, so the node list is its own queue.
        std::vector<std::uint32_t> begin, end;
        std::vector<std::uint8_t> depth;
        for (auto* v : {&begin, &end, &words_, &first_child_})
            v->reserve(kExpectedNodes);
        depth.reserve(kExpectedNodes);
        labels_.reserve(kExpectedNodes);
        begin.push_back(0);
        end.push_back(static_cast<std::uint32_t>(lines.size()));
        depth.push_back(0);
        labels_.push_back(0);
        words_.push_back(0);
        for (std::uint32_t k = 0; k < labels_.size(); ++k) {
            std::uint32_t b = begin[k];
            const std::uint32_t d = depth[k];
            if (b < end[k] && char_at(b, d) == '\t')
                words_[k] = payload(b++);
            first_child_.push_back(static_cast<std::uint32_t>(labels_.size()));
            while (b < end[k]) {
                const char c = char_at(b, d);
                std::uint32_t e = b + 1;
                while (e < end[k] && char_at(e, d) == c)
                    ++e;
                labels_.push_back(c);
                words_.push_back(0);
                begin.push_back(b);
                end.push_back(e);
                depth.push_back(static_cast<std::uint8_t>(d + 1));
                b = e;
            }
        }
        first_child_.push_back(static_cast<std::uint32_t>(labels_.size()));
        for (std::uint32_t k = first_child_[0]; k < first_child_[1]; ++k) {
            root_children_[static_cast<unsigned char>(labels_[k])] = k;
        }
    }

    static const Trie& get() {
        static const Trie trie;
        return trie;
    }

    std::size_t longest() const { return longest_; }

    std::uint32_t step(std::uint32_t node, char16_t c) const {
        return c < kAlphabet ? child(node, static_cast<char>(c)) : 0;
    }
    std::uint32_t word(std::uint32_t node) const { return words_[node]; }

    // Hits of words lower[i..j] for j < end, in j order.
    void walk(View lower, std::size_t i, std::size_t end, const AsciiMap* map,
              WordHits& hits) const {
        std::uint32_t node = 0;
        for (std::size_t j = i; j < end; ++j) {
            char16_t c = lower[j];
            if (c >= kAlphabet)
                return;
            if (map != nullptr)
                c = (*map)[c];
            node = child(node, static_cast<char>(c));
            if (node == 0)
                return;
            if (const std::uint32_t word = words_[node]; word != 0) {
                hits.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                static_cast<Dictionary>(word >> 16), word & 0xFFFF});
            }
        }
    }

  private:
    // A little above what zxcvbn 4.4.2's lists need (93,855 words, 234,097 nodes).
    static constexpr std::size_t kExpectedWords = 100'000;
    static constexpr std::size_t kExpectedNodes = 240'000;

    // The children of node k are the nodes [first_child_[k], first_child_[k + 1]).
    std::uint32_t child(std::uint32_t node, char c) const {
        if (node == 0)
            return root_children_[static_cast<unsigned char>(c)];
        for (std::uint32_t k = first_child_[node]; k < first_child_[node + 1]; ++k) {
            if (labels_[k] == c)
                return k;
        }
        return 0;
    }

    std::vector<char> labels_;
    std::vector<std::uint32_t> words_;  // list << 16 | rank, or 0
    std::vector<std::uint32_t> first_child_;
    std::array<std::uint32_t, kAlphabet> root_children_{};
    std::size_t longest_ = 0;
};

}  // namespace

UserWords::UserWords(const std::vector<Text>& lowered) {
    std::uint32_t rank = 1;
    for (const auto& word : lowered) {
        auto same = std::find_if(words_.begin(), words_.end(),
                                 [&](const auto& entry) { return entry.first == word; });
        if (same != words_.end()) {
            same->second = rank;
        } else {
            words_.emplace_back(word, rank);
        }
        longest_ = std::max(longest_, word.size());
        ++rank;
    }
}

std::size_t longest_listed_word() {
    return Trie::get().longest();
}

std::uint32_t trie_child(std::uint32_t node, char16_t c) {
    return Trie::get().step(node, c);
}

std::uint32_t trie_word(std::uint32_t node) {
    return Trie::get().word(node);
}

WordHits find_words(View lower, std::size_t end, const UserWords& user,
                    std::span<const std::uint32_t> starts, const AsciiMap* map) {
    const std::size_t limit = std::min(end, lower.size());
    auto read = [&](std::size_t k) {
        const char16_t c = lower[k];
        return map != nullptr && c < kAlphabet ? (*map)[c] : c;
    };
    // Calls f(i) for each start below limit.
    auto each_start = [&](auto&& f) {
        if (starts.empty()) {
            for (std::size_t i = 0; i < limit; ++i)
                f(i);
        } else {
            for (std::size_t i : starts) {
                if (i < limit)
                    f(i);
            }
        }
    };

    const Trie& trie = Trie::get();
    WordHits hits;
    each_start([&](std::size_t i) { trie.walk(lower, i, limit, map, hits); });

    const std::size_t listed = hits.size();
    each_start([&](std::size_t i) {
        for (const auto& [word, rank] : user.words()) {
            if (word.empty() || word.size() > limit - i)
                continue;
            std::size_t k = 0;
            while (k < word.size() && read(i + k) == word[k])
                ++k;
            if (k == word.size()) {
                hits.push_back({static_cast<std::uint32_t>(i),
                                static_cast<std::uint32_t>(i + word.size() - 1),
                                Dictionary::user_inputs, rank});
            }
        }
    });
    if (hits.size() > listed) {
        // The user's words come after the lists wherever both match the same part.
        std::stable_sort(hits.begin(), hits.end(), [](const WordHit& a, const WordHit& b) {
            return a.i != b.i ? a.i < b.i : a.j < b.j;
        });
    }
    return hits;
}

}  // namespace quillnest::zxcvbn
