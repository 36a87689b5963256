#include "common/secret.h"

#include <gtest/gtest.h>

namespace quillnest {
namespace {

TEST(SecretString, BehavesAsTextAndWipes) {
    SecretString short_text("pass");
    SecretString long_text(std::string(100, 'x'));
    EXPECT_EQ(short_text, "pass");
    EXPECT_EQ(long_text.size(), 100u);

    SecretString moved = std::move(long_text);
    EXPECT_EQ(moved.view(), std::string(100, 'x'));

    moved.wipe();
    EXPECT_TRUE(moved.empty());
    // The short-string buffer holds no trace of the old contents either.
    const char* buffer = moved.data();
    for (std::size_t i = 0; i < moved.capacity(); ++i) EXPECT_EQ(buffer[i], '\0');
}

TEST(SecretBytes, SecureWipeClearsBytes) {
    SecretBytes bytes = {1, 2, 3, 4};
    secure_wipe(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, (SecretBytes{0, 0, 0, 0}));
    secure_wipe(nullptr, 0);  // harmless
}

}  // namespace
}  // namespace quillnest
