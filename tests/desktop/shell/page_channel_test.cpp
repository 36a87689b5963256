// The sealed channel between the page and the program, against a page side written here from
// the wire format alone (OpenSSL's EVP calls as WebCrypto makes them): ECDH on P-256, HKDF-SHA-256
// with the label and both public keys, AES-256-GCM with a direction and a counter for nonce and
// the direction, the call's number and the command's name for associated data.
#include "shell/page_channel.h"

#include <endian.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/base64.h"

namespace quillnest::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the text's bytes unchanged, so UTF-8 stays multi-byte.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A failed decode becomes an empty vector, so bad Base64 reaches callers as zero bytes. For
// example, Page::agreed then fails its 65-byte check.
Bytes from_base64(std::string_view text) {
    auto bytes = decode_base64(text);
    return bytes ? *bytes : Bytes();
}

// Builds the 12-byte nonce: a 4-byte big-endian direction, then an 8-byte big-endian number. For
// direction 1 and number 5 this gives 00 00 00 01 00 00 00 00 00 00 00 05.
Bytes counted(std::uint32_t direction, std::uint64_t number) {
    Bytes out(12);
    const std::uint32_t d = htobe32(direction);
    const std::uint64_t n = htobe64(number);
    std::memcpy(out.data(), &d, 4);
    std::memcpy(out.data() + 4, &n, 8);
    return out;
}

// The associated data is that same 12-byte prefix followed by the command's name. A sealed text
// opens only under the same direction, number and name, and changing any of them fails the tag
// check.
Bytes place(std::uint32_t direction, std::uint64_t number, std::string_view name) {
    Bytes out = counted(direction, number);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

// AES-256-GCM: ciphertext + tag when sealing; the plaintext, or nothing, when opening.
std::optional<Bytes> gcm(bool seal, const Bytes& key, const Bytes& nonce, const Bytes& aad,
                         const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // When opening, the last 16 bytes of in are the tag and the rest is ciphertext. For example,
    // 40 bytes in gives 24 bytes of plaintext. When sealing, the output is the plaintext length
    // plus 16 for the tag.
    const std::size_t text = seal ? in.size() : in.size() - 16;
    Bytes out(text + (seal ? 16 : 0));
    int n = 0;
    // The associated data goes in first, with a null output. The data update is skipped for an
    // empty text, so empty messages still seal and open.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                                seal ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
              (text == 0 ||
               EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(text)) == 1);
    // The expected tag must be set before the final call, which is where opening checks it.
    if (ok && !seal) {
        Bytes tag(in.end() - 16, in.end());
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    }
    // For GCM the final call adds no bytes. When opening, it fails on a wrong tag.
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + text, &n) == 1;
    // The tag is only available after the final call, and it is written right after the
    // ciphertext.
    if (ok && seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + text) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The context is freed on every path. Any failed step, including a tag mismatch, gives
    // nullopt.
    if (!ok)
        return std::nullopt;
    return out;
}

