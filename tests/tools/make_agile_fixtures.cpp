// Writes the committed agile-encrypted fixtures in tests/data/offcrypto/generated/ from the
// plain packages beside them:
//   make_agile_fixtures <plain workbook.xlsx> <plain document.docx> <output folder>
// The files are reproducible (fixed seeds) and were checked once with python3-msoffcrypto-tool.
#include <fstream>
#include <iostream>
#include <iterator>

#include "agile_encryptor.h"

using namespace quillnest;
using namespace quillnest::testing;

// Gives an empty vector when the file cannot be opened as well as when it is empty, so main's one
// emptiness check catches both.
static ByteVector read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr
            << "usage: make_agile_fixtures <plain workbook> <plain document> <output folder>\n";
        // Exits with 2 for wrong usage and 1 for a read or write failure.
        return 2;
    }
    const ByteVector package = read_file(argv[1]);
    const ByteVector document = read_file(argv[2]);
    const std::string folder = argv[3];
    if (package.empty() || document.empty()) {
        std::cerr << "cannot read the plain packages\n";
        return 1;
    }

    struct Fixture {
        const char* name;
        // A reference to package or document, which live in main for the whole loop, so no fixture
        // copies a plain package.
        const ByteVector& plain;
        HashAlgorithm hash;
        std::uint32_t key_bits;
        std::size_t salt_size;
        bool certificate_too;
    };
    const Fixture fixtures[] = {
        {"agile-sha1-aes128.xlsx", package, HashAlgorithm::Sha1, 128, 16, false},
        {"agile-sha256-aes192-salt8.xlsx", package, HashAlgorithm::Sha256, 192, 8, false},
        {"agile-sha384-aes256-salt64.xlsx", package, HashAlgorithm::Sha384, 256, 64, false},
        {"agile-sha512-certificate-and-password.xlsx", package, HashAlgorithm::Sha512, 256, 16,
         true},
        // A Word document: it decrypts, but what comes out is not a workbook.
        {"agile-word-document.docx", document, HashAlgorithm::Sha512, 256, 16, false},
    };
    // Each fixture gets its own seed, counting up from 1 in table order (the Word document gets
    // 5), so a rerun rebuilds identical files, but reordering or inserting entries changes every
    // file after the change.
    std::uint64_t seed = 1;
    for (const auto& f : fixtures) {
        AgileOptions options;
        options.password = "Fixture-pässword";
        options.spin_count = 100'000;
        // The key data and the encryptor get the same hash, key size and salt size.
        options.key_data = {f.hash, f.key_bits, f.salt_size, {}};
        options.encryptor = {f.hash, f.key_bits, f.salt_size, {}};
        options.certificate_encryptor = f.certificate_too;
        options.seed = seed++;
        const ByteVector file = encrypted_file(encrypt_agile(f.plain, options));
        std::ofstream out(folder + "/" + f.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        // Also catches a folder that could not be opened, since the write on a failed stream
        // leaves it failed.
        if (!out) {
            std::cerr << "cannot write " << f.name << "\n";
            return 1;
        }
    }
    return 0;
}
