// The vault through Core alone: logins, search, edits and the vault's life cycle on real files,
// and the interleavings of vault-file operations forced with the core's hooks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "state/core.h"
#include "state/state_view.h"
#include "support/temp_folder.h"
#include "vault/vault_store.h"

namespace quillnest::state {
namespace {

namespace fs = std::filesystem;
using commands::EntryInput;
using testing::read_file;

// Tests Core's vault operations end to end on real files in a temporary folder, checking both what
// a Core reports and what a second, fresh Core finds on disk. The fixture builds every Core over
// the same settings and vault paths, so make() can open a second view of the file another Core
// just wrote. input() and titles() turn the tests' tables into EntryInput values and ordered title
// lists. Interleave runs a second Core call on its own thread from inside a hook of the first, so
// the tests can force two vault-file operations to overlap and check that one waits for the other.
constexpr KdfParams kTestKdf{19456, 2, 1};
constexpr std::string_view kPassword = "correct horse battery";

// Builds the EntryInput a save takes: with no id it describes a new login, and with an id it names
// the existing login to replace, as the edit and unknown-id cases show.
EntryInput input(std::string_view title, std::vector<std::string_view> websites = {},
                 std::string_view username = "", std::string_view password = "",
                 std::string_view notes = "", std::optional<std::string_view> id = std::nullopt) {
    EntryInput entry;
    if (id)
        entry.id = SecretString(*id);
    entry.title = SecretString(title);
    for (std::string_view website : websites)
        entry.websites.emplace_back(website);
    entry.username = SecretString(username);
    entry.password = SecretString(password);
    entry.notes = SecretString(notes);
    return entry;
}

// Keeps the list's order, so comparing the result checks both which entries came back and how they
// are sorted.
std::vector<std::string> titles(const std::vector<EntrySummary>& list) {
    std::vector<std::string> out;
    for (const EntrySummary& summary : list)
        out.emplace_back(summary.title.view());
    return out;
}

class VaultOpsTest : public ::testing::Test {
  protected:
    std::shared_ptr<Core> make() {
        // Every call makes a new Core over the same two paths, so a test can reopen the files
        // another Core wrote.
        return Core::create(folder_ / "settings.json", vault_path(), kTestKdf);
    }
    fs::path vault_path() const { return folder_ / "vault.quillnest"; }

    // A core with a new vault open.
    std::shared_ptr<Core> created() {
        auto core = make();
        EXPECT_TRUE(core->vault_create(kPassword));
        return core;
    }

    // The titles the vault file on disk holds, opened by a fresh core.
    std::vector<std::string> titles_on_disk(std::string_view password = kPassword) {
        auto other = make();
        // A wrong password yields one title holding the error in angle brackets, so a comparison
        // fails and shows the reason; the password-change test relies on this form.
        auto unlocked = other->vault_unlock(password);
        if (!unlocked)
            return {"<" + unlocked.error() + ">"};
        return titles(*other->list_entries(""));
    }

