#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/os_error.h"
#include "common/random.h"

namespace quillnest {
namespace {

TEST(IoError, SystemAndOwnTexts) {
    EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::from_errno(EACCES).text(), "Permission denied (os error 13)");
    EXPECT_EQ(IoError::custom("no file name").text(), "no file name");
    EXPECT_EQ(IoError::from_errno(ENOENT).code(), ENOENT);
}

TEST(Clock, Rfc3339InUtcWithWholeSeconds) {
    EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(1772355907), "2026-03-01T09:05:07Z");
    EXPECT_TRUE(std::regex_match(now_rfc3339(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_GT(unix_now(), 1700000000);
}

TEST(Random, FillsTheWholeBuffer) {
    std::vector<std::uint8_t> a(4096), b(4096);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    EXPECT_NE(a, b);
    ASSERT_TRUE(random_u64());
}

TEST(Random, Uuid4TextWithVersionAndVariant) {
    const std::regex form(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = random_uuid_v4();
        ASSERT_TRUE(id);
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace quillnest
