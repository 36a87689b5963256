/*
 * Checks the sealed vault file end to end: error texts, the round trip through seal_vault and
 * unlock_vault, the exact JSON layout and block padding of a new file, master-password
 * normalisation, key-derivation limits and password change. Most file-level cases start from one
 * sealed file. Each case turns it into JSON with file_json, applies one change, writes it back
 * with file_bytes, and compares the single message string that parse_vault_file or unlock_vault
 * yields. Because every case is reduced to the first failing check's message, the tables also pin
 * the order in which the checks fire. Payload cases use with_payload to re-encrypt chosen
 * plaintext under the vault's data key. read_vault_data is also called directly on bare payload
 * text.
 */
#include "vault/vault_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "vault_test_support.h"

namespace quillnest {
namespace {

using json::Json;
using testing::decrypt_payload;
using testing::file_bytes;
using testing::file_json;
using testing::kTestKdf;
using testing::kTestPassword;
using testing::make_entry;
using testing::text_member;

// Creates a vault with the test costs and the given password, defaulting to kTestPassword. A
// failed creation is recorded as a test failure with its message. Other passwords are passed in to
// test normalisation.
UnlockedVault new_vault(std::string_view password = kTestPassword) {
    auto vault = create_vault(password, kTestKdf);
    EXPECT_TRUE(vault) << vault.error().message();
    return std::move(*vault);
}

// Seals the vault into file bytes and records a failed seal as a test failure. Each call draws a
// new payload nonce, as EachSealUsesAFreshPayloadNonceOnly shows, so two seals of the same vault
// give different bytes.
FileBytes seal(UnlockedVault& vault) {
    auto bytes = seal_vault(vault);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return *bytes;
}

// Reduces an unlock result to one string: "opened" on success, otherwise the error's user message.
// This lets tables hold successes and failures of any kind in one column.
std::string message_of(const std::expected<UnlockedVault, VaultError>& result) {
    return result ? "opened" : result.error().message();
}

// Same reduction for parsing alone, giving "valid" when parse_vault_file accepts the bytes.
// Parsing checks the file's structure and encodings; it never derives a key or decrypts anything.
std::string parse_message(const FileBytes& bytes) {
    auto parsed = parse_vault_file(bytes);
    return parsed ? "valid" : parsed.error().message();
}

// Builds the full user message for a format error from its detail text. It matches
// VaultError::bad_format(...).message(), as the NotAVault line of EveryKindHasItsText confirms.
std::string bad_format(std::string_view detail) {
    return "The vault file is not a valid Quillnest vault (" + std::string(detail) + ").";
}

// These are the exact user-facing texts the tables expect. Any change of wording in VaultError
// must be made here as well, or every table row using them fails.
const std::string kDamaged =
    "The vault file is damaged or has been modified, so it cannot be opened safely.";
const std::string kWrongPassword = "That master password is not correct.";
const std::string kNewer =
    "This vault was made by a newer version of Quillnest. Please update Quillnest.";

// Pins the message of every error kind. For an I/O error, the OS error text and its number are
// appended after a colon.
TEST(VaultError, EveryKindHasItsText) {
    EXPECT_EQ(VaultError::wrong_password().message(), kWrongPassword);
    EXPECT_EQ(VaultError::damaged().message(), kDamaged);
    EXPECT_EQ(VaultError::newer_version().message(), kNewer);
    EXPECT_EQ(VaultError::not_found().message(), "No vault was found.");
    EXPECT_EQ(VaultError::password_too_short().message(),
              "The master password must be at least 10 characters long.");
    EXPECT_EQ(VaultError::io(IoError::from_errno(ENOSPC)).message(),
              "Could not read or write the vault file: No space left on device (os error 28)");
    EXPECT_EQ(VaultError::bad_format(FormatDetail::NotAVault).message(),
              "The vault file is not a valid Quillnest vault (not an Quillnest vault).");
    // Each detail's own text, as it appears inside the parentheses of a bad-format message. The
    // loop below compares all eighteen through format_detail_text.
    const std::pair<FormatDetail, const char*> details[] = {
        {FormatDetail::FileTooLarge, "file is too large"},
        {FormatDetail::NotReadable, "not readable"},
        {FormatDetail::BadVersion, "bad version"},
        {FormatDetail::UnexpectedStructure, "unexpected structure"},
        {FormatDetail::UnsupportedKdf, "unsupported key derivation"},
        {FormatDetail::UnsupportedCipher, "unsupported cipher"},
        {FormatDetail::KdfOutOfRange, "key-derivation settings are outside the allowed range"},
        {FormatDetail::BadSalt, "bad salt"},
        {FormatDetail::BadSaltLength, "bad salt length"},
        {FormatDetail::BadNonce, "bad nonce"},
        {FormatDetail::BadNonceLength, "bad nonce length"},
        {FormatDetail::BadKeyWrap, "bad key wrap"},
        {FormatDetail::BadKeyWrapLength, "bad key wrap length"},
        {FormatDetail::BadPayload, "bad payload"},
        {FormatDetail::PayloadTooShort, "payload too short"},
        {FormatDetail::InvalidKdf, "invalid key-derivation settings"},
        {FormatDetail::EncryptionFailed, "encryption failed"},
        {FormatDetail::CouldNotSerialize, "could not serialize"},
    };
    for (auto [detail, text] : details) EXPECT_EQ(format_detail_text(detail), text);
}

// Seals one full entry and one sparse entry, then unlocks. The sparse entry sets only id, title
// and times, so its empty websites list must survive. Its title mixes multi-byte UTF-8 characters,
// which must come back unchanged. The data key, salt, key-wrap nonce and costs must also return
// exactly as sealed.
TEST(VaultFile, RoundTripKeepsEveryField) {
    auto vault = new_vault();
    vault.data.entries.push_back(make_entry("1", "Bank"));
    VaultEntry sparse;
    sparse.id = "2";
    sparse.title = "Zoë’s “mail” ✉ \xF0\x9F\x94\x91";
    sparse.created = sparse.modified = "2026-03-01T09:05:07Z";
    vault.data.entries.push_back(sparse);
    auto bytes = seal(vault);

    auto opened = unlock_vault(bytes, kTestPassword);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->data.entries.size(), 2u);
    const auto& bank = opened->data.entries[0];
    EXPECT_EQ(bank.id, "1");
    EXPECT_EQ(bank.title, "Bank");
    ASSERT_EQ(bank.websites.size(), 2u);
    EXPECT_EQ(bank.websites[1], "https://login.example.com");
    EXPECT_EQ(bank.username, "ann@example.com");
    EXPECT_EQ(bank.password, "hunter2");
    EXPECT_EQ(bank.notes, "line one\nline \"two\"");
    EXPECT_EQ(bank.created, "2026-03-01T09:05:07Z");
    EXPECT_EQ(bank.modified, "2026-03-02T10:00:00Z");
    EXPECT_EQ(opened->data.entries[1].title, sparse.title);
    EXPECT_TRUE(opened->data.entries[1].websites.empty());
    EXPECT_EQ(opened->data.saved, vault.data.saved);
    EXPECT_EQ(opened->data_key, vault.data_key);
    EXPECT_EQ(opened->salt, vault.salt);
    EXPECT_EQ(opened->key_wrap_nonce, vault.key_wrap_nonce);
    EXPECT_EQ(opened->kdf, kTestKdf);
}

// A fresh vault has no entries, a 20-character saved time, a 16-byte salt and a 32-byte data key.
// The member values in the layout below show that kTestKdf is memory 19456 KiB, 2 iterations and
// parallelism 1.
TEST(VaultFile, NewEmptyVaultLayout) {
    auto vault = new_vault();
    EXPECT_TRUE(vault.data.entries.empty());
    EXPECT_EQ(vault.data.saved.size(), 20u);
    EXPECT_EQ(vault.salt.size(), 16u);
    EXPECT_EQ(vault.data_key.size(), 32u);
    auto bytes = seal(vault);

    std::string text(bytes.begin(), bytes.end());
    auto file = file_json(bytes);
    auto payload = text_member(file["payload"], "ciphertext");
    // Worked number: 5484 Base64 characters decode to 4112 bytes, because 4112 / 3 = 1370.67,
    // which rounds up to 1371 groups of 4 characters. The 4112 bytes are one padded 4096-byte
    // block plus a 16-byte tag.
    EXPECT_EQ(payload.size(), 5484u);
    EXPECT_EQ(testing::unbase64(payload).size(), 4112u);
    // The header used as associated data is 60 bytes for a 16-byte salt. That is 44 fixed bytes
    // plus the salt, the same split HeaderBytes shows with a 64-byte salt (108 = 44 + 64).
    EXPECT_EQ(vault_header_aad(vault.salt, vault.kdf).size(), 60u);

    // The exact text layout: members in order, two-space indent, final line feed.
    std::string expected = "{\n"
                           "  \"format\": \"quillnest-vault\",\n"
                           "  \"version\": 1,\n"
                           "  \"kdf\": {\n"
                           "    \"alg\": \"argon2id\",\n"
                           "    \"version\": 19,\n"
                           "    \"memory_kib\": 19456,\n"
                           "    \"iterations\": 2,\n"
                           "    \"parallelism\": 1,\n"
                           "    \"salt\": \"" + text_member(file["kdf"], "salt") + "\"\n"
                           "  },\n"
                           "  \"key_wrap\": {\n"
                           "    \"alg\": \"xchacha20poly1305\",\n"
                           "    \"nonce\": \"" + text_member(file["key_wrap"], "nonce") + "\",\n"
                           "    \"ciphertext\": \"" + text_member(file["key_wrap"], "ciphertext") +
                           "\"\n"
                           "  },\n"
                           "  \"payload\": {\n"
                           "    \"alg\": \"xchacha20poly1305\",\n"
                           "    \"nonce\": \"" + text_member(file["payload"], "nonce") + "\",\n"
                           "    \"ciphertext\": \"" + payload + "\"\n"
                           "  }\n"
                           "}\n";
    EXPECT_EQ(text, expected);

    // The decrypted payload is the compact JSON of the empty vault, followed by spaces up to 4096
    // bytes. Spaces are the only padding, so the reader must accept trailing blanks after the
    // JSON.
    std::string plain = decrypt_payload(bytes, vault);
    std::string json_text = R"({"entries":[],"saved":")" + std::string(vault.data.saved.view()) +
                            R"("})";
    EXPECT_EQ(plain, json_text + std::string(4096 - json_text.size(), ' '));
}