    testing::TempFolder folder_;
};

// Walks one vault through create, edit, lock, unlock, password change, backup, delete and restore.
TEST_F(VaultOpsTest, FromNothingToASavedAndReopenedVault) {
    auto core = make();
    EXPECT_EQ(core->list_entries("").error(), "Quillnest is locked.");
    EXPECT_EQ(core->vault_unlock(kPassword).error(), "No vault was found on this computer.");
    // A too-short password is refused before any vault exists, so the next create still succeeds.
    EXPECT_EQ(core->vault_create("short").error(), VaultError::password_too_short().message());
    ASSERT_TRUE(core->vault_create(kPassword));
    EXPECT_EQ(core->state_view().lock, LockState::unlocked);
    EXPECT_TRUE(core->state_view().onboarded);

    auto bank = core->save_entry(input("Bank", {"bank.example"}, " ann ", "s3cret"));
    ASSERT_TRUE(bank);
    ASSERT_TRUE(core->save_entry(input("Mail", {}, "ann@mail.example", "pw")));
    // Passing the Bank id replaces that login in place rather than adding a third one.
    ASSERT_TRUE(core->save_entry(input("Bank", {}, "ann", "changed", "", *bank)));
    EXPECT_EQ(core->entry_secret(*bank, "password").value(), "changed");

    core->lock();
    EXPECT_EQ(core->state_view().lock, LockState::locked);
    EXPECT_EQ(core->vault_unlock("wrong password!").error(),
              VaultError::wrong_password().message());
    ASSERT_TRUE(core->vault_unlock(kPassword));
    auto list = core->list_entries("");
    ASSERT_TRUE(list);
    EXPECT_EQ(titles(*list), (std::vector<std::string>{"Bank", "Mail"}));
    // The edited login keeps its id.
    EXPECT_EQ((*list)[0].id, *bank);
    // The username was saved as " ann " but entry_secret gives it back trimmed.
    EXPECT_EQ(core->entry_secret(*bank, "username").value(), "ann");

    ASSERT_TRUE(core->change_master_password(kPassword, "a new master password"));
    // The backup is taken while both logins exist, so restoring it brings Bank back.
    ASSERT_TRUE(core->backup_vault(folder_ / "backups" / "b.quillnest"));
    ASSERT_TRUE(core->delete_entry(*bank));
    // A fresh Core needs the new password and sees the delete, so both the change and the delete
    // reached the file.
    EXPECT_EQ(titles_on_disk("a new master password"), (std::vector<std::string>{"Mail"}));

    // The result holds an optional path: present when the restore kept the vault it replaced.
    auto kept = core->restore_vault(folder_ / "backups" / "b.quillnest", "a new master password");
    ASSERT_TRUE(kept);
    ASSERT_TRUE(*kept);
    EXPECT_TRUE(fs::exists(**kept));
    EXPECT_EQ(titles(*core->list_entries("")), (std::vector<std::string>{"Bank", "Mail"}));
    EXPECT_EQ(titles_on_disk("a new master password"), (std::vector<std::string>{"Bank", "Mail"}));
    // The kept copy is the vault the restore replaced.
    const std::string kept_bytes = read_file(**kept);
    // Decodes the kept file directly with the vault store, without going through a Core.
    auto kept_vault = unlock_vault(
        std::span(reinterpret_cast<const std::uint8_t*>(kept_bytes.data()), kept_bytes.size()),
        "a new master password");
    ASSERT_TRUE(kept_vault);
    // One login, Mail, shows it is the vault from just before the restore.
    EXPECT_EQ(kept_vault->data.entries.size(), 1u);
}

// Logins are sorted ignoring case, titleless ones show a site, and a query is trimmed and matched
// ignoring case against titles, websites and notes but not passwords or times.
TEST_F(VaultOpsTest, SearchAndSort) {
    auto core = created();
    ASSERT_TRUE(core->save_entry(input("beta")));
    ASSERT_TRUE(core->save_entry(input("Alpha", {"bank.example.com"})));
    ASSERT_TRUE(core->save_entry(input("alpha", {}, "", "bank", "old bank card")));
    // With no title, the shown name is "example.com": "not a site" comes first but is passed over,
    // and the path is dropped.
    ASSERT_TRUE(core->save_entry(input("", {"not a site", "example.com/login"})));
    ASSERT_TRUE(core->save_entry(input("", {"not a site"})));
    ASSERT_TRUE(core->save_entry(input("Zed", {}, "", "secretword", "")));

    struct Case {
        std::string_view query;
        std::vector<std::string> titles;
    } cases[] = {
        {"", {"Alpha", "alpha", "beta", "example.com", "not a site", "Zed"}},
        {"   ", {"Alpha", "alpha", "beta", "example.com", "not a site", "Zed"}},
        {"  BANK ", {"Alpha", "alpha"}},    // a website and notes
        {"secretword", {}},                 // never the password
        {"2026", {}},                       // nor the times
        {"site example", {"example.com"}},  // websites joined with one space
        {"a\xc2", {}},                      // not UTF-8: matches nothing here
    };
    // Each query is also checked through the JSON listing, which must match the same summaries
    // serialized both by entry_summaries_json and element by element with to_json.
    for (const Case& c : cases) {
        auto list = core->list_entries(c.query);
        ASSERT_TRUE(list);
        EXPECT_EQ(titles(*list), c.titles) << c.query;
        auto json = core->list_entries_json(c.query);
        ASSERT_TRUE(json);
        EXPECT_EQ(json->view(), entry_summaries_json(*list).view()) << c.query;
        EXPECT_EQ(json->view(), json::dump_compact([&] {
                                    json::Json array = json::Json::array();
                                    for (const EntrySummary& s : *list)
                                        array.push_back(to_json(s));
                                    return array;
                                }())
                                    ->c_str());
    }
    // In the full listing, indexes 3 and 4 are the two titleless logins and index 5 is Zed, the
    // only one here with a password.
    auto list = *core->list_entries("");
    EXPECT_EQ(list[3].site, "example.com");
    EXPECT_EQ(list[4].site, "not a site");
    EXPECT_TRUE(list[5].has_password);
    EXPECT_FALSE(list[0].has_password);

    // "alpha" first in the vault lists before "Alpha".
    core->lock();
    // Both the vault and its ".previous" copy must go, because creating refuses when any companion
    // file is left.
    std::error_code ignored;
    fs::remove(vault_path(), ignored);
    fs::remove(vault_sibling_path(vault_path(), ".previous"), ignored);
    // Saved order alpha, beta, Alpha: the two alphas tie without case, and the tie keeps the
    // vault's order, unlike the first vault where "Alpha" was saved first.
    auto second = created();
    ASSERT_TRUE(second->save_entry(input("alpha")));
    ASSERT_TRUE(second->save_entry(input("beta")));
    ASSERT_TRUE(second->save_entry(input("Alpha")));
    EXPECT_EQ(titles(*second->list_entries("")),
              (std::vector<std::string>{"alpha", "Alpha", "beta"}));
    // Edits keep the order in step: a renamed entry moves, a deleted one goes.
    const std::string beta_id(second->list_entries("beta")->front().id.view());
    ASSERT_TRUE(second->save_entry(input("aardvark", {}, "", "", "", beta_id)));
    EXPECT_EQ(titles(*second->list_entries("")),
              (std::vector<std::string>{"aardvark", "alpha", "Alpha"}));
    // After the rename the list is aardvark, alpha, Alpha, so index 1 is the lowercase "alpha".
    const std::string alpha_id(second->list_entries("")->at(1).id.view());
    ASSERT_TRUE(second->delete_entry(alpha_id));
    EXPECT_EQ(titles(*second->list_entries("")), (std::vector<std::string>{"aardvark", "Alpha"}));
}

// Limits are counted in bytes: title 500, username 1000, password 10000, notes 50000, and 20
// websites.
TEST_F(VaultOpsTest, SaveEntryChecksAndLimits) {
    auto core = created();
    const std::string s500(500, 'x');
    const std::string s501(501, 'x');
    // 498 letters plus four spaces make 502 bytes: trimming would leave 498, yet it is refused, so
    // the length is checked before trimming.
    const std::string spaced = std::string(498, 'x') + "    ";
    std::vector<std::string_view> websites20(20, "example.com");
    // The 21st website is empty, and it still counts toward the limit of 20.
    std::vector<std::string_view> websites21(20, "example.com");
    websites21.push_back("");
    const std::string u1001(1001, 'u'), p10001(10001, 'p'), n50001(50001, 'n');
    const std::string u1000(1000, 'u'), p10000(10000, 'p'), n50000(50000, 'n');

    struct Case {
        const char* what;
        EntryInput entry;
        std::optional<std::string_view> error;
    } cases[] = {
        {"blank title and website", input("   ", {"  "}), "Give this login a name or a website."},
        {"no title, no website", input(""), "Give this login a name or a website."},
        {"title of 500 bytes", input(s500), std::nullopt},
        {"title of 501 bytes", input(s501), "That entry is too long."},
        {"limit before trimming", input(spaced), "That entry is too long."},
        {"20 websites", input("t", websites20), std::nullopt},
        {"21 websites, one empty", input("t", websites21), "That entry is too long."},
        {"longest fields", input("t", {}, u1000, p10000, n50000), std::nullopt},
        {"username", input("t", {}, u1001), "That entry is too long."},
        {"password", input("t", {}, "", p10001), "That entry is too long."},
        {"notes", input("t", {}, "", "", n50001), "That entry is too long."},
        {"unknown id", input("t", {}, "", "", "", "no-such-id"), "That login no longer exists."},
    };
    // Every case saves into the same vault, so the accepted ones add logins along the way.
    for (Case& c : cases) {
        auto saved = core->save_entry(c.entry);
        if (c.error)
            EXPECT_EQ(saved.error(), *c.error) << c.what;
        else
            EXPECT_TRUE(saved) << c.what;
    }

    // Blank websites are dropped and the rest trimmed; with a blank title the shown title falls
    // back to the first website.
    auto id = core->save_entry(input("   ", {"  example.com  ", " ", "b.example"}, "  ann  "));
    ASSERT_TRUE(id);
    auto view = core->get_entry(*id);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->title, "example.com");  // display_title
    EXPECT_EQ(view->websites, (std::vector<SecretString>{"example.com", "b.example"}));
    EXPECT_EQ(view->web_hosts, (std::vector<std::string>{"example.com", "b.example"}));
    // The view keeps the username's spaces, while entry_secret below returns it trimmed.
    EXPECT_EQ(view->username, "  ann  ");
    EXPECT_TRUE(view->editable);
    EXPECT_EQ(view->email, "");
    EXPECT_TRUE(view->extras.empty());
    EXPECT_EQ(view->row, 0u);
    // A search on the second website finds the login, shown under its fallback title.
    EXPECT_EQ(core->list_entries("b.example")->at(0).title, "example.com");
    EXPECT_EQ(core->entry_secret(*id, "username").value(), "ann");

