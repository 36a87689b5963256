#include "vault/vault_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "common/clock.h"
#include "support/temp_folder.h"
#include "vault_test_support.h"

namespace quillnest {
namespace {

namespace fs = std::filesystem;
using testing::kTestKdf;
using testing::kTestPassword;
using testing::make_entry;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& folder) {
    Snapshot files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
    }
    return files;
}

std::string text(const FileBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string kDamaged =
    "The vault file is damaged or has been modified, so it cannot be opened safely.";
const std::string kWrongPassword = "That master password is not correct.";

// A vault folder with helpers to lay out P and its companions.
class VaultFolder : public ::testing::Test {
protected:
    fs::path p() const { return tmp_ / "vault.quillnest"; }
    fs::path new_copy() const { return tmp_ / "vault.quillnest.new"; }
    fs::path previous() const { return tmp_ / "vault.quillnest.previous"; }

    // A sealed vault with one entry titled after the label, under the password.
    FileBytes sealed(std::string_view title, std::string_view password = kTestPassword) {
        auto vault = create_vault(password, kTestKdf);
        EXPECT_TRUE(vault);
        vault->data.entries.push_back(make_entry("1", title));
        return *seal_vault(*vault);
    }
    static std::string damaged(const FileBytes& bytes) {
        auto file = testing::file_json(bytes);
        auto cipher = testing::unbase64(testing::text_member(file["payload"], "ciphertext"));
        cipher[100] ^= 0x40;
        file["payload"]["ciphertext"] = testing::base64(cipher.data(), cipher.size());
        return text(testing::file_bytes(file));
    }
    std::string title_of(const std::expected<OpenedVault, VaultError>& opened) {
        if (!opened) return opened.error().message();
        return std::string(opened->vault.data.entries.at(0).title.view());
    }
    std::string open_title(std::string_view password = kTestPassword) {
        return title_of(open_vault(p(), password));
    }
    // P holds `broken` and P.new a good vault: the open recovers from P.new and puts it in P's
    // place.
    void open_recovered_from_new_copy(const std::string& broken) {
        auto good = sealed("New");
        write_file(p(), broken);
        write_file(new_copy(), text(good));

        auto opened = open_vault(p(), kTestPassword);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->source, RecoverySource::NewCopy);
        EXPECT_EQ(read_file(p()), text(good));
    }
    // The stamps of this second and the next ones, for names that must already be taken
    // whichever second the operation runs in: two minutes, far more than a slow machine needs.
    static constexpr int kStampSeconds = 120;
    static std::vector<std::string> stamps_from_now(int seconds) {
        std::vector<std::string> out;
        for (int i = 0; i < seconds; ++i) {
            out.push_back(format_utc(static_cast<std::time_t>(unix_now() + i), kStampPattern));
        }
        return out;
    }

    TempFolder tmp_;
};

TEST_F(VaultFolder, SavesKeepThePreviousFile) {
    auto vault = create_vault(kTestPassword, kTestKdf);
    ASSERT_TRUE(vault);
    ASSERT_TRUE(save_vault(p(), *vault));
    EXPECT_EQ(testing::folder_names(tmp_.path()), std::vector<std::string>{"vault.quillnest"});
    std::string first = read_file(p());

    vault->data.entries.push_back(make_entry("1", "Second"));
    ASSERT_TRUE(save_vault(p(), *vault));
    EXPECT_EQ(testing::folder_names(tmp_.path()),
              (std::vector<std::string>{"vault.quillnest", "vault.quillnest.previous"}));
    EXPECT_EQ(read_file(previous()), first);
    EXPECT_EQ(open_title(), "Second");

    struct stat info{};
    ASSERT_EQ(::stat(p().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VaultFolder, SaveCreatesTheFolder) {
    auto vault = create_vault(kTestPassword, kTestKdf);
    auto nested = tmp_ / "a" / "b" / "vault.quillnest";
    ASSERT_TRUE(save_vault(nested, *vault));
    EXPECT_TRUE(unlock_vault(*read_vault_bytes(nested).value(), kTestPassword));
}

TEST_F(VaultFolder, FailedSaveLeavesTheVaultFile) {
    write_file(p(), text(sealed("Old")));
    ASSERT_EQ(::mkdir(new_copy().c_str(), 0700), 0);  // P.new cannot be written
    auto vault = create_vault(kTestPassword, kTestKdf);
    auto saved = save_vault(p(), *vault);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), VaultErrorKind::Io);
    EXPECT_EQ(saved.error().message(),
              "Could not read or write the vault file: Is a directory (os error 21)");
    EXPECT_EQ(open_title(), "Old");
}

