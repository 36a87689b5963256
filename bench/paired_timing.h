#pragma once

// Our operation against its floor, timed in alternation: each turn runs both, the one that goes
// first changing every turn, so that load from other processes falls on both alike. The figures
// are the two medians, their ratio and the spread of the per-turn ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace quillnest::bench {

struct Paired {
    std::vector<double> ours_ms, floor_ms;
};

template <class F>
double time_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The benchmark's iterations, one turn each, recorded into `pair`; an iteration's time is ours.
// Sets the counters ours_ms and floor_ms.
template <class Ours, class Floor>
void time_in_turns(benchmark::State& state, Paired& pair, Ours&& ours, Floor&& floor) {
    bool ours_first = true;
    for (auto _ : state) {
        double a, b;
        if (ours_first) {
            a = time_ms(ours);
            b = time_ms(floor);
        } else {
            b = time_ms(floor);
            a = time_ms(ours);
        }
        ours_first = !ours_first;
        pair.ours_ms.push_back(a);
        pair.floor_ms.push_back(b);
        state.SetIterationTime(a / 1000);
    }
    state.counters["ours_ms"] = median(pair.ours_ms);
    state.counters["floor_ms"] = median(pair.floor_ms);
}

// The lowest and the highest of the per-turn ratios.
struct Spread {
    double low, high;
};

inline Spread ratio_spread(const Paired& pair) {
    Spread spread{1e300, 0};
    for (std::size_t i = 0; i < pair.ours_ms.size(); ++i) {
        spread.low = std::min(spread.low, pair.ours_ms[i] / pair.floor_ms[i]);
        spread.high = std::max(spread.high, pair.ours_ms[i] / pair.floor_ms[i]);
    }
    return spread;
}

}  // namespace quillnest::bench