    // A deleted id: the file stays as it was; deleting twice.
    const std::string before = read_file(vault_path());
    ASSERT_TRUE(core->delete_entry(*id));
    const std::string after_delete = read_file(vault_path());
    EXPECT_NE(before, after_delete);
    EXPECT_EQ(core->save_entry(input("t", {}, "", "", "", *id)).error(),
              "That login no longer exists.");
    EXPECT_EQ(core->delete_entry(*id).error(), "That login no longer exists.");
    EXPECT_EQ(read_file(vault_path()), after_delete);
}

// Secret lookups are by exact field name, and a login's web address comes from the first website
// that makes one.
TEST_F(VaultOpsTest, SecretsAndWebAddresses) {
    auto core = created();
    auto id = *core->save_entry(input("t", {"ftp://example.com/x", "example.com/path"}, "u", "p"));
    // Field names match case-sensitively: "Password" is refused where "password" works.
    EXPECT_EQ(core->entry_secret(id, "Password").error(), "Unknown field.");
    EXPECT_EQ(core->entry_secret("nope", "password").error(), "That login is no longer available.");
    EXPECT_EQ(core->website_url("nope").error(), "That login is no longer available.");
    EXPECT_EQ(core->get_entry("nope").error(),
              "That login is no longer available. It may have changed in the spreadsheet.");
    EXPECT_EQ(core->website_url(id)->text, "https://example.com/path");

    struct Case {
        std::string_view website;
        std::string_view text;
        std::string_view url;
    } cases[] = {
        {"http://example.com/a b", "http://example.com/a b", "http://example.com/a%20b"},
        // Other parsers take the host from after the "@"; the browser gets ours.
        {"https://example.com\\@evil.test/", "https://example.com\\@evil.test/",
         "https://example.com/@evil.test/"},
        {"HTTPS://Example.COM", "HTTPS://Example.COM", "https://example.com/"},
    };
    for (const Case& c : cases) {
        auto saved = core->save_entry(input("w", {c.website}));
        ASSERT_TRUE(saved);
        auto address = core->website_url(*saved);
        ASSERT_TRUE(address) << c.website;
        EXPECT_EQ(address->text, c.text);
        EXPECT_EQ(address->url, c.url);
    }
    auto none = *core->save_entry(input("n", {"not a site"}));
    EXPECT_EQ(core->website_url(none).error(), "This login doesn't have a web address.");
    core->lock();
    EXPECT_EQ(core->entry_secret(id, "password").error(), "Quillnest is locked.");
    EXPECT_EQ(core->get_entry(id).error(), "Quillnest is locked.");
    // Once locked, website_url reports the login as unavailable rather than reporting the lock as
    // the other calls do.
    EXPECT_EQ(core->website_url(id).error(), "That login is no longer available.");
    EXPECT_EQ(core->save_entry(input("t")).error(), "Quillnest is locked.");
    EXPECT_EQ(core->delete_entry(id).error(), "Quillnest is locked.");
}

// Creating refuses when any vault file is present, and unlocking falls back to the ".new" or
// ".previous" copy and says so once.
TEST_F(VaultOpsTest, CreateRefusesAnyCompanionAndUnlockReportsRecovery) {
    auto core = created();
    ASSERT_TRUE(core->save_entry(input("one")));
    ASSERT_TRUE(core->save_entry(input("two")));  // P.previous now holds "one"
    core->lock();

    // With the main file renamed away, only ".previous" is left, and that alone blocks a create.
    fs::rename(vault_path(), folder_ / "kept");
    EXPECT_EQ(make()->vault_create(kPassword).error(),
              "A vault already exists on this computer. Open it instead, or restore a backup.");

    // P missing, P.new complete: recovered from it.
    fs::copy_file(folder_ / "kept", vault_sibling_path(vault_path(), ".new"));
    // Unlocking here uses the original Core, whose lock state is unchanged by the other Core's
    // refused create.
    ASSERT_TRUE(core->vault_unlock(kPassword));
    EXPECT_EQ(core->state_view().notice,
              "Quillnest was interrupted while saving last time. Your vault was recovered from the "
              "copy it had just finished writing.");
    core->lock();
    // The recovery notice appears only on the unlock that recovered.
    ASSERT_TRUE(core->vault_unlock(kPassword));
    EXPECT_EQ(core->state_view().notice, std::nullopt);
    core->lock();

    // P damaged: the last good copy.
    std::ofstream(vault_path(), std::ios::binary | std::ios::trunc) << "{damaged";
    ASSERT_TRUE(core->vault_unlock(kPassword));
    EXPECT_EQ(core->state_view().notice,
              "Your vault file was damaged, so Quillnest restored the last good copy. Changes "
              "made after that copy may be missing.");
    // Only "one" is back, because ".previous" was written before "two" was saved.
    EXPECT_EQ(titles(*core->list_entries("")), (std::vector<std::string>{"one"}));

    // A recovery the store could not write back refuses saves until an unlock writes it: a
    // save would make the damaged file the new ".previous" and replace the only good copy.
    core->inner()->recovery_unwritten = true;
    const std::string on_disk = read_file(vault_path());
    EXPECT_EQ(core->save_entry(input("three")).error(), kSavesRefusedText);
    EXPECT_EQ(core->change_master_password(kPassword, "another long one").error(),
              kSavesRefusedText);
    const std::string one = std::string(core->list_entries("")->front().id.view());
    const auto deleted = core->delete_entry(one);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), kSavesRefusedText);
    // Memory and disk both stay as they were, so a refused delete leaves nothing half done.
    EXPECT_EQ(titles(*core->list_entries("")), (std::vector<std::string>{"one"}));
    EXPECT_EQ(read_file(vault_path()), on_disk);
    core->lock();
    // A fresh unlock clears the refusal, and saves go through again.
    ASSERT_TRUE(core->vault_unlock(kPassword));
    EXPECT_TRUE(core->save_entry(input("three")));
}

