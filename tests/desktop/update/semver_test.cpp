/*
 * Checks parse_semver against tables of version strings: which texts it accepts whole, and that
 * the values it gives compare in precedence order, with build metadata ignored.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::update {
namespace {

TEST(SemVer, ParsesOnlyWholeVersions) {
    // Each pair is a text and whether parsing must succeed. The two long numeric cases pin the
    // edge: 18446744073709551615 is the largest unsigned 64-bit value and must parse, and one more
    // must fail. A prerelease of 300 letters must also be rejected.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.1.5", true},
        {"10.20.30", true},
        {"1.0.0-alpha.1", true},
        {"1.0.0-0.3.7", true},
        {"1.0.0-x-y-z.--", true},
        {"1.0.0+20130313144700", true},
        {"1.0.0-beta+exp.sha.5114f85", true},
        {"18446744073709551615.0.0", true},
        {"", false},
        {"1", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"v1.2.3", false},
        {" 1.2.3", false},
        {"1.2.3 ", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2.3-01", false},
        {"1.2.3-", false},
        {"1.2.3+", false},
        {"1.2.3-a..b", false},
        {"1.2.3-a_b", false},
        {"1.2.-3", false},
        {"18446744073709551616.0.0", false},
        {"1.2.3-" + std::string(300, 'a'), false},
    };
    // Streaming the text into the failure message names the failing case, since one loop covers
    // them all.
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(parse_semver(text).has_value(), valid) << text;
}

TEST(SemVer, OrdersByPrecedence) {
    // Each is lower than the next, as the standard's own example list orders them.
    const std::vector<std::string> ascending = {"0.1.5",
                                                "0.1.6-rc.1",
                                                "0.1.6",
                                                "0.2.0",
                                                "1.0.0-alpha",
                                                "1.0.0-alpha.1",
                                                "1.0.0-alpha.beta",
                                                "1.0.0-beta",
                                                "1.0.0-beta.2",
                                                "1.0.0-beta.11",
                                                "1.0.0-rc.1",
                                                "1.0.0",
                                                "2.0.0",
                                                "2.1.0",
                                                "2.1.1",
                                                "10.0.0"};
    // Only neighbouring pairs are compared, so the list's full order rests on the comparison being
    // transitive.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto low = parse_semver(ascending[i]);
        auto high = parse_semver(ascending[i + 1]);
        // ASSERT stops the test on a failed parse, so the dereferences below never touch an empty
        // optional.
        ASSERT_TRUE(low && high) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*low, *high) << ascending[i] << " < " << ascending[i + 1];
    }
    // Two versions that differ only after the plus must compare equal, so build metadata plays no
    // part in ordering.
    EXPECT_EQ(*parse_semver("1.0.0+build.1"), *parse_semver("1.0.0+build.2"));
}

}  // namespace
}  // namespace quillnest::update
