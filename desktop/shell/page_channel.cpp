/*
 * Agrees on a key with the page and then opens calls and seals answers under it. agree checks the
 * page's point, makes a fresh P-256 key of ours, derives the 32-byte ECDH secret and runs
 * HKDF-SHA-256 over it to get the AES-256-GCM key. open_call and seal_answer both go through gcm.
 * Their nonces come from nonce_of and their associated data from place_of. After close empties the
 * key, both of them refuse.
 */
#include "shell/page_channel.h"

#include <endian.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/base64.h"

namespace quillnest::shell {

namespace {

// Four bytes of direction then eight of counter: the 12-byte nonce GCM takes directly.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kSecretBytes = 32;  // the x coordinate of the shared point

// Deleters, so every early return below frees what OpenSSL has handed out.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};
struct CipherCtxFree {
    // Freeing wipes the key schedule.
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

using PublicKey = std::array<std::uint8_t, kChannelPublicKeyBytes>;

// The page's point as a key; nothing unless it is an uncompressed point on the curve.
Pkey page_key(const PublicKey& point) {
    // 0x04 is the uncompressed-point prefix; any other first byte is refused before OpenSSL sees
    // the key.
    if (point[0] != 0x04)
        return nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // A writable array because the parameter constructor takes a non-const pointer; size 0 makes
    // it take the string's length.
    char group[] = "prime256v1";
    std::array<OSSL_PARAM, 3> params = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.data()) != 1)
        return nullptr;
    Pkey owned(key);
    // EVP_PKEY_public_check tests the point against the group, so a point off the curve never
    // reaches the derivation.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return nullptr;
    return owned;
}

// direction (4 bytes) + counter (8 bytes), both big-endian.
std::array<std::uint8_t, kNonceBytes> nonce_of(std::uint32_t direction, std::uint64_t counter) {
    std::array<std::uint8_t, kNonceBytes> nonce{};
    const std::uint32_t d = htobe32(direction);
    const std::uint64_t c = htobe64(counter);
    // For direction 1 and counter 2 the nonce is 00 00 00 01 then seven 00 bytes and 02.
    std::memcpy(nonce.data(), &d, 4);
    std::memcpy(nonce.data() + 4, &c, 8);
    return nonce;
}

// direction (4 bytes) + the call's number (8 bytes) + the command's name.
std::vector<std::uint8_t> place_of(std::uint32_t direction, std::uint64_t number,
                                   std::string_view name) {
    // For the name "list" this is 12 + 4 = 16 bytes; the name's bytes follow the nonce-shaped
    // start.
    std::vector<std::uint8_t> place(kNonceBytes + name.size());
    const auto start = nonce_of(direction, number);
    std::memcpy(place.data(), start.data(), start.size());
    if (!name.empty())
        std::memcpy(place.data() + start.size(), name.data(), name.size());
    return place;
}

// AES-256-GCM of the pieces, one after another, into `out` (as long as they are together); the
// tag is written to, or checked against, `tag`. False when the tag does not match or the library
// fails.
bool gcm(bool seal, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
         std::span<const std::uint8_t> aad,
         std::initializer_list<std::span<const std::uint8_t>> pieces, std::uint8_t* out,
         std::uint8_t* tag) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // An update with a null output buffer feeds the associated data only.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                          seal ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) !=
            1)
        return false;
    // GCM's output is as long as its input, so `out` moves on by each piece's size and the pieces
    // land back to back; empty ones are skipped.
    for (std::span<const std::uint8_t> piece : pieces) {
        if (piece.empty())
            continue;
        if (EVP_CipherUpdate(ctx.get(), out, &length, piece.data(),
                             static_cast<int>(piece.size())) != 1)
            return false;
        out += piece.size();
    }
    // When opening, the expected tag must be set before the final step, which then fails if it
    // does not match.
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kChannelTagBytes, tag) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), out, &length) != 1)
        return false;
    // When sealing, the tag exists only after the final step.
    return !seal ||
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kChannelTagBytes, tag) == 1;
}

// A message longer than this is no message of the page's: the arguments of the largest command
// are a few megabytes at most. It also keeps the lengths within what the library takes as int.
constexpr std::size_t kMaxSealedBytes = std::size_t{1} << 30;

}  // namespace

std::string_view refusal_text(ChannelRefusal refusal) noexcept {
    return refusal == ChannelRefusal::not_sealed ? kNotSealedText : kNotOpenedText;
}

