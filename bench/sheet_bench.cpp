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
//
// Each format is one Comparison in comparisons() below:
//   - make_file: Python that writes the same 50,000 × 6 table to sys.argv[1], using the rows()
//     helper of kTableSource (python3-openpyxl, python3-xlwt, the csv module);
//   - read: our reader on the path (load_spreadsheet for workbooks, read_csv_file for CSV);
//   - peer: Python that reads sys.argv[1] completely (python3-openpyxl, python3-xlrd,
//     csv.reader) and prints the elapsed seconds as its last line.
// The timing, memory and report code is shared.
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
#include <sstream>
#include <string>
#include <vector>

#include "sheet/csv_reader.h"
#include "sheet/sheet.h"

namespace {

namespace fs = std::filesystem;
using quillnest::SheetError;
using quillnest::Workbook;

constexpr int kOurRuns = 7;
constexpr int kPeerRuns = 3;
constexpr const char* kPython = "/usr/bin/python3";

// Shared by every generator: the same 50,000 rows of six columns (text, text, text, a
// password-like text, a number, a longer note).
constexpr const char* kTableSource = R"PY(
import random, sys
def rows():
    rng = random.Random(2024)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#%&*+-=?@"
    yield ["Title", "Website", "Username", "Password", "Number", "Notes"]
    for i in range(1, 50000):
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

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("quillnest-sheet-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int failures = 0;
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
        if (peer.empty()) {
            std::printf("   peer  %s did not run\n", c.peer_name.c_str());
            ++failures;
        } else {
            const double peer_median = median(peer);
            std::printf("   peer  %8.1f ms (median of %zu, %s)\n", peer_median * 1e3, peer.size(),
                        c.peer_name.c_str());
            std::printf("   speed ratio %.1fx (target at least 10x)\n", peer_median / our_median);
        }
        std::printf("   peak memory %.1f MiB = %.2fx the inflated size (target under 4x)\n",
                    peak / 1048576.0, static_cast<double>(peak) / static_cast<double>(inflated));
    }
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
