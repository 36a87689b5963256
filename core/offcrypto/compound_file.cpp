/*
 * Opens an OLE2 compound file over bytes the caller owns, using libgsf, and walks slash-separated
 * paths through its storages to reach streams. CompoundFile holds a memory input and the root
 * storage parsed from it. open_stream descends one path component at a time with
 * find_compound_child and hands each level's reference on to the next. Both readers check the
 * stream's stated size against a cap before reading anything. read_compound_stream copies the
 * stream into a wiping buffer, while CompoundStreamView keeps the libgsf stream alive and points
 * at the bytes libgsf returns. Every GsfInput handed out is a new reference that its receiver
 * releases.
 */
#include "offcrypto/compound_file.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <string>
#include <utility>

namespace quillnest {

std::optional<CompoundFile> CompoundFile::open(std::span<const std::uint8_t> bytes) {
    // An empty span is refused before libgsf sees it.
    if (bytes.empty())
        return std::nullopt;
    // needs_free = FALSE: the input reads the caller's bytes in place.
    GsfInput* input =
        gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE);
    if (input == nullptr)
        return std::nullopt;
    // The parse error's detail is not used: any failure to read the bytes as a compound file gives
    // nothing, and g_clear_error frees the error when one was set.
    GError* error = nullptr;
    GsfInfile* root = gsf_infile_msole_new(input, &error);
    g_clear_error(&error);
    if (root == nullptr) {
        // No CompoundFile will own the memory input, so our reference to it is released here.
        g_object_unref(input);
        return std::nullopt;
    }
    // The new object owns one reference each to the input and the root; its destructor releases
    // them.
    return CompoundFile(input, root, bytes);
}

CompoundFile::CompoundFile(CompoundFile&& other) noexcept
    : input_(std::exchange(other.input_, nullptr)),
      root_(std::exchange(other.root_, nullptr)),
      bytes_(std::exchange(other.bytes_, {})) {}

// Assignment swaps instead of releasing, so other ends up holding this object's former references
// and releases them in its own destructor.
CompoundFile& CompoundFile::operator=(CompoundFile&& other) noexcept {
    if (this != &other) {
        std::swap(input_, other.input_);
        std::swap(root_, other.root_);
        std::swap(bytes_, other.bytes_);
    }
    return *this;
}

CompoundFile::~CompoundFile() {
    if (root_ != nullptr)
        g_object_unref(root_);
    if (input_ != nullptr)
        g_object_unref(input_);
}

namespace {

// A storage has children (possibly none); a stream answers -1.
bool is_storage(GsfInput* entry) {
    return GSF_IS_INFILE(entry) && gsf_infile_num_children(GSF_INFILE(entry)) >= 0;
}

}  // namespace

// Case is folded for ASCII letters only; other bytes must match exactly. Looking for "Workbook"
// where index 1 is "WORKBOOK" and index 3 is "Workbook" gives 3; with only "WORKBOOK" present it
// gives 1.
int find_compound_child(GsfInfile* storage, std::string_view name) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    const int count = gsf_infile_num_children(storage);
    // Only the first case-insensitive match is kept, and an exact match returns at once.
    int other_case = -1;
    for (int i = 0; i < count; ++i) {
        const char* entry = gsf_infile_name_by_index(storage, i);
        if (entry == nullptr)
            continue;
        const std::string_view entry_name(entry);
        if (entry_name == name)
            return i;
        if (other_case < 0 && entry_name.size() == name.size() &&
            std::equal(name.begin(), name.end(), entry_name.begin(),
                       [&](char a, char b) { return lower(a) == lower(b); })) {
            other_case = i;
        }
    }
    return other_case;
}

std::expected<GsfInput*, OffcryptoError> CompoundFile::open_stream(std::string_view path) const {
    using Reason = OffcryptoError::Reason;
    // Leading slashes are dropped, so "/EncryptionInfo" and "EncryptionInfo" name the same stream.
    while (path.starts_with('/'))
        path.remove_prefix(1);
    if (root_ == nullptr || path.empty())
        return std::unexpected(Reason::MissingStream);

    // The loop holds its own reference to the root so that each turn can release current in the
    // same way.
    GsfInput* current = GSF_INPUT(g_object_ref(root_));
    while (true) {
        const std::size_t slash = path.find('/');
        // A component below a stream cannot match anything, so a path through a stream gives
        // MissingStream.
        const int index =
            is_storage(current) ? find_compound_child(GSF_INFILE(current), path.substr(0, slash))
                                : -1;
        // libgsf follows the entry's sector chain here; a broken chain gives no child although
        // the directory names the entry.
        GsfInput* child =
            index < 0 ? nullptr : gsf_infile_child_by_index(GSF_INFILE(current), index);
        // The parent is released on every path; only the child's reference, if any, lives on.
        g_object_unref(current);
        if (index < 0)
            return std::unexpected(Reason::MissingStream);
        if (child == nullptr)
            return std::unexpected(Reason::UnreadableStream);
        // The last component must name a stream; a storage there counts as missing, which is how
        // has_stream tells streams from storages.
        if (slash == std::string_view::npos) {
            if (is_storage(child)) {
                g_object_unref(child);
                return std::unexpected(Reason::MissingStream);
            }
            return child;
        }
        path.remove_prefix(slash + 1);
        // The child's reference becomes current and is released on the next turn.
        current = child;
    }
}

