/*
 * Tests extract_package, check_programs and remove_update_leftovers on tar.gz archives built in
 * memory by testing::make_tar_gz. The extract helper makes a staging folder in a fresh temp
 * folder, extracts into it and then lists the temp folder, so each case checks both its result and
 * that nothing appeared beside staging. The cases cover kept modes and links, refused entries with
 * their PackageFailure, the entry and byte caps, unreadable archives, the program checks and which
 * leftover folders are removed.
 */
#include "update/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "desktop/update/tar_builder.h"
#include "support/temp_folder.h"
#include "update/installer.h"

namespace quillnest::update {
namespace {

using testing::file;
using testing::folder;
using testing::symlink;
using testing::TarEntry;
using testing::TempFolder;

struct Extracted {
    std::expected<void, PackageError> result;
    std::vector<std::string> outside;  // what the staging folder's parent holds afterwards
};

// Extracts into "<temp>/staging" and reports what appeared beside it.
Extracted extract(const TempFolder& temp, const std::vector<TarEntry>& entries,
                  ExtractLimits limits = {}) {
    // A fresh TempFolder is needed for each call; create_directory does not throw if staging
    // already exists.
    std::filesystem::create_directory(temp / "staging");
    auto archive = testing::make_tar_gz(entries);
    Extracted out{extract_package(archive, temp / "staging", limits), {}};
    // {"staging"} here means the extraction wrote nothing outside the staging folder.
    out.outside = testing::folder_names(temp.path());
    return out;
}

mode_t mode_of(const std::filesystem::path& path) {
    // lstat reports a link itself, not its target, and the 07777 mask keeps the set-id and sticky
    // bits so a test can see that they were dropped.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ExtractPackage, UnpacksFilesFoldersAndLinksWithTheirModes) {
    TempFolder temp;
    // The entries mix "./" names with bare ones, include a share/ folder that no entry makes, and
    // have a link target that passes through lib/.. but stays inside.
    auto done =
        extract(temp, {folder("./"), file("./Quillnest", "#!/bin/sh\n", 04775), folder("./lib/"),
                       file("./lib/libx.so.1", "ELF", 0600), symlink("./lib/libx.so", "libx.so.1"),
                       symlink("share-link", "lib/../lib/libx.so.1"),
                       file("share/doc/readme", "text", 0666)});
    ASSERT_TRUE(done.result) << done.result.error().text();
    const auto staging = temp / "staging";
    EXPECT_EQ(testing::read_file(staging / "Quillnest"), "#!/bin/sh\n");
    // The expected modes show the mode is not copied as is: 04775 becomes 0755, and both 0600 and
    // 0666 become 0644.
    EXPECT_EQ(mode_of(staging / "Quillnest"), 0755u);  // set-id and group write dropped
    EXPECT_EQ(mode_of(staging / "lib/libx.so.1"), 0644u);
    EXPECT_EQ(mode_of(staging / "share/doc/readme"), 0644u);
    EXPECT_EQ(mode_of(staging / "share"), 0755u);  // made for the entry inside it
    EXPECT_EQ(std::filesystem::read_symlink(staging / "lib/libx.so"), "libx.so.1");
    // Reading through share-link follows its target to lib/libx.so.1.
    EXPECT_EQ(testing::read_file(staging / "share-link"), "ELF");
    EXPECT_EQ(done.outside, std::vector<std::string>{"staging"});
}

TEST(ExtractPackage, RefusesEntriesThatCouldReachOutsideOrAreNotPlainFiles) {
    using K = TarEntry::Kind;
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        PackageFailure expected;
    };
    const std::vector<Case> cases = {
        {"parent name", {file("../evil", "x")}, PackageFailure::DotDot},
        {"parent inside", {folder("a/"), file("a/../../evil", "x")}, PackageFailure::DotDot},
        {"absolute name", {file("/tmp/evil", "x")}, PackageFailure::AbsoluteName},
        {"hard link", {file("a", "x"), {K::HardLink, "b", "a"}}, PackageFailure::HardLink},
        {"hard link out", {{K::HardLink, "b", "/etc/passwd"}}, PackageFailure::HardLink},
        {"character device", {{K::CharDevice, "null", ""}}, PackageFailure::SpecialFile},
        {"block device", {{K::BlockDevice, "disk", ""}}, PackageFailure::SpecialFile},
        {"fifo", {{K::Fifo, "pipe", ""}}, PackageFailure::SpecialFile},
        {"absolute link", {symlink("lib", "/etc")}, PackageFailure::LinkOutside},
        {"link up", {symlink("up", "../evil")}, PackageFailure::LinkOutside},
        {"link up from inside", {symlink("a/b/up", "../../..")}, PackageFailure::LinkOutside},
        {"empty link", {symlink("empty", "")}, PackageFailure::LinkOutside},
        {"link through a link",
         {symlink("a/b/root", "../.."), symlink("x", "a/b/root/../evil")},
         PackageFailure::LinkOutside},
        {"write through a link",
         {symlink("here", "."), file("here/evil", "x")},
         PackageFailure::LinkOutside},
        {"write through a link out",
         {symlink("lib", "sub"), file("lib/x", "x")},
         PackageFailure::LinkOutside},
        {"duplicate file", {file("a", "1"), file("./a", "2")}, PackageFailure::Duplicate},
        {"file over implicit folder",
         {file("a/b", "1"), file("a", "2")},
         PackageFailure::Duplicate},
        {"root as a file", {file(".", "x")}, PackageFailure::BadName},
        {"long name", {file(std::string(300, 'n'), "x")}, PackageFailure::BadName},
    };
    // Each case gets a fresh temp folder, so a refused case cannot leave files for the next one.
    for (const Case& c : cases) {
        TempFolder temp;
        auto done = extract(temp, c.entries);
        ASSERT_FALSE(done.result) << c.what;
        EXPECT_EQ(done.result.error().kind, c.expected)
            << c.what << ": " << done.result.error().text();
        EXPECT_EQ(done.outside, std::vector<std::string>{"staging"}) << c.what;
    }
}

TEST(ExtractPackage, ALinkClimbingAboveTheRootIsRefusedBeforeItIsMade) {
    // Judged by its name and target alone, before anything is written: a link that climbs
    // above the staging folder never exists there, not even for a moment.
    const std::pair<std::string, std::string> links[] = {
        {"up", "../evil"},       {"up", ".."},          {"a/up", "../../evil"},
        {"a/b/up", "../../.."},  {"a/b/up", "x/../../../../y"}, {"a/./up", "./../.."},
    };
    for (const auto& [name, target] : links) {
        TempFolder temp;
        auto done = extract(temp, {symlink(name, target)});
        ASSERT_FALSE(done.result) << name << " -> " << target;
        EXPECT_EQ(done.result.error().kind, PackageFailure::LinkOutside) << name;
        // symlink_status does not follow the link, so even a dangling link would count as
        // existing.
        EXPECT_FALSE(std::filesystem::exists(
            std::filesystem::symlink_status(temp / "staging" / name)))
            << name << " -> " << target;
    }
}

TEST(ExtractPackage, CountsEntriesAndBytesAgainstTheCaps) {
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        ExtractLimits limits;
        std::optional<PackageFailure> expected;
    };
    const std::vector<Case> cases = {
        {"entries at the cap", {file("a", ""), file("b", ""), folder("c")}, {3, 100}, {}},
        {"one entry over",
         {file("a", ""), file("b", ""), folder("c"), file("d", "")},
         {3, 100},
         PackageFailure::TooManyEntries},
        {"bytes at the cap",
         {file("a", std::string(60, 'a')), file("b", std::string(40, 'b'))},
         {10, 100},
         {}},
        {"one byte over",
         {file("a", std::string(60, 'a')), file("b", std::string(41, 'b'))},
         {10, 100},
         PackageFailure::TooLarge},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        auto done = extract(temp, c.entries, c.limits);
        if (!c.expected) {
            EXPECT_TRUE(done.result) << c.what << ": " << done.result.error().text();
        } else {
            ASSERT_FALSE(done.result) << c.what;
            EXPECT_EQ(done.result.error().kind, *c.expected) << c.what;
        }
    }
}

