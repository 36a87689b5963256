#pragma once

// The release manifest, latest.json, that the update server publishes:
//
//   {"version": "0.1.6", "notes": "…", "pub_date": "2026-01-05T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/quillnest-0.1.6-linux-x86_64.tar.gz",
//                                   "signature": "<Base64 of the whole .minisig text>"}}}
//
// It comes from the network, so it is read within bounds: the whole text, the notes and the
// signature are capped, the JSON is read strictly (no duplicate keys, bounded depth), the
// version must be a semantic version and the package address an https URL. Keys we do not know
// are ignored, so the server can add fields; keys we know must have their type. The signature
// is kept as text here: decoding and checking it is the install step's security check.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "update/semver.h"

namespace quillnest::update {

inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxNotesBytes = 16 * 1024;
inline constexpr std::size_t kMaxPackageUrlBytes = 2048;
inline constexpr std::size_t kMaxSignatureFieldBytes = 16 * 1024;
// Deep enough for the manifest's own shape and a few levels of fields we ignore.
inline constexpr std::size_t kMaxManifestDepth = 16;

// The platform entry this build installs.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct PlatformRelease {
    std::string url;        // an https URL, as the manifest gives it
    std::string signature;  // Base64 of the .minisig text, not yet decoded
};

struct ReleaseManifest {
    std::string version_text;  // exactly as the manifest writes it
    SemVer version;
    std::optional<std::string> notes;         // null or absent: none; kept as they came
    std::optional<PlatformRelease> platform;  // none when the manifest has no entry for us
};

enum class ManifestFailure : std::uint8_t {
    TooLarge,       // over kMaxManifestBytes
    NotJson,        // not strict JSON
    NotAnObject,    // the manifest, "platforms" or our entry is not an object
    BadVersion,     // "version" missing, not a text or not a semantic version
    BadNotes,       // "notes" not a text (or null), or longer than kMaxNotesBytes
    BadPlatforms,   // "platforms" missing
    BadPackageUrl,  // our entry's "url" missing, too long or not an https URL
    BadSignature,   // our entry's "signature" missing, not a text or too long
};

// A description for the "couldn't check for updates (…)" message.
std::string_view manifest_failure_text(ManifestFailure failure);

std::expected<ReleaseManifest, ManifestFailure> read_release_manifest(
    std::string_view text, std::string_view platform = kPlatformKey);

}  // namespace quillnest::update
