// Reading spreadsheets, side by side with a peer reader on the same file in the same run.
//
// Each comparison writes its file once (a Python generator run with /usr/bin/python3), then
// times our reader (load_spreadsheet: file read, fingerprint, parse, cell texts; median of
// several runs) against the peer: a Python script run as a subprocess that reads every cell
// and prints the seconds its read took (the interpreter's start is not counted). Our peak
// memory is measured in a forked child that does nothing but one load, and set against the
// file's inflated size (the sum of its parts for a package, the file size otherwise).
//
// Targets: at least 10 times faster than the peer; peak memory under 4 times the inflated size.
// The .xlsx reader is also set against its floor, timed in alternation with it: reading the
// file, inflating every entry (the inflate budget needs them all) and expat over the parts the
// reader parses, with handlers that do nothing. Target: at least 15 times the peer and at most
// 1.3 times the floor. Last, a package of 500,000 rows is refused: the reader stops at the
// first row past the limit, so the refusal costs about what the floor costs for the 50,000-row
// package, far below the floor of the whole package (reported beside it).
//
// Each format is one Comparison in comparisons() below:
//   - make_file: Python that writes the same 50,000 × 6 table to sys.argv[1], using the rows()
//     helper of kTableSource (python3-openpyxl, python3-xlwt, the csv module);
//   - read: our reader on the path (load_spreadsheet for workbooks, read_csv_file for CSV);
//   - peer: Python that reads sys.argv[1] completely (python3-openpyxl, python3-xlrd,
//     csv.reader) and prints the elapsed seconds as its last line.
// The timing, memory and report code is shared.
#include <expat.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sheet/csv_reader.h"
#include "sheet/sheet.h"
#include "sheet/xlsx_reader.h"

namespace {

namespace fs = std::filesystem;
using quillnest::SheetError;
using quillnest::Workbook;

constexpr int kOurRuns = 7;
constexpr int kFloorRuns = 11;
constexpr int kPeerRuns = 3;
constexpr const char* kPython = "/usr/bin/python3";

// Shared by every generator: the same 50,000 rows of six columns (text, text, text, a
// password-like text, a number, a longer note).
constexpr const char* kTableSource = R"PY(
import random, sys
def rows(count=50000):
    rng = random.Random(2024)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#%&*+-=?@"
    yield ["Title", "Website", "Username", "Password", "Number", "Notes"]
    for i in range(1, count):
        yield ["Account %d" % i,
               "https://site%d.example.com/login" % (i % 997),
               "user%d@example.com" % i,
               "".join(rng.choice(letters) for _ in range(16)),
               rng.randint(0, 10**9) / 100,
               "note for row %d" % i if i % 3 == 0 else ""]
)PY";

struct Comparison {
    std::string name;
    std::string file_name;
    std::string make_file;  // Python, after kTableSource; writes sys.argv[1]
    std::function<std::expected<std::size_t, SheetError>(const fs::path&)> read;  // cells read
    std::string peer_name;
    std::string peer;  // Python; reads sys.argv[1], prints the elapsed seconds last
};

std::size_t count_cells(const Workbook& workbook) {
    std::size_t cells = 0;
    for (const auto& sheet : workbook.sheets) {
        for (const auto& row : sheet.rows) cells += row.size();
    }
    return cells;
}

// Our side for both workbook formats: the whole load, file read and fingerprint included.
std::expected<std::size_t, SheetError> read_workbook_cells(const fs::path& path) {
    auto loaded = quillnest::load_spreadsheet(path, std::nullopt);
    if (!loaded) return std::unexpected(loaded.error());
    return count_cells(loaded->workbook);
}

std::vector<Comparison> comparisons() {
    return {
        {".xlsx 50,000 x 6", "table.xlsx",
         R"PY(
import openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Logins")
for row in rows():
    ws.append(row)
wb.save(sys.argv[1])
)PY",
         read_workbook_cells,
         "python3-openpyxl (read-only)",
         R"PY(
import sys, time, openpyxl
start = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)
cells = 0
for ws in wb.worksheets:
    for row in ws.iter_rows(values_only=True):
        cells += len(row)
wb.close()
print(cells)
print(time.perf_counter() - start)
)PY"},
        {".xls 50,000 x 6", "table.xls",
         R"PY(
import xlwt
wb = xlwt.Workbook(encoding="utf-8")
ws = wb.add_sheet("Logins")
for r, row in enumerate(rows()):
    for c, value in enumerate(row):
        if value != "":
            ws.write(r, c, value)
wb.save(sys.argv[1])
)PY",
         read_workbook_cells,
         "python3-xlrd",
         R"PY(
import sys, time, xlrd
start = time.perf_counter()
wb = xlrd.open_workbook(sys.argv[1])
cells = 0
for ws in wb.sheets():
    for r in range(ws.nrows):
        cells += len(ws.row_values(r))
