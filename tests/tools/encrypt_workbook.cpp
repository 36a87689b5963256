// Encrypts one plain workbook with a password, as Excel's "Encrypt with Password" does (agile,
// SHA-512, AES-256, spin count 100,000): encrypt_workbook <plain.xlsx> <out.xlsx> <password>
// Wrote the encrypted fixtures of tests/data/wizard/ (see tools/make_wizard_fixtures.py).
#include <fstream>
#include <iostream>
#include <iterator>

#include "agile_encryptor.h"

using namespace quillnest::testing;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: encrypt_workbook <plain workbook> <output> <password>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const ByteVector package{std::istreambuf_iterator<char>(in), {}};
    if (package.empty()) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    AgileOptions options;
    options.password = argv[3];
    options.seed = 19;
    const ByteVector file = encrypted_file(encrypt_agile(package, options));
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    if (!out) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