TEST_F(VaultOpsTest, OpeningAVaultCountsAsActivity) {
    // After a long while at the lock screen, the unlock is the user's activity: without it the
    // idle check right after would lock the vault again.
    const fs::path backup = folder_ / "b.quillnest";
    // One Core runs all three cases in turn; each case locks first, so every open starts from the
    // lock screen.
    auto core = make();
    struct Case {
        const char* what;
        std::function<std::expected<void, std::string>()> open;
    } cases[] = {
        {"create", [&] { return core->vault_create(kPassword); }},
        {"unlock", [&] { return core->vault_unlock(kPassword); }},
        {"restore",
         [&] {
             auto restored = core->restore_vault(backup, kPassword);
             return restored ? std::expected<void, std::string>()
                             : std::unexpected(restored.error());
         }},
    };
    for (const Case& c : cases) {
        core->lock();
        // Activity is set to time 0, far in the past, so any open that failed to record activity
        // would be idle and get locked.
        core->record_activity(0);
        const std::int64_t before = activity_now();
        ASSERT_TRUE(c.open()) << c.what;
        const std::int64_t after = activity_now();
        // Whole seconds: the store may fall on either side of a second's boundary.
        EXPECT_GE(core->last_activity(), before) << c.what;
        EXPECT_LE(core->last_activity(), after) << c.what;
        EXPECT_FALSE(core->lock_if_idle(after)) << c.what;
        // Made after the first successful open, so the backup exists by the time the restore case
        // runs.
        if (!fs::exists(backup)) {
            ASSERT_TRUE(core->backup_vault(backup));
        }
    }
}

