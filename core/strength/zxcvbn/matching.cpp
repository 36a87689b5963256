#include "strength/zxcvbn/matching.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "strength/zxcvbn/data.h"
#include "strength/zxcvbn/scoring.h"

namespace quillnest::zxcvbn {
namespace {

std::uint32_t u32(std::size_t value) {
    return static_cast<std::uint32_t>(value);
}

// ---- Dictionaries ----------------------------------------------------------------------------

Match dictionary_match_of(View password, const WordHit& hit, bool reversed) {
    const View token = password.substr(hit.i, hit.j - hit.i + 1);
    const Match match{
        .pattern = Pattern::dictionary,
        .i = hit.i,
        .j = hit.j,
        .guesses = with_floor(dictionary_guesses(token, token, hit.rank, reversed, {}),
                              token.size(), password.size()),
        .dictionary = hit.dictionary,
        .rank = hit.rank,
        .reversed = reversed};
    return match;
}

// ---- Keyboards -------------------------------------------------------------------------------

constexpr std::u16string_view kShifted = u"~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";

// A keyboard graph as a table: step[prev][cur] is 0 when cur is not next to prev, else the
// direction + 1, with kShiftedStep set when cur is the shifted character of that key (% rather
// than 5). A direction is the first neighbour entry of prev that holds cur.
constexpr std::uint8_t kShiftedStep = 0x80;

struct Graph {
    std::array<std::array<std::uint8_t, 128>, 128> step{};
    std::array<bool, 128> shifted{};  // typed with shift, on a keyboard
};

const std::array<Graph, 4>& graphs() {
    static const std::array<Graph, 4> built = [] {
        std::array<Graph, 4> out;
        for (std::size_t g = 0; g < out.size(); ++g) {
            const auto& source = data::kAdjacencyGraphs[g];
            if (g < 2) {
                for (char16_t c : kShifted)
                    out[g].shifted[c] = true;
            }
            for (const auto& key : source.keys) {
                auto& row = out[g].step[static_cast<unsigned char>(key.key)];
                for (std::size_t direction = source.directions; direction-- > 0;) {
                    const std::string_view adjacent = key.neighbours[direction];
                    for (std::size_t at = adjacent.size(); at-- > 0;) {
                        row[static_cast<unsigned char>(adjacent[at])] = static_cast<std::uint8_t>(
                            (direction + 1) | (at == 1 ? kShiftedStep : 0));
                    }
                }
            }
        }
        return out;
    }();
    return built;
}

Matches spatial_match_in(View password, std::size_t g) {
    const Graph& graph = graphs()[g];
    const std::size_t n = password.size();
    Matches matches;
    std::size_t i = 0;
    while (i + 1 < n) {
        std::size_t j = i + 1;
        int last_direction = -1;
        std::uint32_t turns = 0;
        std::uint32_t shifted_count = password[i] < 128 && graph.shifted[password[i]] ? 1 : 0;
        for (; j < n; ++j) {
            const char16_t prev = password[j - 1], cur = password[j];
            const std::uint8_t step = prev < 128 && cur < 128 ? graph.step[prev][cur] : 0;
            if (step == 0)
                break;
            if (step & kShiftedStep)
                ++shifted_count;
            const int direction = (step & ~kShiftedStep) - 1;
            if (last_direction != direction) {
                ++turns;  // the first step counts as a turn too
                last_direction = direction;
            }
        }
        if (j - i > 2) {
            const std::size_t length = j - i;
            matches.push_back(
                {.pattern = Pattern::spatial,
                 .i = u32(i),
                 .j = u32(j - 1),
                 .guesses = with_floor(spatial_guesses(g, length, turns, shifted_count), length, n),
                 .turns = turns});
        }
        i = j;
    }
    return matches;
}

// ---- Repeats ---------------------------------------------------------------------------------

// The squares (a part followed at once by itself) that start at one position, as JavaScript's
// /(.+)\1+/ and /(.+?)\1+/ see them: the repeated part holds no line terminator.
struct Squares {
    std::size_t shortest = 0;  // 0: none starts here
    std::size_t longest = 0;
};

class SquareFinder {
  public:
    explicit SquareFinder(View text)
        : text_(text), next_same_(text.size(), text.size()), line_end_(text.size()) {
        const std::size_t n = text.size();
        // Each position with the next one holding the same unit: sort by (unit, position).
        Wiped<std::pair<char16_t, std::size_t>> order(n);
        for (std::size_t k = 0; k < n; ++k)
            order[k] = {text[k], k};
        std::sort(order.begin(), order.end());
        for (std::size_t m = 0; m + 1 < n; ++m) {
            if (order[m].first == order[m + 1].first)
                next_same_[order[m].second] = order[m + 1].second;
        }
        std::size_t line_end = n;
        for (std::size_t k = n; k-- > 0;) {
            if (is_line_terminator(text[k]))
                line_end = k;
            line_end_[k] = line_end;
        }
    }

