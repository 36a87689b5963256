// Encrypted-workbook containers: compound-file classification, the EncryptionInfo descriptor
// and, for files whose key derivation is cheap, the whole decryption.
#include <cstddef>
#include <cstdint>
#include <span>

#include "offcrypto/compound_file.h"
#include "offcrypto/offcrypto.h"

namespace {

// Spin counts above this would make each input take seconds; the derivation is a plain loop
// that the tests cover.
constexpr std::uint32_t kFuzzMaxSpinCount = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillnest;
    const std::span<const std::uint8_t> bytes(data, size);

    // The input as a whole EncryptionInfo stream.
    if (auto info = parse_encryption_info(bytes)) {
        (void)check_cipher_params(info->key_data);
        if (info->password_key_encryptor)
            (void)check_cipher_params(info->password_key_encryptor->params);
    }

    // The input as a compound file.
    const CompoundFileKind kind = classify_compound_file(bytes);
    if (kind.kind != CompoundFileKind::Kind::AgileEncrypted)
        return 0;
    auto file = CompoundFile::open(bytes);
    if (!file)
        __builtin_trap();  // classified as agile, so it opened once already
    auto stream = read_compound_stream(*file, "/EncryptionInfo", kEncryptionInfoCap);
    if (!stream)
        return 0;
    auto info = parse_encryption_info(*stream);
    if (info && info->password_key_encryptor &&
        info->password_key_encryptor->spin_count <= kFuzzMaxSpinCount) {
        auto package = decrypt_office_package(bytes, "Password1234_");
        if (package && package->size() > kEncryptedPackageCap)
            __builtin_trap();
    }
    return 0;
}
