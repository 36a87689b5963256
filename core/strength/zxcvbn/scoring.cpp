#include "strength/zxcvbn/scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "strength/zxcvbn/data.h"

namespace quillnest::zxcvbn {
namespace {

constexpr double kMinSubmatchGuessesSingleChar = 10;
constexpr double kMinSubmatchGuessesMultiChar = 50;
constexpr double kMinGuessesBeforeGrowingSequence = 10000;
constexpr double kMinYearSpace = 20;

// A cover of more matches than this costs at least 10000^3 guesses, above kScore4Guesses.
constexpr int kMaxCoverLength = 3;
// Likewise a bruteforce stretch longer than this: 10^11 guesses on its own.
constexpr std::size_t kMaxBruteforceLength = 10;

double n_choose_k(double n, double k) {
    if (k > n)
        return 0;
    if (k == 0)
        return 1;
    double r = 1;
    for (double d = 1; d <= k; ++d) {
        r *= n;
        r /= d;
        n -= 1;
    }
    return r;
}

// Starting positions and average degree of the qwerty keyboard and of the keypad; dvorak and
// the Mac keypad use these too.
struct GraphStats {
    double starting_positions;
    double average_degree;
};

GraphStats stats_of(const data::AdjacencyGraph& graph) {
    double degree = 0;
    for (const auto& key : graph.keys) {
        for (std::size_t d = 0; d < graph.directions; ++d) {
            if (!key.neighbours[d].empty())
                degree += 1;
        }
    }
    const auto keys = static_cast<double>(graph.keys.size());
    return {keys, degree / keys};
}

const GraphStats& keyboard_stats() {
    static const GraphStats stats = stats_of(data::kAdjacencyGraphs[0]);
    return stats;
}

const GraphStats& keypad_stats() {
    static const GraphStats stats = stats_of(data::kAdjacencyGraphs[2]);
    return stats;
}

double uppercase_variations(View token) {
    auto none_of = [&](auto pred) { return std::none_of(token.begin(), token.end(), pred); };
    // Without capitals the reference also compares the word with its lower-case form; that
    // can only differ when there is a capital A-Z.
    if (none_of(is_ascii_upper))
        return 1;
    const View rest = token.substr(1), head = token.substr(0, token.size() - 1);
    const bool start_upper = is_ascii_upper(token.front()) && !rest.empty() &&
                             std::none_of(rest.begin(), rest.end(), is_ascii_upper);
    const bool end_upper = is_ascii_upper(token.back()) && !head.empty() &&
                           std::none_of(head.begin(), head.end(), is_ascii_upper);
    if (start_upper || end_upper || none_of(is_ascii_lower))
        return 2;
    const auto upper =
        static_cast<double>(std::count_if(token.begin(), token.end(), is_ascii_upper));
    const auto lower =
        static_cast<double>(std::count_if(token.begin(), token.end(), is_ascii_lower));
    double variations = 0;
    for (double i = 1; i <= std::min(upper, lower); ++i)
        variations += n_choose_k(upper + lower, i);
    return variations;
}

double l33t_variations(View lower, std::span<const L33tPair> subs) {
    double variations = 1;
    for (const auto& [subbed, unsubbed] : subs) {
        const auto s = static_cast<double>(std::count(lower.begin(), lower.end(), subbed));
        const auto u = static_cast<double>(std::count(lower.begin(), lower.end(), unsubbed));
        if (s == 0 || u == 0) {
            variations *= 2;
        } else {
            double possibilities = 0;
            for (double i = 1; i <= std::min(u, s); ++i)
                possibilities += n_choose_k(u + s, i);
            variations *= possibilities;
        }
    }
    return variations;
}

}  // namespace

double with_floor(double guesses, std::size_t token_length, std::size_t password_length) {
    double floor = 1;
    if (token_length < password_length) {
        floor = token_length == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
    }
    return std::max(guesses, floor);
}

double bruteforce_guesses(std::size_t length) {
    double guesses = std::pow(10.0, static_cast<double>(length));
    if (std::isinf(guesses))
        guesses = std::numeric_limits<double>::max();
    // One more than the floor of any other match, so that a real match over the same
    // characters wins.
    const double floor =
        length == 1 ? kMinSubmatchGuessesSingleChar + 1 : kMinSubmatchGuessesMultiChar + 1;
    return std::max(guesses, floor);
}

double dictionary_guesses(View token, View lower, std::uint32_t rank, bool reversed,
                          std::span<const L33tPair> subs) {
    const double base = rank;
    const double upper = uppercase_variations(token);
    const double l33t = subs.empty() ? 1 : l33t_variations(lower, subs);
    const double reversal = reversed ? 2 : 1;
    return base * upper * l33t * reversal;
}

double spatial_guesses(std::size_t graph, std::size_t length, std::uint32_t turns,
                       std::uint32_t shifted_count) {
    const GraphStats& stats = graph < 2 ? keyboard_stats() : keypad_stats();
    const double s = stats.starting_positions, d = stats.average_degree;
    double guesses = 0;
    for (std::size_t i = 2; i <= length; ++i) {
        const std::size_t possible_turns = std::min<std::size_t>(turns, i - 1);
        for (std::size_t j = 1; j <= possible_turns; ++j) {
            guesses += n_choose_k(static_cast<double>(i - 1), static_cast<double>(j - 1)) * s *
                       std::pow(d, static_cast<double>(j));
        }
    }
    if (shifted_count != 0) {
        const double shifted = shifted_count;
        const double unshifted = static_cast<double>(length) - shifted;
        if (unshifted == 0) {
            guesses *= 2;
        } else {
            double variations = 0;
            for (double i = 1; i <= std::min(shifted, unshifted); ++i) {
                variations += n_choose_k(shifted + unshifted, i);
            }
            guesses *= variations;
        }
    }
    return guesses;
}

double sequence_guesses(View token, bool ascending) {
    const char16_t first = token.front();
    double base;
    if (View(u"aAzZ019").find(first) != View::npos) {
        base = 4;  // obvious starting points
    } else if (is_digit(first)) {
        base = 10;
    } else {
        base = 26;
    }
    if (!ascending)
        base *= 2;
    return base * static_cast<double>(token.size());
}

double recent_year_guesses(int year, int reference_year) {
    return std::max<double>(std::abs(year - reference_year), kMinYearSpace);
}

double date_guesses(int year, bool has_separator, int reference_year) {
    const double year_space = std::max<double>(std::abs(year - reference_year), kMinYearSpace);
    double guesses = year_space * 365;
    if (has_separator)
        guesses *= 4;
    return guesses;
}

bool starts_upper(View token) {
    return token.size() >= 2 && is_ascii_upper(token.front()) &&
           std::none_of(token.begin() + 1, token.end(), is_ascii_upper);
}

bool all_upper(View token) {
    return !token.empty() && std::none_of(token.begin(), token.end(), is_ascii_lower);
}

// The reference keeps, for each end position k and each number of matches l, the cheapest
// sequence covering password[0..k] with l matches, skipping one that is no cheaper than a
// sequence of at most as many matches. Candidates at or above kScore4Guesses are skipped too:
// every extension costs more, so they can never lead to a cover below it, and they only ever
// displace or block candidates that are no cheaper than themselves.
Analysis search(View password, Matches matches, std::span<const char> ends) {
    const std::size_t n = password.size();
    if (n == 0)
        return {1.0, {}};

    // The best covers of password[0..k] by l = 1..3 matches (index l - 1).
    struct Best {
        std::array<double, kMaxCoverLength> g{}, pi{};
        std::array<std::int32_t, kMaxCoverLength> match{-1, -1, -1};
    };
    // Only positions where `ends` allows a match to end get one.
    constexpr std::uint32_t kNone = ~0u;
    std::vector<std::uint32_t> slot;
    std::size_t slots = n;
    if (!ends.empty()) {
        slot.assign(n, kNone);
        slots = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (ends[k])
                slot[k] = static_cast<std::uint32_t>(slots++);
        }
    }
    std::vector<Best> best(slots);
    auto at = [&](std::size_t k) -> Best* {
        if (slot.empty())
            return &best[k];
        return slot[k] == kNone ? nullptr : &best[slot[k]];
    };

