// An unlock that recovers the vault on a real read-only disk (support/private_tmpfs.h): the
// store opens the last good copy in memory only, and the state refuses every save until an
// unlock on a writable disk puts that copy back in place.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "state/core.h"
#include "state/settings.h"
#include "state/state_view.h"
#include "support/private_tmpfs.h"
#include "support/temp_folder.h"
#include "vault/vault_store.h"

namespace quillnest::state {
namespace {

namespace fs = std::filesystem;
using commands::EntryInput;
using testing::Checks;
using testing::folder_names;
using testing::read_file;
using testing::write_text;

// The password every vault in this file is created with and unlocked by; sealed_with and both
// unlocks inside the tmpfs must share it, or the last good copy would not open.
constexpr std::string_view kPassword = "correct horse battery";

// Only the title is set; every other field keeps EntryInput's defaults, which is enough for
// save_entry to reach the point where it is refused or accepted.
EntryInput input(std::string_view title) {
    EntryInput entry;
    entry.title = SecretString(title);
    return entry;
}

// Seals a new vault with one entry per title, with id "<title>-id" and a fixed timestamp. The
// bytes come back as a string so they can be written as the ".previous" copy and later compared
// with P byte for byte.
std::string sealed_with(const std::vector<std::string_view>& titles) {
    auto vault = create_vault(kPassword, kMinKdf);
    for (std::string_view title : titles) {
        VaultEntry entry;
        entry.id = SecretString(std::string(title) + "-id");
        entry.title = SecretString(title);
        entry.created = entry.modified = "2026-03-01T09:05:07Z";
        vault->data.entries.push_back(std::move(entry));
    }
    auto bytes = seal_vault(*vault);
    return std::string(bytes->begin(), bytes->end());
}

// Lists every entry with an empty filter and joins the titles in list order, e.g. {"Bank", "Mail"}
// gives "Bank;Mail;". A failure comes back as "<error>" so that a check's message shows why.
std::string titles_of(Core& core) {
    auto list = core.list_entries("");
    if (!list)
        return "<" + list.error() + ">";
    std::string text;
    for (const EntrySummary& summary : *list)
        text += std::string(summary.title.view()) + ";";
    return text;
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // Keyed by file name, so comparing two snapshots with == checks both the set of names and
    // every file's bytes at once.
    for (const std::string& name : folder_names(folder))
        files[name] = read_file(folder / name);
    return files;
}

TEST(VaultRecoveryOnAReadOnlyDisk, OpensInMemoryRefusesSavesAndIsRepairedLater) {
    // Sealed in the parent, before the folder is mounted over.
    const std::string previous = sealed_with({"Bank", "Mail"});
    Settings settings;
    settings.mode = Mode::vault;
    settings.onboarded = true;
    // The settings text is made outside the tmpfs callback and only written inside it, like the
    // sealed copy above.
    const std::string settings_text = *settings_file_text(settings);

    testing::check_on_tmpfs("1m", [&](const fs::path& root, Checks& check) {
        const fs::path p = root / "vault.quillnest";
        write_text(root / "settings.json", settings_text);
        // P is not a readable vault, so the unlock can only succeed through the ".previous"
        // sibling written next.
        write_text(p, "{damaged");
        write_text(vault_sibling_path(p, ".previous"), previous);
        // The snapshot is taken while the disk is still writable; after the refused save it must
        // match exactly.
        const auto before = contents(root);
        // If the remount fails, the check fails with errno's text and the callback returns, since
        // the rest would no longer run on a read-only disk.
        if (!testing::remount_tmpfs(root, true)) {
            check.expect(false, std::string("cannot remount read-only: ") + std::strerror(errno));
            return;
        }

        // The core is created after the remount, so its first unlock meets a disk where the
        // recovered copy cannot be written back over P.
        auto core = Core::create(root / "settings.json", p, kMinKdf);
        auto unlocked = core->vault_unlock(kPassword);
        check.expect(unlocked.has_value(),
                     "the unlock succeeds: " + (unlocked ? "" : unlocked.error()));
        check.expect(core->state_view().lock == LockState::unlocked, "unlocked");
        check.expect(
            core->state_view().notice ==
                "Your vault file was damaged, so Quillnest opened its last good "
                "copy, but couldn't put that copy back in place. Changes can't be "
                "saved until it can: lock Quillnest and unlock it again.",
            "the unwritten-recovery notice: " + core->state_view().notice.value_or("<none>"));
        check.expect(titles_of(*core) == "Bank;Mail;", "listed: " + titles_of(*core));
        // The save must fail with kSavesRefusedText, not with a disk error, because the state
        // itself refuses saves while the recovery is unwritten.
        auto saved = core->save_entry(input("Shop"));
        check.expect(!saved && saved.error() == kSavesRefusedText,
                     "the save is refused: " + (saved ? "saved" : saved.error()));
        // Neither the unlock nor the refused save may touch the folder: P stays damaged and
        // ".previous" stays as it was.
        check.expect(contents(root) == before, "nothing in the folder changed");

        // Back to read-write before the second unlock, which is the step that can now write the
        // copy back in place.
        if (!testing::remount_tmpfs(root, false)) {
            check.expect(false, std::string("cannot remount read-write: ") + std::strerror(errno));
            return;
        }
        // Locking and unlocking again is the repair path the notice tells the user to take.
        core->lock();
        unlocked = core->vault_unlock(kPassword);
        check.expect(unlocked.has_value(),
                     "the second unlock succeeds: " + (unlocked ? "" : unlocked.error()));
        // After this unlock P holds exactly the bytes sealed in the parent, so the repair wrote
        // the recovered copy unchanged.
        check.expect(read_file(p) == previous, "P holds the last good copy");
        saved = core->save_entry(input("Shop"));
        check.expect(saved.has_value(), "the save works: " + (saved ? "" : saved.error()));

        // A second core reads the files from scratch: it sees no notice because P is now good, and
        // it sees "Shop" only if the save reached the disk.
        auto other = Core::create(root / "settings.json", p, kMinKdf);
        check.expect(other->vault_unlock(kPassword).has_value(), "a fresh core unlocks");
        check.expect(other->state_view().notice == std::nullopt, "with no notice");
        check.expect(titles_of(*other) == "Bank;Mail;Shop;", "saved: " + titles_of(*other));
    });
}

}  // namespace
}  // namespace quillnest::state
