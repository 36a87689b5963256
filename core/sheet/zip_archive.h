#pragma once

// A ZIP archive read from memory: libzip reads the directory and hands over each entry's raw
// data; the inflating is ours (zlib), so that the inflate state and every buffer that holds
// inflated bytes are wiped when released, and the caller sees exactly how many bytes each piece
// holds.
//
// The bytes are not copied: they must outlive the archive and its entry readers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/secret.h"

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace quillnest {

// Reads one entry's content in pieces.
class ZipEntryReader {
public:
    ZipEntryReader(ZipEntryReader&&) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
    ~ZipEntryReader();

    // Fills the front of out with the next inflated bytes and gives how many; 0 at the end.
    // Fills out completely unless the entry ends first. The entry's CRC and size are checked at
    // its end. Errors carry a text.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);

    // The inflated size the archive states for the entry, if it states one (checked at the end).
    std::optional<std::uint64_t> stated_size() const noexcept;

private:
    friend class ZipArchive;
    struct State;
    explicit ZipEntryReader(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_;
};

class ZipArchive {
public:
    // Opens the archive held in bytes; an error text when it is not one.
    static std::expected<ZipArchive, std::string> open(std::span<const std::uint8_t> bytes);

    ZipArchive(ZipArchive&& other) noexcept;
    ZipArchive& operator=(ZipArchive&& other) noexcept;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive();

    // The number of entries in the central directory.
    std::uint64_t entry_count() const noexcept { return count_; }

    // The entry's name as stored, byte for byte (no code-page conversion).
    std::string_view entry_name(std::uint64_t index) const noexcept;

    // The first entry whose stored name equals name exactly (letter case counts).
    std::optional<std::uint64_t> find(std::string_view name) const noexcept;

    // The inflated size the central directory states for an entry, if any (not checked here).
    std::optional<std::uint64_t> stated_size(std::uint64_t index) const noexcept;

    // Opens an entry for reading; an error text when it cannot be read (encrypted, an unknown
    // compression method, a damaged local header).
    std::expected<ZipEntryReader, std::string> open_entry(std::uint64_t index) const;

private:
    ZipArchive(zip_t* archive, std::uint64_t count) noexcept : archive_(archive), count_(count) {}

    zip_t* archive_;
    std::uint64_t count_;
};

}  // namespace quillnest