// With a 64-byte salt and non-default costs, the header is 108 bytes. The first 44 bytes must
// equal the fixed table; the rest is the salt copied byte for byte.
TEST(VaultFile, HeaderBytes) {
    std::vector<std::uint8_t> salt(64, 0xAB);
    auto header = vault_header_aad(salt, KdfParams{65536, 3, 4});
    ASSERT_EQ(header.size(), 108u);
    const std::uint8_t fixed[44] = {'Q', 'U', 'I', 'L', 'L', 'N', 'E', 'S', 'T', '-', 'V',
                                    'A', 'U', 'L', 'T', 0,   0,   1,   'a', 'r', 'g', 'o',
                                    'n', '2', 'i', 'd', 0,   0,   0,   0,   19,  0,   1,
                                    0,   0,   0,   0,   0,   3,   0,   0,   0,   4,   64};
    EXPECT_TRUE(std::equal(fixed, fixed + 44, header.begin()));
    EXPECT_TRUE(std::all_of(header.begin() + 44, header.end(), [](auto b) { return b == 0xAB; }));
}

TEST(VaultFile, PaddingToWholeBlocks) {
    auto vault = new_vault();
    vault.data.entries.push_back(make_entry("a", "t"));
    auto& notes = vault.data.entries[0].notes;
    // Each length is the total JSON size wanted before padding. The values probe each side of the
    // 4096- and 8192-byte block limits.
    for (std::size_t length : {4095u, 4096u, 4097u, 8192u, 8193u}) {
        notes.clear();
        auto empty = seal(vault);
        // base is the size of the payload JSON with empty notes, found as everything before the
        // trailing space padding. Each 'x' added to the notes then adds exactly one byte, so the
        // JSON comes to exactly length bytes.
        std::size_t base = decrypt_payload(empty, vault).find_last_not_of(' ') + 1;
        notes = std::string(length - base, 'x');
        auto bytes = seal(vault);
        std::string plain = decrypt_payload(bytes, vault);
        // Padding rounds the size up to a whole multiple of 4096. So 4095 and 4096 give 4096, 4097
        // and 8192 give 8192, and 8193 gives 12288. The ciphertext then adds a 16-byte tag.
        std::size_t padded = length <= 4096 ? 4096 : length <= 8192 ? 8192 : 12288;
        EXPECT_EQ(plain.size(), padded) << length;
        EXPECT_EQ(plain.find_last_not_of(' ') + 1, length) << length;
        EXPECT_EQ(testing::unbase64(text_member(file_json(bytes)["payload"], "ciphertext")).size(),
                  padded + 16)
            << length;
    }
}

// Sealing twice must leave the kdf and key_wrap objects identical, so the key wrap is reused as it
// stands. Only the payload nonce is drawn anew, and with it the payload ciphertext changes.
TEST(VaultFile, EachSealUsesAFreshPayloadNonceOnly) {
    auto vault = new_vault();
    auto first = file_json(seal(vault));
    auto second = file_json(seal(vault));
    EXPECT_EQ(first["kdf"], second["kdf"]);
    EXPECT_EQ(first["key_wrap"], second["key_wrap"]);
    EXPECT_NE(first["payload"]["nonce"], second["payload"]["nonce"]);
    EXPECT_NE(first["payload"]["ciphertext"], second["payload"]["ciphertext"]);
}