    Squares at(std::size_t p) {
        Squares found;
        if (is_line_terminator(text_[p]))
            return found;
        const std::size_t widest = (line_end_[p] - p) / 2;
        candidates_.clear();
        for (std::size_t q = next_same_[p]; q < text_.size() && q - p <= widest;
             q = next_same_[q]) {
            candidates_.push_back(q - p);
        }
        for (std::size_t half : candidates_) {
            if (is_square(p, half)) {
                found.shortest = half;
                break;
            }
        }
        if (found.shortest == 0)
            return found;
        for (auto it = candidates_.rbegin(); it != candidates_.rend(); ++it) {
            if (is_square(p, *it)) {
                found.longest = *it;
                break;
            }
        }
        return found;
    }

    // How many units from p are copies of text[p, p + half).
    std::size_t repeated_length(std::size_t p, std::size_t half) const {
        std::size_t end = p + half;
        while (end + half <= text_.size() && is_copy(p, end, half))
            end += half;
        return end - p;
    }

  private:
    bool is_copy(std::size_t a, std::size_t b, std::size_t length) const {
        return text_.substr(a, length) == text_.substr(b, length);
    }
    bool is_square(std::size_t p, std::size_t half) const { return is_copy(p, p + half, half); }

    View text_;
    Wiped<std::size_t> next_same_;
    std::vector<std::size_t> line_end_;
    std::vector<std::size_t> candidates_;
};

// The shortest part that the whole token repeats (/^(.+?)\1+$/).
std::size_t shortest_period(View token) {
    for (std::size_t length = 1; length <= token.size() / 2; ++length) {
        if (token.size() % length != 0)
            continue;
        bool periodic = true;
        for (std::size_t k = length; k < token.size() && periodic; ++k) {
            periodic = token[k] == token[k - length];
        }
        if (periodic)
            return length;
    }
    return token.size();
}

// ---- Dates -----------------------------------------------------------------------------------

constexpr int kDateMinYear = 1000;
constexpr int kDateMaxYear = 2050;

struct Dmy {
    int day, month, year;
};

int two_to_four_digit_year(int year) {
    if (year > 99)
        return year;
    if (year > 50)
        return year + 1900;  // 87 is 1987
    return year + 2000;      // 15 is 2015
}

std::optional<std::pair<int, int>> map_ints_to_dm(int a, int b) {
    for (auto [d, m] : {std::pair{a, b}, std::pair{b, a}}) {
        if (d >= 1 && d <= 31 && m >= 1 && m <= 12)
            return std::pair{d, m};
    }
    return std::nullopt;
}

// Three numbers as a day, a month and a year, if they can be one.
std::optional<Dmy> map_ints_to_dmy(std::array<int, 3> ints) {
    if (ints[1] > 31 || ints[1] <= 0)
        return std::nullopt;
    int over_12 = 0, over_31 = 0, under_1 = 0;
    for (int value : ints) {
        if ((value > 99 && value < kDateMinYear) || value > kDateMaxYear)
            return std::nullopt;
        if (value > 31)
            ++over_31;
        if (value > 12)
            ++over_12;
        if (value <= 0)
            ++under_1;
    }
    if (over_31 >= 2 || over_12 == 3 || under_1 >= 2)
        return std::nullopt;

    // A four-digit year first or last decides: the rest must then be a day and a month.
    const std::array<std::pair<int, std::pair<int, int>>, 2> splits = {{
        {ints[2], {ints[0], ints[1]}},  // year last
        {ints[0], {ints[1], ints[2]}},  // year first
    }};
    for (const auto& [year, rest] : splits) {
        if (year >= kDateMinYear && year <= kDateMaxYear) {
            auto dm = map_ints_to_dm(rest.first, rest.second);
            if (!dm)
                return std::nullopt;
            return Dmy{dm->first, dm->second, year};
        }
    }
    for (const auto& [year, rest] : splits) {
        if (auto dm = map_ints_to_dm(rest.first, rest.second)) {
            return Dmy{dm->first, dm->second, two_to_four_digit_year(year)};
        }
    }
    return std::nullopt;
}

int parse_digits(View digits) {
    int value = 0;
    for (char16_t c : digits)
        value = value * 10 + (c - u'0');
    return value;
}

// How a run of 4 to 8 digits may be cut into three numbers: the starts of the second and third.
const std::vector<std::pair<std::size_t, std::size_t>>& date_splits(std::size_t length) {
    static const std::array<std::vector<std::pair<std::size_t, std::size_t>>, 9> splits = {{
        {},
        {},
        {},
        {},
        {{1, 2}, {2, 3}},                  // 1 1 91, 91 1 1
        {{1, 3}, {2, 3}},                  // 1 11 91, 11 1 91
        {{1, 2}, {2, 4}, {4, 5}},          // 1 1 1991, 11 11 91, 1991 1 1
        {{1, 3}, {2, 3}, {4, 5}, {4, 6}},  // 1 11 1991, 11 1 1991, 1991 1 11, 1991 11 1
        {{2, 4}, {4, 6}},                  // 11 11 1991, 1991 11 11
    }};
    return splits[length];
}

bool is_date_separator(char16_t c) {
    return is_js_space(c) || c == u'/' || c == u'\\' || c == u'_' || c == u'.' || c == u'-';
}

// d{1,4} s d{1,2} s d{1,4} with the same separator twice: the three numbers, if it is one.
std::optional<std::array<int, 3>> split_separated_date(View token) {
    auto digits = [&](std::size_t from) {
        std::size_t to = from;
        while (to < token.size() && is_digit(token[to]))
            ++to;
        return to - from;
    };
    const std::size_t a = digits(0);
    if (a < 1 || a > 4 || a >= token.size())
        return std::nullopt;
    const char16_t separator = token[a];
    if (!is_date_separator(separator))
        return std::nullopt;
    const std::size_t b = digits(a + 1);
    const std::size_t second = a + 1 + b;
    if (b < 1 || b > 2 || second >= token.size() || token[second] != separator)
        return std::nullopt;
    const std::size_t c = digits(second + 1);
    if (c < 1 || c > 4 || second + 1 + c != token.size())
        return std::nullopt;
    return std::array<int, 3>{parse_digits(token.substr(0, a)),
                              parse_digits(token.substr(a + 1, b)),
                              parse_digits(token.substr(second + 1, c))};
}

}  // namespace

// ---- The matchers ----------------------------------------------------------------------------

void sort_by_position(Matches& matches) {
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        return a.i != b.i ? a.i < b.i : a.j < b.j;
    });
}

