/*
 * Checks the file-writing helpers. write_file_atomically creates missing parent folders at 0700,
 * writes a hidden temporary named after the target and renames it over the target, giving mode
 * 0600 or the mode passed in. When the rename fails it removes the temporary. write_file_synced
 * writes straight to its path, replacing whatever lay there with a fresh 0600 file, and creates no
 * folders. remove_stale_temp_files clears leftover temporaries from a folder.
 */
#include "paths/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/inotify.h>

#include <regex>

#include "support/temp_folder.h"

namespace quillnest {
namespace {

using testing::folder_names;
using testing::read_file;
using testing::TempFolder;

// Keeps the setuid, setgid and sticky bits so a stray special bit fails the comparison; a failed
// lstat leaves the zeroed struct and gives 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(WriteFileAtomically, CreatesFoldersWritesPrivatelyAndLeavesNoTemporary) {
    TempFolder tmp;
    auto target = tmp / "a" / "b" / "settings.json";
    ASSERT_TRUE(write_file_atomically(target, std::string_view("{}\n")));
    EXPECT_EQ(read_file(target), "{}\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);
    // Only the target remains: the temporary was renamed into place, not left beside it.
    EXPECT_EQ(folder_names(tmp / "a" / "b"), std::vector<std::string>{"settings.json"});

    ASSERT_TRUE(write_file_atomically(target, std::string_view("replaced")));
    EXPECT_EQ(read_file(target), "replaced");
    EXPECT_EQ(folder_names(tmp / "a" / "b"), std::vector<std::string>{"settings.json"});

    // The optional third argument sets the final mode in place of 0600.
    ASSERT_TRUE(write_file_atomically(tmp / "manifest.json", std::string_view("m"), 0644));
    EXPECT_EQ(mode_of(tmp / "manifest.json"), 0644u);
}

TEST(WriteFileAtomically, RelativeTargetGoesToTheCurrentFolder) {
    TempFolder tmp;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    auto written = write_file_atomically("plain.txt", std::string_view("x"));
    // The folder is restored before asserting, since a failed ASSERT returns at once and would
    // leave later tests in a deleted folder.
    std::filesystem::current_path(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(read_file(tmp / "plain.txt"), "x");
}

TEST(WriteFileAtomically, NoFileNameFailsBeforeAnythingIsCreated) {
    TempFolder tmp;
    // None of these paths has a final file name, and the empty listing afterwards shows "new" was
    // never made, so the name is checked before any folder is created.
    for (auto target : {tmp / "new" / "..", tmp / "new" / ".", std::filesystem::path()}) {
        auto written = write_file_atomically(target, std::string_view("x"));
        ASSERT_FALSE(written) << target;
        EXPECT_EQ(written.error().text(), "no file name");
    }
    EXPECT_TRUE(folder_names(tmp.path()).empty());
}

// A directory at the target makes the rename fail with EISDIR; the listing proves the temporary
// was deleted and the directory's contents were left alone.
TEST(WriteFileAtomically, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    TempFolder tmp;
    auto target = tmp / "vault.quillnest";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    testing::write_file(target / "inside", "kept");
    auto written = write_file_atomically(target, std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), EISDIR);
    EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"vault.quillnest"});
    EXPECT_EQ(read_file(target / "inside"), "kept");
}

// The watch reports only creations, and a rename raises move events rather than a create, so the
// first event names the temporary: "." + target name + ".tmp-" + 16 hex digits. IN_NONBLOCK makes
// the read return at once instead of hanging when nothing was seen.
TEST(WriteFileAtomically, TemporaryFileIsNamedAfterTheTarget) {
    TempFolder tmp;
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, tmp.path().c_str(), IN_CREATE), 0);
    ASSERT_TRUE(write_file_atomically(tmp / "settings.json", std::string_view("{}")));

    alignas(inotify_event) char events[4096];
    ssize_t length = ::read(watch, events, sizeof events);
    ::close(watch);
    ASSERT_GT(length, 0);
    auto* event = reinterpret_cast<const inotify_event*>(events);
    std::string created = event->name;
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\.settings\.json\.tmp-[0-9a-f]{16})")))
        << created;
}