// The page: its key pair, the program's answer to its hello, the derived key.
class Page {
public:
    // Each Page makes a fresh P-256 key pair. Its public key is exported as the 65-byte
    // uncompressed point.
    Page() : own_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
        std::size_t n = 0;
        public_key_.resize(65);
        EVP_PKEY_get_octet_string_param(own_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        public_key_.data(), public_key_.size(), &n);
    }
    ~Page() { EVP_PKEY_free(own_); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // The hello is the Base64 form of that point, which PageChannel::agree takes.
    std::string hello() const { return encode_base64(public_key_); }

    // Takes the program's public key and derives the channel's key.
    void agreed(std::string_view program_key_base64) {
        const Bytes theirs = from_base64(program_key_base64);
        // In a void function, ASSERT returns early on failure, leaving key_ empty, so later opens
        // fail.
        ASSERT_EQ(theirs.size(), 65u);
        EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        char group[] = "prime256v1";
        // The peer key is rebuilt from the raw point under the group name prime256v1.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                              const_cast<std::uint8_t*>(theirs.data()), 65),
            OSSL_PARAM_construct_end()};
        EVP_PKEY* peer = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(from), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params), 1);
        EVP_PKEY_CTX_free(from);

        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(own_, nullptr);
        // The P-256 ECDH secret is 32 bytes.
        Bytes shared(32);
        std::size_t size = shared.size();
        ASSERT_EQ(EVP_PKEY_derive_init(derive), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(derive, peer), 1);
        ASSERT_EQ(EVP_PKEY_derive(derive, shared.data(), &size), 1);
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(peer);

        // The info is the label, then the page's key, then the program's key. The program must
        // join them in the same order, or the two keys differ and nothing opens.
        Bytes info = bytes_of("quillnest page channel");
        info.insert(info.end(), public_key_.begin(), public_key_.end());
        info.insert(info.end(), theirs.begin(), theirs.end());
        EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* kdf = EVP_KDF_CTX_new(hkdf);
        char digest[] = "SHA256";
        // A zero-length salt, passed through a valid pointer.
        unsigned char no_salt = 0;
        OSSL_PARAM kdf_params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, &no_salt, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
            OSSL_PARAM_construct_end()};
        // 32 bytes make the AES-256 key.
        key_.resize(32);
        ASSERT_EQ(EVP_KDF_derive(kdf, key_.data(), key_.size(), kdf_params), 1);
        EVP_KDF_CTX_free(kdf);
        EVP_KDF_free(hkdf);
    }

    // Calls use kCallDirection and the call's own number for both the nonce and the associated
    // data. The result is the Base64 of ciphertext plus tag.
    std::string seal_call(std::string_view name, std::uint64_t number, std::string_view args) {
        return encode_base64(
            *gcm(true, key_, counted(kCallDirection, number),
                 place(kCallDirection, number, name), bytes_of(args)));
    }

    // counter comes from the answer's 8-byte prefix, ok from the first plaintext byte, and body
    // from the rest.
    struct Opened {
        std::uint64_t counter;
        bool ok;
        std::string body;
    };
    // The answer to call `number` of `name`, as the page opens it.
    std::optional<Opened> open_answer(std::string_view name, std::uint64_t number,
                                      std::string_view sealed_base64) const {
        const Bytes sealed = from_base64(sealed_base64);
        // An answer carries an 8-byte counter, at least the 1-byte ok flag, and a 16-byte tag, so
        // anything under 25 bytes is refused.
        if (sealed.size() < 8 + 1 + 16)
            return std::nullopt;
        // Bytes 0 to 2 stay zero, byte 3 holds the direction, and bytes 4 to 11 take the answer's
        // own counter. The associated data instead uses the call's number.
        Bytes nonce(12);
        nonce[3] = kAnswerDirection;
        std::copy(sealed.begin(), sealed.begin() + 8, nonce.begin() + 4);
        // The associated data ties the answer to the call's number and name. This is why an answer
        // to call 3 of reveal_password does not open as call 4 or as get_entry.
        auto plain = gcm(false, key_, nonce, place(kAnswerDirection, number, name),
                         Bytes(sealed.begin() + 8, sealed.end()));
        if (!plain)
            return std::nullopt;
        std::uint64_t counter = 0;
        std::memcpy(&counter, sealed.data(), 8);
        // A first byte of 1 means success, and any other value reads as failure. be64toh turns the
        // copied big-endian counter into a number.
        return Opened{be64toh(counter), (*plain)[0] == 1,
                      std::string(plain->begin() + 1, plain->end())};
    }

private:
    // own_ is freed by the destructor, and copying is deleted so it is never freed twice.
    EVP_PKEY* own_;
    Bytes public_key_;
    // key_ stays empty until agreed succeeds.
    Bytes key_;
};

struct Linked {
    Page page;
    std::shared_ptr<PageChannel> channel;
};

