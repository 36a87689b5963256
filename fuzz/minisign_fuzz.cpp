// Minisign signatures (from the release manifest) and public keys: both readers, and a
// verification of whatever parses against a fixed key, so the checks run on hostile input too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "update/minisign.h"

namespace {
// The public key of the committed minisign test data.
constexpr std::string_view kKey =
    "untrusted comment: minisign public key C4C56322E99989E0\n"
    "RWTgiZnpImPFxFUBSLYKhaRgjaGWD+2aqw/DoetjSUGR7u+Attzw+Usj\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillnest::update;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const PublicKey key = *parse_public_key(kKey);
    (void)parse_public_key(text);
    (void)parse_public_key_base64(text);
    (void)parse_signature_base64(text);
    if (auto signature = parse_signature(text)) {
        if (signature->trusted_comment.size() > kMaxTrustedCommentBytes)
            __builtin_trap();
        const std::uint8_t payload[] = {'x'};
        (void)verify_signature(std::span(payload), *signature, key);
        (void)signed_version(signature->trusted_comment);
    }
    return 0;
}
