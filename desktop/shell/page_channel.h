#pragma once
// The sealed channel between the page and the program.
//
// WebKit keeps what the page posts and what the program answers in this process's memory (the
// script engine's strings, its message buffers) for as long as it likes, out of our reach and
// never wiped, and the page's own process keeps its copies until it ends. So nothing secret
// crosses in the clear. When the page loads, it and the program agree on a key: ECDH on P-256
// (the page's private key is a WebCrypto key that cannot be exported; ours exists only while the
// key is derived), then HKDF-SHA-256 over the shared secret and both public keys to an
// AES-256-GCM key, which lives in wiping memory. Every command's arguments and every answer then
// cross sealed with it; WebKit holds only public keys and ciphertext. At a lock the program
// closes the channel (the key is wiped) and ends the page's process, which takes the page's key
// and its plaintext with it; the fresh page agrees on a new key.
//
// Nonces never repeat under one key: four bytes naming the direction, then a 64-bit counter of
// that direction. The page numbers its calls 1, 2, 3, ... and posts them in that order; a call
// whose number is not above the last one taken is refused. The associated data is the
// direction, the call's number and the command's name, so a call cannot be replayed or moved to
// another command, and an answer cannot be taken for another call's.
//
// On the wire (Base64, padded): the page's hello is its public key, the uncompressed point of 65
// bytes, and the answer to it is ours; a call is {cmd, n, sealed: ciphertext + tag}; an answer is
// the 8-byte big-endian answer counter, then ciphertext + tag of one status byte (1 for a value,
// 0 for a failure message) followed by the answer's text. Events carry no secrets and stay plain.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/secret.h"

namespace quillnest::shell {

inline constexpr std::size_t kChannelPublicKeyBytes = 65;  // an uncompressed P-256 point
inline constexpr std::size_t kChannelKeyBytes = 32;        // AES-256
inline constexpr std::size_t kChannelTagBytes = 16;
inline constexpr std::size_t kChannelCounterBytes = 8;
// HKDF's info starts with this, then the page's public key, then ours.
inline constexpr std::string_view kChannelKeyLabel = "quillnest page channel";
// The first four bytes of a nonce and of the associated data.
inline constexpr std::uint32_t kCallDirection = 1;
inline constexpr std::uint32_t kAnswerDirection = 2;
// The largest call number the page can write exactly (a JavaScript number).
inline constexpr std::uint64_t kMaxCallNumber = (std::uint64_t{1} << 53) - 1;

// What the program answers a message that did not come over the channel. Plain texts: they
// carry nothing but the refusal.
inline constexpr std::string_view kNotSealedText =
    "Quillnest refused a request from its page that was not sealed.";
inline constexpr std::string_view kNotOpenedText =
    "Quillnest refused a request from its page that could not be opened.";

enum class ChannelRefusal {
    not_sealed,  // no channel, or the call came in the clear
    not_opened,  // sealed under another key, altered, replayed or moved to another command
};

std::string_view refusal_text(ChannelRefusal refusal) noexcept;

// One page load's channel. Main thread only (the shell's bridge), except that the last
// reference may be dropped anywhere.
class PageChannel {
public:
    struct Agreed;

    // Agrees on the key with the page's public key (Base64 of its uncompressed point). Nothing
    // when that is not a point of the curve.
    static std::optional<Agreed> agree(std::string_view page_key_base64);

    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // The arguments of call `number` of command `name`, opened into wiping memory, or why not.
    // A refused call leaves the channel as it was.
    std::expected<SecretString, ChannelRefusal> open_call(std::string_view name,
                                                          std::uint64_t number,
                                                          std::string_view sealed_base64);

    // The answer to call `number` of `name` sealed for the page (Base64), or nothing once the
    // channel is closed.
    std::optional<std::string> seal_answer(std::string_view name, std::uint64_t number, bool ok,
                                           std::string_view body);

    // Wipes the key: nothing opens or is sealed any more.
    void close() noexcept;
    bool is_open() const noexcept { return !key_.empty(); }

private:
    explicit PageChannel(SecretBytes key) : key_(std::move(key)) {}

    SecretBytes key_;
    std::uint64_t last_call_ = 0;
    std::uint64_t answers_ = 0;
};

struct PageChannel::Agreed {
    std::shared_ptr<PageChannel> channel;
    std::string public_key_base64;  // ours, for the page
};

}  // namespace quillnest::shell