TEST(ExtractPackage, RefusesWhatIsNotAWholeArchive) {
    TempFolder temp;
    std::filesystem::create_directory(temp / "staging");
    auto archive = testing::make_tar_gz({file("Quillnest", std::string(100000, 'q'))});
    const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 't', 'a', 'r'};
    // The first half of the compressed bytes gives a truncated archive; it and the non-gzip bytes
    // both get Unreadable.
    const std::vector<std::uint8_t> cut(archive.begin(), archive.begin() + archive.size() / 2);
    // One staging folder serves both inputs, since the cases below check only the error kind.
    for (const auto* bytes : {&garbage, &cut}) {
        auto done = extract_package(*bytes, temp / "staging");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, PackageFailure::Unreadable);
    }
}

TEST(CheckPrograms, WantsRegularExecutableFiles) {
    TempFolder temp;
    auto done = extract(temp, {file("good", "x", 0755), file("plain", "x", 0644),
                               symlink("link", "good"), folder("dir")});
    ASSERT_TRUE(done.result);
    const auto staging = temp / "staging";
    const std::vector<std::string> good = {"good"};
    EXPECT_TRUE(check_programs(staging, good));
    // Each bad name comes after "good", so any failure comes from it; the link fails although it
    // points at an executable file.
    for (const char* bad : {"plain", "link", "dir", "missing"}) {
        const std::vector<std::string> programs = {"good", bad};
        auto checked = check_programs(staging, programs);
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error().kind, PackageFailure::MissingProgram) << bad;
        EXPECT_EQ(checked.error().text(), std::string("the package has no usable program ") + bad);
    }
}

TEST(RemoveUpdateLeftovers, RemovesOnlyThisFoldersStagingFolders) {
    TempFolder temp;
    // Only the dotted ".app.update-" names belong to app; ".other.update-1" belongs to another
    // folder name, and "app.update-2" lacks the leading dot.
    for (const char* name : {"app", ".app.update-0123456789abcdef", ".app.update-x/sub",
                             ".other.update-1", "app.update-2"})
        std::filesystem::create_directories(temp / name);
    testing::write_file(temp / ".app.update-file", "kept: not a folder");
    std::filesystem::create_directory_symlink(temp / "app", temp / ".app.update-link");
    remove_update_leftovers(temp / "app");
    // The file and the folder link with matching names are still there, so only real folders with
    // the prefix are removed, nested contents included.
    EXPECT_EQ(testing::folder_names(temp.path()),
              (std::vector<std::string>{".app.update-file", ".app.update-link", ".other.update-1",
                                        "app", "app.update-2"}));
}

}  // namespace
}  // namespace quillnest::update