Matches dictionary_match(View password, const Context& context, const Reach& reach) {
    const Text lower = to_lower(password);
    Matches matches;
    for (const auto& hit : find_words(view(lower), password.size(), context.user, reach.starts())) {
        matches.push_back(dictionary_match_of(password, hit, false));
    }
    return matches;
}

Matches reverse_dictionary_match(View password, const Context& context, const Reach& reach) {
    const Text backwards = reversed(password);
    const Text lower = to_lower(view(backwards));
    const std::uint32_t last = u32(password.size()) - 1;
    Matches matches;
    for (auto hit :
         find_words(view(lower), password.size(), context.user, reach.ends_backwards())) {
        hit = {last - hit.j, last - hit.i, hit.dictionary, hit.rank};
        matches.push_back(dictionary_match_of(password, hit, true));
    }
    sort_by_position(matches);
    return matches;
}

Matches spatial_match(View password) {
    Matches matches;
    for (std::size_t g = 0; g < data::kAdjacencyGraphs.size(); ++g) {
        auto found = spatial_match_in(password, g);
        matches.insert(matches.end(), found.begin(), found.end());
    }
    sort_by_position(matches);
    return matches;
}

Matches repeat_match(View password, const Context& context) {
    Matches matches;
    const std::size_t n = password.size();
    SquareFinder squares(password);
    std::size_t from = 0;
    while (from < n) {
        // The leftmost start of a square, as the regular expressions find it.
        std::size_t p = from;
        Squares found;
        for (; p < n; ++p) {
            found = squares.at(p);
            if (found.shortest != 0)
                break;
        }
        if (p == n)
            break;

        // The greedy match wins when it covers more (aabaab), the lazy one otherwise (aaaaa).
        const std::size_t greedy = squares.repeated_length(p, found.longest);
        const std::size_t lazy = squares.repeated_length(p, found.shortest);
        const std::size_t length = greedy > lazy ? greedy : lazy;
        const View token = password.substr(p, length);
        const std::size_t base_length = greedy > lazy ? shortest_period(token) : found.shortest;

        const Analysis base = analyze(token.substr(0, base_length), context);
        if (base.guesses) {
            const double repeats = static_cast<double>(length / base_length);
            const double guesses = with_floor(*base.guesses * repeats, length, n);
            if (guesses < kScore4Guesses) {
                matches.push_back({.pattern = Pattern::repeat,
                                   .i = u32(p),
                                   .j = u32(p + length - 1),
                                   .guesses = guesses,
                                   .base_length = u32(base_length)});
            }
        }
        from = p + length;
    }
    return matches;
}

