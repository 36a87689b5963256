/*
 * Unpacks a gzip-compressed tar archive held in memory into a staging folder through libarchive,
 * and afterwards checks that expected programs are there. extract_package opens the folder without
 * following links, builds a reader limited to gzip and tar, and hands both to an Extractor. The
 * Extractor reads headers in archive order: each name is split and checked, its parent folders are
 * opened or made one name at a time, and the entry becomes a folder, a symbolic link or a newly
 * created file. Across entries it keeps the byte total, every name seen, the links made and one
 * cached parent descriptor. Links are checked against each other only after the last header, since
 * a link's target may come later.
 */
#include "update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_set>
#include <vector>

#include "platform/unique_fd.h"

namespace quillnest::update {
namespace {

using platform::UniqueFd;

// Folders and programs get 0755 and other files 0644; write_file picks between the two file modes
// by the owner's execute bit alone.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kFileMode = 0644;
// A per-component bound, so a name the file system would reject as too long fails up front as
// BadName.
constexpr std::size_t kMaxComponentBytes = NAME_MAX;

std::unexpected<PackageError> fail(PackageFailure kind) {
    return std::unexpected(PackageError{kind});
}

// Takes the errno value as its argument, so callers pass errno before any other call can change
// it.
std::unexpected<PackageError> fail_io(int code) {
    return std::unexpected(PackageError{PackageFailure::Io, IoError::from_errno(code)});
}

// Lets the unique_ptr in extract_package free the reader on each of its return paths.
struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// An entry name as components, with "" and "." dropped.
std::expected<std::vector<std::string>, PackageError> split_name(std::string_view name) {
    // Whole-name length is checked before splitting. Example: "./a//b/" gives {"a","b"}, and "./"
    // gives an empty list, which add_entry treats as the root.
    if (name.size() > kMaxEntryNameBytes)
        return fail(PackageFailure::BadName);
    if (name.starts_with('/'))
        return fail(PackageFailure::AbsoluteName);
    std::vector<std::string> parts;
    while (!name.empty()) {
        std::size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        // ".." is refused even where it would stay inside, as in "a/../b".
        if (part == "..")
            return fail(PackageFailure::DotDot);
        if (part.size() > kMaxComponentBytes)
            return fail(PackageFailure::BadName);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        // Without a further slash the part just taken was the last one.
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    }
    return parts;
}

// Joins the first `count` components; a count of 0 gives "". Used both for the set keys and for a
// parent's path.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            path.push_back('/');
        path += parts[i];
    }
    return path;
}

// Where a link's target leads, judged by names alone from the link's folder: nothing when it
// climbs above the root. Links between real folders resolve the same way; links through other
// links are refused separately (check_link_paths).
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
    if (target.empty() || target.starts_with('/'))
        return false;
    // The link must have at least one component. depth is the number of folders above the link:
    // for "a/b/l" it is 2. Target "../../x" runs 2, 1, 0, 1 and passes; "../../../x" fails at its
    // third "..", because each step is checked, not only the end.
    std::size_t depth = link.size() - 1;
    while (!target.empty()) {
        std::size_t slash = target.find('/');
        std::string_view part = target.substr(0, slash);
        if (part == "..") {
            if (depth == 0)
                return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    }
    return true;
}

// path is the link's own components; target is its text as the archive gives it, kept for
// check_link_paths.
struct Link {
    std::vector<std::string> path;
    std::string target;
};

// Built once per extraction; run must be called once, and it owns the staging folder's descriptor
// for that time.
class Extractor {
  public:
    Extractor(UniqueFd root, const ExtractLimits& limits)
        : root_(std::move(root)), limits_(limits) {}

