// Replays fuzz inputs through a fuzz target's entry point without libFuzzer, so the sanitizer
// build (g++, AddressSanitizer and UndefinedBehaviorSanitizer) runs every seed corpus as a test
// without a clang build of its own: replay <file or folder>...
//
// Like libFuzzer's -runs=0, it runs the empty input first and then every file, each once, a
// folder's files in name order. A crash or a sanitizer report ends the process with its own
// message; the name of the input goes to standard error before it runs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool run_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    // A buffer of exactly the input's size, so that a read past its end is caught.
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), input.size());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file or folder>...\n", argv[0]);
        return 2;
    }
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(path);
        }
        for (const auto& file : files) {
            if (!run_file(file))
                return 1;
            ++count;
        }
    }
    // An empty corpus proves nothing: a seed folder that lost its files fails.
    if (count == 0) {
        std::fprintf(stderr, "no inputs in the given places\n");
        return 1;
    }
    std::printf("%zu inputs replayed\n", count);
    return 0;
}