// Sends the page's hello to agree, then lets the page derive the key from the program's answer.
// Returns nullptr if agree refuses.
std::unique_ptr<Linked> linked() {
    auto link = std::make_unique<Linked>();
    auto agreed = PageChannel::agree(link->page.hello());
    if (!agreed)
        return nullptr;
    link->page.agreed(agreed->public_key_base64);
    link->channel = agreed->channel;
    return link;
}

TEST(PageChannel, CallsAndAnswersCrossSealed) {
    auto link = linked();
    ASSERT_TRUE(link);
    const std::string args = R"({"password":"correct horse – ☃"})";
    const std::string sealed = link->page.seal_call("vault_unlock", 1, args);
    // Only ciphertext is in the Base64, so the password's text cannot appear in it.
    EXPECT_EQ(sealed.find("correct"), std::string::npos);
    auto opened = link->channel->open_call("vault_unlock", 1, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), args);

    // A value, a failure, an empty text and a long one, each under its own counter.
    const std::string long_text(1 << 20, 'x');
    struct Row {
        bool ok;
        std::string body;
    };
    // The rows cover a value, a failure, an empty body (the shortest answer, just the flag and
    // tag) and a 1 MiB body.
    const std::vector<Row> rows = {{true, "null"}, {false, "That master password is not correct."},
                                   {true, ""}, {true, long_text}};
    std::uint64_t counter = 0;
    for (const Row& row : rows) {
        // All four answers are for call 1, so their associated data is identical. Only the growing
        // counter keeps their nonces apart.
        auto answer = link->channel->seal_answer("vault_unlock", 1, row.ok, row.body);
        ASSERT_TRUE(answer) << row.body.substr(0, 40);
        auto read = link->page.open_answer("vault_unlock", 1, *answer);
        ASSERT_TRUE(read) << row.body.substr(0, 40);
        EXPECT_EQ(read->ok, row.ok);
        EXPECT_EQ(read->body, row.body);
        // Since counter starts at 0, the first answer's counter must be at least 1.
        EXPECT_GT(read->counter, counter) << "an answer's nonce is never used again";
        counter = read->counter;
    }
}

TEST(PageChannel, RefusesCallsThatAreNotTheirPlace) {
    auto link = linked();
    ASSERT_TRUE(link);
    auto other = linked();
    ASSERT_TRUE(other);
    // Opens number 5 first, so the rows below can test a repeated number and an older one.
    ASSERT_TRUE(link->channel->open_call("get_state", 5, link->page.seal_call("get_state", 5, "{}")));

    std::string good = link->page.seal_call("reveal_password", 6, R"({"id":"a"})");
    std::string tampered = good;
    // Choosing between 'A' and 'B' always changes the first Base64 character, and with it the
    // start of the ciphertext.
    tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
    // Dropping the last byte leaves a 15-byte tag.
    Bytes cut = from_base64(good);
    cut.pop_back();
    const std::string cut_tag = encode_base64(cut);
    struct Row {
        const char* what;
        std::string name;
        std::uint64_t number;
        std::string sealed;
    };
    // Every row must be refused with not_opened, whatever the cause.
    const std::vector<Row> rows = {
        {"a number taken before", "get_state", 5, link->page.seal_call("get_state", 5, "{}")},
        {"an older number", "get_state", 4, link->page.seal_call("get_state", 4, "{}")},
        {"number zero", "get_state", 0, link->page.seal_call("get_state", 0, "{}")},
        {"past the page's numbers", "get_state", kMaxCallNumber + 1,
         link->page.seal_call("get_state", kMaxCallNumber + 1, "{}")},
        {"moved to another command", "lock", 6, good},
        {"given another number", "reveal_password", 7, good},
        {"altered", "reveal_password", 6, tampered},
        {"its tag cut short", "reveal_password", 6, cut_tag},
        {"shorter than a tag", "reveal_password", 6, encode_base64(Bytes(15))},
        {"not Base64", "reveal_password", 6, "not base64!"},
        {"sealed under another page's key", "reveal_password", 6,
         other->page.seal_call("reveal_password", 6, R"({"id":"a"})")},
    };
    for (const Row& row : rows) {
        auto opened = link->channel->open_call(row.name, row.number, row.sealed);
        ASSERT_FALSE(opened) << row.what;
        EXPECT_EQ(opened.error(), ChannelRefusal::not_opened) << row.what;
    }
    // None of the refusals moved the channel on: the genuine call still opens, once.
    ASSERT_TRUE(link->channel->open_call("reveal_password", 6, good));
    // The same sealed call a second time is refused.
    EXPECT_FALSE(link->channel->open_call("reveal_password", 6, good));
    // Numbers may skip (a call the page could not post), never go back.
    EXPECT_TRUE(link->channel->open_call("get_state", 9, link->page.seal_call("get_state", 9, "{}")));
}

