/*
 * Tests read_release_manifest: one case checks the fields it returns and that null notes, unknown
 * fields and a manifest with no entry for this platform are still accepted. A second case runs
 * malformed texts and checks the ManifestFailure each one gets. The manifest helper splices raw
 * JSON fragments, so its callers pass quoted strings themselves.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::update {
namespace {

// The arguments are JSON text, not values: R"("0.1.6")" gives a string, while "null" or "3" give
// other types; pub_date is fixed.
std::string manifest(const std::string& version, const std::string& notes,
                     const std::string& platforms) {
    return R"({"version":)" + version + R"(,"notes":)" + notes +
           R"(,"pub_date":"2026-01-05T10:00:00Z","platforms":)" + platforms + "}";
}

// The first test expects this "linux-x86_64" entry to be returned as read->platform.
const std::string kEntry =
    R"({"linux-x86_64":{"url":"https://dl.example.org/q-0.1.6.tar.gz","signature":"c2ln"}})";

TEST(ReleaseManifest, ReadsTheFieldsWeUse) {
    auto read = read_release_manifest(manifest(R"("0.1.6")", R"("  Fixes.\n")", kEntry));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version_text, "0.1.6");
    EXPECT_EQ(read->version, *parse_semver("0.1.6"));
    EXPECT_EQ(read->notes, "  Fixes.\n");
    ASSERT_TRUE(read->platform);
    EXPECT_EQ(read->platform->url, "https://dl.example.org/q-0.1.6.tar.gz");
    EXPECT_EQ(read->platform->signature, "c2ln");

    // No entry for us, null notes, and fields we do not know.
    auto other = read_release_manifest(
        R"({"version":"1.0.0-rc.1","notes":null,"extra":[1,{"a":2}],"platforms":{"windows-x86_64":{"url":"x"}}})");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->notes);
    EXPECT_FALSE(other->platform);
}

TEST(ReleaseManifest, RefusesWhatItCannotTrust) {
    struct Case {
        const char* what;
        std::string text;
        ManifestFailure expected;
    };
    // One byte more than kMaxNotesBytes, quoted so that it is a JSON string.
    const std::string long_notes = "\"" + std::string(kMaxNotesBytes + 1, 'n') + "\"";
    const std::vector<Case> cases = {
        {"not json", "{\"version\":", ManifestFailure::NotJson},
        {"byte-order mark", "\xEF\xBB\xBF" + manifest(R"("0.1.6")", "null", kEntry),
         ManifestFailure::NotJson},
        {"duplicate key", R"({"version":"0.1.6","version":"9.9.9","platforms":{}})",
         ManifestFailure::NotJson},
        {"too deep", manifest(R"("0.1.6")", "null", std::string(20, '[') + std::string(20, ']')),
         ManifestFailure::NotJson},
        {"array", "[]", ManifestFailure::NotAnObject},
        {"no version", R"({"platforms":{}})", ManifestFailure::BadVersion},
        {"number version", manifest("1", "null", kEntry), ManifestFailure::BadVersion},
        {"not semver", manifest(R"("v0.1.6")", "null", kEntry), ManifestFailure::BadVersion},
        {"notes number", manifest(R"("0.1.6")", "3", kEntry), ManifestFailure::BadNotes},
        {"notes too long", manifest(R"("0.1.6")", long_notes, kEntry), ManifestFailure::BadNotes},
        {"no platforms", R"({"version":"0.1.6"})", ManifestFailure::BadPlatforms},
        {"platforms array", manifest(R"("0.1.6")", "null", "[]"), ManifestFailure::NotAnObject},
        {"entry not object", manifest(R"("0.1.6")", "null", R"({"linux-x86_64":"x"})"),
         ManifestFailure::NotAnObject},
        {"http url",
         manifest(R"("0.1.6")", "null",
                  R"({"linux-x86_64":{"url":"http://dl.example.org/q","signature":"c2ln"}})"),
         ManifestFailure::BadPackageUrl},
        {"no url", manifest(R"("0.1.6")", "null", R"({"linux-x86_64":{"signature":"c2ln"}})"),
         ManifestFailure::BadPackageUrl},
        {"no signature",
         manifest(R"("0.1.6")", "null", R"({"linux-x86_64":{"url":"https://dl.example.org/q"}})"),
         ManifestFailure::BadSignature},
        {"empty signature",
         manifest(R"("0.1.6")", "null",
                  R"({"linux-x86_64":{"url":"https://dl.example.org/q","signature":""}})"),
         ManifestFailure::BadSignature},
        {"too large",
         manifest(R"("0.1.6")", "\"" + std::string(kMaxManifestBytes, ' ') + "\"", kEntry),
         ManifestFailure::TooLarge},
    };
    // ASSERT_FALSE ends the test on the first case that parses, so error() is only called on a
    // failed result.
    for (const Case& c : cases) {
        auto read = read_release_manifest(c.text);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error(), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace quillnest::update