// Each close path must drop the session and leave the search index empty.
TEST_F(VaultOpsTest, LockingEmptiesTheSearchIndex) {
    // The index holds the logins' titles, sites and usernames: they leave memory with the
    // session, however it is closed.
    struct Case {
        const char* what;
        std::function<void(Core&)> close;
    } cases[] = {
        {"lock", [](Core& core) { core.lock(); }},
        {"idle lock", [](Core& core) { EXPECT_TRUE(core.lock_if_idle(activity_now() + 3600)); }},
        {"reset", [](Core& core) { EXPECT_TRUE(core.reset_mode()); }},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, since a create refuses when a vault is already there.
        testing::TempFolder data;
        auto core = Core::create(data / "settings.json", data / "vault.quillnest", kTestKdf);
        ASSERT_TRUE(core->vault_create(kPassword));
        ASSERT_TRUE(core->save_entry(input("Bank", {"bank.example"}, "ann")));
        ASSERT_EQ(core->inner()->index.size(), 1u) << c.what;
        c.close(*core);
        // The guard is held only while the checks read the inner state.
        CoreGuard guard = core->inner();
        EXPECT_FALSE(guard->session) << c.what;
        EXPECT_EQ(guard->index.size(), 0u) << c.what;
        EXPECT_TRUE(guard->index.select("").empty()) << c.what;
    }
}

