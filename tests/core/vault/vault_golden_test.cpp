// The committed fixture tests/data/vault/golden.quillnest was written once by an earlier build
// (tests/core/vault/vault_fixture_writer.cpp); every later build must still open it. The files
// in tests/data/vault/foreign/ were written by tools/make_foreign_vaults.py, an encoder of the
// format that shares no code with ours.

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/temp_folder.h"
#include "vault/vault_store.h"

namespace quillnest {
namespace {

// Every fixture path in this file is resolved under this folder, which is built from the test data
// root.
const std::filesystem::path kData = std::filesystem::path(QUILLNEST_TEST_DATA) / "vault";

// Copies the string stored under key, so it can be compared with a SecretString field of an entry.
std::string member(const json::Json& object, const char* key) {
    return std::string(object.at(key).get_ref<const json::Json::string_t&>());
}

TEST(GoldenVault, OpensWithItsPasswordInEitherNormalForm) {
    const std::string password = testing::read_file(kData / "golden.password");
    // Pins the stored password to its composed bytes, so the second spelling tried below really
    // differs from the one in the file.
    ASSERT_EQ(password, "Golden fixture p\xC3\xA4ssw\xC3\xB6rd");
    auto expected = json::parse(testing::read_file(kData / "golden.expected.json"));
    ASSERT_TRUE(expected);
    const auto& entries = (*expected)["entries"];

    auto bytes = read_vault_bytes(kData / "golden.quillnest");
    ASSERT_TRUE(bytes && *bytes);
    // Tries the password as stored, then the decomposed spelling where each base letter is
    // followed by a combining diaeresis; each must unlock the vault and give the same entries.
    for (std::string typed : {password, std::string("Golden fixture pa\xCC\x88ssw\x6F\xCC\x88rd")}) {
        auto vault = unlock_vault(**bytes, typed);
        ASSERT_TRUE(vault) << vault.error().message();
        // The fixture was written with the lowest costs, so the KDF parameters read back from the
        // vault must equal kMinKdf.
        EXPECT_EQ(vault->kdf, kMinKdf);
        // Entries are matched by position, so the vault must keep the order in which they were
        // written.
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
    // A password that differs by one letter must fail with the WrongPassword kind and not with any
    // other error.
    EXPECT_EQ(unlock_vault(**bytes, "Golden fixture passwOrd").error().kind(),
              VaultErrorKind::WrongPassword);
}

std::string text_of(const json::Json& value) {
    return std::string(value.get_ref<const json::Json::string_t&>());
}

// Array forms, other member orders, every escape, the largest salt with 16 lanes: what another
// writer may produce opens here with exactly its contents; what it got wrong does not.
TEST(ForeignVaults, OpenAsTheirWriterMeant) {
    auto cases = json::parse(testing::read_file(kData / "foreign" / "cases.json"));
    ASSERT_TRUE(cases);
    // An empty case list would let the test pass without opening a single file.
    ASSERT_FALSE(cases->empty());
    for (const auto& c : *cases) {
        const std::string file = text_of(c["file"]);
        auto bytes = read_vault_bytes(kData / "foreign" / file);
        ASSERT_TRUE(bytes && *bytes) << file;
        auto vault = unlock_vault(**bytes, text_of(c["password"]));
        // Each case gives either the exact error message expected or, under "opens", the contents
        // expected.
        if (c.contains("error")) {
            // A vault that opens is turned into the word "opened", so the check fails and shows
            // that word next to the expected message.
            EXPECT_EQ(vault ? "opened" : vault.error().message(), text_of(c["error"])) << file;
            continue;
        }
        ASSERT_TRUE(vault) << file << ": " << vault.error().message();
        const auto& expected = c["opens"];
        EXPECT_EQ(vault->data.saved, text_of(expected["saved"])) << file;
        const auto& entries = expected["entries"];
        ASSERT_EQ(vault->data.entries.size(), entries.size()) << file;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const VaultEntry& got = vault->data.entries[i];
            const auto& want = entries[i];
            // Pairs each text field with its JSON key, so one loop checks all seven and names the
            // key on a mismatch.
            const std::pair<const SecretString*, const char*> texts[] = {
                {&got.id, "id"},           {&got.title, "title"}, {&got.username, "username"},
                {&got.password, "password"}, {&got.notes, "notes"}, {&got.created, "created"},
                {&got.modified, "modified"},
            };
            for (const auto& [value, key] : texts) {
                EXPECT_EQ(*value, text_of(want[key])) << file << " entry " << i << " " << key;
            }
            // Sites are compared one by one in order, after checking that both lists have the same
            // length.
            ASSERT_EQ(got.websites.size(), want["websites"].size()) << file;
            for (std::size_t w = 0; w < got.websites.size(); ++w) {
                EXPECT_EQ(got.websites[w], text_of(want["websites"][w])) << file;
            }
        }
    }
}

}  // namespace
}  // namespace quillnest