// The 10-character minimum counts characters after NFC composition, not bytes. Nine
// e-plus-combining-accent pairs compose to nine characters and are refused, while ten pairs pass.
// Nine precomposed é characters (18 bytes) are also refused.
TEST(MasterPassword, TenCharactersAfterNfc) {
    std::string nine_pairs, ten_pairs;
    for (int i = 0; i < 9; ++i) nine_pairs += "e\xCC\x81";  // e + combining acute accent
    ten_pairs = nine_pairs + "e\xCC\x81";
    const std::pair<std::string, bool> cases[] = {
        {"123456789", false},         {"1234567890", true},     {ten_pairs, true},
        {nine_pairs, false},          {"ééééééééé", false},     {"éééééééééé", true},
        {"\xF0\x9F\x94\x91" "23456789", false},  // one four-byte character counts once
    };
    for (const auto& [password, ok] : cases) {
        EXPECT_EQ(check_master_password(password).has_value(), ok) << password;
    }
    // create_vault applies the same check and returns the too-short error without creating
    // anything.
    EXPECT_EQ(create_vault("123456789", kTestKdf).error().message(),
              "The master password must be at least 10 characters long.");
}

// Decomposed sequences compose, and text that is ASCII or already composed is unchanged. A single
// code point with a canonical equivalent is replaced by it. An invalid byte is not refused; it is
// replaced by a three-byte sequence, so normalisation itself never fails.
TEST(MasterPassword, NormalisedToNfc) {
    EXPECT_EQ(normalize_password("caf\x65\xCC\x81"), "caf\xC3\xA9");
    EXPECT_EQ(normalize_password("plain ascii"), "plain ascii");
    EXPECT_EQ(normalize_password("\xC3\x85ngstr\xC3\xB6m"), "\xC3\x85ngstr\xC3\xB6m");
    EXPECT_EQ(normalize_password("\xE2\x84\xAB"), "\xC3\x85");  // Angstrom sign
    EXPECT_EQ(normalize_password("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// A vault made with the decomposed password opens with either form, because both normalise to the
// same text before key derivation. Dropping the accents gives a different password, which is
// refused as wrong.
TEST(MasterPassword, ComposedAndDecomposedOpenTheSameVault) {
    const std::string composed = "cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65";
    const std::string decomposed = "cre\xCC\x80me bru\xCC\x82le\xCC\x81\x65";
    auto vault = new_vault(decomposed);
    auto bytes = seal(vault);
    EXPECT_EQ(message_of(unlock_vault(bytes, composed)), "opened");
    EXPECT_EQ(message_of(unlock_vault(bytes, decomposed)), "opened");
    EXPECT_EQ(message_of(unlock_vault(bytes, "creme brulee")), kWrongPassword);
}

// Changing parallelism from 1 to 16 lanes must change the derived 32-byte key. A composed and a
// decomposed password must derive the same key.
TEST(KeyDerivation, LanesAndRanges) {
    std::vector<std::uint8_t> salt(16, 7);
    auto one = derive_key_encryption_key("password", salt, {19456, 2, 1});
    auto sixteen = derive_key_encryption_key("password", salt, {19456, 2, 16});
    ASSERT_TRUE(one);
    ASSERT_TRUE(sixteen) << "libsodium's pwhash could not do this: lanes need libargon2";
    EXPECT_EQ(one->size(), 32u);
    EXPECT_NE(*one, *sixteen);
    // The decomposed password derives the key of the composed one.
    EXPECT_EQ(*derive_key_encryption_key("caf\xC3\xA9", salt, kTestKdf),
              *derive_key_encryption_key("cafe\xCC\x81", salt, kTestKdf));

    // Each setting lies one step beyond a limit: memory 19455 and 1048577 KiB, iterations 1 and
    // 21, parallelism 0 and 17. All six give the range detail.
    const KdfParams outside[] = {
        {19455, 2, 1}, {1048577, 2, 1}, {19456, 1, 1}, {19456, 21, 1}, {19456, 2, 0},
        {19456, 2, 17},
    };
    for (const auto& kdf : outside) {
        EXPECT_EQ(derive_key_encryption_key("password", salt, kdf).error().message(),
                  bad_format("key-derivation settings are outside the allowed range"))
            << kdf.memory_kib << "/" << kdf.iterations << "/" << kdf.parallelism;
    }
    // A 4-byte salt has costs within range, yet it is refused with the invalid-settings detail
    // rather than the range detail.
    std::vector<std::uint8_t> short_salt(4, 7);
    EXPECT_EQ(derive_key_encryption_key("password", short_salt, kTestKdf).error().message(),
              bad_format("invalid key-derivation settings"));
}

// A too-short new password is refused, and the vault's costs are left as they were. A successful
// change draws a new salt and takes the new costs, but keeps the data key. Only the key wrap
// changes, so existing entries stay readable, and the old password no longer opens the file.
TEST(ChangePassword, NewPasswordAndCostsTakeOver) {
    auto vault = new_vault();
    vault.data.entries.push_back(make_entry("1", "Kept"));
    auto key = vault.data_key;
    const KdfParams costs{20480, 3, 2};

    EXPECT_EQ(change_vault_password(vault, "short", costs).error().kind(),
              VaultErrorKind::PasswordTooShort);
    EXPECT_EQ(vault.kdf, kTestKdf) << "a refused change leaves the vault as it was";

    auto old_salt = vault.salt;
    ASSERT_TRUE(change_vault_password(vault, "a brand new password", costs));
    EXPECT_NE(vault.salt, old_salt);
    EXPECT_EQ(vault.data_key, key);
    auto bytes = seal(vault);
    EXPECT_EQ(file_json(bytes)["kdf"]["memory_kib"], 20480);
    EXPECT_EQ(message_of(unlock_vault(bytes, kTestPassword)), kWrongPassword);
    auto opened = unlock_vault(bytes, "a brand new password");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kdf, costs);
    EXPECT_EQ(opened->data.entries[0].title, "Kept");
}

// Builds 12 specials × 18 offsets × 3 gaps = 648 texts, each holding its special character twice.
// Each text goes into both a title and a website, so both fields are checked for every text.
TEST(Seal, EveryTextRoundTripsWhereverItsSpecialCharactersFall) {
    auto vault = new_vault();
    const std::string specials[] = {"\"", "\\", "\n", "\t", std::string(1, '\0'), "\x01", "\x1f",
                                    "\x7f", "/", "\xC3\xA9", "\xF0\x9F\x94\x91", "\xE2\x80\x99"};
    std::vector<std::string> texts;
    for (const auto& special : specials) {
        // at runs from 0 to 17, so the first special character lands at every offset up to 17. The
        // gap of 0, 10 or 21 'b' characters moves the second one relative to the first.
        for (std::size_t at = 0; at <= 17; ++at) {
            for (std::size_t between : {0, 10, 21}) {
                texts.push_back(std::string(at, 'a') + special + std::string(between, 'b') +
                                special);
            }
        }
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        VaultEntry entry = make_entry(std::to_string(i), texts[i]);
        entry.websites = {SecretString(texts[i])};
        vault.data.entries.push_back(std::move(entry));
    }
    auto bytes = seal(vault);
    std::string plain = decrypt_payload(bytes, vault);
    EXPECT_NE(plain.find(R"(aaa\u0001bbb)"), std::string::npos);
    EXPECT_NE(plain.find(R"(a\u0000bbb)"), std::string::npos);
    EXPECT_NE(plain.find(R"(a\nbbb)"), std::string::npos);
    EXPECT_NE(plain.find("a\x7f" "bbb"), std::string::npos) << "DEL needs no escape";
    auto opened = unlock_vault(bytes, kTestPassword);
    ASSERT_TRUE(opened);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(opened->data.entries[i].title, texts[i]) << i;
        EXPECT_EQ(opened->data.entries[i].websites.at(0), texts[i]) << i;
    }
}

// Each bad text breaks UTF-8 in a different way: a stray 0xFF byte, a lead byte cut off at the
// end, an encoded surrogate, and an overlong NUL. Each one must make sealing fail with the
// serialize detail.
TEST(Seal, TextThatIsNotUtf8CannotBeSerialised) {
    auto vault = new_vault();
    vault.data.saved = "2000-01-01T00:00:00Z";
    for (std::string bad : {"bad \xFF byte", "0123456789\xC3", "ab\xED\xA0\x80" "cd", "\xC0\x80"}) {
        vault.data.entries = {make_entry("1", "fine")};
        vault.data.entries[0].notes = bad;
        auto sealed = seal_vault(vault);
        ASSERT_FALSE(sealed) << bad;
        EXPECT_EQ(sealed.error().message(), bad_format("could not serialize"));
    }
    // Even though every seal failed, data.saved was overwritten. A failed seal therefore still
    // changes the vault in memory.
    EXPECT_NE(vault.data.saved, "2000-01-01T00:00:00Z") << "the saved time is set first";
}

// ---- Parsing: every check in its order --------------------------------------------------

struct ParseCase {
    // label names the row in failure output. change edits the file's JSON in place. expected is
    // the message string the row must produce.
    const char* label;
    std::function<void(Json&)> change;
    std::string expected;
};

// Creates and seals one vault for the whole suite, on the heap, and frees both in
// TearDownTestSuite. Every case copies the shared bytes through file_json before changing
// anything, so no case can disturb another.
class ParseChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vault_ = new UnlockedVault(new_vault());
        sealed_ = new FileBytes(seal(*vault_));
    }
    static void TearDownTestSuite() {
        delete vault_;
        delete sealed_;
    }
    static UnlockedVault* vault_;
    static FileBytes* sealed_;
};
UnlockedVault* ParseChecks::vault_ = nullptr;
FileBytes* ParseChecks::sealed_ = nullptr;