// The current password is checked against the vault file before the lock is considered, then
// against the open vault once unlocked.
TEST_F(VaultOpsTest, PasswordChangeProvesTheOpenVault) {
    {
        auto core = make();
        // With no vault file, the error is the file-not-found I/O text.
        EXPECT_EQ(core->change_master_password(kPassword, "another long one").error(),
                  IoError::from_errno(ENOENT).text());
    }
    auto core = created();
    core->lock();
    // Locked with a wrong password, the check against the file reports the wrong password; with
    // the right one it reports the lock.
    EXPECT_EQ(core->change_master_password("wrong password!", "another long one").error(),
              VaultError::wrong_password().message());
    EXPECT_EQ(core->change_master_password(kPassword, "another long one").error(),
              "Quillnest is locked.");

    // The file on disk is replaced by another vault while this one is open: the current
    // password is the open vault's, which is what the save writes.
    ASSERT_TRUE(core->vault_unlock(kPassword));
    {
        testing::TempFolder other_folder;
        auto other = Core::create(other_folder / "settings.json", other_folder / "vault.quillnest",
                                  kTestKdf);
        ASSERT_TRUE(other->vault_create("the other vault's password"));
        // The other vault's file replaces this one on disk while this Core stays unlocked on its
        // own vault.
        fs::copy_file(other_folder / "vault.quillnest", vault_path(),
                      fs::copy_options::overwrite_existing);
    }
    // The password of the file now on disk is refused: the check is against the open vault.
    EXPECT_EQ(
        core->change_master_password("the other vault's password", "another long one").error(),
        VaultError::wrong_password().message());
    EXPECT_EQ(core->change_master_password(kPassword, "short").error(),
              VaultError::password_too_short().message());
    ASSERT_TRUE(core->change_master_password(kPassword, "another long one"));
    // A fresh Core opens the file with the new password, so the save wrote the open vault.
    EXPECT_EQ(titles_on_disk("another long one"), std::vector<std::string>{});
}