TEST(PageChannel, AnAnswerOpensOnlyForItsCall) {
    auto link = linked();
    ASSERT_TRUE(link);
    auto answer = link->channel->seal_answer("reveal_password", 3, true, R"("s3cret")");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->find("s3cret"), std::string::npos);
    EXPECT_TRUE(link->page.open_answer("reveal_password", 3, *answer));
    EXPECT_FALSE(link->page.open_answer("reveal_password", 4, *answer));
    EXPECT_FALSE(link->page.open_answer("get_entry", 3, *answer));
}

// A closed channel reports not_sealed rather than not_opened, which tells closing apart from a bad
// text.
TEST(PageChannel, ClosedOpensAndSealsNothing) {
    auto link = linked();
    ASSERT_TRUE(link);
    const std::string sealed = link->page.seal_call("get_state", 1, "{}");
    link->channel->close();
    EXPECT_FALSE(link->channel->is_open());
    auto opened = link->channel->open_call("get_state", 1, sealed);
    ASSERT_FALSE(opened);
    // not_sealed here, where a bad text would give not_opened.
    EXPECT_EQ(opened.error(), ChannelRefusal::not_sealed);
    EXPECT_FALSE(link->channel->seal_answer("get_state", 1, true, "{}"));
}

TEST(PageChannel, AgreesOnlyOnAPointOfTheCurve) {
    Page page;
    Bytes point = from_base64(page.hello());
    ASSERT_EQ(point.size(), 65u);
    Bytes off_curve = point;
    // Flips the lowest bit of the Y coordinate's last byte.
    off_curve[64] ^= 1;
    // The compressed form has 33 bytes: a prefix of 0x02 or 0x03 by Y's parity, then X.
    Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = 0x02 | (point[64] & 1);
    Bytes tag_wrong = point;
    tag_wrong[0] = 0x06;
    struct Row {
        const char* what;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"off the curve", encode_base64(off_curve)},
        {"compressed", encode_base64(compressed)},
        {"a hybrid tag", encode_base64(tag_wrong)},
        {"zeros", encode_base64(Bytes(65))},
        {"empty", ""},
        {"not Base64", "!!!!"},
        {"a point and more", encode_base64(Bytes(66, 4))},
    };
    for (const Row& row : rows)
        EXPECT_FALSE(PageChannel::agree(row.text)) << row.what;
    // The unchanged hello still agrees, so every refusal above comes from the altered bytes.
    EXPECT_TRUE(PageChannel::agree(page.hello()));
}

TEST(PageChannel, EachPageGetsItsOwnKey) {
    Page page;
    auto first = PageChannel::agree(page.hello());
    // Each agree on the same hello answers with a different program key, so each channel has its
    // own key.
    auto second = PageChannel::agree(page.hello());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->public_key_base64, second->public_key_base64);
    page.agreed(first->public_key_base64);
    const std::string sealed = page.seal_call("get_state", 1, "{}");
    EXPECT_TRUE(first->channel->open_call("get_state", 1, sealed));
    // The second channel's key differs, so a call sealed for the first one fails to open.
    EXPECT_FALSE(second->channel->open_call("get_state", 1, sealed));
}

}  // namespace
}  // namespace quillnest::shell