    // Bucket by end: the matches ending at k are by_end[first[k] .. first[k + 1]). They arrive
    // sorted by (i, j), so each bucket is in start order with ties in matcher order.
    std::vector<std::uint32_t> first(n + 1, 0);
    for (const auto& m : matches)
        ++first[m.j + 1];
    for (std::size_t k = 0; k < n; ++k)
        first[k + 1] += first[k];
    std::vector<std::int32_t> by_end(matches.size());
    {
        std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
        for (std::size_t m = 0; m < matches.size(); ++m) {
            by_end[next[matches[m].j]++] = static_cast<std::int32_t>(m);
        }
    }

    static constexpr std::array<double, kMaxCoverLength> kFactorial = {1, 2, 6};
    static constexpr std::array<double, kMaxCoverLength> kLengthPenalty = {
        1, kMinGuessesBeforeGrowingSequence,
        kMinGuessesBeforeGrowingSequence * kMinGuessesBeforeGrowingSequence};

    // Considers the cover `before` (l - 1 matches, none when l is 1) followed by a match of
    // `guesses` ending at k, as cover number l of `here`; `make` gives the index of that match
    // in `matches` when the cover is kept.
    auto update = [&](const Best* before, Best& here, double guesses, int l, auto&& make) {
        double pi = guesses;
        if (l > 1)
            pi *= before->pi[l - 2];
        double g = kFactorial[l - 1] * pi;
        g += kLengthPenalty[l - 1];
        if (!(g < kScore4Guesses))
            return;
        for (int other = 1; other <= l; ++other) {
            if (here.match[other - 1] >= 0 && here.g[other - 1] <= g)
                return;
        }
        here.g[l - 1] = g;
        here.pi[l - 1] = pi;
        here.match[l - 1] = make();
    };
    // Each cover of `before` that may take one more match, by its length.
    auto extend = [&](const Best* before, auto&& f) {
        if (before == nullptr)
            return;
        for (int l = 1; l < kMaxCoverLength; ++l) {
            if (before->match[l - 1] >= 0)
                f(l);
        }
    };

