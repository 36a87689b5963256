// The committed fixture tests/data/vault/golden.quillnest was written once by an earlier build
// (tests/core/vault/vault_fixture_writer.cpp); every later build must still open it.

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/temp_folder.h"
#include "vault/vault_store.h"

namespace quillnest {
namespace {

const std::filesystem::path kData = std::filesystem::path(QUILLNEST_TEST_DATA) / "vault";

std::string member(const json::Json& object, const char* key) {
    return std::string(object.at(key).get_ref<const json::Json::string_t&>());
}

TEST(GoldenVault, OpensWithItsPasswordInEitherNormalForm) {
    const std::string password = testing::read_file(kData / "golden.password");
    ASSERT_EQ(password, "Golden fixture p\xC3\xA4ssw\xC3\xB6rd");
    auto expected = json::parse(testing::read_file(kData / "golden.expected.json"));
    ASSERT_TRUE(expected);
    const auto& entries = (*expected)["entries"];

    auto bytes = read_vault_bytes(kData / "golden.quillnest");
    ASSERT_TRUE(bytes && *bytes);
    for (std::string typed : {password, std::string("Golden fixture pa\xCC\x88ssw\x6F\xCC\x88rd")}) {
        auto vault = unlock_vault(**bytes, typed);
        ASSERT_TRUE(vault) << vault.error().message();
        EXPECT_EQ(vault->kdf, kMinKdf);
        ASSERT_EQ(vault->data.entries.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& got = vault->data.entries[i];
            const auto& want = entries[i];
            EXPECT_EQ(got.id, member(want, "id"));
            EXPECT_EQ(got.title, member(want, "title"));
            EXPECT_EQ(got.username, member(want, "username"));
            EXPECT_EQ(got.password, member(want, "password"));
            EXPECT_EQ(got.notes, member(want, "notes"));
            EXPECT_EQ(got.created, member(want, "created"));
            EXPECT_EQ(got.modified, member(want, "modified"));
            ASSERT_EQ(got.websites.size(), want["websites"].size());
            for (std::size_t w = 0; w < got.websites.size(); ++w) {
                EXPECT_EQ(got.websites[w], std::string(want["websites"][w].get_ref<
                                                       const json::Json::string_t&>()));
            }
        }
    }
    EXPECT_EQ(unlock_vault(**bytes, "Golden fixture passwOrd").error().kind(),
              VaultErrorKind::WrongPassword);
}

}  // namespace
}  // namespace quillnest
