// Verifying and unpacking a 50 MiB update package, against the same work done by the tools:
// `minisign -V` of the package, then `tar -xzf` of it, one after the other. Both start from the
// package in the page cache (ours from memory, as after a download) and write into the page
// cache; neither flushes to the disk (the install's one syncfs is measured on its own).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "update/minisign.h"
#include "update/package.h"

// Passed to posix_spawnp below, so each tool inherits this process's environment, including the
// PATH it is looked up on.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillnest::update;

// Starts the command found on PATH, waits for it and gives its exit status; -1 when it cannot be
// started or did not exit normally, such as when killed by a signal.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    // posix_spawnp reads the argument list up to a null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The tools' output and errors go to /dev/null in the child, so only this program's report
    // reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Program-like bytes: random stretches between repeated ones, about 2:1 under gzip.
void write_program_file(const fs::path& path, std::size_t size, std::mt19937_64& random) {
    // In each 64-byte block a coin flip picks random words, which gzip cannot shrink, or a fixed
    // word that grows by one every 4 KiB (i >> 12), which it can; e.g. the block at 8192 repeats
    // 0x0041424344454647 + 2.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 64) {
        bool noise = random() % 2 == 0;
        for (std::size_t j = i; j < std::min(size, i + 64); j += 8) {
            std::uint64_t word = noise ? random() : 0x0041424344454647ull + (i >> 12);
            // The min keeps the last word inside the buffer when size is not a multiple of 8.
            std::memcpy(bytes.data() + j, &word, std::min<std::size_t>(8, size - j));
        }
    }
    std::ofstream(path, std::ios::binary) << bytes;
    // Mode 0755 so the files carry the execute bits that programs in a package have.
    fs::permissions(path, fs::perms(0755));
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values; with the nine runs here it is
    // the fifth.
    return values[values.size() / 2];
}

}  // namespace

int main() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/quillnest-update-bench-XXXXXX";
    const fs::path temp = ::mkdtemp(pattern);
    const fs::path source = temp / "source";
    fs::create_directories(source / "lib");
    fs::create_directories(source / "share");
    // A fixed seed makes every run of the benchmark pack the same bytes.
    std::mt19937_64 random(42);
    // 40 MiB of programs and libraries, 10 MiB in 400 small files: 50 MiB in all.
    write_program_file(source / "Quillnest", 24u << 20, random);
    // 24 + 1 + 3 + 12 MiB make the 40 MiB, and 400 files of 25 KiB the rest.
    write_program_file(source / "quillnest-desktop", 1u << 20, random);
    write_program_file(source / "quillnest-native-host", 3u << 20, random);
    write_program_file(source / "lib" / "libquillnest.so.1", 12u << 20, random);
    for (int i = 0; i < 400; ++i)
        write_program_file(source / "share" / ("part-" + std::to_string(i)), 25u << 10, random);

    const fs::path package = temp / "quillnest.tar.gz";
    // The package is packed, then a key pair is made without a password (-W), then the package is
    // signed with a trusted comment naming version 0.1.6, which verify_release is asked for below;
    // each step runs only if the one before it succeeded.
    if (run({"tar", "-czf", package.string(), "-C", source.string(), "."}) != 0 ||
        run({"minisign", "-G", "-W", "-p", (temp / "key.pub").string(), "-s",
             (temp / "key.sec").string()}) != 0 ||
        run({"minisign", "-S", "-s", (temp / "key.sec").string(), "-m", package.string(), "-t",
             "timestamp:1765000000\tfile:quillnest.tar.gz\tversion:0.1.6"}) != 0) {
        std::fprintf(stderr, "could not make the package\n");
        return 1;
    }
    const std::string bytes_text = read_file(package);
    const std::vector<std::uint8_t> bytes(bytes_text.begin(), bytes_text.end());
    const std::string pub = read_file(temp / "key.pub");
    // minisign -S writes the signature beside the package, under the package's name plus
    // ".minisig".
    const std::string signature = read_file(temp / (package.filename().string() + ".minisig"));
    std::string signature_base64;
    {
        // The manifest's form: Base64 of the .minisig text (via the tool chain's base64).
        std::ofstream(temp / "sig.txt", std::ios::binary) << signature;
        // -w0 keeps the Base64 on one line; the quoted paths come from the mkdtemp pattern above.
        run({"sh", "-c",
             "base64 -w0 '" + (temp / "sig.txt").string() + "' > '" + (temp / "sig.b64").string() +
                 "'"});
        signature_base64 = read_file(temp / "sig.b64");
    }
    const PublicKey key = *parse_public_key(pub);

    std::vector<double> ours, tools, flush;
    constexpr int kRuns = 9;
    for (int i = 0; i < kRuns; ++i) {
        const fs::path mine = temp / ("ours-" + std::to_string(i));
        const fs::path theirs = temp / ("tools-" + std::to_string(i));
        fs::create_directories(mine);
        fs::create_directories(theirs);

        auto start = Clock::now();
        // Extraction runs only once verification succeeds, and both count toward our time.
        bool ok = verify_release(bytes, signature_base64, key, "0.1.6").has_value() &&
                  extract_package(bytes, mine).has_value();
        ours.push_back(seconds(Clock::now() - start));
        if (!ok) {
            std::fprintf(stderr, "our verify and unpack failed\n");
            return 1;
        }
        // The sync is timed apart from our work; it flushes our files so their write-back does not
        // fall on the tools' timing.
        auto flush_start = Clock::now();
        ::sync();
        flush.push_back(seconds(Clock::now() - flush_start));

        start = Clock::now();
        ok = run({"minisign", "-V", "-q", "-p", (temp / "key.pub").string(), "-m",
                  package.string()}) == 0 &&
             run({"tar", "-xzf", package.string(), "-C", theirs.string()}) == 0;
        tools.push_back(seconds(Clock::now() - start));
        if (!ok) {
            std::fprintf(stderr, "the tools failed\n");
            return 1;
        }
        ::sync();
        fs::remove_all(mine);
        fs::remove_all(theirs);
    }
    const double ours_median = median(ours);
    const double tools_median = median(tools);
    // 404 files are the four programs and the 400 small files.
    std::printf("update package: %.1f MiB packed, 50 MiB unpacked, 404 files, %d runs\n",
                static_cast<double>(bytes.size()) / (1 << 20), kRuns);
    std::printf("  ours  (verify_release + extract_package): median %.1f ms\n", ours_median * 1e3);
    std::printf("  tools (minisign -V + tar -xzf):           median %.1f ms\n", tools_median * 1e3);
    std::printf("  ratio ours / tools: %.2f (target <= 1.2)\n", ours_median / tools_median);
    std::printf("  flushing the unpacked files afterwards (sync): median %.1f ms\n",
                median(flush) * 1e3);
    fs::remove_all(temp);
    return 0;
}