TEST_F(VaultFolder, ReadingBytes) {
    EXPECT_FALSE(read_vault_bytes(p()).value());
    EXPECT_FALSE(read_vault_bytes(tmp_ / "missing" / "vault.quillnest").value());
    ASSERT_EQ(::mkdir(p().c_str(), 0700), 0);
    EXPECT_EQ(read_vault_bytes(p()).error().kind(), VaultErrorKind::Io);
    fs::remove(p());
    write_file(p(), "abc");
    EXPECT_EQ(text(*read_vault_bytes(p()).value()), "abc");
}

TEST_F(VaultFolder, OpeningWithoutAnyFile) {
    EXPECT_FALSE(vault_exists(p()));
    EXPECT_EQ(open_title(), "No vault was found.");
    write_file(previous(), "x");
    EXPECT_TRUE(vault_exists(p()));
}

TEST_F(VaultFolder, RecoveryFromThePreviousCopy) {
    auto bytes = sealed("Previous");
    write_file(previous(), text(bytes));
    EXPECT_EQ(open_title("wrong password"), kWrongPassword);
    EXPECT_FALSE(fs::exists(p())) << "a failed open writes nothing";

    auto opened = open_vault(p(), kTestPassword);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->source, RecoverySource::PreviousCopy);
    EXPECT_EQ(read_file(p()), text(bytes));
    EXPECT_EQ(read_file(previous()), text(bytes)) << "the previous copy stays";
}

TEST_F(VaultFolder, DamagedFileReplacedByTheNewCopyIsKeptAside) {
    std::string broken = damaged(sealed("Damaged"));
    open_recovered_from_new_copy(broken);
    EXPECT_FALSE(fs::exists(new_copy()));

    // The damaged bytes are not destroyed: they sit under a "vault.damaged-" name.
    auto files = snapshot(tmp_.path());
    ASSERT_EQ(files.size(), 2u);
    auto kept = files.begin()->first;
    EXPECT_TRUE(kept.starts_with("vault.damaged-") && kept.ends_with(".quillnest")) << kept;
    EXPECT_TRUE(files[kept] == broken);
    EXPECT_EQ(kept.size(), std::string("vault.damaged-20260301-090507.quillnest").size());
}

// The main file's bytes are let go once its payload decrypts. A payload that decrypts but does
// not read is read from the disk again, so the copy kept aside is still the whole file.
TEST_F(VaultFolder, PayloadThatDecryptsButDoesNotReadIsKeptAsideWhole) {
    auto vault = create_vault(kTestPassword, kTestKdf);
    ASSERT_TRUE(vault);
    auto plain = seal_vault(*vault);
    ASSERT_TRUE(plain);
    const std::string broken = text(testing::with_payload(*plain, *vault, R"({"entries":{}})"));
    open_recovered_from_new_copy(broken);
    auto files = snapshot(tmp_.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files.begin()->first.starts_with("vault.damaged-")) << files.begin()->first;
    EXPECT_TRUE(files.begin()->second == broken);
}

TEST_F(VaultFolder, DamagedEverywhereGivesTheMainError) {
    write_file(p(), damaged(sealed("P")));
    auto before = snapshot(tmp_.path());
    EXPECT_EQ(open_title(), kDamaged);
    write_file(new_copy(), damaged(sealed("New")));
    write_file(previous(), "not json");
    before = snapshot(tmp_.path());
    EXPECT_EQ(open_title(), kDamaged);
    EXPECT_EQ(snapshot(tmp_.path()), before);
}