// Base64 of length bytes of 0x5A. It gives a field a valid encoding but a chosen decoded length.
std::string b64_of(std::size_t length) {
    std::vector<std::uint8_t> bytes(length, 0x5A);
    return testing::base64(bytes.data(), bytes.size());
}

// Each row changes a fresh copy of the file and expects the first failing check's message. Rows
// that break two things at once pin the order: format before version, a newer version before
// structure, and cost ranges before the salt is decoded. The salt must be padded standard Base64
// with unused low bits zero, no blanks and no URL alphabet, and it must decode to 16 to 64 bytes.
TEST_F(ParseChecks, MembersTable) {
    const ParseCase cases[] = {
        {"valid as written", [](Json&) {}, "valid"},
        {"format missing", [](Json& f) { f.erase("format"); }, bad_format("not an Quillnest vault")},
        {"format other", [](Json& f) { f["format"] = "quillnest"; },
         bad_format("not an Quillnest vault")},
        {"format not text", [](Json& f) { f["format"] = 1; }, bad_format("not an Quillnest vault")},
        {"top level array", [](Json& f) { f = Json::array({f["format"], f["version"]}); },
         bad_format("not an Quillnest vault")},
        {"format checked before version", [](Json& f) { f["format"] = "x"; f["version"] = 0; },
         bad_format("not an Quillnest vault")},
        {"version 2", [](Json& f) { f["version"] = 2; }, kNewer},
        {"version 70000", [](Json& f) { f["version"] = 70000; }, kNewer},
        {"version 2 before structure", [](Json& f) { f["version"] = 2; f["extra"] = 1; }, kNewer},
        {"version 0", [](Json& f) { f["version"] = 0; }, bad_format("bad version")},
        {"version 1.5", [](Json& f) { f["version"] = 1.5; }, bad_format("bad version")},
        {"version 1.0", [](Json& f) { f["version"] = 1.0; }, bad_format("bad version")},
        {"version -1", [](Json& f) { f["version"] = -1; }, bad_format("bad version")},
        {"version \"1\"", [](Json& f) { f["version"] = "1"; }, bad_format("bad version")},
        {"version missing", [](Json& f) { f.erase("version"); }, bad_format("bad version")},
        {"extra top member", [](Json& f) { f["extra"] = 1; }, bad_format("unexpected structure")},
        {"extra kdf member", [](Json& f) { f["kdf"]["pepper"] = ""; },
         bad_format("unexpected structure")},
        {"extra payload member", [](Json& f) { f["payload"]["tag"] = ""; },
         bad_format("unexpected structure")},
        {"kdf missing", [](Json& f) { f.erase("kdf"); }, bad_format("unexpected structure")},
        {"nonce missing", [](Json& f) { f["key_wrap"].erase("nonce"); },
         bad_format("unexpected structure")},
        {"memory beyond 32 bits", [](Json& f) { f["kdf"]["memory_kib"] = 4294967296ull; },
         bad_format("unexpected structure")},
        {"costs as text", [](Json& f) { f["kdf"]["iterations"] = "2"; },
         bad_format("unexpected structure")},
        {"kdf as array in order",
         [](Json& f) {
             // A kdf object may also be written as an array of its values in member order. The
             // next row shows that one extra value makes it unexpected structure.
             Json kdf = Json::array();
             for (auto& [k, v] : f["kdf"].items()) kdf.push_back(v);
             f["kdf"] = kdf;
         },
         "valid"},
        {"kdf array too long", [](Json& f) {
             Json kdf = Json::array();
             for (auto& [k, v] : f["kdf"].items()) kdf.push_back(v);
             kdf.push_back(1);
             f["kdf"] = kdf;
         },
         bad_format("unexpected structure")},
        {"kdf argon2i", [](Json& f) { f["kdf"]["alg"] = "argon2i"; },
         bad_format("unsupported key derivation")},
        {"argon2 version 16", [](Json& f) { f["kdf"]["version"] = 16; },
         bad_format("unsupported key derivation")},
        {"key wrap cipher", [](Json& f) { f["key_wrap"]["alg"] = "aes256gcm"; },
         bad_format("unsupported cipher")},
        {"payload cipher", [](Json& f) { f["payload"]["alg"] = "chacha20poly1305"; },
         bad_format("unsupported cipher")},
        {"iterations 21 before Base64", [](Json& f) {
             // Both the iterations and the salt are broken here. The range message shows the costs
             // are checked before the salt's Base64 is decoded.
             f["kdf"]["iterations"] = 21;
             f["kdf"]["salt"] = "not base64!";
         },
         bad_format("key-derivation settings are outside the allowed range")},
        {"memory 19455", [](Json& f) { f["kdf"]["memory_kib"] = 19455; },
         bad_format("key-derivation settings are outside the allowed range")},
        {"parallelism 17", [](Json& f) { f["kdf"]["parallelism"] = 17; },
         bad_format("key-derivation settings are outside the allowed range")},
        // The largest costs are allowed, each one alone and all together.
        {"memory 1048576", [](Json& f) { f["kdf"]["memory_kib"] = 1048576; }, "valid"},
        {"iterations 20", [](Json& f) { f["kdf"]["iterations"] = 20; }, "valid"},
        {"parallelism 16", [](Json& f) { f["kdf"]["parallelism"] = 16; }, "valid"},
        {"largest costs", [](Json& f) {
             // Every maximum set at once is still accepted, so the limits are checked one by one
             // and not as a combined budget.
             f["kdf"]["memory_kib"] = 1048576;
             f["kdf"]["iterations"] = 20;
             f["kdf"]["parallelism"] = 16;
         },
         "valid"},
        {"memory 1048577", [](Json& f) { f["kdf"]["memory_kib"] = 1048577; },
         bad_format("key-derivation settings are outside the allowed range")},
        {"salt unpadded", [](Json& f) { f["kdf"]["salt"] = "WlpaWlpaWlpaWlpaWlpaWg"; },
         bad_format("bad salt")},
        {"salt low bits set", [](Json& f) { f["kdf"]["salt"] = "WlpaWlpaWlpaWlpaWlpaWh=="; },
         bad_format("bad salt")},
        {"salt with blank", [](Json& f) { f["kdf"]["salt"] = "WlpaWlpaWlpa WlpaWlpaWg=="; },
         bad_format("bad salt")},
        {"salt url alphabet", [](Json& f) { f["kdf"]["salt"] = "-_paWlpaWlpaWlpaWlpaWg=="; },
         bad_format("bad salt")},
        // Not "/": a character beyond ASCII is no Base64 digit at all.
        {"salt beyond ASCII", [](Json& f) { f["kdf"]["salt"] = "\u00e9paWlpaWlpaWlpaWlpaWg=="; },
         bad_format("bad salt")},
        {"payload beyond ASCII", [](Json& f) {
             // Swaps the first two Base64 characters for one character beyond ASCII, so the
             // payload must be refused as bad Base64.
             auto text = text_member(f["payload"], "ciphertext");
             f["payload"]["ciphertext"] = "\u00ff" + text.substr(2);
         },
         bad_format("bad payload")},
        {"salt 15 bytes", [](Json& f) { f["kdf"]["salt"] = b64_of(15); },
         bad_format("bad salt length")},
        {"salt 65 bytes", [](Json& f) { f["kdf"]["salt"] = b64_of(65); },
         bad_format("bad salt length")},
        {"salt 64 bytes", [](Json& f) { f["kdf"]["salt"] = b64_of(64); }, "valid"},
        {"key wrap nonce", [](Json& f) { f["key_wrap"]["nonce"] = "@@@@"; }, bad_format("bad nonce")},
        {"key wrap nonce 23", [](Json& f) { f["key_wrap"]["nonce"] = b64_of(23); },
         bad_format("bad nonce length")},
        {"key wrap", [](Json& f) { f["key_wrap"]["ciphertext"] = "x="; }, bad_format("bad key wrap")},
        {"key wrap 47", [](Json& f) { f["key_wrap"]["ciphertext"] = b64_of(47); },
         bad_format("bad key wrap length")},
        {"payload nonce", [](Json& f) { f["payload"]["nonce"] = "====";  },
         bad_format("bad nonce")},
        {"payload nonce 25", [](Json& f) { f["payload"]["nonce"] = b64_of(25); },
         bad_format("bad nonce length")},
        {"payload unpadded", [](Json& f) {
             // Cuts the payload text at its first '=' padding character. The unpadded Base64 that
             // remains must be refused.
             auto text = text_member(f["payload"], "ciphertext");
             f["payload"]["ciphertext"] = text.substr(0, text.find('='));
         },
         bad_format("bad payload")},
        {"payload 15 bytes", [](Json& f) { f["payload"]["ciphertext"] = b64_of(15); },
         bad_format("payload too short")},
        {"payload 16 bytes", [](Json& f) { f["payload"]["ciphertext"] = b64_of(16); }, "valid"},
    };
    // Each row starts from a fresh parsed copy of the shared file, so changes never add up across
    // rows.
    for (const auto& c : cases) {
        Json file = file_json(*sealed_);
        c.change(file);
        EXPECT_EQ(parse_message(file_bytes(file)), c.expected) << c.label;
    }
}