TEST_F(VaultOpsTest, FailedPasswordChangeKeepsTheOldPasswordForLaterSaves) {
    auto core = created();
    ASSERT_TRUE(core->save_entry(input("one")));
    const fs::path blocker = vault_sibling_path(vault_path(), ".new");
    // A non-empty folder at the ".new" path stops the new file from being written, so the change
    // fails.
    fs::create_directories(blocker / "x");  // P.new cannot be written
    EXPECT_FALSE(core->change_master_password(kPassword, "another long one"));
    fs::remove_all(blocker);

    // The save after the failure still uses the old password.
    ASSERT_TRUE(core->save_entry(input("two")));
    EXPECT_EQ(titles_on_disk(kPassword), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(titles_on_disk("another long one").front(),
              "<" + VaultError::wrong_password().message() + ">");
}

// An entry that would make the file too large to open again is refused, and memory goes back to
// what the file holds.
TEST_F(VaultOpsTest, AVaultTooLargeToOpenIsNeverWritten) {
    auto core = created();
    auto id = core->save_entry(input("small", {}, "", "pw"));
    ASSERT_TRUE(id);
    const std::string before = read_file(vault_path());
    // About 70 MiB in one website, enough to reach the file-size limit.
    const std::string huge = "example.com/" + std::string(70 * 1024 * 1024, 'a');
    const std::string too_large = VaultError::bad_format(FormatDetail::FileTooLarge).message();

    EXPECT_EQ(core->save_entry(input("big", {huge})).error(), too_large);
    // The edit is refused too, so the existing login must keep its websites.
    EXPECT_EQ(core->save_entry(input("small", {huge}, "", "", "", *id)).error(), too_large);
    EXPECT_EQ(read_file(vault_path()), before);
    // Memory went back to what the disk holds, so the next save writes no trace of it.
    auto list = core->list_entries("");
    ASSERT_EQ(list->size(), 1u);
    // The refused edit left no website behind in memory.
    EXPECT_EQ(core->get_entry(*id)->websites.size(), 0u);
    ASSERT_TRUE(core->save_entry(input("second")));
    // The file holds only the two good saves, sorted by title.
    EXPECT_EQ(titles_on_disk(), (std::vector<std::string>{"second", "small"}));
}

// A backup may not land on the vault file or its companions, however the path names them.
TEST_F(VaultOpsTest, BackupRefusesTheVaultFileUnderAnyName) {
    auto core = created();
    ASSERT_TRUE(core->save_entry(input("one")));  // P.previous exists
    // A link to the folder and a hard link to the file give other names for the same vault.
    fs::create_directory_symlink(folder_.path(), folder_ / "link");
    fs::create_hard_link(vault_path(), folder_ / "hard.quillnest");
    const std::string before = read_file(vault_path());

    const std::string same = "Choose a different place for the backup.";
    const std::string folder = folder_.path().string();
    for (const fs::path& destination : {
             vault_path(),
             fs::path(folder + "//./vault.quillnest"),
             fs::path(folder + "/sub/../vault.quillnest"),
             folder_ / "link" / "vault.quillnest",
             folder_ / "hard.quillnest",
             vault_sibling_path(vault_path(), ".new"),
             vault_sibling_path(vault_path(), ".previous"),
             folder_ / "link" / "vault.quillnest.previous",
         }) {
        EXPECT_EQ(core->backup_vault(destination).error(), same) << destination;
    }
    EXPECT_EQ(read_file(vault_path()), before);
    // A name differing only in case is accepted here as another file.
    ASSERT_TRUE(core->backup_vault(folder_ / "Vault.quillnest"));  // another name
    core->lock();
    EXPECT_EQ(core->backup_vault(folder_ / "b.quillnest").error(),
              "Unlock your vault to make a backup.");
}

// Setting aside renames a locked vault out of the way and clears every sign of a mode.
TEST_F(VaultOpsTest, SetAside) {
    auto core = make();
    // With no vault there is nothing to move, and the name returned is empty.
    EXPECT_EQ(core->vault_set_aside().value(), "");
    ASSERT_TRUE(core->vault_create(kPassword));
    EXPECT_EQ(core->vault_set_aside().error(), "Your vault is open. Lock Quillnest first.");
    core->lock();
    {
        // Puts the Core into spreadsheet mode with a session and a pending value, so the set-aside
        // must clear them all.
        CoreGuard guard = core->inner();
        guard->settings.mode = Mode::excel;
        guard->settings.excel = ExcelSource{"/x.xlsx", SheetMapping{"S", 0, {}}, false};
        guard->open_session(LoadedSpreadsheet{}, SessionIndex());
        guard->pending.emplace();
    }
    // The returned name is the file's new name inside the same folder.
    auto name = core->vault_set_aside();
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->starts_with("vault.set-aside-")) << *name;
    EXPECT_TRUE(name->ends_with(".quillnest")) << *name;
    EXPECT_TRUE(fs::exists(folder_ / *name));
    EXPECT_FALSE(vault_exists(vault_path()));
    const StateView view = core->state_view();
    EXPECT_EQ(view.mode, Mode::none);
    EXPECT_EQ(view.lock, LockState::setup);
    EXPECT_FALSE(view.excel);
    EXPECT_FALSE(core->inner()->pending);
    EXPECT_FALSE(core->inner()->session);
}