Matches sequence_match(View password) {
    constexpr int kMaxDelta = 5;
    const std::size_t n = password.size();
    Matches matches;
    if (n <= 1)
        return matches;

    auto update = [&](std::size_t i, std::size_t j, int delta) {
        if (!(j - i > 1 || std::abs(delta) == 1))
            return;
        if (!(std::abs(delta) > 0 && std::abs(delta) <= kMaxDelta))
            return;
        const View token = password.substr(i, j - i + 1);
        matches.push_back(
            {.pattern = Pattern::sequence,
             .i = u32(i),
             .j = u32(j),
             .guesses = with_floor(sequence_guesses(token, delta > 0), token.size(), n)});
    };

    std::size_t i = 0;
    int last_delta = password[1] - password[0];
    for (std::size_t k = 1; k < n; ++k) {
        const int delta = password[k] - password[k - 1];
        if (delta == last_delta)
            continue;
        const std::size_t j = k - 1;
        update(i, j, last_delta);
        i = j;
        last_delta = delta;
    }
    update(i, n - 1, last_delta);
    return matches;
}

Matches regex_match(View password, const Context& context) {
    // recent_year: /19\d\d|200\d|201\d/g
    Matches matches;
    const std::size_t n = password.size();
    for (std::size_t p = 0; p + 4 <= n;) {
        const View token = password.substr(p, 4);
        const bool year =
            (token.starts_with(u"19") && is_digit(token[2]) && is_digit(token[3])) ||
            ((token.starts_with(u"200") || token.starts_with(u"201")) && is_digit(token[3]));
        if (!year) {
            ++p;
            continue;
        }
        matches.push_back(
            {.pattern = Pattern::regex,
             .i = u32(p),
             .j = u32(p + 3),
             .guesses = with_floor(recent_year_guesses(parse_digits(token), context.reference_year),
                                   4, n)});
        p += 4;
    }
    return matches;
}

