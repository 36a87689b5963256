// Decrypting an encrypted workbook, against the physical limit: OpenSSL's raw AES-CBC over the
// same encrypted bytes. The package is 40 MiB with Excel's parameters (AES-256, SHA-512) and a
// spin count of 1, so the figure is the package work alone: reading the compound file, the
// HMAC over the whole stream, then the 4,096-byte segments. The HMAC-SHA-512 pass is timed on
// its own too, since the integrity check must finish before the first segment is decrypted.
// The spin-count key derivation is timed separately, at Excel's 100,000 and at the
// 10,000,000 limit.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "agile_encryptor.h"
#include "offcrypto/offcrypto.h"

namespace {

using namespace quillnest;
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

void BM_DecryptPackage40MiB(benchmark::State& state) {
    const ByteVector& file = files().package_file;
    for (auto _ : state) {
        auto package = decrypt_office_package(file, kPassword);
        if (!package || package->size() != kPackageSize)
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(package->data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPackageSize));
}

void BM_RawAesCbc40MiB(benchmark::State& state) {
    const ByteVector& encrypted = files().encrypted;
    const unsigned char key[32] = {1}, iv[16] = {2};
    ByteVector out(encrypted.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int written = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, out.data(), &written, encrypted.data(), int(encrypted.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPackageSize));
}

void BM_HmacSha512_40MiB(benchmark::State& state) {
    const ByteVector& encrypted = files().encrypted;
    const unsigned char key[64] = {3};
    unsigned char mac[64];
    for (auto _ : state) {
        unsigned int length = 0;
        HMAC(EVP_sha512(), key, sizeof key, encrypted.data(), encrypted.size(), mac, &length);
        benchmark::DoNotOptimize(mac);
    }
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

BENCHMARK(BM_DecryptPackage40MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawAesCbc40MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HmacSha512_40MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_KeyDerivation)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyDerivation)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// Keeps each benchmark's time per iteration so main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    files();  // built before any timing starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.times["BM_DecryptPackage40MiB/min_time:2.000"];
    const double aes = reporter.times["BM_RawAesCbc40MiB/min_time:2.000"];
    const double hmac = reporter.times["BM_HmacSha512_40MiB/min_time:2.000"];
    if (ours > 0 && aes > 0 && hmac > 0) {
        std::printf("decrypt 40 MiB / raw AES-256-CBC:          %.2fx (target 1.5x)\n", ours / aes);
        std::printf("decrypt 40 MiB / (HMAC-SHA-512 + AES-CBC): %.2fx\n", ours / (hmac + aes));
    }
    benchmark::Shutdown();
    return 0;
}
