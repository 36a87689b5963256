#pragma once

// An OLE2 compound file read from memory (libgsf). The bytes are not copied: they must outlive
// the CompoundFile.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.h"
#include "common/secret.h"
#include "offcrypto/offcrypto.h"

// libgsf's object types, declared as libgsf declares them so its headers stay out of ours.
typedef struct _GsfInput GsfInput;
typedef struct _GsfInfile GsfInfile;

namespace quillnest {

// The compound-file signature every such file begins with.
inline constexpr std::uint8_t kCompoundFileSignature[8] = {0xD0, 0xCF, 0x11, 0xE0,
                                                           0xA1, 0xB1, 0x1A, 0xE1};

class CompoundFile {
  public:
    // Opens the bytes as a compound file; nothing when they are not one.
    static std::optional<CompoundFile> open(std::span<const std::uint8_t> bytes);

    CompoundFile(CompoundFile&& other) noexcept;
    CompoundFile& operator=(CompoundFile&& other) noexcept;
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;
    ~CompoundFile();

    // Whether a stream (not a storage) exists at the path, such as "/EncryptionInfo" or
    // "/Storage/Stream". Names are compared as find_compound_child compares them. An entry the
    // directory names but whose sectors cannot be followed counts as present: reading it then
    // fails.
    bool has_stream(std::string_view path) const;

  private:
    friend std::expected<SecretBytes, OffcryptoError> read_compound_stream(const CompoundFile& file,
                                                                           std::string_view path,
                                                                           std::size_t cap);
    friend class CompoundStreamView;

    CompoundFile(GsfInput* input, GsfInfile* root, std::span<const std::uint8_t> bytes) noexcept
        : input_(input), root_(root), bytes_(bytes) {}
    // The stream at the path (a new reference the caller releases); MissingStream, or
    // UnreadableStream when the directory names it but libgsf cannot follow its sectors.
    std::expected<GsfInput*, OffcryptoError> open_stream(std::string_view path) const;

    GsfInput* input_;  // over the caller's bytes
    GsfInfile* root_;  // the root storage
    std::span<const std::uint8_t> bytes_;  // the caller's bytes
};

// The index of the child of a storage with this name, or -1. Compound-file names compare
// without regard to letter case, as the format defines them (some writers store "WORKBOOK" or
// "BOOK"); an entry whose name matches exactly wins over one that differs only in case.
int find_compound_child(GsfInfile* storage, std::string_view name);

// Reads a whole stream of at most cap bytes. Gives MissingStream, UnreadableStream or
// StreamTooLarge. Streams may hold spreadsheet bytes, so the result wipes itself.
std::expected<SecretBytes, OffcryptoError> read_compound_stream(const CompoundFile& file,
                                                                std::string_view path,
                                                                std::size_t cap);

// A whole stream of at most cap bytes, read without a copy of our own: libgsf hands out its
// bytes in the file's own bytes when the stream's sectors lie one after another there (the
// usual case for a large stream), else in a buffer where it gathered them, which the view
// wipes before letting go of it. The same errors as read_compound_stream. The file must
// outlive the view.
class CompoundStreamView {
  public:
    static std::expected<CompoundStreamView, OffcryptoError> open(const CompoundFile& file,
                                                                  std::string_view path,
                                                                  std::size_t cap);

    CompoundStreamView(CompoundStreamView&& other) noexcept;
    CompoundStreamView& operator=(CompoundStreamView&&) = delete;
    CompoundStreamView(const CompoundStreamView&) = delete;
    CompoundStreamView& operator=(const CompoundStreamView&) = delete;
    ~CompoundStreamView();

    std::span<const std::uint8_t> data() const noexcept { return data_; }

  private:
    CompoundStreamView(GsfInput* stream, std::span<const std::uint8_t> data, bool gathered)
        : stream_(stream), data_(data), gathered_(gathered) {}

    GsfInput* stream_;  // owns the gathering buffer, if any
    std::span<const std::uint8_t> data_;
    bool gathered_;
};

}  // namespace quillnest