bool CompoundFile::has_stream(std::string_view path) const {
    auto stream = open_stream(path);
    if (stream) {
        g_object_unref(*stream);
        return true;
    }
    // Named in the directory but unreadable: the entry is there, reading it will fail.
    return stream.error() == OffcryptoError::Reason::UnreadableStream;
}

namespace {

// The stream at the path, opened and checked against the cap (its directory entry states the
// size, so nothing is read or allocated for one over it). A new reference for the caller.
std::expected<GsfInput*, OffcryptoError> open_capped(
    const std::expected<GsfInput*, OffcryptoError>& opened, std::size_t cap) {
    using Reason = OffcryptoError::Reason;
    if (!opened)
        return std::unexpected(opened.error());
    GsfInput* stream = *opened;
    // The size comes from the directory entry; a negative size means libgsf could not determine
    // it.
    const gsf_off_t size = gsf_input_size(stream);
    if (size < 0) {
        g_object_unref(stream);
        return std::unexpected(Reason::UnreadableStream);
    }
    // Size is known to be non-negative here, so the cast cannot wrap. With a cap of 1 MiB and a
    // stated size of 2 MiB, StreamTooLarge is returned without reading a byte.
    if (static_cast<std::uint64_t>(size) > cap) {
        g_object_unref(stream);
        return std::unexpected(Reason::StreamTooLarge);
    }
    return stream;
}

}  // namespace

std::expected<CompoundStreamView, OffcryptoError> CompoundStreamView::open(
    const CompoundFile& file, std::string_view path, std::size_t cap) {
    auto opened = open_capped(file.open_stream(path), cap);
    if (!opened)
        return std::unexpected(opened.error());
    GsfInput* stream = *opened;
    const auto size = static_cast<std::size_t>(gsf_input_size(stream));
    // An empty stream is not read at all; the view's span is empty and there is nothing to wipe.
    if (size == 0)
        return CompoundStreamView(stream, {}, false);
    // With a null buffer, libgsf returns a pointer to its own data, valid for as long as the
    // stream object lives.
    const guint8* data = gsf_input_read(stream, size, nullptr);
    if (data == nullptr) {
        g_object_unref(stream);
        return std::unexpected(OffcryptoError::Reason::UnreadableStream);
    }
    const std::uint8_t* begin = file.bytes_.data();
    // Data lying wholly outside the caller's bytes is libgsf's gathered buffer and must be wiped.
    // With the file at [1000, 2000) and data at 1200 of size 300, the data falls inside, so
    // gathered is false and the caller's bytes are left alone.
    const bool gathered = data + size <= begin || data >= begin + file.bytes_.size();
    return CompoundStreamView(stream, {data, size}, gathered);
}

CompoundStreamView::CompoundStreamView(CompoundStreamView&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      data_(std::exchange(other.data_, {})),
      gathered_(std::exchange(other.gathered_, false)) {}

CompoundStreamView::~CompoundStreamView() {
    // The gathering buffer belongs to the stream object, still alive here.
    if (gathered_)
        secure_wipe(const_cast<std::uint8_t*>(data_.data()), data_.size());
    // The stream is released only after the wipe, since it owns the buffer being wiped.
    if (stream_ != nullptr)
        g_object_unref(stream_);
}

std::expected<SecretBytes, OffcryptoError> read_compound_stream(const CompoundFile& file,
                                                                std::string_view path,
                                                                std::size_t cap) {
    using Reason = OffcryptoError::Reason;
    auto opened = open_capped(file.open_stream(path), cap);
    if (!opened)
        return std::unexpected(opened.error());
    GsfInput* stream = *opened;
    const gsf_off_t size = gsf_input_size(stream);

    // The buffer is sized to the stated size; for a zero-size stream the read is skipped and an
    // empty result is returned.
    SecretBytes bytes(static_cast<std::size_t>(size));
    const bool read =
        bytes.empty() || gsf_input_read(stream, bytes.size(), bytes.data()) != nullptr;
    // The stream is released before the result is checked, so both the success and the failure
    // paths let go of it.
    g_object_unref(stream);
    if (!read)
        return std::unexpected(Reason::UnreadableStream);
    return bytes;
}

}  // namespace quillnest
