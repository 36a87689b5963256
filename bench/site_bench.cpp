// One list_matches request: the page origin against every saved website of every login.
// Target: under 5 ms for 10,000 websites (median of the repetitions).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "site/site.h"

namespace {

using namespace quillnest::site;

// Ten thousand saved websites, the count the target is stated for.
constexpr int kWebsites = 10'000;

// A realistic mix: most websites are elsewhere, some share the page's registrable domain, a few
// are its very host, plus IP addresses, ports, schemes, IDN and a few that do not normalise.
std::vector<std::string> saved_websites() {
    const std::vector<std::string> suffixes = {"com", "org", "co.uk", "de", "github.io", "io"};
    std::vector<std::string> out;
    out.reserve(kWebsites);
    for (int i = 0; i < kWebsites; ++i) {
        const std::string n = std::to_string(i);
        // Remainders 0 to 7 of each block of 20 select one form each, 500 entries apiece (10,000 /
        // 20); the other 12 remainders give 6,000 entries, all built from i.
        switch (i % 20) {
            case 0:
                out.push_back("https://login.example.com/signin");
                break;
            case 1:
                out.push_back("shop.example.com");
                break;
            case 2:
                out.push_back("www.example.com");
                break;
            case 3:
                out.push_back("192.168.1." + std::to_string(i % 250) + ":8080");
                break;
            case 4:
                out.push_back("http://intranet" + n + ".local/");
                break;
            case 5:
                out.push_back("Bücher" + n + ".example");
                break;
            case 6:
                out.push_back("not a website " + n);
                break;
            case 7:
                out.push_back("https://www.site" + n + ".com:8443/path?q=1");
                break;
            default:
                // The suffix cycles on i % 6; i = 8 gives account.site8.co.uk/login.
                out.push_back("account.site" + n + "." + suffixes[i % suffixes.size()] + "/login");
        }
    }
    return out;
}

// Normalizes every saved website inside the timed loop, so each iteration times normalizing and
// matching together.
void BM_NormalizeAndMatch(benchmark::State& state) {
    const auto websites = saved_websites();
    const PageOrigin page = *parse_page_origin("https://login.example.com");
    for (auto _ : state) {
        int matched = 0;
        for (const auto& website : websites) {
            auto saved = normalize_website(website);
            if (saved && match_site(page, *saved) != SiteMatch::NoMatch)
                ++matched;
        }
        // Keeps the count observable so the compiler cannot drop the loop as dead code.
        benchmark::DoNotOptimize(matched);
    }
}

// Normalizes once before timing and drops entries that fail, so the loop times matching alone; the
// gap to BM_NormalizeAndMatch is the cost of normalizing.
void BM_MatchNormalized(benchmark::State& state) {
    std::vector<NormalizedWebsite> normalized;
    for (const auto& website : saved_websites()) {
        if (auto saved = normalize_website(website))
            normalized.push_back(std::move(*saved));
    }
    const PageOrigin page = *parse_page_origin("https://login.example.com");
    for (auto _ : state) {
        int matched = 0;
        for (const auto& saved : normalized) {
            if (match_site(page, saved) != SiteMatch::NoMatch)
                ++matched;
        }
        benchmark::DoNotOptimize(matched);
    }
}

// Ten repetitions reported only as aggregates, so the output carries the median the target is
// judged on.
BENCHMARK(BM_NormalizeAndMatch)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MatchNormalized)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
