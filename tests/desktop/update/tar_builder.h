/*
 * Builds gzip-compressed pax tar archives in memory from a list of TarEntry values, using
 * libarchive's writer. A test fills the list with the helpers or with hand-made entries of any
 * kind. make_tar_gz writes them in list order into a byte vector, which a test then publishes as a
 * package.
 */
#pragma once

// Test archives written with libarchive, entry by entry, so a test can build what no honest
// packer makes: ".." names, absolute names, hard links, devices, links that leave the folder.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillnest::testing {

// One archive member. Only kind, name, content and mode reach the archive; owner and time are not
// settable from here.
struct TarEntry {
    enum class Kind { File, Folder, Symlink, HardLink, CharDevice, BlockDevice, Fifo };
    Kind kind = Kind::File;
    std::string name;
    std::string content;  // File: the bytes; Symlink, HardLink: the target
    // The permission bits only; the file type comes from kind.
    int mode = 0644;
};

// Folders default to 0755 and symlinks to 0777, so each helper yields the mode an ordinary packer
// would record.
inline TarEntry file(std::string name, std::string content, int mode = 0644) {
    return {TarEntry::Kind::File, std::move(name), std::move(content), mode};
}
inline TarEntry folder(std::string name) {
    return {TarEntry::Kind::Folder, std::move(name), {}, 0755};
}
inline TarEntry symlink(std::string name, std::string target) {
    return {TarEntry::Kind::Symlink, std::move(name), std::move(target), 0777};
}

// A gzip-compressed pax archive of the entries, in order.
inline std::vector<std::uint8_t> make_tar_gz(const std::vector<TarEntry>& entries) {
    // The gzip filter and the pax format are set before open, as libarchive requires.
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    std::vector<std::uint8_t> buffer;
    // The write callback appends each block to the vector passed as client data. Returning the
    // full size tells libarchive every byte was taken.
    auto append = [](archive*, void* out, const void* data, size_t size) -> la_ssize_t {
        auto& bytes = *static_cast<std::vector<std::uint8_t>*>(out);
        bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(data),
                     static_cast<const std::uint8_t*>(data) + size);
        return static_cast<la_ssize_t>(size);
    };
    // A value of 1 turns off padding of the last block, so the vector ends where the compressed
    // stream ends.
    archive_write_set_bytes_in_last_block(writer, 1);
    // The local buffer is the client data, so it must outlive the writer; it does, since the
    // writer is freed before the return.
    if (archive_write_open2(writer, &buffer, nullptr, append, nullptr, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open2");
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        // Every entry gets the same fixed time, so the archives don't carry the clock of the test
        // run.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.kind) {
            case TarEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            // A hard link is recorded as a regular entry that names its target and has no size, so
            // no data follows it.
            case TarEntry::Kind::HardLink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case TarEntry::Kind::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
            case TarEntry::Kind::BlockDevice:
                archive_entry_set_filetype(entry, AE_IFBLK);
                archive_entry_set_rdev(entry, makedev(8, 0));
                break;
            case TarEntry::Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(writer));
        // Data is written only for files with content; an empty file gets just its header.
        if (e.kind == TarEntry::Kind::File && !e.content.empty())
            archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the gzip trailer into the buffer, so the buffer is only complete after this
    // call.
    archive_write_close(writer);
    archive_write_free(writer);
    return buffer;
}

}  // namespace quillnest::testing
