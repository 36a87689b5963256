/*
 * Reads the update server's release manifest text into a ReleaseManifest, checking one field after
 * another and stopping at the first failure; manifest_failure_text turns that failure into the
 * text for a message. The raw size is checked before parsing, the JSON is parsed with a depth cap,
 * and then the version, the optional notes and the platforms object are read. Only the entry for
 * the requested platform key is examined, and a missing entry yields a manifest with no platform
 * rather than a failure.
 */
#include "update/manifest.h"

#include "common/json.h"
#include "url/url.h"

namespace quillnest::update {

// Each ManifestFailure has its own sentence; the text after the switch is reached only for a value
// outside the enumeration.
std::string_view manifest_failure_text(ManifestFailure failure) {
    switch (failure) {
        case ManifestFailure::TooLarge:
            return "the release manifest is larger than 1 MiB";
        case ManifestFailure::NotJson:
            return "the release manifest is not valid JSON";
        case ManifestFailure::NotAnObject:
            return "the release manifest is not a JSON object of the expected shape";
        case ManifestFailure::BadVersion:
            return "the release manifest has no valid version";
        case ManifestFailure::BadNotes:
            return "the release notes are not text or are longer than 16 KiB";
        case ManifestFailure::BadPlatforms:
            return "the release manifest lists no platforms";
        case ManifestFailure::BadPackageUrl:
            return "the package address is not an https address";
        case ManifestFailure::BadSignature:
            return "the package signature is missing";
    }
    return "the release manifest could not be read";
}

std::expected<ReleaseManifest, ManifestFailure> read_release_manifest(std::string_view text,
                                                                      std::string_view platform) {
    using std::unexpected;
    // Checked on the raw text before parsing, so an oversized answer is never handed to the JSON
    // reader.
    if (text.size() > kMaxManifestBytes)
        return unexpected(ManifestFailure::TooLarge);
    auto parsed = json::parse(text, kMaxManifestDepth);
    if (!parsed)
        return unexpected(ManifestFailure::NotJson);
    const json::Json& root = *parsed;
    if (!root.is_object())
        return unexpected(ManifestFailure::NotAnObject);

    ReleaseManifest manifest;
    auto version = root.find("version");
    if (version == root.end() || !version->is_string())
        return unexpected(ManifestFailure::BadVersion);
    const auto& version_text = version->get_ref<const json::Json::string_t&>();
    auto semver = parse_semver(version_text);
    if (!semver)
        return unexpected(ManifestFailure::BadVersion);
    manifest.version_text.assign(version_text.begin(), version_text.end());
    manifest.version = std::move(*semver);

    // A null "notes" counts as absent and leaves notes empty; any other value that is not a text
    // fails.
    if (auto notes = root.find("notes"); notes != root.end() && !notes->is_null()) {
        if (!notes->is_string())
            return unexpected(ManifestFailure::BadNotes);
        const auto& notes_text = notes->get_ref<const json::Json::string_t&>();
        if (notes_text.size() > kMaxNotesBytes)
            return unexpected(ManifestFailure::BadNotes);
        manifest.notes.emplace(notes_text.begin(), notes_text.end());
    }

    auto platforms = root.find("platforms");
    // A missing "platforms" is BadPlatforms, while one present with the wrong type is NotAnObject.
    if (platforms == root.end())
        return unexpected(ManifestFailure::BadPlatforms);
    if (!platforms->is_object())
        return unexpected(ManifestFailure::NotAnObject);
    auto entry = platforms->find(json::Json::string_t(platform.begin(), platform.end()));
    // A manifest without our platform's entry is still valid: it is returned with version and
    // notes filled and platform left empty.
    if (entry == platforms->end())
        return manifest;
    if (!entry->is_object())
        return unexpected(ManifestFailure::NotAnObject);

    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string())
        return unexpected(ManifestFailure::BadPackageUrl);
    const auto& url_text = url->get_ref<const json::Json::string_t&>();
    // The length cap runs before parse_url, so the parser never sees an address longer than
    // kMaxPackageUrlBytes.
    if (url_text.size() > kMaxPackageUrlBytes)
        return unexpected(ManifestFailure::BadPackageUrl);
    auto parsed_url = url::parse_url(std::string_view(url_text.data(), url_text.size()));
    if (!parsed_url || parsed_url->scheme != url::Scheme::Https)
        return unexpected(ManifestFailure::BadPackageUrl);

    auto signature = entry->find("signature");
    if (signature == entry->end() || !signature->is_string())
        return unexpected(ManifestFailure::BadSignature);
    const auto& signature_text = signature->get_ref<const json::Json::string_t&>();
    // Only presence and length are checked here; the Base64 is decoded and verified at install
    // time.
    if (signature_text.empty() || signature_text.size() > kMaxSignatureFieldBytes)
        return unexpected(ManifestFailure::BadSignature);

    manifest.platform = PlatformRelease{std::string(url_text.begin(), url_text.end()),
                                        std::string(signature_text.begin(), signature_text.end())};
    return manifest;
}

}  // namespace quillnest::update