// Every member given every kind of JSON value: only a text or a number of the right kind gets
// past the structure check, to the check of its own content.
TEST_F(ParseChecks, WrongKindsInEveryMember) {
    // structure is the detail expected for a member that holds the wrong kind of JSON value.
    const std::string structure = bad_format("unexpected structure");
    struct Member {
        const char* object;  // nullptr for the top level
        const char* key;
        std::string text;   // what the text "x" gives
        std::string one;    // what the number 1 gives
        std::string other;  // null, true, -1, 1.5, [], {}
    };
    const Member members[] = {
        {nullptr, "format", bad_format("not an Quillnest vault"), bad_format("not an Quillnest vault"),
         bad_format("not an Quillnest vault")},
        {nullptr, "version", bad_format("bad version"), "valid", bad_format("bad version")},
        {nullptr, "kdf", structure, structure, structure},
        {nullptr, "key_wrap", structure, structure, structure},
        {nullptr, "payload", structure, structure, structure},
        {"kdf", "alg", bad_format("unsupported key derivation"), structure, structure},
        {"kdf", "version", structure, bad_format("unsupported key derivation"), structure},
        {"kdf", "memory_kib", structure,
         bad_format("key-derivation settings are outside the allowed range"), structure},
        {"kdf", "iterations", structure,
         bad_format("key-derivation settings are outside the allowed range"), structure},
        {"kdf", "parallelism", structure, "valid", structure},
        {"kdf", "salt", bad_format("bad salt"), structure, structure},
        {"key_wrap", "alg", bad_format("unsupported cipher"), structure, structure},
        {"key_wrap", "nonce", bad_format("bad nonce"), structure, structure},
        {"key_wrap", "ciphertext", bad_format("bad key wrap"), structure, structure},
        {"payload", "alg", bad_format("unsupported cipher"), structure, structure},
        {"payload", "nonce", bad_format("bad nonce"), structure, structure},
        {"payload", "ciphertext", bad_format("bad payload"), structure, structure},
    };
    // These six values must fail on every member exactly as any other wrong kind does, including
    // the negative and fractional numbers for members that take numbers.
    const Json others[] = {nullptr, true, -1, 1.5, Json::array(), Json::object()};
    for (const auto& m : members) {
        // Replaces one member of a fresh copy, at the top level when object is null, and parses
        // the result.
        auto given = [&](const Json& value) {
            Json file = file_json(*sealed_);
            (m.object ? file[m.object] : file)[m.key] = value;
            return parse_message(file_bytes(file));
        };
        const std::string where = std::string(m.object ? m.object : "") + "." + m.key;
        EXPECT_EQ(given("x"), m.text) << where;
        // The number 1 is the right kind for version, kdf version and the three costs, so it
        // reaches their own content checks. Version 1 and parallelism 1 are accepted; the others
        // fail on their own rule.
        EXPECT_EQ(given(1), m.one) << where;
        for (const auto& value : others) EXPECT_EQ(given(value), m.other) << where << " " << value;
    }
}