Matches date_match(View password, const Context& context) {
    struct Candidate {
        std::size_t i, j;
        int year;
        bool separated;
    };
    Wiped<Candidate> candidates;
    const std::size_t n = password.size();
    const int reference_year = context.reference_year;

    // Without separators: 4 to 8 digits ('1191' to '11111991'); of the ways to read them, the
    // one whose year is closest to the reference year.
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        for (std::size_t j = i + 3; j <= i + 7 && j < n; ++j) {
            const View token = password.substr(i, j - i + 1);
            if (!std::all_of(token.begin(), token.end(), is_digit))
                continue;
            std::optional<Dmy> best;
            int best_distance = 0;
            for (const auto& [k, l] : date_splits(token.size())) {
                auto dmy = map_ints_to_dmy({parse_digits(token.substr(0, k)),
                                            parse_digits(token.substr(k, l - k)),
                                            parse_digits(token.substr(l))});
                if (!dmy)
                    continue;
                const int distance = std::abs(dmy->year - reference_year);
                if (!best || distance < best_distance) {
                    best = dmy;
                    best_distance = distance;
                }
            }
            if (best)
                candidates.push_back({i, j, best->year, false});
        }
    }

    // With separators: 6 to 10 characters ('1/1/91' to '11/11/1991').
    for (std::size_t i = 0; i + 6 <= n; ++i) {
        for (std::size_t j = i + 5; j <= i + 9 && j < n; ++j) {
            auto ints = split_separated_date(password.substr(i, j - i + 1));
            if (!ints)
                continue;
            if (auto dmy = map_ints_to_dmy(*ints))
                candidates.push_back({i, j, dmy->year, true});
        }
    }

    // Drop dates inside other dates ('2015_06_04' also holds '15_06_04' and more).
    Matches matches;
    for (std::size_t a = 0; a < candidates.size(); ++a) {
        const auto& c = candidates[a];
        bool inside = false;
        for (std::size_t b = 0; b < candidates.size() && !inside; ++b) {
            inside = b != a && candidates[b].i <= c.i && candidates[b].j >= c.j;
        }
        if (inside)
            continue;
        matches.push_back({.pattern = Pattern::date,
                           .i = u32(c.i),
                           .j = u32(c.j),
                           .guesses = with_floor(date_guesses(c.year, c.separated, reference_year),
                                                 c.j - c.i + 1, n)});
    }
    sort_by_position(matches);
    return matches;
}

bool has_long_repetition(View password, std::size_t min_length) {
    const std::size_t n = password.size();
    // A part of length at least max(min_length, 2 * period) with that period means a run of at
    // least max(min_length - period, period) positions where text[x] == text[x + period]. Such
    // a run holds a multiple of its least length, so those positions are the only ones to test.
    for (std::size_t period = 1; 2 * period <= n; ++period) {
        const std::size_t needed = std::max(min_length > period ? min_length - period : 0, period);
        const std::size_t positions = n - period;
        if (needed > positions)
            continue;
        for (std::size_t x = needed - 1; x < positions; x += needed) {
            if (password[x] != password[x + period])
                continue;
            std::size_t left = x, right = x + 1;
            while (left > 0 && password[left - 1] == password[left - 1 + period])
                --left;
            while (right < positions && password[right] == password[right + period])
                ++right;
            if (right - left >= needed)
                return true;
        }
    }
    return false;
}

Reach::Reach(std::size_t n) {
    for (auto& r : from_start_)
        r.assign(n + 1, 1);
    for (auto& r : from_end_)
        r.assign(n + 1, 1);
}