std::optional<PageChannel::Agreed> PageChannel::agree(std::string_view page_key_base64) {
    PublicKey theirs{};
    // Only Base64 that decodes to exactly 65 bytes is tried.
    if (base64_decoded_size(page_key_base64) != theirs.size() ||
        !decode_base64_into(page_key_base64, theirs))
        return std::nullopt;
    Pkey peer = page_key(theirs);
    if (!peer)
        return std::nullopt;

    // Ours lives until the key is derived; OpenSSL clears a private key when it frees it.
    Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    PublicKey ours{};
    std::size_t written = 0;
    // Our encoded key must also come out as 65 bytes, the uncompressed form the page expects.
    if (!own ||
        EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        ours.data(), ours.size(), &written) != 1 ||
        written != ours.size())
        return std::nullopt;

    SecretBytes shared(kSecretBytes);
    std::size_t shared_size = shared.size();
    PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    // The derivation must fill all 32 bytes, or no channel is made.
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), shared.data(), &shared_size) != 1 ||
        shared_size != shared.size())
        return std::nullopt;
    own.reset();
    derive.reset();

    // The info is the 22-byte label, then 65 bytes of the page's key, then 65 of ours: 152 bytes
    // that the page must build the same way.
    std::vector<std::uint8_t> info(kChannelKeyLabel.begin(), kChannelKeyLabel.end());
    info.insert(info.end(), theirs.begin(), theirs.end());
    info.insert(info.end(), ours.begin(), ours.end());
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    KdfCtx kdf(hkdf != nullptr ? EVP_KDF_CTX_new(hkdf) : nullptr);
    // The context holds its own reference to the fetched method, so the method is released here.
    EVP_KDF_free(hkdf);
    char digest[] = "SHA256";
    std::array<OSSL_PARAM, 4> params = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end()};
    SecretBytes key(kChannelKeyBytes);
    if (!kdf || EVP_KDF_derive(kdf.get(), key.data(), key.size(), params.data()) != 1)
        return std::nullopt;

    // The constructor is private, so a channel comes only from agree and is made with new, since
    // make_shared cannot reach that constructor.
    return Agreed{std::shared_ptr<PageChannel>(new PageChannel(std::move(key))),
                  encode_base64(ours)};
}

std::expected<SecretString, ChannelRefusal> PageChannel::open_call(
    std::string_view name, std::uint64_t number, std::string_view sealed_base64) {
    if (!is_open())
        return std::unexpected(ChannelRefusal::not_sealed);
    const std::size_t size = base64_decoded_size(sealed_base64);
    // With last_call_ at 5, number 5 is refused and 6 goes on. A sealed text shorter than a tag
    // cannot be a message.
    if (number <= last_call_ || number > kMaxCallNumber || size < kChannelTagBytes ||
        size > kMaxSealedBytes)
        return std::unexpected(ChannelRefusal::not_opened);
    std::vector<std::uint8_t> sealed(size);
    if (!decode_base64_into(sealed_base64, sealed))
        return std::unexpected(ChannelRefusal::not_opened);

    // Of 20 decoded bytes, the first 4 are ciphertext and the last 16 are the tag.
    const std::size_t text_size = size - kChannelTagBytes;
    SecretString args(text_size, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(args.data());
    if (!gcm(false, key_, nonce_of(kCallDirection, number),
             place_of(kCallDirection, number, name),
             {std::span<const std::uint8_t>(sealed).first(text_size)}, out,
             sealed.data() + text_size))
        return std::unexpected(ChannelRefusal::not_opened);  // `args` wipes what was written
    // This runs only after the tag has matched, so a refused call does not move the counter.
    last_call_ = number;
    return args;
}

std::optional<std::string> PageChannel::seal_answer(std::string_view name, std::uint64_t number,
                                                    bool ok, std::string_view body) {
    if (!is_open() || body.size() + 1 > kMaxSealedBytes)
        return std::nullopt;
    // The counter goes up before sealing, so the first answer is 1, and a failed seal still uses
    // its number, so no nonce comes back.
    const std::uint64_t counter = ++answers_;
    const std::uint8_t status = ok ? 1 : 0;
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(body.data()),
                                             body.size());
    // A 10-byte body gives 8 + 1 + 10 + 16 = 35 bytes: counter, status, text, tag.
    std::vector<std::uint8_t> sealed(kChannelCounterBytes + 1 + text.size() + kChannelTagBytes);
    const std::uint64_t big_endian = htobe64(counter);
    std::memcpy(sealed.data(), &big_endian, kChannelCounterBytes);
    std::uint8_t* out = sealed.data() + kChannelCounterBytes;
    // The nonce uses the answer counter, while the associated data uses the call's number and
    // name. That ties the answer to its call.
    if (!gcm(true, key_, nonce_of(kAnswerDirection, counter),
             place_of(kAnswerDirection, number, name), {{&status, 1}, text}, out,
             out + 1 + text.size()))
        return std::nullopt;
    return encode_base64(sealed);
}

// Swapping with an empty buffer leaves key_ empty, so is_open turns false.
void PageChannel::close() noexcept { SecretBytes().swap(key_); }  // released, so wiped

}  // namespace quillnest::shell