TEST_F(ParseChecks, TextTable) {
    std::string text(sealed_->begin(), sealed_->end());
    // Replaces the first occurrence only. Every from string used below occurs in the sealed text.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string out = text;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // 201 nested arrays, used both as a whole document and as the value of an extra member.
    std::string deep = "[" + std::string(200, '[') + std::string(200, ']') + "]";
    const std::pair<std::string, std::string> cases[] = {
        {"", bad_format("not readable")},
        {"\xEF\xBB\xBF" + text, bad_format("not readable")},
        {text + "}", bad_format("not readable")},
        {text + "\n\n  ", "valid"},
        {text + std::string(1, '\0') + "{}", bad_format("not readable")},
        // Numbers beyond 64 bits are not whole numbers here; beyond a double, not JSON.
        {replace("\"version\": 1,", "\"version\": 18446744073709551616,"), bad_format("bad version")},
        {replace("\"version\": 1,", "\"version\": 18446744073709551615,"), kNewer},
        {replace("\"version\": 1,", "\"version\": 1e400,"), bad_format("not readable")},
        {replace("\"version\": 1,", "\"version\": 1e0,"), bad_format("bad version")},
        {replace("\"iterations\": 2,", "\"iterations\": 2e0,"), bad_format("unexpected structure")},
        {replace("\"iterations\": 2,", "\"iterations\": -0,"), bad_format("unexpected structure")},
        {replace("\"iterations\": 2,", "\"iterations\": 99999999999999999999999,"),
         bad_format("unexpected structure")},
        {"{\"format\": \"quillnest-vault\", \"version\": 1,", bad_format("not readable")},
        {"\"quillnest-vault\"", bad_format("not an Quillnest vault")},
        {"null", bad_format("not an Quillnest vault")},
        {deep, bad_format("not an Quillnest vault")},
        // A key given twice is read past to the identity checks, then refused as structure.
        {replace("\"version\": 1,", "\"version\": 1, \"kdf\": 1,"), bad_format("unexpected structure")},
        {replace("\"alg\": \"argon2id\",", "\"alg\": \"argon2id\", \"alg\": \"argon2id\","),
         bad_format("unexpected structure")},
        {replace("\"version\": 1,", "\"version\": 1, \"version\": 2,"), kNewer},
        {replace("\"format\": \"quillnest-vault\",", "\"format\": \"x\", \"format\": \"y\","),
         bad_format("not an Quillnest vault")},
        {replace("\"version\": 1,", "\"version\": 1, \"x\": " + deep + ","),
         bad_format("unexpected structure")},
        // The strict reader stops at the repeated key; what follows must still be JSON.
        {replace("\"version\": 1,", "\"version\": 1, \"kdf\": 1,") + "}",
         bad_format("not readable")},
        {replace("\"version\": 1,", "\"version\": 1, \"x\": " + deep + ",").substr(0, 300),
         bad_format("not readable")},
    };
    // Each input goes in as raw bytes, so these rows reach the JSON reader itself. Empty input, a
    // byte-order mark, trailing text that is not blank, and a NUL followed by more text are
    // unreadable; trailing blanks are accepted.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(parse_message(testing::text_bytes(input)), expected) << input.substr(0, 60);
    }
}

// The size check comes before any reading. One byte over kMaxVaultFileBytes is refused as too
// large even though it is all blanks. At exactly the limit the blanks are read and fail as
// unreadable.
TEST_F(ParseChecks, SizeLimitComesFirst) {
    FileBytes huge(kMaxVaultFileBytes + 1, ' ');
    EXPECT_EQ(parse_message(huge), bad_format("file is too large"));
    huge.pop_back();
    EXPECT_EQ(parse_message(huge), bad_format("not readable")) << "64 MiB itself is read";
}

// ---- Unlocking: what each kind of tampering gives ---------------------------------------

TEST_F(ParseChecks, TamperTable) {
    // Flips the lowest bit of one decoded byte. The index wraps modulo the length, so any index
    // hits some byte.
    auto flip = [](std::string text, std::size_t at) {
        auto bytes = testing::unbase64(text);
        bytes[at % bytes.size()] ^= 0x01;
        return testing::base64(bytes.data(), bytes.size());
    };
    // Changing the payload is reported as damage. Changing the salt, costs or key wrap means the
    // data key cannot be unwrapped, and that reads as a wrong password, just like a truly wrong
    // one. Index 4111 is the last byte of the 4112-byte payload, inside its tag. Index 47 is the
    // last byte of the 48-byte key wrap.
    const ParseCase cases[] = {
        {"untouched", [](Json&) {}, "opened"},
        {"payload nonce", [&](Json& f) { f["payload"]["nonce"] = flip(text_member(f["payload"], "nonce"), 3); },
         kDamaged},
        {"payload first byte",
         [&](Json& f) { f["payload"]["ciphertext"] = flip(text_member(f["payload"], "ciphertext"), 0); },
         kDamaged},
        {"payload tag",
         [&](Json& f) { f["payload"]["ciphertext"] = flip(text_member(f["payload"], "ciphertext"), 4111); },
         kDamaged},
        {"salt", [&](Json& f) { f["kdf"]["salt"] = flip(text_member(f["kdf"], "salt"), 5); },
         kWrongPassword},
        {"iterations within range", [](Json& f) { f["kdf"]["iterations"] = 3; }, kWrongPassword},
        {"memory within range", [](Json& f) { f["kdf"]["memory_kib"] = 19457; }, kWrongPassword},
        {"parallelism within range", [](Json& f) { f["kdf"]["parallelism"] = 2; }, kWrongPassword},
        {"key wrap nonce",
         [&](Json& f) { f["key_wrap"]["nonce"] = flip(text_member(f["key_wrap"], "nonce"), 0); },
         kWrongPassword},
        {"key wrap ciphertext",
         [&](Json& f) { f["key_wrap"]["ciphertext"] = flip(text_member(f["key_wrap"], "ciphertext"), 47); },
         kWrongPassword},
        {"format broken", [](Json& f) { f["format"] = "Quillnest-vault"; },
         bad_format("not an Quillnest vault")},
    };
    for (const auto& c : cases) {
        Json file = file_json(*sealed_);
        c.change(file);
        EXPECT_EQ(message_of(unlock_vault(file_bytes(file), kTestPassword)), c.expected) << c.label;
    }
    EXPECT_EQ(message_of(unlock_vault(*sealed_, "incorrect horse battery")), kWrongPassword);
}