TEST_F(VaultFolder, WrongPasswordForAnIntactFileStopsAtOnce) {
    write_file(p(), text(sealed("Main", "main password")));
    write_file(new_copy(), text(sealed("New", "other password")));
    auto before = snapshot(tmp_.path());
    EXPECT_EQ(open_title("other password"), kWrongPassword);
    EXPECT_EQ(snapshot(tmp_.path()), before);
}

TEST_F(VaultFolder, StaleNewCopyBesideAnIntactFileIsRemoved) {
    write_file(p(), text(sealed("Main")));
    write_file(new_copy(), "half a fi");
    auto opened = open_vault(p(), kTestPassword);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->source, RecoverySource::None);
    EXPECT_FALSE(fs::exists(new_copy()));
}

TEST_F(VaultFolder, SizeLimitOfTheMainFile) {
    write_file(new_copy(), text(sealed("New")));
    write_file(p(), std::string(kMaxVaultFileBytes + 1, ' '));
    EXPECT_EQ(open_title(),
              "The vault file is not a valid Quillnest vault (file is too large).");
    EXPECT_TRUE(fs::exists(new_copy())) << "the companions are not tried";

    fs::resize_file(p(), kMaxVaultFileBytes);
    EXPECT_EQ(open_title(), "New") << "64 MiB is read, found unreadable, and recovered from";
}

// With P missing, the answer names what is wrong with the companions instead of blaming the
// password for a file that no password opens.
TEST_F(VaultFolder, MissingMainFileAndBrokenCompanions) {
    auto good = text(sealed("Good"));
    auto newer = testing::file_json(sealed("Newer"));
    newer["version"] = 2;
    struct Case {
        const char* label;
        std::optional<std::string> new_copy, previous;
        std::string expected;
    } cases[] = {
        {"torn first save", good.substr(0, good.size() / 2), std::nullopt,
         "The vault file is not a valid Quillnest vault (not readable)."},
        {"damaged new copy", damaged(sealed("New")), std::nullopt, kDamaged},
        {"newer version", text(testing::file_bytes(newer)), std::nullopt,
         "This vault was made by a newer version of Quillnest. Please update Quillnest."},
        {"previous refuses the password", damaged(sealed("New")), text(sealed("P", "other password")),
         kWrongPassword},
        {"new copy refuses the password", text(sealed("N", "other password")), "garbage",
         kWrongPassword},
    };
    for (const auto& c : cases) {
        fs::remove(new_copy());
        fs::remove(previous());
        if (c.new_copy) write_file(new_copy(), *c.new_copy);
        if (c.previous) write_file(previous(), *c.previous);
        auto before = snapshot(tmp_.path());
        EXPECT_EQ(open_title(), c.expected) << c.label;
        EXPECT_EQ(snapshot(tmp_.path()), before) << c.label;
    }
}

TEST_F(VaultFolder, BackupIsReadBackAndOpens) {
    auto vault = create_vault(kTestPassword, kTestKdf);
    vault->data.entries.push_back(make_entry("1", "Backed up"));
    auto destination = tmp_ / "backups" / "nested" / "mine.quillnest";
    ASSERT_TRUE(write_vault_backup(*vault, destination));
    EXPECT_FALSE(fs::exists(p())) << "the vault file is not touched";
    auto bytes = read_vault_bytes(destination);
    ASSERT_TRUE(bytes && *bytes);
    auto opened = unlock_vault(**bytes, kTestPassword);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data.entries[0].title, "Backed up");

    auto no_name = write_vault_backup(*vault, tmp_ / "x" / "..");
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().message(), "Could not read or write the vault file: no file name");
}

TEST_F(VaultFolder, RestoreWithoutAVaultFile) {
    auto backup = sealed("Backup", "backup password");
    write_file(tmp_ / "backup.quillnest", text(backup));
    auto restored = restore_vault_backup(p(), tmp_ / "backup.quillnest", "backup password");
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_FALSE(restored->before_restore);
    EXPECT_EQ(read_file(p()), text(backup));
    EXPECT_EQ(restored->vault.data.entries[0].title, "Backup");
    EXPECT_EQ(open_title("backup password"), "Backup");
}