// ---- Interleavings of vault-file operations ----------------------------------------------------

// Runs `other` on its own thread the first time the hook fires, and gives it time to reach the
// lock it must wait for before the hooked operation goes on: the thread is known to run (a
// loaded machine may take long to start it), then it has a moment more. Either order gives the
// same outcome, so a slow start never fails a test; the moment makes the race likely.
class Interleave {
  public:
    // other is the call to run against the same Core from a second thread.
    explicit Interleave(std::function<void()> other) : other_(std::move(other)) {}
    // Joins the thread if the hook started one, so the thread never outlives the captures it uses.
    ~Interleave() {
        if (thread_.joinable())
            thread_.join();
    }
    std::function<void()> hook() {
        return [this] {
            // The hook may fire more than once; only the first firing starts a thread.
            if (fired_.exchange(true))
                return;
            std::atomic<bool> running{false};
            thread_ = std::thread([this, &running] {
                running = true;
                other_();
            });
            // Waits up to 60 seconds for the thread to start, then 150 ms more so it likely
            // reaches the lock before the hooked call goes on.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!running && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        };
    }
    // Lets a test wait for the second call to finish before reading its result.
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::function<void()> other_;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// A save racing a restore lands on the restored vault, not on the session the restore replaced.
TEST_F(VaultOpsTest, ASaveOfTheOldSessionNeverOverwritesARestore) {
    auto core = created();
    ASSERT_TRUE(core->save_entry(input("in backup")));
    ASSERT_TRUE(core->backup_vault(folder_ / "b.quillnest"));
    ASSERT_TRUE(core->save_entry(input("after backup")));

    std::expected<std::string, std::string> late;
    Interleave race([&] { late = core->save_entry(input("late")); });
    // The hook is passed in CoreHooks' first slot, so the racing save starts while the restore is
    // in progress.
    core->set_hooks(CoreHooks{race.hook(), {}});
    ASSERT_TRUE(core->restore_vault(folder_ / "b.quillnest", kPassword));
    race.join();
    ASSERT_TRUE(late);
    const std::vector<std::string> memory = titles(*core->list_entries(""));
    // "after backup" is gone and "late" is there, so the save was made against the restored vault.
    EXPECT_EQ(memory, (std::vector<std::string>{"in backup", "late"}));
    // Disk and memory agree, so neither write overwrote the other.
    EXPECT_EQ(titles_on_disk(), memory);
}

// Two creates racing on one Core leave one vault, made with the first call's password.
TEST_F(VaultOpsTest, TwoCreatesMakeOneVault) {
    auto core = make();
    std::expected<void, std::string> second;
    Interleave race([&] { second = core->vault_create("the second password"); });
    core->set_hooks(CoreHooks{race.hook(), {}});
    ASSERT_TRUE(core->vault_create(kPassword));
    race.join();
    // The second create sees the first one's vault and is refused.
    EXPECT_EQ(second.error(),
              "A vault already exists on this computer. Open it instead, or restore a backup.");
    ASSERT_TRUE(core->save_entry(input("kept")));
    EXPECT_EQ(titles_on_disk(kPassword), (std::vector<std::string>{"kept"}));
}

// A set-aside started during an unlock waits for it, then finds the vault open and refuses.
TEST_F(VaultOpsTest, ASetAsideWaitsForAnUnlockInProgress) {
    auto core = created();
    core->lock();
    std::expected<std::string, std::string> aside;
    Interleave race([&] { aside = core->vault_set_aside(); });
    core->set_hooks(CoreHooks{race.hook(), {}});
    ASSERT_TRUE(core->vault_unlock(kPassword));
    race.join();
    EXPECT_EQ(aside.error(), "Your vault is open. Lock Quillnest first.");
    // The vault file was not moved, and the Core stays in vault mode with saves reaching the file.
    EXPECT_TRUE(fs::exists(vault_path()));
    EXPECT_EQ(core->state_view().mode, Mode::vault);
    EXPECT_TRUE(core->save_entry(input("still here")));
    EXPECT_EQ(titles_on_disk(), (std::vector<std::string>{"still here"}));
}

}  // namespace
}  // namespace quillnest::state