// Entries may be objects or 8-element arrays, and the whole payload an object or a two-element
// array. Each of these is damage: an entry with too few or too many elements, no title, a field of
// the wrong kind, an extra or repeated member, a missing entries list, trailing text, a NUL in the
// padding, deep nesting, or an empty text.
TEST_F(ParseChecks, PayloadRecords) {
    const std::string saved = R"("saved":"2026-03-01T09:05:07Z")";
    const std::string entry =
        R"({"id":"1","title":"T","websites":["a.example"],"username":"u","password":"p","notes":"n","created":"c","modified":"m"})";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"entries":[)" + entry + "]," + saved + "}", "opened"},
        {R"({"entries":[]})", "opened"},
        {R"([[["1","T",["a.example"],"u","p","n","c","m"]],"2026-03-01T09:05:07Z"])", "opened"},
        {R"({"entries":[{"id":"1","title":"T","created":"c","modified":"m"}]})", "opened"},
        {R"({"entries":[["1","T",[],"u","p","n","c"]]})", kDamaged},
        {R"({"entries":[["1","T",[],"u","p","n","c","m","x"]]})", kDamaged},
        {R"({"entries":[{"id":"1","created":"c","modified":"m"}]})", kDamaged},
        {R"({"entries":[{"id":1,"title":"T","created":"c","modified":"m"}]})", kDamaged},
        {R"({"entries":[{"id":"1","title":"T","websites":"a","created":"c","modified":"m"}]})",
         kDamaged},
        {R"({"entries":[],"saved":"x","extra":1})", kDamaged},
        {R"({"entries":[],"entries":[]})", kDamaged},
        {R"({"saved":"x"})", kDamaged},
        {R"({"entries":{}})", kDamaged},
        {R"({"entries":[]} x)", kDamaged},
        {R"({"entries":[]})" + std::string(1, '\0'), kDamaged},  // only blanks may pad
        {R"({"entries":[)" + std::string(200, '[') + std::string(200, ']') + "]}", kDamaged},
        {"", kDamaged},
    };
    for (const auto& [plaintext, expected] : cases) {
        // Each plaintext is encrypted under the shared data key with four trailing blanks, the
        // same kind of padding a seal adds.
        auto bytes = testing::with_payload(*sealed_, *vault_, plaintext + "    ");
        EXPECT_EQ(message_of(unlock_vault(bytes, kTestPassword)), expected) << plaintext;
    }
    // The same record without any padding: the missing saved time, username and websites must all
    // read as empty.
    auto bytes = testing::with_payload(*sealed_, *vault_,
                                       R"({"entries":[{"id":"1","title":"T","created":"c","modified":"m"}]})");
    auto opened = unlock_vault(bytes, kTestPassword);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data.saved, "") << "a missing saved time reads as empty";
    EXPECT_EQ(opened->data.entries[0].username, "");
    EXPECT_TRUE(opened->data.entries[0].websites.empty());
}

// The payload's texts: every escape, UTF-8 checked as the strict JSON reader checks it, blanks
// between tokens, and the refusals that reader makes. Read directly, without a file around them.
TEST(PayloadText, EscapesUtf8AndBlanks) {
    // Wraps one JSON title in a minimal payload and reads it directly. It returns "<damaged>" when
    // read_vault_data refuses the text.
    auto title_of = [](std::string_view title_json) -> std::string {
        const std::string text = R"({"entries":[{"id":"1","title":)" + std::string(title_json) +
                                 R"(,"created":"c","modified":"m"}]})";
        auto data = read_vault_data(text);
        if (!data) return "<damaged>";
        return std::string(data->entries.at(0).title.view());
    };
    const std::pair<std::string, std::string> cases[] = {
        {R"("plain")", "plain"},
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00 \uD83D\uDE00")", "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80"},
        {R"("nul \u0000 inside")", std::string("nul \0 inside", 12)},
        {"\"raw \xC3\xA9 \xF0\x9F\x94\x91 \x7F\"", "raw \xC3\xA9 \xF0\x9F\x94\x91 \x7F"},
        {R"("a long text of more than sixteen bytes, with \"quotes\" late in it")",
         "a long text of more than sixteen bytes, with \"quotes\" late in it"},
        {R"("\ud83d")", "<damaged>"},
        {R"("\ud83d\u0041")", "<damaged>"},
        {R"("\ude00")", "<damaged>"},
        {R"("\u12")", "<damaged>"},
        {R"("\u12g4")", "<damaged>"},
        {R"("\x")", "<damaged>"},
        {"\"tab\tinside\"", "<damaged>"},
        {"\"unit \x1F separator\"", "<damaged>"},
        {"\"overlong \xC0\x80\"", "<damaged>"},
        {"\"surrogate \xED\xA0\x80\"", "<damaged>"},
        {"\"beyond \xF4\x90\x80\x80\"", "<damaged>"},
        {"\"cut \xE2\x82\"", "<damaged>"},
        {"\"unterminated", "<damaged>"},
        {"null", "<damaged>"},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(title_of(json), expected) << json;

    const std::pair<std::string, bool> texts[] = {
        {" \r\n\t{ \"entries\" : [ { \"id\" : \"1\" , \"title\" : \"t\" , \"websites\" : [ ] , "
         "\"created\" : \"c\" , \"modified\" : \"m\" } ] , \"saved\" : \"s\" } \r\n\t",
         true},
        {R"({"entries":[{"\u0069d":"1","title":"t","created":"c","modified":"m"}]})", true},
        {R"({"entries":[{"id":"1","i\u0064":"2","title":"t","created":"c","modified":"m"}]})",
         false},
        {R"({"entries":[],"\u0065ntries":[]})", false},
        {R"([[]])", true},
        {R"([[],"s"])", true},
        {R"([[],"s",1])", false},
        {R"([[],1])", false},
        {R"([])", false},
        {R"({})", false},
        {R"({"entries":[{}]})", false},
        {R"({"entries":[{"id":"1","title":"t","username":null,"created":"c","modified":"m"}]})",
         false},
        {R"({"entries":[{"id":"1","title":"t","websites":["a","b"],"created":"c","modified":"m"}]})",
         true},
        {R"({"entries":[{"id":"1","title":"t","websites":[1],"created":"c","modified":"m"}]})",
         false},
        {R"({"entries":[{"id":"1","title":"t","websites":["a",],"created":"c","modified":"m"}]})",
         false},
        {R"({"entries":[{"id":"1","title":"t","created":"c","modified":"m"},]})", false},
        {R"({"entries":[{"id":"1","title":"t","created":"c","modified":"m",}]})", false},
        {"\xEF\xBB\xBF{\"entries\":[]}", false},
    };
    for (const auto& [text, valid] : texts) {
        EXPECT_EQ(read_vault_data(text).has_value(), valid) << text;
    }
}