print(cells)
print(time.perf_counter() - start)
)PY"},
        {".csv 50,000 x 6", "table.csv",
         R"PY(
import csv
with open(sys.argv[1], "w", newline="", encoding="utf-8") as f:
    csv.writer(f).writerows(rows())
)PY",
         [](const fs::path& path) -> std::expected<std::size_t, SheetError> {
             auto workbook = quillnest::read_csv_file(path);
             if (!workbook) return std::unexpected(workbook.error());
             return count_cells(*workbook);
         },
         "Python's csv module",
         // The records are kept, as our reader keeps them in its sheet.
         R"PY(
import csv, sys, time
start = time.perf_counter()
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    records = list(csv.reader(f))
print(sum(len(row) for row in records))
print(time.perf_counter() - start)
)PY"},
    };
}

// ---- Helpers -----------------------------------------------------------------------------------

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string run_python(const std::string& program, const fs::path& argument) {
    // One name per process: two runs side by side must not remove each other's script.
    const fs::path script =
        fs::temp_directory_path() / ("quillnest-bench-" + std::to_string(::getpid()) + ".py");
    std::ofstream(script) << program;
    const std::string command =
        std::string(kPython) + " '" + script.string() + "' '" + argument.string() + "'";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        if (::pclose(pipe) != 0) output.clear();
    }
    fs::remove(script);
    return output;
}

double last_line_number(const std::string& output) {
    std::istringstream lines(output);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (!line.empty()) last = line;
    }
    return last.empty() ? -1 : std::stod(last);
}

// The sum of the entries' sizes for a ZIP package; the file's size for anything else.
std::uint64_t inflated_size(const fs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) return fs::file_size(path);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) == 0) {
            total += stat.size;
        }
    }
    zip_discard(archive);
    return total;
}

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// Peak resident memory that one read adds, in bytes, measured in a fresh child process: the
// kernel's high-water mark is reset just before the read.
long long peak_memory_of_one_read(const Comparison& comparison, const fs::path& path) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Memory the parent freed after earlier comparisons is still resident; hand it back so
        // this read cannot reuse it unseen.
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS:");
        auto cells = comparison.read(path);
        const long peak = status_kib("VmHWM:");
        const long long grew = cells ? (peak - before) * 1024LL : -1;
        (void)!::write(fds[1], &grew, sizeof grew);
        ::_exit(0);
    }
    ::close(fds[1]);
    long long grew = -1;
    (void)!::read(fds[0], &grew, sizeof grew);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return grew;
}

// ---- The .xlsx floor ----------------------------------------------------------------------------

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void XMLCALL no_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL no_end(void*, const XML_Char*) {}
void XMLCALL no_text(void*, const XML_Char*, int) {}

// The parts the .xlsx reader parses: the workbook, its relationships, the shared strings and
// the worksheets.
bool parsed_part(std::string_view name) {
    return name == "xl/workbook.xml" || name == "xl/_rels/workbook.xml.rels" ||
           name == "xl/sharedStrings.xml" ||
           (name.starts_with("xl/worksheets/") && name.ends_with(".xml"));
}

// Reads the file, inflates every entry with libzip and runs expat over the parsed parts; with
// whole_parts false, expat stops after max_rows rows of a worksheet, as the reader does past
// the row limit. Gives the inflated bytes, or 0 when something failed.
std::uint64_t inflate_and_expat(const fs::path& path, bool expat = true) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (archive == nullptr) return 0;
    std::vector<char> buffer(65536);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        const std::string_view name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (file == nullptr) return 0;
        XML_Parser parser = expat && parsed_part(name) ? XML_ParserCreate(nullptr) : nullptr;
        if (parser != nullptr) {
            XML_SetElementHandler(parser, no_start, no_end);
            XML_SetCharacterDataHandler(parser, no_text);
        }
        zip_int64_t n;
        while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0) {
            total += static_cast<std::uint64_t>(n);
            if (parser != nullptr) XML_Parse(parser, buffer.data(), static_cast<int>(n), 0);
        }
        if (parser != nullptr) {
            XML_Parse(parser, nullptr, 0, 1);
            XML_ParserFree(parser);
        }
        zip_fclose(file);
    }
    zip_discard(archive);
    return total;
}

struct Spread {
    double median, low, high;
};

Spread ratio_spread(const std::vector<double>& ours, const std::vector<double>& floor) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / floor[i]);
    return {median(ours) / median(floor), *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end())};
}

template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ours and the floor, in alternation.
void compare_with_floor(const Comparison& c, const fs::path& path, int runs,
                        std::vector<double>& ours, std::vector<double>& floor) {
    for (int i = 0; i < runs; ++i) {
        const auto our_turn = [&] { ours.push_back(seconds([&] { (void)c.read(path); })); };
        const auto floor_turn = [&] {
            floor.push_back(seconds([&] { (void)inflate_and_expat(path); }));
        };
        if (i % 2 == 0) {
            our_turn();
            floor_turn();
        } else {
            floor_turn();
            our_turn();
        }
    }
}

