// Importing the largest workbook we read: logins_from_sheet and review_import for a sheet of
// 50,000 rows (the header and 49,999 logins) against a vault of 1,000 entries.
// Target: under 100 ms for both together (median of the repetitions).
//
// Baseline (BM_Floor): the work no implementation can skip: copying every mapped cell into a
// wiping string and normalising each row's first website once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "logins/logins.h"
#include "mapping/mapping.h"
#include "sheet/sheet.h"
#include "site/site.h"

namespace {

using namespace quillnest;

constexpr int kSheetRows = 50'000;  // kMaxWorkbookRows
constexpr int kVaultEntries = 1'000;

// A realistic mix: most rows have one website, some several, a few an IDN host or text that is
// not a web address; some rows repeat an earlier one and some match a vault entry.
std::string website_of(int i) {
    const std::string n = std::to_string(i);
    switch (i % 10) {
        case 0:
            return "https://www.site" + n + ".com/login";
        case 1:
            return "shop" + n + ".example.co.uk, www.shop" + n + ".example.co.uk";
        case 2:
            return "B\u00FCcher" + n + ".example";
        case 3:
            return "not a site";
        case 4:
            return "";
        default:
            return "account.site" + n + ".org/signin?next=/home";
    }
}

Sheet make_sheet() {
    Sheet sheet;
    sheet.name = "Logins";
    SheetRows& rows = sheet.rows;
    for (const char* header : {"Name", "Website", "Username", "Email", "Password", "Notes", "PIN"})
        rows.append(header);
    rows.end_row();
    for (int i = 1; i < kSheetRows; ++i) {
        const int id = i % 7 == 0 ? i - 1 : i;  // every seventh row repeats the one before
        rows.append("Account " + std::to_string(id));
        rows.append(website_of(id));
        rows.append(i % 3 ? "user" + std::to_string(id) : "");
        rows.append("user" + std::to_string(id) + "@mail.example");
        rows.append(i % 11 ? " p@ss-" + std::to_string(i) : "");
        rows.append(i % 4 ? "" : "security question: first pet");
        rows.append(i % 5 ? "" : std::to_string(1000 + i));
        rows.end_row();
    }
    return sheet;
}

std::vector<VaultEntry> make_vault() {
    std::vector<VaultEntry> entries(kVaultEntries);
    for (int i = 0; i < kVaultEntries; ++i) {
        const int id = i * 37;
        entries[i].id = std::to_string(i);
        entries[i].title = "Account " + std::to_string(id);
        entries[i].websites.emplace_back(website_of(id));
        entries[i].username = "USER" + std::to_string(id);
    }
    return entries;
}

void BM_LoginsAndReview(benchmark::State& state) {
    const Sheet sheet = make_sheet();
    const SheetMapping mapping = guess_mapping(sheet, guess_header_row(sheet));
    const auto vault = make_vault();
    for (auto _ : state) {
        const auto logins = logins_from_sheet(sheet, mapping, "import");
        const auto review = review_import(logins, vault);
        benchmark::DoNotOptimize(review.data());
    }
}

void BM_LoginsFromSheet(benchmark::State& state) {
    const Sheet sheet = make_sheet();
    const SheetMapping mapping = guess_mapping(sheet, guess_header_row(sheet));
    for (auto _ : state) {
        const auto logins = logins_from_sheet(sheet, mapping, "import");
        benchmark::DoNotOptimize(logins.data());
    }
}

void BM_ReviewImport(benchmark::State& state) {
    const Sheet sheet = make_sheet();
    const auto logins = logins_from_sheet(sheet, guess_mapping(sheet, 0), "import");
    const auto vault = make_vault();
    for (auto _ : state) {
        const auto review = review_import(logins, vault);
        benchmark::DoNotOptimize(review.data());
    }
}

void BM_Floor(benchmark::State& state) {
    const Sheet sheet = make_sheet();
    for (auto _ : state) {
        std::vector<std::vector<SecretString>> copies;
        copies.reserve(sheet.rows.size());
        std::size_t sites = 0;
        for (const auto& row : sheet.rows) {
            auto& copy = copies.emplace_back();
            copy.reserve(row.size());
            for (const std::string_view cell : row)
                copy.emplace_back(cell);
            std::string_view website = row[1];
            website = website.substr(0, website.find_first_of(", "));
            sites += site::normalize_website(website).has_value();
        }
        benchmark::DoNotOptimize(sites);
        benchmark::DoNotOptimize(copies.data());
    }
}

BENCHMARK(BM_LoginsAndReview)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoginsFromSheet)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReviewImport)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