TEST_F(VaultFolder, RestoreKeepsTheReplacedVault) {
    auto old = text(sealed("Old"));
    write_file(p(), old);
    write_file(previous(), "older");
    write_file(new_copy(), "stale");
    auto backup = sealed("Backup", "backup password");
    write_file(tmp_ / "backup.quillnest", text(backup));

    auto restored = restore_vault_backup(p(), tmp_ / "backup.quillnest", "backup password");
    ASSERT_TRUE(restored);
    ASSERT_TRUE(restored->before_restore);
    auto name = restored->before_restore->filename().string();
    EXPECT_TRUE(name.starts_with("vault.before-restore-") && name.ends_with(".quillnest")) << name;
    EXPECT_EQ(restored->before_restore->parent_path(), tmp_.path());
    EXPECT_EQ(read_file(*restored->before_restore), old);
    EXPECT_EQ(read_file(p()), text(backup));
    EXPECT_EQ(read_file(previous()), "older");
    EXPECT_FALSE(fs::exists(new_copy()));
}

TEST_F(VaultFolder, RestoreWithMissingVaultKeepsTheNewCopy) {
    write_file(new_copy(), "the only copy, torn or not");
    write_file(tmp_ / "backup.quillnest", text(sealed("Backup")));
    auto restored = restore_vault_backup(p(), tmp_ / "backup.quillnest", kTestPassword);
    ASSERT_TRUE(restored);
    ASSERT_TRUE(restored->before_restore);
    EXPECT_EQ(read_file(*restored->before_restore), "the only copy, torn or not");
    EXPECT_FALSE(fs::exists(new_copy()));
}

TEST_F(VaultFolder, RestoresWithinOneSecondUseFreeNames) {
    write_file(p(), "current");
    write_file(tmp_ / "backup.quillnest", text(sealed("Backup")));
    // Whatever second the restore runs in, its plain name is already taken.
    Snapshot taken;
    for (const auto& stamp : stamps_from_now(kStampSeconds)) {
        std::string name = "vault.before-restore-" + stamp + ".quillnest";
        write_file(tmp_ / name, "earlier copy " + stamp);
        taken[name] = "earlier copy " + stamp;
    }
    auto restored = restore_vault_backup(p(), tmp_ / "backup.quillnest", kTestPassword);
    ASSERT_TRUE(restored);
    auto name = restored->before_restore->filename().string();
    EXPECT_TRUE(name.ends_with("-1.quillnest")) << name;
    EXPECT_EQ(read_file(*restored->before_restore), "current");
    auto files = snapshot(tmp_.path());
    for (const auto& [taken_name, content] : taken) EXPECT_EQ(files[taken_name], content);
}

TEST_F(VaultFolder, FailedRestoreChangesNothing) {
    write_file(p(), "current");
    write_file(new_copy(), "pending");
    write_file(tmp_ / "backup.quillnest", text(sealed("Backup")));
    write_file(tmp_ / "broken.quillnest", damaged(sealed("Backup")));
    struct Case {
        const char* backup;
        const char* password;
        std::string expected;
    } cases[] = {
        {"backup.quillnest", "wrong password", kWrongPassword},
        {"broken.quillnest", kTestPassword.data(), kDamaged},
        {"missing.quillnest", kTestPassword.data(), "No vault was found."},
    };
    auto before = snapshot(tmp_.path());
    for (const auto& c : cases) {
        auto restored = restore_vault_backup(p(), tmp_ / c.backup, c.password);
        ASSERT_FALSE(restored) << c.backup;
        EXPECT_EQ(restored.error().message(), c.expected) << c.backup;
        EXPECT_EQ(snapshot(tmp_.path()), before) << c.backup;
    }
}