// The refusal of a package past the row limit.
int refuse_large_package(const fs::path& dir, const fs::path& small_xlsx) {
    const fs::path path = dir / "rows-500000.xlsx";
    run_python(std::string(kTableSource) + R"PY(
import openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Logins")
for row in rows(500000):
    ws.append(row)
wb.save(sys.argv[1])
)PY",
               path);
    if (!fs::exists(path)) {
        std::printf("500,000 rows: the generator failed\n");
        return 1;
    }
    std::vector<double> refuse, whole_floor, inflate_only, small_floor;
    std::string error;
    for (int i = 0; i < kOurRuns; ++i) {
        refuse.push_back(seconds([&] {
            auto loaded = quillnest::load_spreadsheet(path, std::nullopt);
            error = loaded ? "read" : loaded.error().text();
        }));
        whole_floor.push_back(seconds([&] { (void)inflate_and_expat(path); }));
        inflate_only.push_back(seconds([&] { (void)inflate_and_expat(path, false); }));
        small_floor.push_back(seconds([&] { (void)inflate_and_expat(small_xlsx); }));
    }
    std::printf("== .xlsx 500,000 x 6 refused (%.1f MiB on disk, %.1f MiB inflated): %s\n",
                fs::file_size(path) / 1048576.0, inflated_size(path) / 1048576.0, error.c_str());
    std::printf("   ours  %8.1f ms (median of %d)\n", median(refuse) * 1e3, kOurRuns);
    std::printf("   inflating the whole package  %8.1f ms; + expat over it %8.1f ms\n",
                median(inflate_only) * 1e3, median(whole_floor) * 1e3);
    std::printf("   floor of the 50,000-row package %8.1f ms\n", median(small_floor) * 1e3);
    std::printf("   refusal / whole-package floor %.2fx (a full parse costs at least 1x)\n",
                median(refuse) / median(whole_floor));
    return 0;
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("quillnest-sheet-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int failures = 0;
    fs::path small_xlsx;
    bool keep_small_xlsx = false;
    for (const Comparison& c : comparisons()) {
        const fs::path path = dir / c.file_name;
        run_python(std::string(kTableSource) + c.make_file, path);
        if (!fs::exists(path)) {
            std::printf("%s: the generator failed (is its Python module installed?)\n",
                        c.name.c_str());
            ++failures;
            continue;
        }
        const std::uint64_t inflated = inflated_size(path);
        const long long peak = peak_memory_of_one_read(c, path);

        std::vector<double> ours;
        std::size_t cells = 0;
        for (int i = 0; i < kOurRuns; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto read = c.read(path);
            const auto stop = std::chrono::steady_clock::now();
            if (!read) {
                std::printf("%s: %s\n", c.name.c_str(), read.error().text().c_str());
                return 1;
            }
            cells = *read;
            ours.push_back(std::chrono::duration<double>(stop - start).count());
        }
        std::vector<double> peer;
        for (int i = 0; i < kPeerRuns; ++i) {
            const double seconds = last_line_number(run_python(c.peer, path));
            if (seconds > 0) peer.push_back(seconds);
        }

        const double our_median = median(ours);
        std::printf("== %s (%s, %.1f MiB on disk, %.1f MiB inflated, %zu cells)\n", c.name.c_str(),
                    c.file_name.c_str(), fs::file_size(path) / 1048576.0, inflated / 1048576.0,
                    cells);
        std::printf("   ours  %8.1f ms (median of %d)\n", our_median * 1e3, kOurRuns);
        const bool xlsx = c.file_name.ends_with(".xlsx");
        if (xlsx) {
            std::vector<double> paired_ours, floor;
            compare_with_floor(c, path, kFloorRuns, paired_ours, floor);
            const Spread spread = ratio_spread(paired_ours, floor);
            std::printf("   floor %8.1f ms (read, inflate every entry, expat over the parsed parts)\n",
                        median(floor) * 1e3);
            std::printf("   ours / floor %.2fx [%.2f-%.2f] (target at most 1.3x), in alternation, "
                        "ours %.1f ms\n",
                        spread.median, spread.low, spread.high, median(paired_ours) * 1e3);
            small_xlsx = path;
            keep_small_xlsx = true;
        }
        if (peer.empty()) {
            std::printf("   peer  %s did not run\n", c.peer_name.c_str());
            ++failures;
        } else {
            const double peer_median = median(peer);
            std::printf("   peer  %8.1f ms (median of %zu, %s)\n", peer_median * 1e3, peer.size(),
                        c.peer_name.c_str());
            std::printf("   speed ratio %.1fx (target at least %dx)\n", peer_median / our_median,
                        xlsx ? 15 : 10);
        }
        std::printf("   peak memory %.1f MiB = %.2fx the inflated size (target under 4x)\n",
                    peak / 1048576.0, static_cast<double>(peak) / static_cast<double>(inflated));
    }
    if (keep_small_xlsx) failures += refuse_large_package(dir, small_xlsx);
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