Reach::Reach(std::size_t n, std::size_t longest, const Matches& long_matches) {
    // One more match reaches any boundary up to `longest` further, and the far end of a long
    // match from its start.
    auto step = [&](const std::vector<char>& from, bool forward) {
        std::vector<char> to = from;
        std::size_t recent = 0;  // reachable boundaries among the last `longest`
        for (std::size_t k = 0; k <= n; ++k) {
            const std::size_t b = forward ? k : n - k;
            if (k > longest)
                recent -= from[forward ? b - longest - 1 : b + longest + 1];
            if (recent > 0)
                to[b] = 1;
            recent += from[b];
        }
        for (const auto& m : long_matches) {
            if (forward && from[m.i])
                to[m.j + 1] = 1;
            if (!forward && from[m.j + 1])
                to[m.i] = 1;
        }
        return to;
    };
    from_start_[0].assign(n + 1, 0);
    from_start_[0][0] = 1;
    from_end_[0].assign(n + 1, 0);
    from_end_[0][n] = 1;
    for (std::size_t a = 1; a < 3; ++a) {
        from_start_[a] = step(from_start_[a - 1], true);
        from_end_[a] = step(from_end_[a - 1], false);
    }
    ends_mask_.assign(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        if (from_start_[2][k])
            starts_.push_back(u32(k));
        ends_mask_[k] = from_end_[2][k + 1];
        if (from_end_[2][n - k])
            ends_backwards_.push_back(u32(k));
    }
    // An empty list would mean "anywhere".
    if (starts_.empty())
        starts_.push_back(u32(n));
    if (ends_backwards_.empty())
        ends_backwards_.push_back(u32(n));
}

bool Reach::fits(std::size_t i, std::size_t j) const {
    for (std::size_t before = 0; before < 3; ++before) {
        if (from_start_[before][i] && from_end_[2 - before][j + 1])
            return true;
    }
    return false;
}

Analysis analyze(View password, const Context& context) {
    const std::size_t n = password.size();
    Matches spatial = spatial_match(password);
    Matches sequences = sequence_match(password);

    // Every match but a repeat is at most `longest` units long: a dictionary word, a keyboard
    // pattern or a sequence found here, a date (10), a year (4), or a bruteforce stretch below
    // kScore4Guesses (10). A cover below kScore4Guesses has at most three matches.
    std::size_t longest =
        std::max<std::size_t>({longest_listed_word(), context.user.longest(), 10});
    for (const auto& m : spatial)
        longest = std::max<std::size_t>(longest, m.length());
    for (const auto& m : sequences)
        longest = std::max<std::size_t>(longest, m.length());
    const bool long_text = context.shortcut && n > 3 * longest;

    // So a text longer than 3 * longest scores below 4 only when one of the three is a repeat
    // of at least n / 3 units. Without such a repetition the text scores 4, and the rating of a
    // long pasted text costs one linear pass. (No bound on the length is needed, and none would
    // be exact: "aaa..." keeps a score below 4 for a billion characters.)
    if (long_text && !has_long_repetition(password, (n + 2) / 3))
        return {};

    Matches repeats = repeat_match(password, context);
    // With one, only the matches near the ends and near the long repeats can take part.
    const Reach reach = long_text ? Reach(n, longest, repeats) : Reach(n);

    Matches matches;
    auto append = [&](const Matches& more) {
        for (const auto& m : more) {
            if (m.guesses < kScore4Guesses && reach.fits(m.i, m.j))
                matches.push_back(m);
        }
    };
    append(dictionary_match(password, context, reach));
    append(reverse_dictionary_match(password, context, reach));
    append(l33t_match(password, context, reach));
    append(spatial);
    append(repeats);
    append(sequences);
    append(regex_match(password, context));
    append(date_match(password, context));
    sort_by_position(matches);

    // Of the matches over the same part, a later one that is no cheaper than an earlier one can
    // never be kept by the search: drop it.
    Matches kept;
    kept.reserve(matches.size());
    std::size_t group = 0;  // where the matches over the current part start in `kept`
    for (const auto& m : matches) {
        if (kept.empty() || kept.back().i != m.i || kept.back().j != m.j)
            group = kept.size();
        const bool dominated =
            std::any_of(kept.begin() + static_cast<std::ptrdiff_t>(group), kept.end(),
                        [&](const Match& earlier) { return earlier.guesses <= m.guesses; });
        if (!dominated)
            kept.push_back(m);
    }
    return search(password, std::move(kept), reach.ends_mask());
}

}  // namespace quillnest::zxcvbn