TEST_F(VaultFolder, SetAsideMovesAllThreeUnderOneFreeBase) {
    write_file(p(), "p");
    write_file(previous(), "previous");
    write_file(new_copy(), "new");
    Snapshot taken;
    for (const auto& stamp : stamps_from_now(kStampSeconds)) {
        // Only the ".new" name of the plain base is taken: the whole base is then skipped.
        std::string name = "vault.set-aside-" + stamp + ".new.quillnest";
        write_file(tmp_ / name, "taken");
        taken[name] = "taken";
    }
    auto moved = set_vault_aside(p());
    ASSERT_TRUE(moved);
    ASSERT_TRUE(*moved);
    std::string first = (*moved)->filename().string();
    ASSERT_TRUE(first.starts_with("vault.set-aside-") && first.ends_with("-1.quillnest")) << first;
    std::string base = first.substr(0, first.size() - std::string(".quillnest").size());
    EXPECT_FALSE(vault_exists(p()));
    auto files = snapshot(tmp_.path());
    EXPECT_EQ(files[base + ".quillnest"], "p");
    EXPECT_EQ(files[base + ".previous.quillnest"], "previous");
    EXPECT_EQ(files[base + ".new.quillnest"], "new");
    for (const auto& [name, content] : taken) EXPECT_EQ(files[name], content);
}

TEST_F(VaultFolder, SetAsideNamesTable) {
    // Two set-asides in a row: the second never reuses the first one's names.
    write_file(p(), "one");
    auto first = set_vault_aside(p()).value();
    write_file(p(), "two");
    auto second = set_vault_aside(p()).value();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(read_file(*first), "one");
    EXPECT_EQ(read_file(*second), "two");

    // Only P.previous: it becomes the ".previous.quillnest" name, and that is the answer.
    TempFolder other;
    write_file(other / "vault.quillnest.previous", "previous");
    auto moved = set_vault_aside(other / "vault.quillnest").value();
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->filename().string().ends_with(".previous.quillnest")) << *moved;
    EXPECT_EQ(read_file(*moved), "previous");

    // Nothing there: nothing moves.
    TempFolder empty;
    EXPECT_FALSE(set_vault_aside(empty / "vault.quillnest").value());
    EXPECT_TRUE(testing::folder_names(empty.path()).empty());
}

// Newer-version, newest-copy and damaged-or-wrong-password rules of recovery, P missing or
// damaged against each mix of companions.
TEST_F(VaultFolder, RecoveryChoosesAndReports) {
    auto newer = testing::file_json(sealed("Newer"));
    newer["version"] = 2;
    const std::string newer_version = text(testing::file_bytes(newer));
    const std::string kNewerText =
        "This vault was made by a newer version of Quillnest. Please update Quillnest.";
    struct Case {
        const char* label;
        std::optional<std::string> main, new_copy, previous;
        std::string expected;
        bool files_unchanged;
    } cases[] = {
        // A newer program's file is never replaced by an older copy.
        {"newer P, good companions", newer_version, text(sealed("New")), text(sealed("Previous")),
         kNewerText, true},
        // P.new is the newer of the two companions.
        {"P missing, both companions open", std::nullopt, text(sealed("New")),
         text(sealed("Previous")), "New", false},
        {"P damaged, both companions open", damaged(sealed("P")), text(sealed("New")),
         text(sealed("Previous")), "New", false},
        // The password is blamed only when there is no P to be damaged.
        {"P damaged, new copy refuses the password", damaged(sealed("P")),
         text(sealed("New", "other password")), std::nullopt, kDamaged, true},
        {"P damaged, previous refuses the password", damaged(sealed("P")), std::nullopt,
         text(sealed("Previous", "other password")), kDamaged, true},
        {"P missing, previous refuses the password", std::nullopt, std::nullopt,
         text(sealed("Previous", "other password")), kWrongPassword, true},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        auto lay = [&](const fs::path& path, const std::optional<std::string>& bytes) {
            if (bytes) write_file(path, *bytes);
        };
        const auto main = folder / "vault.quillnest";
        lay(main, c.main);
        lay(folder / "vault.quillnest.new", c.new_copy);
        lay(folder / "vault.quillnest.previous", c.previous);
        auto before = snapshot(folder.path());
        auto opened = open_vault(main, kTestPassword);
        EXPECT_EQ(title_of(opened), c.expected) << c.label;
        if (c.files_unchanged) {
            EXPECT_EQ(snapshot(folder.path()), before) << c.label;
        }
        if (opened) {
            EXPECT_EQ(opened->source, RecoverySource::NewCopy) << c.label;
            EXPECT_FALSE(opened->recovery_not_written) << c.label;
            EXPECT_EQ(read_file(main), *c.new_copy) << c.label;
        }
    }
}

