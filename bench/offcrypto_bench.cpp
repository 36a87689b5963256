// Decrypting an encrypted workbook, against its floor: OpenSSL's HMAC-SHA-512 and raw
// AES-256-CBC over the same encrypted bytes, one after the other. The package is 40 MiB with
// Excel's parameters (AES-256, SHA-512) and a spin count of 1, so the figure is the package work
// alone: reading the compound file, the HMAC over the whole stream and the 4,096-byte segments
// (decrypted beside the HMAC). Target: at most the floor. The spin-count key derivation is
// timed separately, at Excel's 100,000 and at the 10,000,000 limit.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>

#include "agile_encryptor.h"
#include "offcrypto/offcrypto.h"
#include "paired_timing.h"

namespace {

using namespace quillnest;
using namespace quillnest::bench;
using quillnest::testing::ByteVector;

constexpr std::size_t kPackageSize = 40u << 20;
constexpr const char* kPassword = "Bench-password";

struct Files {
    ByteVector package_file;  // 40 MiB, spin count 1
    ByteVector encrypted;     // the same encrypted bytes, for the raw AES-CBC baseline
};

const Files& files() {
    static const Files files = [] {
        ByteVector package(kPackageSize);
        for (std::size_t i = 0; i < package.size(); ++i)
            package[i] = std::uint8_t(i * 131 + 7);
        quillnest::testing::AgileOptions options;
        options.password = kPassword;
        options.spin_count = 1;
        const auto streams = quillnest::testing::encrypt_agile(package, options);
        return Files{
            quillnest::testing::encrypted_file(streams),
            ByteVector(streams.encrypted_package.begin() + 8, streams.encrypted_package.end())};
    }();
    return files;
}

ByteVector small_file(std::uint32_t spin_count) {
    quillnest::testing::AgileOptions options;
    options.password = kPassword;
    options.spin_count = spin_count;
    return quillnest::testing::encrypted_file(
        quillnest::testing::encrypt_agile(ByteVector(100, 1), options));
}

Paired& decrypt_pair() {
    static Paired pair;
    return pair;
}

// decrypt_office_package of the 40 MiB package against its floor: HMAC-SHA-512 over the same
// encrypted bytes, then AES-256-CBC over them in one call into a buffer already in memory, one
// after the other. The two are timed in alternation so that load from other processes falls on
// both alike.
void BM_DecryptVsHmacThenAes(benchmark::State& state) {
    const ByteVector& file = files().package_file;
    const ByteVector& encrypted = files().encrypted;
    const unsigned char key[32] = {1}, iv[16] = {2}, mac_key[64] = {3};
    ByteVector out(encrypted.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto ours = [&] {
        auto package = decrypt_office_package(file, kPassword);
        if (!package || package->size() != kPackageSize)
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(package->data());
    };
    const auto floor = [&] {
        unsigned char mac[64];
        unsigned int length = 0;
        HMAC(EVP_sha512(), mac_key, sizeof mac_key, encrypted.data(), encrypted.size(), mac,
             &length);
        benchmark::DoNotOptimize(mac);
        int written = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, out.data(), &written, encrypted.data(), int(encrypted.size()));
        benchmark::DoNotOptimize(out.data());
    };
    time_in_turns(state, decrypt_pair(), ours, floor);
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPackageSize));
}

void BM_KeyDerivation(benchmark::State& state) {
    const ByteVector file = small_file(std::uint32_t(state.range(0)));
    for (auto _ : state) {
        auto package = decrypt_office_package(file, kPassword);
        if (!package)
            state.SkipWithError("decryption failed");
    }
}

BENCHMARK(BM_DecryptVsHmacThenAes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(31);
BENCHMARK(BM_KeyDerivation)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyDerivation)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    files();  // built before any timing starts
    benchmark::RunSpecifiedBenchmarks();
    const Paired& pair = decrypt_pair();
    if (!pair.ours_ms.empty()) {
        const auto [low, high] = ratio_spread(pair);
        const double ours = median(pair.ours_ms), floor = median(pair.floor_ms);
        std::printf(
            "\nMedians, timed in alternation [spread of the per-turn ratios]:\n"
            "decrypt 40 MiB / (HMAC-SHA-512 + AES-256-CBC)  %7.2f ms / %7.2f ms = %.3fx "
            "[%.2f-%.2f] (target <= 1.00x) %s\n",
            ours, floor, ours / floor, low, high, ours / floor <= 1.0 ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