    // The first failure ends the run at once; whatever was already written stays in the staging
    // folder.
    std::expected<void, PackageError> run(archive* a) {
        archive_entry* entry = nullptr;
        std::size_t count = 0;
        while (true) {
            int status = archive_read_next_header(a, &entry);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK)
                return fail(PackageFailure::Unreadable);
            // Every header counts, the root "./" and folders included, so with a limit of 10,000
            // the 10,001st header fails.
            if (++count > limits_.max_entries)
                return fail(PackageFailure::TooManyEntries);
            if (auto done = add_entry(a, entry); !done)
                return done;
        }
        return check_link_paths();
    }

  private:
    std::expected<void, PackageError> add_entry(archive* a, archive_entry* entry) {
        const char* raw_name = archive_entry_pathname(entry);
        if (raw_name == nullptr)
            return fail(PackageFailure::BadName);
        auto parts = split_name(raw_name);
        if (!parts)
            return std::unexpected(parts.error());
        if (archive_entry_hardlink(entry) != nullptr)
            return fail(PackageFailure::HardLink);
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return fail(PackageFailure::SpecialFile);
        if (parts->empty()) {
            // The archive's root ("./") is the staging folder itself.
            return type == AE_IFDIR ? std::expected<void, PackageError>()
                                    : fail(PackageFailure::BadName);
        }
        // Keys are the joined components, so "./a//b" and "a/b" count as one name. Folders made
        // implicitly by open_parent are not keys, so a later explicit entry for such a folder is
        // still accepted.
        if (!names_.insert(join(*parts, parts->size())).second)
            return fail(PackageFailure::Duplicate);

        auto parent = open_parent(*parts);
        if (!parent)
            return std::unexpected(parent.error());
        const std::string& leaf = parts->back();
        switch (type) {
            case AE_IFDIR:
                return make_folder(*parent, leaf);
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                // Only the target's names are judged here; links through links are judged by
                // check_link_paths after the last entry.
                if (target == nullptr || !link_stays_inside(*parts, target))
                    return fail(PackageFailure::LinkOutside);
                // The link is made relative to its parent's descriptor, with the target text left
                // as it is.
                if (::symlinkat(target, *parent, leaf.c_str()) != 0)
                    return fail_io(errno);
                links_.push_back({*parts, target});
                link_names_.insert(join(*parts, parts->size()));
                return {};
            }
            default:
                // Only regular files reach this branch, because of the type check above.
                return write_file(a, entry, *parent, leaf);
        }
    }

    // The folder that holds the entry, created as needed one name at a time; a name that is a
    // link (or a file) on the way is refused, so nothing is ever written through a link.
    std::expected<int, PackageError> open_parent(const std::vector<std::string>& parts) {
        std::string parent_path = join(parts, parts.size() - 1);
        // Top-level entries need no open; the root's descriptor serves.
        if (parts.size() == 1)
            return root_.get();
        // Tar archives often list many entries of one folder in a row, so the last folder opened
        // is reused. The returned descriptor is borrowed from root_ or cached_fd_ and stays valid
        // only until the next call.
        if (cached_fd_ && cached_path_ == parent_path)
            return cached_fd_.get();
        UniqueFd current;
        int at = root_.get();
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const char* name = parts[i].c_str();
            int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                // EEXIST is let through because the second openat, with the same flags, decides
                // what the name really is.
                if (::mkdirat(at, name, kFolderMode) != 0 && errno != EEXIST)
                    return fail_io(errno);
                fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                // A link on the way (the kernel says ELOOP or ENOTDIR for it) is refused as one.
                const int error = errno;
                struct stat info {};
                // A regular file on the way is not a link, so it ends as an Io failure carrying
                // ENOTDIR.
                if (error == ELOOP ||
                    (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)))
                    return fail(PackageFailure::LinkOutside);
                return fail_io(error);
            }
            // Resetting closes the previous intermediate folder; only the deepest one stays open
            // and becomes the cache.
            current.reset(fd);
            at = fd;
        }
        // Replacing cached_fd_ closes the folder cached before.
        cached_fd_ = std::move(current);
        cached_path_ = std::move(parent_path);
        return cached_fd_.get();
    }

    std::expected<void, PackageError> make_folder(int parent, const std::string& leaf) {
        if (::mkdirat(parent, leaf.c_str(), kFolderMode) != 0) {
            if (errno != EEXIST)
                return fail_io(errno);
            // Made earlier for an entry inside it; anything else by that name is a duplicate.
            struct stat info {};
            // AT_SYMLINK_NOFOLLOW makes a link by this name report as a link, not as the folder it
            // points to.
            if (::fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return fail_io(errno);
            if (!S_ISDIR(info.st_mode))
                return fail(PackageFailure::Duplicate);
        }
        return {};
    }

    std::expected<void, PackageError> write_file(archive* a, archive_entry* entry, int parent,
                                                 const std::string& leaf) {
        const la_int64_t declared =
            archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        // The declared size is checked before the file exists. max_bytes - bytes_ cannot wrap,
        // since bytes_ only grows by amounts checked against it. Example: limit 512 MiB, 500 MiB
        // written, 20 MiB declared: refused.
        if (declared < 0 || static_cast<std::uint64_t>(declared) > limits_.max_bytes - bytes_)
            return fail(PackageFailure::TooLarge);
        // O_EXCL fails on any existing name, a link included, so nothing is opened through one;
        // the file stays 0600 while being written.
        UniqueFd file(::openat(parent, leaf.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            return errno == EEXIST ? fail(PackageFailure::Duplicate) : fail_io(errno);
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int status;
        // Bytes are counted from the data blocks themselves, so a header that claims too little is
        // still capped. Each block is written at its own offset, which leaves a sparse file's
        // holes unwritten.
        while ((status = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
            if (size > limits_.max_bytes - bytes_)
                return fail(PackageFailure::TooLarge);
            bytes_ += size;
            auto data = static_cast<const char*>(block);
            // Short writes are continued from where they stopped; EINTR retries the same write.
            while (size > 0) {
                ssize_t written = ::pwrite(file.get(), data, size, offset);
                if (written < 0) {
                    if (errno == EINTR)
                        continue;
                    return fail_io(errno);
                }
                data += written;
                offset += written;
                size -= static_cast<std::size_t>(written);
            }
        }
        // Any result other than the end of the data, such as a truncated archive, counts as
        // Unreadable; the partly written file stays.
        if (status != ARCHIVE_EOF)
            return fail(PackageFailure::Unreadable);
        // A sparse file may end in a hole.
        if (::ftruncate(file.get(), declared) != 0)
            return fail_io(errno);
        // Only the owner's execute bit matters: 04711 becomes 0755, 0600 becomes 0644.
        const mode_t mode = (archive_entry_perm(entry) & S_IXUSR) ? kProgramMode : kFileMode;
        if (::fchmod(file.get(), mode) != 0)
            return fail_io(errno);
        return {};
    }

    // A link whose target runs through another link could climb out where its names say it
    // stays inside ("a/b/up" -> "../..", then "x" -> "a/b/up/../.."): refused. Only the last
    // name of a target may be a link; that link's own target was checked the same way.
    std::expected<void, PackageError> check_link_paths() const {
        for (const Link& link : links_) {
            // at starts as the link's folder, and each target name moves it down or up.
            std::vector<std::string> at(link.path.begin(), link.path.end() - 1);
            std::string_view target = link.target;
            while (!target.empty()) {
                std::size_t slash = target.find('/');
                std::string_view part = target.substr(0, slash);
                bool last = slash == std::string_view::npos ||
                            target.find_first_not_of('/', slash) == std::string_view::npos;
                if (part == "..") {
                    // link_stays_inside refused such a link before it was made; a slip there
                    // must not become a read before the list.
                    if (at.empty())
                        return fail(PackageFailure::LinkOutside);
                    at.pop_back();
                } else if (!part.empty() && part != ".") {
                    at.emplace_back(part);
                    // Only names of links count; folders on the way cannot be links, since
                    // open_parent refuses them. Example: "l" -> "d/k" passes when "d/k" is a link,
                    // because k is the last name.
                    if (!last && link_names_.contains(join(at, at.size())))
                        return fail(PackageFailure::LinkOutside);
                }
                target =
                    slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
            }
        }
        return {};
    }

    // root_ is the staging folder; bytes_ is the running total of data written; names_ holds every
    // entry's joined name and link_names_ those of links only; cached_path_ and cached_fd_ are the
    // last parent folder opened.
    UniqueFd root_;
    ExtractLimits limits_;
    std::uint64_t bytes_ = 0;
    std::unordered_set<std::string> names_;
    std::unordered_set<std::string> link_names_;
    std::vector<Link> links_;
    std::string cached_path_;
    UniqueFd cached_fd_;
};

}  // namespace

std::string PackageError::text() const {
    switch (kind) {
        case PackageFailure::Unreadable:
            return "the package is not a readable .tar.gz archive";
        case PackageFailure::AbsoluteName:
            return "the package holds an entry with an absolute name";
        case PackageFailure::DotDot:
            return "the package holds an entry whose name contains \"..\"";
        case PackageFailure::BadName:
            return "the package holds an entry with an unusable name";
        case PackageFailure::Duplicate:
            return "the package holds two entries of one name";
        case PackageFailure::HardLink:
            return "the package holds a hard link";
        case PackageFailure::SpecialFile:
            return "the package holds a device or another special file";
        case PackageFailure::LinkOutside:
            return "the package holds a link that leaves its folder";
        case PackageFailure::TooManyEntries:
            return "the package holds more than 10,000 entries";
        case PackageFailure::TooLarge:
            return "the package unpacks to more than 512 MiB";
        case PackageFailure::Io:
            return io.text();
        case PackageFailure::MissingProgram:
            return "the package has no usable program " + program;
    }
    // Reached only for a kind value outside the enumerators.
    return "the package could not be unpacked";
}

std::expected<void, PackageError> extract_package(std::span<const std::uint8_t> archive_bytes,
                                                  const std::filesystem::path& folder,
                                                  const ExtractLimits& limits) {
    // O_NOFOLLOW refuses a staging folder given as a link. Emptiness is not checked here.
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root)
        return fail_io(errno);
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    // Only gzip and tar are enabled, so any other format fails at the first header as Unreadable.
    if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK)
        return fail(PackageFailure::Unreadable);
    // The bytes are read in place; the reader is freed before this function returns.
    if (archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) !=
        ARCHIVE_OK)
        return fail(PackageFailure::Unreadable);
    return Extractor(std::move(root), limits).run(reader.get());
}

std::expected<void, PackageError> check_programs(const std::filesystem::path& folder,
                                                 std::span<const std::string> programs) {
    // Program names are looked up relative to this descriptor without following a final link.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return fail_io(errno);
    // The first failing program ends the check and its name goes into the error; an empty list
    // passes.
    for (const std::string& program : programs) {
        struct stat info {};
        if (::fstatat(dir.get(), program.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR)) {
            return std::unexpected(
                PackageError{PackageFailure::MissingProgram, IoError::custom({}), program});
        }
    }
    return {};
}

}  // namespace quillnest::update