mode_t mode_of(const fs::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A loose leftover P.new, a P.new that is a link, a loose P, and a loose umask: the saved files
// are plain files of mode 0600 all the same, and nothing outside is written through a link.
TEST_F(VaultFolder, SavedFilesArePrivateWhateverWasThere) {
    const auto outside = tmp_ / "outside";
    write_file(outside, "not ours");
    write_file(p(), text(sealed("Old")));
    ::chmod(p().c_str(), 0644);
    struct Case {
        const char* label;
        std::function<void()> lay_out;
    } cases[] = {
        {"loose leftover", [&] {
             write_file(new_copy(), "leftover");
             ::chmod(new_copy().c_str(), 0644);
         }},
        {"link to a file outside",
         [&] { ASSERT_EQ(::symlink(outside.c_str(), new_copy().c_str()), 0); }},
        {"dangling link", [&] {
             ASSERT_EQ(::symlink((tmp_ / "nowhere").c_str(), new_copy().c_str()), 0);
         }},
    };
    auto vault = open_vault(p(), kTestPassword);
    ASSERT_TRUE(vault);
    const mode_t old_mask = ::umask(0);
    for (const auto& c : cases) {
        fs::remove(new_copy());
        c.lay_out();
        ASSERT_TRUE(save_vault(p(), vault->vault)) << c.label;
        for (const auto& path : {p(), previous()}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.label << " " << path;
            EXPECT_EQ(mode_of(path), 0600u) << c.label << " " << path;
        }
        EXPECT_EQ(read_file(outside), "not ours") << c.label;
        EXPECT_FALSE(fs::exists(tmp_ / "nowhere")) << c.label;
        EXPECT_EQ(open_title(), "Old") << c.label;
    }
    ::umask(old_mask);
}

// A vault path that is a symbolic link is refused, not replaced by a plain file while the file
// it points to keeps the old vault. A companion that is a link is passed over.
TEST_F(VaultFolder, LinkedVaultPathIsRefused) {
    const auto real = tmp_ / "elsewhere" / "vault.quillnest";
    fs::create_directory(tmp_ / "elsewhere");
    write_file(real, text(sealed("Real")));
    ASSERT_EQ(::symlink(real.c_str(), p().c_str()), 0);
    write_file(tmp_ / "backup.quillnest", text(sealed("Backup")));
    const std::string kRefused =
        "Could not read or write the vault file: it is a symbolic link; move the file it points "
        "to into its place";

    auto before = snapshot(tmp_ / "elsewhere");
    EXPECT_EQ(open_title(), kRefused);
    auto vault = create_vault(kTestPassword, kTestKdf);
    auto saved = save_vault(p(), *vault);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), kRefused);
    auto restored = restore_vault_backup(p(), tmp_ / "backup.quillnest", kTestPassword);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(), kRefused);
    EXPECT_TRUE(fs::is_symlink(p()));
    EXPECT_EQ(snapshot(tmp_ / "elsewhere"), before);

    // With P missing, a P.new that is a link is not read through; P.previous is used.
    fs::remove(p());
    ASSERT_EQ(::symlink(real.c_str(), new_copy().c_str()), 0);
    write_file(previous(), text(sealed("Previous")));
    auto opened = open_vault(p(), kTestPassword);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->source, RecoverySource::PreviousCopy);
    EXPECT_EQ(snapshot(tmp_ / "elsewhere"), before);
}

TEST(VaultSiblingPath, AppendsToTheFileName) {
    EXPECT_EQ(vault_sibling_path("/d/vault.quillnest", ".new"), "/d/vault.quillnest.new");
    EXPECT_EQ(vault_sibling_path("vault.quillnest", ".previous"), "vault.quillnest.previous");
}

}  // namespace
}  // namespace quillnest
