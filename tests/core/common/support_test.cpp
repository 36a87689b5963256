#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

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

}  // namespace
}  // namespace quillnest
