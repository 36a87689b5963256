// Writes the committed agile-encrypted fixtures in tests/data/offcrypto/generated/ from the
// plain package beside them:
//   make_agile_fixtures <plain package.xlsx> <output folder>
// The files are reproducible (fixed seeds) and were checked once with python3-msoffcrypto-tool.
#include <fstream>
#include <iostream>
#include <iterator>

#include "agile_encryptor.h"

using namespace quillnest;
using namespace quillnest::testing;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_agile_fixtures <plain package> <output folder>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const ByteVector package{std::istreambuf_iterator<char>(in), {}};
    if (package.empty()) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }

    struct Fixture {
        const char* name;
        HashAlgorithm hash;
        std::uint32_t key_bits;
        std::size_t salt_size;
        bool certificate_too;
    };
    const Fixture fixtures[] = {
        {"agile-sha1-aes128.xlsx", HashAlgorithm::Sha1, 128, 16, false},
        {"agile-sha256-aes192-salt8.xlsx", HashAlgorithm::Sha256, 192, 8, false},
        {"agile-sha384-aes256-salt64.xlsx", HashAlgorithm::Sha384, 256, 64, false},
        {"agile-sha512-certificate-and-password.xlsx", HashAlgorithm::Sha512, 256, 16, true},
    };
    std::uint64_t seed = 1;
    for (const auto& f : fixtures) {
        AgileOptions options;
        options.password = "Fixture-pässword";
        options.spin_count = 100'000;
        options.key_data = {f.hash, f.key_bits, f.salt_size, {}};
        options.encryptor = {f.hash, f.key_bits, f.salt_size, {}};
        options.certificate_encryptor = f.certificate_too;
        options.seed = seed++;
        const ByteVector file = encrypted_file(encrypt_agile(package, options));
        std::ofstream out(std::string(argv[2]) + "/" + f.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        if (!out) {
            std::cerr << "cannot write " << f.name << "\n";
            return 1;
        }
    }
    return 0;
}
