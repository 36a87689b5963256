// The vault store on a real full disk and a real read-only one: a small private tmpfs in a
// child process (support/private_tmpfs.h). Where none can be had, the tests are skipped with
// the reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/private_tmpfs.h"
#include "support/temp_folder.h"
#include "vault/vault_store.h"
#include "vault_test_support.h"

namespace quillnest {
namespace {

namespace fs = std::filesystem;
using testing::check_on_tmpfs;
using testing::Checks;
using testing::kTestKdf;
using testing::kTestPassword;
using testing::write_text;

FileBytes sealed(std::string_view title) {
    auto vault = create_vault(kTestPassword, kTestKdf);
    vault->data.entries.push_back(testing::make_entry("1", title));
    return *seal_vault(*vault);
}

FileBytes damaged(const FileBytes& bytes) {
    auto file = testing::file_json(bytes);
    auto cipher = testing::unbase64(testing::text_member(file["payload"], "ciphertext"));
    cipher[100] ^= 0x40;
    file["payload"]["ciphertext"] = testing::base64(cipher.data(), cipher.size());
    return testing::file_bytes(file);
}

bool put(const fs::path& path, const FileBytes& bytes) {
    return write_text(path, std::string(bytes.begin(), bytes.end()));
}

std::string bytes_at(const fs::path& path) {
    return testing::read_file(path);
}
std::string file_text_of(const FileBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string title_of(const std::expected<OpenedVault, VaultError>& opened) {
    if (!opened)
        return opened.error().message();
    return std::string(opened->vault.data.entries.at(0).title.view());
}

// Writes until the file system is full.
void fill(const fs::path& folder) {
    int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

const std::string kNoSpace = "No space left on device (os error 28)";

TEST(VaultStoreOnAFullDisk, SavesFailCleanlyAndRecoveryOpensInMemory) {
    // Laid out before the folder is mounted over: the vaults are sealed in the parent.
    const FileBytes old_vault = sealed("Old"), newer = sealed("New"), older = sealed("Older");
    const FileBytes broken = damaged(sealed("Damaged"));
    check_on_tmpfs("512k", [&](const fs::path& root, Checks& check) {
        // A vault whose save meets a full disk.
        const auto saving = root / "saving";
        fs::create_directory(saving);
        const auto p = saving / "vault.quillnest";
        put(p, old_vault);
        auto opened = open_vault(p, kTestPassword);
        check.expect(opened.has_value(), "the vault opens");

        // Damaged P with an intact P.new; missing P with an intact P.previous.
        const auto damaged_folder = root / "damaged";
        const auto missing_folder = root / "missing";
        fs::create_directory(damaged_folder);
        fs::create_directory(missing_folder);
        put(damaged_folder / "vault.quillnest", broken);
        put(damaged_folder / "vault.quillnest.new", newer);
        put(missing_folder / "vault.quillnest.previous", older);
        fill(root);

        if (opened) {
            opened->vault.data.entries.at(0).title = "Changed";
            auto saved = save_vault(p, opened->vault);
            check.expect(!saved && saved.error().message().ends_with(kNoSpace),
                         "the save reports the full disk");
            check.expect(bytes_at(p) == file_text_of(old_vault), "P is as it was");
            check.expect(!fs::exists(saving / "vault.quillnest.new"), "no torn P.new is left");
            check.expect(title_of(open_vault(p, kTestPassword)) == "Old", "P opens");
        }

        // The damaged P cannot be kept aside: opened in memory, nothing touched.
        auto from_new = open_vault(damaged_folder / "vault.quillnest", kTestPassword);
        check.expect(title_of(from_new) == "New", "opens from P.new: " + title_of(from_new));
        check.expect(from_new && from_new->source == RecoverySource::NewCopy, "source P.new");
        check.expect(from_new && from_new->recovery_not_written &&
                         from_new->recovery_not_written->message().ends_with(kNoSpace),
                     "told the recovery was not written");
        check.expect(bytes_at(damaged_folder / "vault.quillnest") == file_text_of(broken),
                     "the damaged P stays");
        check.expect(bytes_at(damaged_folder / "vault.quillnest.new") == file_text_of(newer),
                     "P.new stays");

        // The recovery write itself fails.
        auto from_previous = open_vault(missing_folder / "vault.quillnest", kTestPassword);
        check.expect(title_of(from_previous) == "Older", "opens from P.previous");
        check.expect(from_previous && from_previous->recovery_not_written.has_value(),
                     "told the recovery was not written");
        check.expect(!fs::exists(missing_folder / "vault.quillnest"), "P is not made");

        // Room again: the next open writes the recovery.
        fs::remove(root / "filler");
        auto again = open_vault(damaged_folder / "vault.quillnest", kTestPassword);
        check.expect(again && !again->recovery_not_written, "the recovery is written now");
        check.expect(bytes_at(damaged_folder / "vault.quillnest") == file_text_of(newer),
                     "P holds P.new's vault");
    });
}

TEST(VaultStoreOnAReadOnlyDisk, RecoveryOpensInMemoryAndSavesAreRefused) {
    const FileBytes older = sealed("Older");
    const FileBytes broken = damaged(sealed("Damaged"));
    check_on_tmpfs("512k", [&](const fs::path& root, Checks& check) {
        const auto p = root / "vault.quillnest";
        put(p, broken);
        put(root / "vault.quillnest.previous", older);
        if (!testing::remount_tmpfs(root, true)) {
            check.expect(false, std::string("cannot remount read-only: ") + std::strerror(errno));
            return;
        }
        auto opened = open_vault(p, kTestPassword);
        check.expect(title_of(opened) == "Older", "opens from P.previous: " + title_of(opened));
        check.expect(opened && opened->source == RecoverySource::PreviousCopy, "source");
        check.expect(opened && opened->recovery_not_written &&
                         opened->recovery_not_written->message().ends_with(
                             "Read-only file system (os error 30)"),
                     "told the recovery was not written");
        check.expect(bytes_at(p) == file_text_of(broken), "the damaged P stays");
        if (opened) {
            auto saved = save_vault(p, opened->vault);
            check.expect(!saved && saved.error().kind() == VaultErrorKind::Io, "save refused");
        }
    });
}

}  // namespace
}  // namespace quillnest
