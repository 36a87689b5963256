// Reading the agile EncryptionInfo descriptor: an 8-byte version header followed by XML.
//
// The XML comes from the file being opened, so the parser refuses any DOCTYPE: without one
// there are no entity declarations, and only the predefined entities and character references
// are resolved.

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/utf8.h"
#include "offcrypto/offcrypto.h"

namespace quillnest {

namespace {

using Reason = OffcryptoError::Reason;

// The size check in parse_encryption_info needs all eight header bytes, but only the first four
// are compared with kAgileVersion; the other four are skipped, and the XML starts right after
// them.
constexpr std::size_t kVersionHeaderSize = 8;
constexpr std::uint8_t kAgileVersion[4] = {0x04, 0x00, 0x04, 0x00};  // 4.4, little-endian

// Compared as a whole string, so an encryptedKey is read only under a keyEncryptor whose uri is
// exactly this. A missing uri, or any other value, leaves the encryptedKey elements ignored.
constexpr std::string_view kPasswordKeyEncryptorUri =
    "http://schemas.microsoft.com/office/2006/keyEncryptor/password";
// Stripped before parsing; the parser is created for UTF-8 explicitly.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";


// Element and attribute names without their namespace prefix.
std::string_view local_name(const XML_Char* name) {
    std::string_view full(name);
    // The last colon wins, so "p:keyData" gives "keyData"; a name without a colon comes back
    // whole.
    std::size_t colon = full.rfind(':');
    return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

struct Attributes {
    // Expat owns this array and its strings only during the start-element callback. The accessors
    // below copy or decode what they return, except find, which start uses at once.
    const XML_Char** pairs;  // name, value, name, value, ..., null

    std::optional<std::string_view> find(std::string_view name) const {
        // A linear scan matching by local name: the first attribute with that name wins, whatever
        // its prefix.
        for (const XML_Char** p = pairs; *p != nullptr; p += 2) {
            if (local_name(p[0]) == name)
                return std::string_view(p[1]);
        }
        return std::nullopt;
    }

    // A missing attribute reads as an empty text.
    std::string text(std::string_view name) const { return std::string(find(name).value_or("")); }

    // An unsigned decimal with an optional "+"; anything else, an overflow included, reads as 0.
    std::uint32_t number(std::string_view name) const {
        std::string_view value = find(name).value_or("");
        if (value.starts_with('+'))
            value.remove_prefix(1);
        std::uint32_t result = 0;
        // "+12" gives 12. "12a" gives 0 through the end check. "-1", "" and "4294967296" give 0
        // through the error.
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
        if (error != std::errc() || end != value.data() + value.size())
            return 0;
        return result;
    }

    // Standard Base64 with its padding, no blanks. A missing attribute reads as no bytes;
    // nothing when the value does not decode.
    std::optional<std::vector<std::uint8_t>> base64(std::string_view name) const {
        std::string_view value = find(name).value_or("");
        // An empty value counts as a missing one, so it gives no bytes rather than a decoding
        // failure.
        if (value.empty()) return std::vector<std::uint8_t>{};
        return decode_base64(value);
    }
};

class DescriptorReader {
  public:
    std::expected<AgileEncryptionInfo, OffcryptoError> read(std::string_view xml) {
        // expat takes an int length; the stream cap keeps real descriptors far below it.
        if (xml.size() > static_cast<std::size_t>(INT_MAX)) {
            return std::unexpected(Reason::EncryptionHeaderXml);
        }
        XML_Parser parser = XML_ParserCreate("UTF-8");
        if (parser == nullptr)
            return std::unexpected(Reason::EncryptionHeaderXml);
        // Kept so that fail(), called from the handlers, can stop this parser.
        parser_ = parser;
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &DescriptorReader::on_start, &DescriptorReader::on_end);
        XML_SetStartDoctypeDeclHandler(parser, &DescriptorReader::on_doctype);
        // A second guard. Entity declarations only appear inside a DOCTYPE, which on_doctype
        // already rejects.
        XML_SetEntityDeclHandler(parser, &DescriptorReader::on_entity);
        // XML_TRUE marks the whole descriptor as the final chunk, so a single call parses it.
        const auto status = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
        XML_ParserFree(parser);
        // Checked before status. Stopping the parser makes XML_Parse report an error, and error_
        // holds the more specific reason.
        if (error_)
            return std::unexpected(*error_);
        if (status != XML_STATUS_OK)
            return std::unexpected(Reason::EncryptionHeaderXml);
        return std::move(info_);
    }

  private:
    static void on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
        static_cast<DescriptorReader*>(self)->start(local_name(name), Attributes{attributes});
    }
    static void on_end(void* self, const XML_Char* name) {
        // Only the end of a keyEncryptor clears the flag, which then also gates encryptedKey
        // elements that follow inside the same keyEncryptor.
        if (local_name(name) == "keyEncryptor") {
            static_cast<DescriptorReader*>(self)->in_password_encryptor_ = false;
        }
    }
    static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<DescriptorReader*>(self)->fail(Reason::EncryptionHeaderXml);
    }
    static void on_entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<DescriptorReader*>(self)->fail(Reason::EncryptionHeaderXml);
    }

    void fail(Reason reason) {
        // Keeps the first reason only. The stop is not resumable, so the parse ends with an error
        // status.
        if (!error_)
            error_ = reason;
        XML_StopParser(parser_, XML_FALSE);
    }

    void start(std::string_view name, const Attributes& attributes) {
        // Once a failure is recorded, no further element changes info_.
        if (error_)
            return;
        if (name == "keyData") {
            // cipher_params has already called fail() on a bad salt. A later keyData element
            // replaces an earlier one.
            if (auto params = cipher_params(attributes))
                info_.key_data = std::move(*params);
        } else if (name == "dataIntegrity") {
            auto key = attributes.base64("encryptedHmacKey");
            auto value = attributes.base64("encryptedHmacValue");
            if (!key || !value)
                return fail(Reason::EncryptionHeaderValue);
            info_.data_integrity = {std::move(*key), std::move(*value)};
        } else if (name == "keyEncryptor") {
            // A missing uri is nullopt, which compares unequal to the URI and clears the flag.
            in_password_encryptor_ = attributes.find("uri") == kPasswordKeyEncryptorUri;
        } else if (name == "encryptedKey" && in_password_encryptor_) {
            auto params = cipher_params(attributes);
            auto input = attributes.base64("encryptedVerifierHashInput");
            auto value = attributes.base64("encryptedVerifierHashValue");
            auto key = attributes.base64("encryptedKeyValue");
            if (!params || !input || !value || !key)
                return fail(Reason::EncryptionHeaderValue);
            // A later matching encryptedKey replaces this one. An unparseable spinCount reads as
            // 0, which decrypt_office_package rejects as SpinCount.
            info_.password_key_encryptor = PasswordKeyEncryptor{
                .params = std::move(*params),
                .spin_count = attributes.number("spinCount"),
                .encrypted_verifier_hash_input = std::move(*input),
                .encrypted_verifier_hash_value = std::move(*value),
                .encrypted_key_value = std::move(*key),
            };
        }
    }

    // Fails only on an undecodable salt. The text and number fields fall back to "" and 0, and
    // check_cipher_params rejects those.
    std::optional<CipherParams> cipher_params(const Attributes& attributes) {
        auto salt = attributes.base64("saltValue");
        if (!salt) {
            fail(Reason::EncryptionHeaderValue);
            return std::nullopt;
        }
        return CipherParams{
            .salt = std::move(*salt),
            .cipherAlgorithm = attributes.text("cipherAlgorithm"),
            .cipherChaining = attributes.text("cipherChaining"),
            .hashAlgorithm = attributes.text("hashAlgorithm"),
            .blockSize = attributes.number("blockSize"),
            .keyBits = attributes.number("keyBits"),
            .hashSize = attributes.number("hashSize"),
        };
    }

    XML_Parser parser_ = nullptr;
    AgileEncryptionInfo info_;
    bool in_password_encryptor_ = false;
    std::optional<OffcryptoError> error_;
};

}  // namespace

std::expected<AgileEncryptionInfo, OffcryptoError> parse_encryption_info(
    std::span<const std::uint8_t> encryption_info) {
    // A 7-byte stream, or one starting 04 00 02 00, gives EncryptionVersion before any XML is
    // looked at.
    if (encryption_info.size() < kVersionHeaderSize ||
        !std::equal(std::begin(kAgileVersion), std::end(kAgileVersion), encryption_info.begin())) {
        return std::unexpected(Reason::EncryptionVersion);
    }
    std::string_view xml(reinterpret_cast<const char*>(encryption_info.data()) + kVersionHeaderSize,
                         encryption_info.size() - kVersionHeaderSize);
    // Checked on the whole text after the header, before the byte order marks are removed.
    if (!utf8::is_valid(xml))
        return std::unexpected(Reason::EncryptionHeader);
    // A loop, so repeated marks are all removed.
    while (xml.starts_with(kByteOrderMark))
        xml.remove_prefix(kByteOrderMark.size());
    // A new reader for each call, since read() leaves its state in the reader.
    return DescriptorReader().read(xml);
}

}  // namespace quillnest