    for (std::uint32_t k = 0; k < n; ++k) {
        Best* here = at(k);
        if (here == nullptr)
            continue;
        for (std::uint32_t b = first[k]; b < first[k + 1]; ++b) {
            const std::int32_t m = by_end[b];
            const Match& match = matches[m];
            auto index = [m] { return m; };
            if (match.i == 0) {
                update(nullptr, *here, match.guesses, 1, index);
                continue;
            }
            const Best* before = at(match.i - 1);
            extend(before, [&](int l) { update(before, *here, match.guesses, l + 1, index); });
        }

        // Bruteforce stretches ending at k: alone, or after a cover that does not already end
        // with one (one longer stretch is always cheaper than two).
        auto bruteforce = [&](std::uint32_t i) {
            const double guesses = with_floor(bruteforce_guesses(k - i + 1), k - i + 1, n);
            return std::pair{
                guesses, [&matches, i, k, guesses] {
                    matches.push_back(
                        {.pattern = Pattern::bruteforce, .i = i, .j = k, .guesses = guesses});
                    return static_cast<std::int32_t>(matches.size() - 1);
                }};
        };
        if (k < kMaxBruteforceLength) {
            auto stretch = bruteforce(0);
            update(nullptr, *here, stretch.first, 1, stretch.second);
        }
        const std::uint32_t earliest = k >= kMaxBruteforceLength ? k - kMaxBruteforceLength + 1 : 1;
        for (std::uint32_t i = earliest; i <= k; ++i) {
            const Best* before = at(i - 1);
            if (before == nullptr)
                continue;
            auto stretch = bruteforce(i);
            extend(before, [&](int l) {
                if (matches[before->match[l - 1]].pattern == Pattern::bruteforce)
                    return;
                update(before, *here, stretch.first, l + 1, stretch.second);
            });
        }
    }

    // The cheapest cover of the whole password, the shortest of equally cheap ones.
    const Best& end = *at(n - 1);
    int length = 0;
    for (int l = 1; l <= kMaxCoverLength; ++l) {
        if (end.match[l - 1] >= 0 && (length == 0 || end.g[l - 1] < end.g[length - 1]))
            length = l;
    }
    if (length == 0)
        return {};

    Analysis result{end.g[length - 1], Matches(length)};
    for (std::int64_t k = static_cast<std::int64_t>(n) - 1, l = length; k >= 0; --l) {
        const Match& m = matches[at(static_cast<std::size_t>(k))->match[l - 1]];
        result.sequence[l - 1] = m;
        k = static_cast<std::int64_t>(m.i) - 1;
    }
    return result;
}

int score_for(const std::optional<double>& guesses) {
    constexpr double kDelta = 5;
    if (!guesses)
        return 4;
    if (*guesses < 1e3 + kDelta)
        return 0;
    if (*guesses < 1e6 + kDelta)
        return 1;
    if (*guesses < 1e8 + kDelta)
        return 2;
    if (*guesses < 1e10 + kDelta)
        return 3;
    return 4;
}

}  // namespace quillnest::zxcvbn
