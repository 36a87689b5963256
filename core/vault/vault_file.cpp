#include "vault/vault_file.h"

#include <argon2.h>
#include <sodium.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <endian.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "common/base64.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/random.h"
#include "common/utf8.h"
#include "vault/payload_reader.h"

namespace quillnest {
namespace {

using json::Json;

// Vault header: "QUILLNEST-VAULT\0", version (2 bytes), "argon2id\0", Argon2 version and three
// costs (4 bytes each), salt length (1 byte), salt.
constexpr std::string_view kHeaderMagic{"QUILLNEST-VAULT\0", 16};
constexpr std::string_view kHeaderKdfName{"argon2id\0", 9};
constexpr std::size_t kHeaderFixedBytes = 44;
constexpr std::string_view kKeyWrapLabel = "key-wrap";
constexpr std::string_view kPayloadLabel = "payload";

constexpr std::size_t kMaxPasswordBytesForIcu = INT32_MAX / 4;

static_assert(kHeaderMagic.size() + 2 + kHeaderKdfName.size() + 4 * 4 + 1 == kHeaderFixedBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kDataKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);

// libsodium must be set up once before its random source or ciphers are used; the call is
// thread-safe and cheap after the first time.
void ensure_sodium() {
    [[maybe_unused]] static const int ready = sodium_init();
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void append(SecretBytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void append_be32(SecretBytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

bool costs_in_range(const KdfParams& kdf) {
    return kdf.memory_kib >= kMinKdf.memory_kib && kdf.memory_kib <= kMaxKdf.memory_kib &&
           kdf.iterations >= kMinKdf.iterations && kdf.iterations <= kMaxKdf.iterations &&
           kdf.parallelism >= kMinKdf.parallelism && kdf.parallelism <= kMaxKdf.parallelism;
}

SecretBytes key_wrap_aad(std::span<const std::uint8_t> salt, const KdfParams& kdf) {
    SecretBytes aad = vault_header_aad(salt, kdf);
    append(aad, kKeyWrapLabel);
    return aad;
}

SecretBytes payload_aad(std::span<const std::uint8_t> salt, const KdfParams& kdf,
                        const Nonce& key_wrap_nonce) {
    SecretBytes aad = vault_header_aad(salt, kdf);
    append(aad, kPayloadLabel);
    aad.insert(aad.end(), key_wrap_nonce.begin(), key_wrap_nonce.end());
    return aad;
}

std::expected<void, VaultError> fill_random(std::span<std::uint8_t> out) {
    if (auto drawn = random_bytes(out); !drawn) {
        return std::unexpected(VaultError::io(drawn.error()));
    }
    return {};
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// ---- Reading the file's JSON ---------------------------------------------------------------

constexpr std::array<json::Field, 5> kVaultFileFields{{
    {"format", true},
    {"version", true},
    {"kdf", true},
    {"key_wrap", true},
    {"payload", true},
}};
constexpr std::array<json::Field, 6> kFileKdfFields{{
    {"alg", true},
    {"version", true},
    {"memory_kib", true},
    {"iterations", true},
    {"parallelism", true},
    {"salt", true},
}};
constexpr std::array<json::Field, 3> kFileAeadFields{{
    {"alg", true},
    {"nonce", true},
    {"ciphertext", true},
}};
// The two members checked before the structure: the value of `format` and of `version`, or
// null when absent. A container is kept as an empty one of its kind; only its type matters.
struct Identity {
    bool is_object = false;
    std::optional<Json> format;
    std::optional<Json> version;
};

Identity identity_of(const Json& root) {
    Identity identity;
    identity.is_object = root.is_object();
    if (!identity.is_object) return identity;
    if (auto it = root.find("format"); it != root.end()) identity.format = *it;
    if (auto it = root.find("version"); it != root.end()) identity.version = *it;
    return identity;
}

// For a text that is one JSON value but that the strict reader refuses (a key given twice,
// nesting deeper than any vault has): finds `format` and `version` at the top level without
// building the value, so the identity checks can still run first. A repeated key keeps its
// last value, as a lenient reader would; the structure check fails such a file anyway.
class IdentityScan {
public:
    Identity identity;

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
    template <class Text>
    bool number_float(Json::number_float_t v, const Text&) {
        return scalar(Json(v));
    }
    template <class Text>
    bool string(Text& v) {
        return scalar(Json(std::string_view(v)));
    }
    template <class Binary>
    bool binary(Binary&) {
        return false;
    }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <class Text>
    bool key(Text& k) {
        if (depth_ == 1) key_.assign(k.data(), k.size());
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    bool scalar(Json value) {
        if (depth_ == 1) record(std::move(value));
        return true;
    }
    bool open(Json empty) {
        if (depth_ == 0) identity.is_object = empty.is_object();
        if (depth_ == 1) record(std::move(empty));
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    void record(Json value) {
        if (!identity.is_object) return;
        if (key_ == "format") identity.format = std::move(value);
        if (key_ == "version") identity.version = std::move(value);
    }

    std::size_t depth_ = 0;
    std::string key_;
};

// Steps 3 to 5 of the parse: is it a vault at all, and one of a version we read?
std::expected<void, VaultError> check_identity(const Identity& identity) {
    const Json* format = identity.format ? &*identity.format : nullptr;
    if (!identity.is_object || format == nullptr || !format->is_string() ||
        *json::read_string(*format) != kVaultFormat) {
        return std::unexpected(VaultError::bad_format(FormatDetail::NotAVault));
    }
    const Json* version = identity.version ? &*identity.version : nullptr;
    auto number = version ? json::read_uint(*version, UINT64_MAX)
                          : std::expected<std::uint64_t, json::ValueFailure>(
                                std::unexpect, json::ValueFailure::WrongType);
    if (!number || *number == 0) {
        return std::unexpected(VaultError::bad_format(FormatDetail::BadVersion));
    }
    if (*number != kVaultFormatVersion) return std::unexpected(VaultError::newer_version());
    return {};
}

template <std::size_t N>
std::optional<std::array<const Json*, N>> record(const Json& value,
                                                 const std::array<json::Field, N>& fields) {
    auto read = json::read_record(value, fields);
    if (!read) return std::nullopt;
    return *read;
}

std::optional<std::string> string_of(const Json* value) {
    auto text = json::read_string(*value);
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::uint32_t> u32_of(const Json* value) {
    auto number = json::read_uint(*value, UINT32_MAX);
    if (!number) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

std::optional<FileAead> read_file_aead(const Json& value) {
    auto fields = record(value, kFileAeadFields);
    if (!fields) return std::nullopt;
    auto alg = string_of((*fields)[0]);
    auto nonce = string_of((*fields)[1]);
    auto ciphertext = string_of((*fields)[2]);
    if (!alg || !nonce || !ciphertext) return std::nullopt;
    return FileAead{std::move(*alg), std::move(*nonce), std::move(*ciphertext)};
}

std::optional<FileKdf> read_file_kdf(const Json& value) {
    auto fields = record(value, kFileKdfFields);
    if (!fields) return std::nullopt;
    auto alg = string_of((*fields)[0]);
    auto version = u32_of((*fields)[1]);
    auto memory = u32_of((*fields)[2]);
    auto iterations = u32_of((*fields)[3]);
    auto parallelism = u32_of((*fields)[4]);
    auto salt = string_of((*fields)[5]);
    if (!alg || !version || !memory || !iterations || !parallelism || !salt) return std::nullopt;
    return FileKdf{std::move(*alg), *version, {*memory, *iterations, *parallelism},
                   std::move(*salt)};
}

// Step 6: the whole value as a VaultFile. The top level must be an object.
std::optional<VaultFile> read_vault_file_record(const Json& root) {
    if (!root.is_object()) return std::nullopt;
    auto fields = record(root, kVaultFileFields);
    if (!fields) return std::nullopt;
    auto format = string_of((*fields)[0]);
    auto version = json::read_uint(*(*fields)[1], UINT16_MAX);
    auto kdf = read_file_kdf(*(*fields)[2]);
    auto key_wrap = read_file_aead(*(*fields)[3]);
    auto payload = read_file_aead(*(*fields)[4]);
    if (!format || !version || !kdf || !key_wrap || !payload) return std::nullopt;
    return VaultFile{std::move(*format), static_cast<std::uint16_t>(*version), std::move(*kdf),
                     std::move(*key_wrap), std::move(*payload)};
}

// ---- Reading a file in the layout sealing writes ---------------------------------------------
//
// Nearly every file read was written by seal_vault, whose layout is fixed. Such a file is read
// by matching that layout piece by piece, its Base64 decoded straight from the file bytes into
// the buffers it ends up in. Only a file that matches and whose five binary members all decode
// to their right lengths is taken this way: each of those members then held Base64 characters
// alone, so the strict JSON reader would have read the same values and every check would have
// passed. Anything else (other blanks or member order, escapes, any check that fails) is read
// by the general path below, which also gives every error.

class SealedLayout {
public:
    explicit SealedLayout(std::string_view text) : rest_(text) {}

    bool literal(std::string_view piece) {
        if (!rest_.starts_with(piece)) return false;
        rest_.remove_prefix(piece.size());
        return true;
    }

    // A whole number as sealing writes it: no sign, no leading zero, at most 32 bits.
    bool number(std::uint32_t& out) {
        std::size_t n = 0;
        std::uint64_t value = 0;
        while (n < rest_.size() && n < 10 && rest_[n] >= '0' && rest_[n] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(rest_[n] - '0');
            ++n;
        }
        if (n == 0 || (n > 1 && rest_[0] == '0') || value > UINT32_MAX) return false;
        if (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') return false;
        out = static_cast<std::uint32_t>(value);
        rest_.remove_prefix(n);
        return true;
    }

    // The text of a string up to its closing quote, which it takes too (the opening one is
    // part of the literal before it); its characters are checked when it is decoded.
    bool text(std::string_view& out) {
        const std::size_t quote = rest_.find('"');
        if (quote == std::string_view::npos) return false;
        out = rest_.substr(0, quote);
        rest_.remove_prefix(quote + 1);
        return true;
    }

    bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// Files from this size on have their payload decoded beside the key derivation.
constexpr std::size_t kSealedPayloadOnThreadBytes = 1 << 20;

template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
    return base64_decoded_size(text) == N && decode_base64_into(text, out);
}

// A file in the sealed layout with all but its payload decoded; the payload's Base64 is left
// for decode_sealed_payload.
struct SealedFile {
    ParsedVaultFile parsed;
    std::string_view payload_base64;
};

std::optional<SealedFile> parse_sealed_head(std::string_view text) {
    static const std::string kHead = "{\n  \"format\": \"" + std::string(kVaultFormat) +
                                     "\",\n  \"version\": " +
                                     std::to_string(kVaultFormatVersion) +
                                     ",\n  \"kdf\": {\n    \"alg\": \"" +
                                     std::string(kKdfAlgorithm) + "\",\n    \"version\": " +
                                     std::to_string(kArgon2Version) + ",\n    \"memory_kib\": ";
    static const std::string kWrapHead = "\n  },\n  \"key_wrap\": {\n    \"alg\": \"" +
                                         std::string(kAeadAlgorithm) +
                                         "\",\n    \"nonce\": \"";
    static const std::string kPayloadHead = "\n  },\n  \"payload\": {\n    \"alg\": \"" +
                                            std::string(kAeadAlgorithm) +
                                            "\",\n    \"nonce\": \"";
    constexpr std::string_view kCiphertext = ",\n    \"ciphertext\": \"";
    constexpr std::string_view kTail = "\n  }\n}\n";

    SealedLayout layout(text);
    SealedFile sealed;
    ParsedVaultFile& parsed = sealed.parsed;
    std::string_view salt, wrap_nonce, wrap_ciphertext, payload_nonce;
    std::string_view& payload_ciphertext = sealed.payload_base64;
    if (!layout.literal(kHead) || !layout.number(parsed.kdf.memory_kib) ||
        !layout.literal(",\n    \"iterations\": ") || !layout.number(parsed.kdf.iterations) ||
        !layout.literal(",\n    \"parallelism\": ") || !layout.number(parsed.kdf.parallelism) ||
        !layout.literal(",\n    \"salt\": \"") || !layout.text(salt) ||
        !layout.literal(kWrapHead) || !layout.text(wrap_nonce) || !layout.literal(kCiphertext) ||
        !layout.text(wrap_ciphertext) || !layout.literal(kPayloadHead) ||
        !layout.text(payload_nonce) || !layout.literal(kCiphertext) ||
        !layout.text(payload_ciphertext) || !layout.literal(kTail) || !layout.at_end()) {
        return std::nullopt;
    }
    if (!costs_in_range(parsed.kdf)) return std::nullopt;

    const std::size_t salt_size = base64_decoded_size(salt);
    if (salt_size < kMinSaltBytes || salt_size > kMaxSaltBytes) return std::nullopt;
    parsed.salt.resize(salt_size);
    if (base64_decoded_size(payload_ciphertext) < kTagBytes) return std::nullopt;
    if (!decode_base64_into(salt, parsed.salt) ||
        !decode_exact(wrap_nonce, parsed.key_wrap_nonce) ||
        !decode_exact(wrap_ciphertext, parsed.key_wrap_ciphertext) ||
        !decode_exact(payload_nonce, parsed.payload_nonce)) {
        return std::nullopt;
    }
    return sealed;
}

// The payload of a file parse_sealed_head took, into its buffer. False when it does not
// decode: the file is then left to the general path.
bool decode_sealed_payload(SealedFile& sealed) {
    auto& buffer = sealed.parsed.payload_ciphertext;
    buffer.resize(base64_decoded_size(sealed.payload_base64));
    return decode_base64_into(sealed.payload_base64, buffer);
}

std::optional<ParsedVaultFile> parse_sealed_layout(std::string_view text) {
    auto sealed = parse_sealed_head(text);
    if (!sealed || !decode_sealed_payload(*sealed)) return std::nullopt;
    return std::move(sealed->parsed);
}

// ---- Writing -------------------------------------------------------------------------------
//
// Sealing writes its two JSON texts directly rather than through a JSON tree: a vault of
// thousands of entries would otherwise be copied into a tree, dumped character by character,
// and its Base64 copied twice more. The layouts are fixed and the reader test pins them.


// The payload's plaintext: the compact JSON text, then its padding, then room for the tag.
using PayloadBuffer = UnfilledSecretBytes;

// A byte buffer that grows as its texts are written: room is made once per record, and the
// record is then written through a pointer without a size check per byte.
class TextBuffer {
public:
    explicit TextBuffer(std::size_t capacity) : bytes_(capacity) {}

    std::uint8_t* room(std::size_t n) {
        if (n > bytes_.size() - used_) grow(used_ + n);
        return bytes_.data() + used_;
    }
    void advance_to(std::uint8_t* end) { used_ = static_cast<std::size_t>(end - bytes_.data()); }

    PayloadBuffer take() && {
        bytes_.resize(used_);
        return std::move(bytes_);
    }
    std::size_t size() const { return used_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    // Room for at least this many bytes in all, made at once.
    void reserve(std::size_t bytes) {
        if (bytes > bytes_.size()) bytes_.resize(bytes);
    }

private:
    // Rare (the first estimate is generous), so it stays out of the writing loops.
    void grow(std::size_t least) { bytes_.resize(std::max(bytes_.size() * 2, least)); }

    PayloadBuffer bytes_;
    std::size_t used_ = 0;
};

// A control character becomes \u00XX: six bytes for one.
constexpr std::size_t kMaxEscapedBytes = 6;

// The most bytes a text can take as a JSON string: every byte escaped, and the two quotes.
std::size_t json_string_room(std::string_view text) {
    return text.size() * kMaxEscapedBytes + 2;
}

// Byte vectors: the compiler turns comparisons of whole blocks into SIMD instructions.
typedef signed char Bytes16 __attribute__((vector_size(16)));
typedef signed char Bytes8 __attribute__((vector_size(8)));

// True when every byte of the block goes into a JSON string as it is: none below 0x20, none a
// quote or backslash, none beyond ASCII (as signed bytes, those are below 0x20 too).
template <class Block>
bool plain_json_block(Block x) {
    Block special = (x < ' ') | (x == '"') | (x == '\\');
    Block none{};
    return std::memcmp(&special, &none, sizeof(Block)) == 0;
}

// Copies the block of the text at i to o when all its bytes are plain, and moves both on.
// Fewer than a block left: the text's last block, overlapping bytes already done; those were
// plain too, so each went out as one byte and the copy lands on the very bytes written for
// them. The text must be at least one block long.
template <class Block>
bool copy_block_if_plain(std::string_view text, std::size_t& i, std::uint8_t*& o) {
    constexpr std::size_t kSize = sizeof(Block);
    const std::size_t from = std::min(i, text.size() - kSize);
    Block x;
    std::memcpy(&x, text.data() + from, kSize);
    if (!plain_json_block(x)) return false;
    std::memcpy(o - (i - from), &x, kSize);
    o += from + kSize - i;
    i = from + kSize;
    return true;
}

// Texts of sixteen bytes and more go sixteen bytes at a time, shorter ones eight; texts under
// eight bytes byte by byte.
bool copy_plain_block(std::string_view text, std::size_t& i, std::uint8_t*& o) {
    if (text.size() >= sizeof(Bytes16)) return copy_block_if_plain<Bytes16>(text, i, o);
    if (text.size() >= sizeof(Bytes8)) return copy_block_if_plain<Bytes8>(text, i, o);
    return false;
}

// Writes JSON at a pointer into room its caller made, with no bounds check of its own: the
// room must hold json_string_room of every text plus the literals.
class JsonWriter {
public:
    explicit JsonWriter(std::uint8_t* at) : at_(at) {}

    std::uint8_t* end() const { return at_; }
    // False once a text was not valid UTF-8.
    bool ok() const { return ok_; }

    // Keys and punctuation: the length is known when compiling, so the copy is a few moves.
    template <std::size_t N>
    void literal(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }

    // The text as a JSON string: quotes, backslashes and control characters escaped,
    // everything else (non-ASCII included) as it is.
    void string(std::string_view text) {
        static constexpr char kHex[] = "0123456789abcdef";
        const std::size_t n = text.size();
        std::uint8_t* o = at_;
        *o++ = '"';
        for (std::size_t i = 0; i < n;) {
            // Plain bytes a block at a time; a block with anything else in it sends one byte
            // through the checks below.
            if (copy_plain_block(text, i, o)) continue;
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                *o++ = c;
                ++i;
            } else if (c >= 0x80) {
                const auto sequence = utf8::next(text.substr(i));
                const std::size_t length = sequence.length;
                if (!sequence.valid) {
                    ok_ = false;
                    return;
                }
                std::memcpy(o, text.data() + i, length);
                o += length;
                i += length;
            } else {
                *o++ = '\\';
                switch (c) {
                    case '"': *o++ = '"'; break;
                    case '\\': *o++ = '\\'; break;
                    case '\b': *o++ = 'b'; break;
                    case '\f': *o++ = 'f'; break;
                    case '\n': *o++ = 'n'; break;
                    case '\r': *o++ = 'r'; break;
                    case '\t': *o++ = 't'; break;
                    default:
                        *o++ = 'u';
                        *o++ = '0';
                        *o++ = '0';
                        *o++ = kHex[c >> 4];
                        *o++ = kHex[c & 0xF];
                }
                ++i;
            }
        }
        *o++ = '"';
        at_ = o;
    }
    void string(const SecretString& text) { string(text.view()); }

private:
    std::uint8_t* at_;
    bool ok_ = true;
};

// The keys, commas and brackets of one entry come to 87 bytes; those before and after the
// entries to 12 and 11 (json_string_room counts the quotes of each text).
constexpr std::size_t kEntryFrameRoom = 128;
constexpr std::size_t kDataFrameRoom = 32;

std::size_t entry_room(const VaultEntry& entry) {
    std::size_t room = kEntryFrameRoom + json_string_room(entry.id) +
                       json_string_room(entry.title) + json_string_room(entry.username) +
                       json_string_room(entry.password) + json_string_room(entry.notes) +
                       json_string_room(entry.created) + json_string_room(entry.modified);
    for (const auto& site : entry.websites) room += json_string_room(site) + 1;
    return room;
}

// Runs work(k) for every k below parts, each on a thread of its own but the first, which runs
// on this one; returns when all are done. An exception in any is thrown here after that.
template <class Work>
void run_in_parts(std::size_t parts, Work&& work) {
    std::vector<std::exception_ptr> failures(parts);
    {
        std::vector<std::jthread> threads;
        threads.reserve(parts);
        const auto run = [&](std::size_t k) {
            try {
                work(k);
            } catch (...) {
                failures[k] = std::current_exception();
            }
        };
        for (std::size_t k = 1; k < parts; ++k) {
            try {
                threads.emplace_back(run, k);
            } catch (const std::system_error&) {
                run(k);  // no thread to be had: this one does the part
            }
        }
        run(0);
    }
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// How many parts (threads) a job of this many bytes is worth: one below kPartBytes, and at most
// kMaxParts or the machine's cores.
constexpr std::size_t kPartBytes = 4 << 20;
constexpr std::size_t kMaxParts = 4;
std::size_t parts_for(std::size_t bytes) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(bytes / kPartBytes, 1, std::min(kMaxParts, cores));
}

std::size_t entry_estimate(const VaultEntry& entry) {
    std::size_t estimate = 128 + entry.id.size() + entry.title.size() + entry.username.size() +
                           entry.password.size() + entry.notes.size() + entry.created.size() +
                           entry.modified.size();
    for (const auto& site : entry.websites) estimate += 3 + site.size();
    return estimate;
}

// Writes the entries as JSON array members, each after a comma unless it is the list's first.
bool write_entries(TextBuffer& out, std::span<const VaultEntry> entries, bool list_start) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const VaultEntry& entry = entries[i];
        JsonWriter w(out.room(entry_room(entry)));
        if (i > 0 || !list_start) w.literal(",");
        w.literal(R"({"id":)");
        w.string(entry.id);
        w.literal(R"(,"title":)");
        w.string(entry.title);
        w.literal(R"(,"websites":[)");
        for (std::size_t s = 0; s < entry.websites.size(); ++s) {
            if (s > 0) w.literal(",");
            w.string(entry.websites[s]);
        }
        w.literal(R"(],"username":)");
        w.string(entry.username);
        w.literal(R"(,"password":)");
        w.string(entry.password);
        w.literal(R"(,"notes":)");
        w.string(entry.notes);
        w.literal(R"(,"created":)");
        w.string(entry.created);
        w.literal(R"(,"modified":)");
        w.string(entry.modified);
        w.literal("}");
        if (!w.ok()) return false;
        out.advance_to(w.end());
    }
    return true;
}

// VaultData as compact JSON, members in their declared order. None when a text is not UTF-8.
// The buffer starts with room for the text as it most likely comes out (few texts need
// escapes) and for the padding and tag that sealing adds. A large vault's entries are written
// in parts on several threads, each into a buffer of its own, then put together.
std::optional<PayloadBuffer> vault_data_text(const VaultData& data) {
    std::size_t estimate = 64 + data.saved.size();
    for (const VaultEntry& entry : data.entries) estimate += entry_estimate(entry);
    const std::size_t room = estimate + estimate / 8 + kPayloadBlockBytes + kTagBytes;
    const std::span<const VaultEntry> entries(data.entries);
    const std::size_t parts = parts_for(estimate);

    TextBuffer out(parts == 1 ? room : 0);
    JsonWriter head(out.room(kDataFrameRoom));
    head.literal(R"({"entries":[)");
    out.advance_to(head.end());
    if (parts == 1) {
        if (!write_entries(out, entries, true)) return std::nullopt;
    } else {
        // Ranges of about equal estimated size.
        std::vector<std::size_t> starts{0};
        std::size_t sum = 0;
        for (std::size_t i = 0; i < entries.size() && starts.size() < parts; ++i) {
            sum += entry_estimate(entries[i]);
            if (sum * parts >= estimate * starts.size()) starts.push_back(i + 1);
        }
        while (starts.size() <= parts) starts.push_back(entries.size());
        std::vector<std::optional<TextBuffer>> texts(parts);
        std::vector<char> written(parts, 0);
        run_in_parts(parts, [&](std::size_t k) {
            const auto range = entries.subspan(starts[k], starts[k + 1] - starts[k]);
            std::size_t part_estimate = 0;
            for (const VaultEntry& entry : range) part_estimate += entry_estimate(entry);
            texts[k].emplace(part_estimate + part_estimate / 8);
            written[k] = write_entries(*texts[k], range, starts[k] == 0);
        });
        if (std::find(written.begin(), written.end(), 0) != written.end()) return std::nullopt;
        std::size_t total = out.size();
        for (const auto& text : texts) total += text->size();
        out.reserve(total + room - estimate);
        std::vector<std::uint8_t*> at(parts);
        for (std::size_t k = 0; k < parts; ++k) {
            at[k] = out.room(texts[k]->size());
            out.advance_to(at[k] + texts[k]->size());
        }
        run_in_parts(parts, [&](std::size_t k) {
            // An empty part has no buffer at all, and memcpy may not be given a null pointer.
            if (texts[k]->size() != 0) std::memcpy(at[k], texts[k]->data(), texts[k]->size());
        });
    }
    JsonWriter tail(out.room(kDataFrameRoom + json_string_room(data.saved)));
    tail.literal(R"(],"saved":)");
    tail.string(data.saved);
    tail.literal("}");
    if (!tail.ok()) return std::nullopt;
    out.advance_to(tail.end());
    return std::move(out).take();
}


// The file in its pretty layout: two spaces per level, final line feed. Everything but the
// payload's ciphertext is short; the buffer is sized exactly and the ciphertext is encoded
// straight into it.
FileBytes vault_file_text(const UnlockedVault& vault, const Nonce& payload_nonce,
                          std::span<const std::uint8_t> payload) {
    const std::string head =
        "{\n  \"format\": \"" + std::string(kVaultFormat) +
        "\",\n  \"version\": " + std::to_string(kVaultFormatVersion) +
        ",\n  \"kdf\": {\n    \"alg\": \"" + std::string(kKdfAlgorithm) +
        "\",\n    \"version\": " + std::to_string(kArgon2Version) +
        ",\n    \"memory_kib\": " + std::to_string(vault.kdf.memory_kib) +
        ",\n    \"iterations\": " + std::to_string(vault.kdf.iterations) +
        ",\n    \"parallelism\": " + std::to_string(vault.kdf.parallelism) +
        ",\n    \"salt\": \"" + encode_base64(vault.salt) +
        "\"\n  },\n  \"key_wrap\": {\n    \"alg\": \"" + std::string(kAeadAlgorithm) +
        "\",\n    \"nonce\": \"" + encode_base64(vault.key_wrap_nonce) +
        "\",\n    \"ciphertext\": \"" + encode_base64(vault.key_wrap_ciphertext) +
        "\"\n  },\n  \"payload\": {\n    \"alg\": \"" + std::string(kAeadAlgorithm) +
        "\",\n    \"nonce\": \"" + encode_base64(payload_nonce) + "\",\n    \"ciphertext\": \"";
    constexpr std::string_view kTail = "\"\n  }\n}\n";

    FileBytes out(head.size() + base64_length(payload.size()) + kTail.size());
    std::uint8_t* o = std::copy(head.begin(), head.end(), out.data());
    // In parts of whole 3-byte groups, each encoded on its own thread for a large payload.
    const std::size_t parts = parts_for(payload.size());
    const std::size_t chunk = (payload.size() / parts + 2) / 3 * 3;
    run_in_parts(parts, [&](std::size_t k) {
        const std::size_t from = std::min(payload.size(), k * chunk);
        const std::size_t to = k + 1 == parts ? payload.size() : std::min(payload.size(), from + chunk);
        encode_base64_into(o + from / 3 * 4, payload.subspan(from, to - from));
    });
    o += base64_length(payload.size());
    std::copy(kTail.begin(), kTail.end(), o);
    return out;
}

// ---- Unicode -------------------------------------------------------------------------------

using U16Buffer = std::vector<UChar, ZeroingAllocator<UChar>>;

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::size_t count_scalars(std::string_view utf8) {
    std::size_t count = 0;
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
    return count;
}

}  // namespace

// ---- Errors --------------------------------------------------------------------------------

std::string_view format_detail_text(FormatDetail detail) {
    switch (detail) {
        case FormatDetail::FileTooLarge: return "file is too large";
        case FormatDetail::NotReadable: return "not readable";
        case FormatDetail::NotAVault: return "not an Quillnest vault";
        case FormatDetail::BadVersion: return "bad version";
        case FormatDetail::UnexpectedStructure: return "unexpected structure";
        case FormatDetail::UnsupportedKdf: return "unsupported key derivation";
        case FormatDetail::UnsupportedCipher: return "unsupported cipher";
        case FormatDetail::KdfOutOfRange:
            return "key-derivation settings are outside the allowed range";
        case FormatDetail::BadSalt: return "bad salt";
        case FormatDetail::BadSaltLength: return "bad salt length";
        case FormatDetail::BadNonce: return "bad nonce";
        case FormatDetail::BadNonceLength: return "bad nonce length";
        case FormatDetail::BadKeyWrap: return "bad key wrap";
        case FormatDetail::BadKeyWrapLength: return "bad key wrap length";
        case FormatDetail::BadPayload: return "bad payload";
        case FormatDetail::PayloadTooShort: return "payload too short";
        case FormatDetail::InvalidKdf: return "invalid key-derivation settings";
        case FormatDetail::EncryptionFailed: return "encryption failed";
        case FormatDetail::CouldNotSerialize: return "could not serialize";
    }
    return "not readable";
}

std::string VaultError::message() const {
    switch (kind_) {
        case VaultErrorKind::WrongPassword: return "That master password is not correct.";
        case VaultErrorKind::Damaged:
            return "The vault file is damaged or has been modified, so it cannot be opened "
                   "safely.";
        case VaultErrorKind::BadFormat:
            return "The vault file is not a valid Quillnest vault (" +
                   std::string(format_detail_text(detail_)) + ").";
        case VaultErrorKind::NewerVersion:
            return "This vault was made by a newer version of Quillnest. Please update "
                   "Quillnest.";
        case VaultErrorKind::NotFound: return "No vault was found.";
        case VaultErrorKind::PasswordTooShort:
            return "The master password must be at least " + std::to_string(kMinPasswordChars) +
                   " characters long.";
        case VaultErrorKind::Io: return "Could not read or write the vault file: " + io_.text();
    }
    return {};
}

// ---- Passwords -----------------------------------------------------------------------------

SecretString normalize_password(std::string_view password) {
    // ASCII text is its own NFC form; most passwords take this path.
    if (is_ascii(password) || password.size() > kMaxPasswordBytesForIcu) {
        return SecretString(password);
    }
    // ICU's C interface writes into our buffers, so every copy of the password can be wiped.
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    U16Buffer utf16(password.size());
    std::int32_t utf16_length = 0;
    u_strFromUTF8WithSub(utf16.data(), static_cast<std::int32_t>(utf16.size()), &utf16_length,
                         password.data(), static_cast<std::int32_t>(password.size()), 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) return SecretString(password);

    // NFC can grow a text up to three times (in UTF-16 units).
    U16Buffer normal(static_cast<std::size_t>(utf16_length) * 3 + 1);
    std::int32_t normal_length =
        unorm2_normalize(nfc, utf16.data(), utf16_length, normal.data(),
                         static_cast<std::int32_t>(normal.size()), &status);
    if (U_FAILURE(status)) return SecretString(password);

    std::int32_t utf8_length = 0;
    u_strToUTF8(nullptr, 0, &utf8_length, normal.data(), normal_length, &status);
    status = U_ZERO_ERROR;  // the preflight reports a buffer overflow by design
    SecretString out(static_cast<std::size_t>(utf8_length), '\0');
    u_strToUTF8(out.data(), utf8_length, nullptr, normal.data(), normal_length, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        return SecretString(password);
    }
    return out;
}

std::expected<void, VaultError> check_master_password(std::string_view password) {
    SecretString normal = normalize_password(password);
    if (count_scalars(normal.view()) < kMinPasswordChars) {
        return std::unexpected(VaultError::password_too_short());
    }
    return {};
}

// ---- Keys ----------------------------------------------------------------------------------

SecretBytes vault_header_aad(std::span<const std::uint8_t> salt, const KdfParams& kdf) {
    SecretBytes header;
    header.reserve(kHeaderFixedBytes + salt.size() + kPayloadLabel.size() + kNonceBytes);
    append(header, kHeaderMagic);
    header.push_back(std::uint8_t(kVaultFormatVersion >> 8));
    header.push_back(std::uint8_t(kVaultFormatVersion));
    append(header, kHeaderKdfName);
    append_be32(header, kArgon2Version);
    append_be32(header, kdf.memory_kib);
    append_be32(header, kdf.iterations);
    append_be32(header, kdf.parallelism);
    header.push_back(std::uint8_t(salt.size()));
    header.insert(header.end(), salt.begin(), salt.end());
    return header;
}

std::expected<SecretBytes, VaultError> derive_key_encryption_key(std::string_view password,
                                                                 std::span<const std::uint8_t> salt,
                                                                 const KdfParams& kdf) {
    if (!costs_in_range(kdf)) {
        return std::unexpected(VaultError::bad_format(FormatDetail::KdfOutOfRange));
    }
    SecretString normal = normalize_password(password);
    SecretBytes key(kDataKeyBytes);
    int result = argon2id_hash_raw(kdf.iterations, kdf.memory_kib, kdf.parallelism,
                                   normal.data(), normal.size(), salt.data(), salt.size(),
                                   key.data(), key.size());
    if (result != ARGON2_OK) {
        return std::unexpected(VaultError::bad_format(FormatDetail::InvalidKdf));
    }
    return key;
}

std::expected<KeyWrap, VaultError> wrap_data_key(std::string_view password, const KdfParams& kdf,
                                                 std::span<const std::uint8_t> data_key) {
    ensure_sodium();
    KeyWrap wrap;
    wrap.kdf = kdf;
    wrap.salt.resize(kSaltBytes);
    if (auto drawn = fill_random(wrap.salt); !drawn) return std::unexpected(drawn.error());
    if (auto drawn = fill_random(wrap.nonce); !drawn) return std::unexpected(drawn.error());

    auto kek = derive_key_encryption_key(password, wrap.salt, kdf);
    if (!kek) return std::unexpected(kek.error());

    SecretBytes aad = key_wrap_aad(wrap.salt, kdf);
    unsigned long long length = 0;
    if (data_key.size() != kDataKeyBytes ||
        crypto_aead_xchacha20poly1305_ietf_encrypt(wrap.ciphertext.data(), &length,
                                                   data_key.data(), data_key.size(), aad.data(),
                                                   aad.size(), nullptr, wrap.nonce.data(),
                                                   kek->data()) != 0 ||
        length != kKeyWrapBytes) {
        return std::unexpected(VaultError::bad_format(FormatDetail::EncryptionFailed));
    }
    return wrap;
}

// ---- Vault operations ----------------------------------------------------------------------

std::expected<UnlockedVault, VaultError> create_vault(std::string_view password,
                                                      const KdfParams& kdf) {
    if (auto rule = check_master_password(password); !rule) return std::unexpected(rule.error());
    ensure_sodium();
    SecretBytes data_key(kDataKeyBytes);
    if (auto drawn = fill_random(data_key); !drawn) return std::unexpected(drawn.error());
    auto wrap = wrap_data_key(password, kdf, data_key);
    if (!wrap) return std::unexpected(wrap.error());

    UnlockedVault vault;
    vault.salt = std::move(wrap->salt);
    vault.key_wrap_ciphertext = wrap->ciphertext;
    vault.key_wrap_nonce = wrap->nonce;
    vault.kdf = kdf;
    vault.data.saved = now_rfc3339();
    vault.data_key = std::move(data_key);
    return vault;
}

std::expected<void, VaultError> change_vault_password(UnlockedVault& vault,
                                                      std::string_view new_password,
                                                      const KdfParams& kdf) {
    if (auto rule = check_master_password(new_password); !rule) {
        return std::unexpected(rule.error());
    }
    auto wrap = wrap_data_key(new_password, kdf, vault.data_key);
    if (!wrap) return std::unexpected(wrap.error());
    vault.salt = std::move(wrap->salt);
    vault.key_wrap_ciphertext = wrap->ciphertext;
    vault.key_wrap_nonce = wrap->nonce;
    vault.kdf = kdf;
    return {};
}

std::expected<FileBytes, VaultError> seal_vault(UnlockedVault& vault) {
    ensure_sodium();
    vault.data.saved = now_rfc3339();

    auto text = vault_data_text(vault.data);
    if (!text) return std::unexpected(VaultError::bad_format(FormatDetail::CouldNotSerialize));

    // Blanks up to whole blocks (the reader skips them as trailing white space), then room for
    // the tag: the text is encrypted in place, so no second copy of the plaintext exists.
    PayloadBuffer& buffer = *text;
    std::size_t blocks = std::max<std::size_t>(
        1, (buffer.size() + kPayloadBlockBytes - 1) / kPayloadBlockBytes);
    std::size_t padded = blocks * kPayloadBlockBytes;
    buffer.resize(padded, ' ');
    buffer.resize(padded + kTagBytes);

    Nonce nonce;
    if (auto drawn = fill_random(nonce); !drawn) return std::unexpected(drawn.error());
    if (vault.data_key.size() != kDataKeyBytes) {
        return std::unexpected(VaultError::bad_format(FormatDetail::EncryptionFailed));
    }
    SecretBytes aad = payload_aad(vault.salt, vault.kdf, vault.key_wrap_nonce);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(buffer.data(), &length, buffer.data(), padded,
                                                   aad.data(), aad.size(), nullptr, nonce.data(),
                                                   vault.data_key.data()) != 0 ||
        length != buffer.size()) {
        return std::unexpected(VaultError::bad_format(FormatDetail::EncryptionFailed));
    }
    return vault_file_text(vault, nonce, buffer);
}

std::expected<ParsedVaultFile, VaultError> parse_vault_file(std::span<const std::uint8_t> bytes) {
    auto fail = [](FormatDetail detail) {
        return std::unexpected(VaultError::bad_format(detail));
    };

    // 1-2: size, then one JSON value.
    if (bytes.size() > kMaxVaultFileBytes) return fail(FormatDetail::FileTooLarge);
    if (auto sealed = parse_sealed_layout(text_of(bytes))) return std::move(*sealed);
    auto root = json::parse(text_of(bytes));
    if (!root && root.error().kind != json::ParseFailure::DuplicateKey &&
        root.error().kind != json::ParseFailure::TooDeep) {
        return fail(FormatDetail::NotReadable);
    }

    // 3-5: a vault, of our version. A value the strict reader refused is scanned for just
    // these two members; it cannot be a valid vault, so it stops at the structure check.
    Identity identity;
    if (root) {
        identity = identity_of(*root);
    } else {
        // The strict reader stopped at the first repeated key or excess depth; the rest of
        // the text must still be one JSON value.
        IdentityScan scan;
        auto text = text_of(bytes);
        bool whole = false;
        try {
            whole = Json::sax_parse(text.begin(), text.end(), &scan,
                                    nlohmann::detail::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
        } catch (const std::exception&) {
            whole = false;
        }
        if (!whole) return fail(FormatDetail::NotReadable);
        identity = std::move(scan.identity);
    }
    if (auto checked = check_identity(identity); !checked) return std::unexpected(checked.error());

    // 6: the whole record.
    std::optional<VaultFile> file;
    if (root) file = read_vault_file_record(*root);
    if (!file) return fail(FormatDetail::UnexpectedStructure);

    // 7-9: algorithms and costs, before any Base64 is decoded.
    if (file->kdf.alg != kKdfAlgorithm || file->kdf.version != kArgon2Version) {
        return fail(FormatDetail::UnsupportedKdf);
    }
    if (file->key_wrap.alg != kAeadAlgorithm || file->payload.alg != kAeadAlgorithm) {
        return fail(FormatDetail::UnsupportedCipher);
    }
    if (!costs_in_range(file->kdf.costs)) return fail(FormatDetail::KdfOutOfRange);

    // 10-19: the binary members.
    ParsedVaultFile parsed;
    parsed.kdf = file->kdf.costs;

    auto salt = decode_base64(file->kdf.salt);
    if (!salt) return fail(FormatDetail::BadSalt);
    if (salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes) {
        return fail(FormatDetail::BadSaltLength);
    }
    parsed.salt = std::move(*salt);

    auto wrap_nonce = decode_base64(file->key_wrap.nonce);
    if (!wrap_nonce) return fail(FormatDetail::BadNonce);
    auto wrap_nonce_exact = exact<kNonceBytes>(*wrap_nonce);
    if (!wrap_nonce_exact) return fail(FormatDetail::BadNonceLength);
    parsed.key_wrap_nonce = *wrap_nonce_exact;

    auto wrapped = decode_base64(file->key_wrap.ciphertext);
    if (!wrapped) return fail(FormatDetail::BadKeyWrap);
    auto wrapped_exact = exact<kKeyWrapBytes>(*wrapped);
    if (!wrapped_exact) return fail(FormatDetail::BadKeyWrapLength);
    parsed.key_wrap_ciphertext = *wrapped_exact;

    auto payload_nonce = decode_base64(file->payload.nonce);
    if (!payload_nonce) return fail(FormatDetail::BadNonce);
    auto payload_nonce_exact = exact<kNonceBytes>(*payload_nonce);
    if (!payload_nonce_exact) return fail(FormatDetail::BadNonceLength);
    parsed.payload_nonce = *payload_nonce_exact;

    parsed.payload_ciphertext.resize(base64_decoded_size(file->payload.ciphertext));
    if (!decode_base64_into(file->payload.ciphertext, parsed.payload_ciphertext)) {
        return fail(FormatDetail::BadPayload);
    }
    if (parsed.payload_ciphertext.size() < kTagBytes) return fail(FormatDetail::PayloadTooShort);
    return parsed;
}

bool is_valid_vault_file(std::span<const std::uint8_t> file) {
    return parse_vault_file(file).has_value();
}

std::expected<VaultData, VaultError> read_vault_data(std::string_view plaintext) {
    auto data = read_payload(plaintext);
    if (!data) return std::unexpected(VaultError::damaged());
    return std::move(*data);
}

std::expected<UnlockedVault, VaultError> open_parsed_vault(
    ParsedVaultFile&& file, const SecretBytes& key_encryption_key,
    const std::function<void()>& decrypted) {
    ensure_sodium();
    if (key_encryption_key.size() != kDataKeyBytes) {
        return std::unexpected(VaultError::bad_format(FormatDetail::InvalidKdf));
    }
    SecretBytes wrap_aad = key_wrap_aad(file.salt, file.kdf);
    SecretBytes data_key(kKeyWrapBytes - kTagBytes);
    unsigned long long key_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            data_key.data(), &key_length, nullptr, file.key_wrap_ciphertext.data(),
            file.key_wrap_ciphertext.size(), wrap_aad.data(), wrap_aad.size(),
            file.key_wrap_nonce.data(), key_encryption_key.data()) != 0) {
        return std::unexpected(VaultError::wrong_password());
    }
    if (key_length != kDataKeyBytes) return std::unexpected(VaultError::damaged());

    // Decrypted in place: the plaintext exists only in the ciphertext's own buffer, which
    // wipes itself and is released before this returns, whatever the outcome.
    UnfilledSecretBytes box = std::move(file.payload_ciphertext);
    SecretBytes aad = payload_aad(file.salt, file.kdf, file.key_wrap_nonce);
    unsigned long long plain_length = 0;
    if (box.size() < kTagBytes ||
        crypto_aead_xchacha20poly1305_ietf_decrypt(box.data(), &plain_length, nullptr,
                                                   box.data(), box.size(), aad.data(),
                                                   aad.size(), file.payload_nonce.data(),
                                                   data_key.data()) != 0) {
        return std::unexpected(VaultError::damaged());
    }
    if (decrypted) decrypted();
    auto data = read_vault_data(
        std::string_view(reinterpret_cast<const char*>(box.data()), plain_length));
    if (!data) return std::unexpected(data.error());

    UnlockedVault vault;
    vault.salt = std::move(file.salt);
    vault.key_wrap_ciphertext = file.key_wrap_ciphertext;
    vault.key_wrap_nonce = file.key_wrap_nonce;
    vault.kdf = file.kdf;
    vault.data = std::move(*data);
    vault.data_key = std::move(data_key);
    return vault;
}

std::expected<void, VaultError> verify_key_wrap(const KeyWrap& wrap, std::string_view password) {
    ensure_sodium();
    auto kek = derive_key_encryption_key(password, wrap.salt, wrap.kdf);
    if (!kek) return std::unexpected(kek.error());
    SecretBytes wrap_aad = key_wrap_aad(wrap.salt, wrap.kdf);
    SecretBytes data_key(kKeyWrapBytes - kTagBytes);
    unsigned long long key_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            data_key.data(), &key_length, nullptr, wrap.ciphertext.data(), wrap.ciphertext.size(),
            wrap_aad.data(), wrap_aad.size(), wrap.nonce.data(), kek->data()) != 0) {
        return std::unexpected(VaultError::wrong_password());
    }
    return {};
}

std::expected<UnlockedVault, VaultError> unlock_vault(std::span<const std::uint8_t> file,
                                                      std::string_view password,
                                                      const std::function<void()>& decrypted) {
    // A large payload in the sealed layout is decoded on another thread while the key is
    // derived. Decoding is the parse's last step, so the outcome is the same as parsing first:
    // should it fail, the general parse gives the error it would have given before any key
    // derivation, and its error comes before one of the derivation.
    if (file.size() <= kMaxVaultFileBytes && file.size() >= kSealedPayloadOnThreadBytes) {
        if (auto sealed = parse_sealed_head(text_of(file))) {
            bool decoded = false;
            const auto decode = [&] {
                try {
                    decoded = decode_sealed_payload(*sealed);
                } catch (...) {
                    decoded = false;  // the general parse below meets the same failure
                }
            };
            std::jthread decoding;
            try {
                decoding = std::jthread(decode);
            } catch (const std::system_error&) {
                decode();  // no thread to be had: decoded here, before the key
            }
            auto kek = derive_key_encryption_key(password, sealed->parsed.salt,
                                                 sealed->parsed.kdf);
            if (decoding.joinable()) decoding.join();
            if (!decoded) {
                auto parsed = parse_vault_file(file);
                if (!parsed) return std::unexpected(parsed.error());
                sealed->parsed = std::move(*parsed);
            }
            if (!kek) return std::unexpected(kek.error());
            return open_parsed_vault(std::move(sealed->parsed), *kek, decrypted);
        }
    }
    auto parsed = parse_vault_file(file);
    if (!parsed) return std::unexpected(parsed.error());
    auto kek = derive_key_encryption_key(password, parsed->salt, parsed->kdf);
    if (!kek) return std::unexpected(kek.error());
    return open_parsed_vault(std::move(*parsed), *kek, decrypted);
}

}  // namespace quillnest