TEST(WriteFileSynced, CreatesAndTruncates) {
    TempFolder tmp;
    auto path = tmp / "vault.quillnest.new";
    // Writing 100 bytes and then 2 shows the second write truncates; otherwise the file would read
    // "bc" followed by 98 "a".
    std::vector<std::uint8_t> longer(100, 'a'), shorter = {'b', 'c'};
    ASSERT_TRUE(write_file_synced(path, longer));
    ASSERT_TRUE(write_file_synced(path, shorter));
    EXPECT_EQ(read_file(path), "bc");
    EXPECT_EQ(mode_of(path), 0600u);
    // Unlike write_file_atomically, a missing parent folder is not created.
    EXPECT_EQ(write_file_synced(tmp / "missing" / "x", shorter).error().code(), ENOENT);
}

// What lay under the name before, and the umask, leave no mark on the new file: a link is
// removed, not written through, and a looser mode or a second name of an old file is dropped.
TEST(WriteFileSynced, StartsAFreshFileWhateverWasThere) {
    TempFolder tmp;
    const auto path = tmp / "vault.quillnest.new";
    const auto outside = tmp / "outside";
    const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
    struct Case {
        const char* label;
        void (*lay_out)(const std::filesystem::path& path, const std::filesystem::path& outside);
    } cases[] = {
        {"loose file", [](const auto& path, const auto&) {
             testing::write_file(path, "old");
             ::chmod(path.c_str(), 0644);
         }},
        {"link", [](const auto& path, const auto& outside) {
             (void)::symlink(outside.c_str(), path.c_str());
         }},
        {"second name", [](const auto& path, const auto& outside) {
             (void)::link(outside.c_str(), path.c_str());
         }},
    };
    // Under umask 0777 a file made with default permissions would get mode 0, so the 0600 check
    // shows the mode is set whatever the umask.
    const mode_t old_mask = ::umask(0777);
    for (const auto& c : cases) {
        testing::write_file(outside, "outside");
        std::filesystem::remove(path);
        c.lay_out(path, outside);
        ASSERT_TRUE(write_file_synced(path, bytes)) << c.label;
        EXPECT_EQ(read_file(path), "new") << c.label;
        EXPECT_EQ(mode_of(path), 0600u) << c.label;
        // Neither the link's target nor the file sharing an inode with path was written, so the
        // old entry was replaced rather than opened for writing.
        EXPECT_EQ(read_file(outside), "outside") << c.label;
    }
    // A folder we make is 0700 under this umask too.
    ASSERT_TRUE(write_file_atomically(tmp / "made" / "f", std::string_view("x")));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(tmp / "made"), 0700u);
    EXPECT_EQ(mode_of(tmp / "made" / "f"), 0600u);
}

// Removes dot-names carrying the ".tmp-" marker, even with nothing after it, including a symbolic
// link but not its target. A folder with such a name is kept, as is a name without the leading
// dot. A missing folder is ignored.
TEST(RemoveStaleTempFiles, RemovesOnlyDotNamesWithTheMarker) {
    TempFolder tmp;
    for (auto name : {".settings.json.tmp-0123456789abcdef", ".x.tmp-", "notes.tmp-1",
                      "vault.quillnest", ".hidden", "keep-target"}) {
        testing::write_file(tmp / name, "x");
    }
    ASSERT_EQ(::mkdir((tmp / ".folder.tmp-1").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((tmp / "keep-target").c_str(), (tmp / ".link.tmp-2").c_str()), 0);

    remove_stale_temp_files(tmp.path());
    EXPECT_EQ(folder_names(tmp.path()),
              (std::vector<std::string>{".folder.tmp-1", ".hidden", "keep-target", "notes.tmp-1",
                                        "vault.quillnest"}));
    remove_stale_temp_files(tmp / "missing");  // no error to report
}

}  // namespace
}  // namespace quillnest