// A payload of megabytes is written and read in parts on several threads. The text is the
// one a plain JSON writer gives; texts that look like the place between two entries, a damaged
// entry far into the list, and a list in another layout all read as one reader reads them.
TEST(PayloadText, LongListsInPartsGiveTheSameTextAndEntries) {
    // 20000 entries push the payload past 8 MiB. Some titles and notes contain the text found
    // between two entries, some entries have no websites, some usernames hold control characters,
    // and passwords range from 0 to 599 bytes.
    auto vault = new_vault();
    const std::string filler(600, 'x');
    for (int i = 0; i < 20000; ++i) {
        VaultEntry entry = make_entry(std::to_string(i), "Entry " + std::to_string(i));
        if (i % 7 == 0) entry.title = "ends like a seam },{";
        if (i % 11 == 0) entry.notes = "quoted \"},{\"id\":\"" + std::to_string(i) + "\" \xE2\x9C\x89";
        if (i % 13 == 0) entry.websites.clear();
        if (i % 17 == 0) entry.username = "tab\tand \x01 and \xC3\xA9";
        entry.password = filler.substr(0, static_cast<std::size_t>(i % 600));
        vault.data.entries.push_back(std::move(entry));
    }
    auto bytes = seal(vault);
    const std::string plaintext = decrypt_payload(bytes, vault);
    ASSERT_GT(plaintext.size(), 8u << 20);

    // Builds the reference with the general JSON library in the same member order. The payload
    // must start with its compact dump and continue only with blanks.
    Json entries = Json::array();
    for (const VaultEntry& e : vault.data.entries) {
        Json websites = Json::array();
        for (const auto& site : e.websites) websites.push_back(site.view());
        entries.push_back(Json::object({{"id", e.id.view()},
                                        {"title", e.title.view()},
                                        {"websites", websites},
                                        {"username", e.username.view()},
                                        {"password", e.password.view()},
                                        {"notes", e.notes.view()},
                                        {"created", e.created.view()},
                                        {"modified", e.modified.view()}}));
    }
    const Json reference = Json::object({{"entries", entries}, {"saved", vault.data.saved.view()}});
    const auto compact = json::dump_compact(reference);
    ASSERT_TRUE(compact);
    EXPECT_TRUE(std::string_view(plaintext).substr(0, compact->size()) == compact->c_str())
        << "the payload is the compact JSON of the vault";
    EXPECT_EQ(plaintext.find_first_not_of(' ', compact->size()), std::string::npos);

    auto opened = unlock_vault(bytes, kTestPassword);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->data.entries.size(), vault.data.entries.size());
    // Compares every field of every entry, stopping at the first entry that differs.
    for (std::size_t i = 0; i < vault.data.entries.size(); ++i) {
        const VaultEntry& a = vault.data.entries[i];
        const VaultEntry& b = opened->data.entries[i];
        ASSERT_TRUE(a.id == b.id && a.title == b.title && a.websites == b.websites &&
                    a.username == b.username && a.password == b.password &&
                    a.notes == b.notes && a.created == b.created && a.modified == b.modified)
            << "entry " << i;
    }

    // One entry far into the list without its modified time.
    std::string damaged = plaintext;
    // Removes the modified member of entry 14321, from its comma up to the entry's closing brace.
    // The whole payload must then be refused, even though the damage lies far from the start.
    const std::string marker = R"({"id":"14321",)";
    const std::size_t at = damaged.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::size_t modified = damaged.find(R"(,"modified":)", at);
    damaged.erase(modified, damaged.find('}', modified + 1) - modified);
    EXPECT_FALSE(read_vault_data(damaged));

    // The same list with a blank after every comma: no part boundary is found, one reader.
    std::string spaced;
    // Adds a blank after every comma, including commas inside texts. Only the entry count is
    // compared afterwards, so the changed texts do not matter.
    for (char c : plaintext) {
        spaced.push_back(c);
        if (c == ',') spaced.push_back(' ');
    }
    auto data = read_vault_data(spaced);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->entries.size(), vault.data.entries.size());
}

// Replaces the 16-byte salt with 64 bytes and redoes the key wrap by hand. It derives the
// key-encryption key from the new salt, then encrypts the 32-byte data key with
// XChaCha20-Poly1305. The associated data is the header followed by the bytes of "key-wrap", the
// existing nonce is reused, and the result is written over key_wrap_ciphertext.
TEST(VaultFile, SixtyFourByteSaltOpens) {
    auto vault = new_vault();
    // Re-wrap the data key under a 64-byte salt, as another writer could have done.
    vault.salt.assign(64, 0x42);
    auto kek = derive_key_encryption_key(kTestPassword, vault.salt, vault.kdf);
    ASSERT_TRUE(kek);
    auto aad = vault_header_aad(vault.salt, vault.kdf);
    for (char c : std::string_view("key-wrap")) aad.push_back(static_cast<std::uint8_t>(c));
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(vault.key_wrap_ciphertext.data(), &length,
                                               vault.data_key.data(), 32, aad.data(), aad.size(),
                                               nullptr, vault.key_wrap_nonce.data(), kek->data());
    // Byte 43, the last of the 44 fixed header bytes, holds the same value HeaderBytes expects
    // there for a 64-byte salt.
    EXPECT_EQ(aad[43], 64);
    // Sealing keeps the hand-made key wrap, so opening succeeds only if the reader derives the key
    // and checks the wrap with the full 64-byte salt.
    auto bytes = seal(vault);
    auto opened = unlock_vault(bytes, kTestPassword);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->salt.size(), 64u);
}

}  // namespace
}  // namespace quillnest
