/*
 * Reads ZIP entries from memory. libzip opens the archive over the caller's bytes and gives each
 * entry's data as it is stored; a ZipEntryReader then either copies stored data or inflates raw
 * deflate data with zlib, through allocation functions that wipe each block on release. Each read
 * updates a running CRC-32 and byte count, and once the entry ends both are compared with the
 * values the central directory states. The reader's State owns the libzip file handle and the
 * inflate stream, and its destructor releases both, whether open_entry fails partway or reading
 * ends.
 */
#include "sheet/zip_archive.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace quillnest {
namespace {

// Compressed data is read from the archive in pieces of this size.
constexpr std::size_t kInputPieceBytes = 16'384;

// zlib's state holds the last 32 KiB of inflated data (its window); these allocation functions
// wipe every block before releasing it. Each block carries its size in front of it.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

voidpf wiping_alloc(voidpf, uInt items, uInt size) {
    const std::size_t n = static_cast<std::size_t>(items) * size;
    // With nothrow operator new, a failed allocation returns Z_NULL to zlib instead of throwing
    // through zlib's C code.
    auto* block = static_cast<unsigned char*>(::operator new(n + kBlockHeader, std::nothrow));
    if (block == nullptr) return Z_NULL;
    std::memcpy(block, &n, sizeof n);
    return block + kBlockHeader;
}

void wiping_free(voidpf, voidpf address) {
    if (address == Z_NULL) return;
    auto* block = static_cast<unsigned char*>(address) - kBlockHeader;
    std::size_t n;
    std::memcpy(&n, block, sizeof n);
    // The whole block, header included, is wiped before delete, which covers zlib's window of
    // recent inflated bytes.
    secure_wipe(block, n + kBlockHeader);
    ::operator delete(block);
}

std::string zip_error_text(zip_error_t* error) {
    return zip_error_strerror(error);
}

}  // namespace

// ---- Entry reader ------------------------------------------------------------------------------

struct ZipEntryReader::State {
    zip_file_t* file = nullptr;
    bool deflated = false;
    // Used only for deflated entries. stream_ready records that inflateInit2 succeeded, so the
    // destructor calls inflateEnd only in that case.
    z_stream stream{};
    bool stream_ready = false;
    // Holds compressed input, 16,384 bytes at a time, and is refilled whenever zlib has consumed
    // all of it; input_done marks that zip_fread has returned 0.
    SecretBytes input = SecretBytes(kInputPieceBytes);
    bool input_done = false;
    // Set when the entry's data has ended; read checks the size and CRC only after that.
    bool finished = false;
    std::optional<std::uint64_t> expected_size;
    std::optional<std::uint32_t> expected_crc;
    // Running count and CRC-32 of the bytes handed out, starting from crc32's initial value.
    std::uint64_t produced = 0;
    uLong crc = crc32(0, Z_NULL, 0);

    ~State() {
        if (stream_ready) inflateEnd(&stream);
        if (file != nullptr) zip_fclose(file);
    }

    std::string file_error() { return zip_error_text(zip_file_get_error(file)); }

    // Reads raw data into out; 0 at the end of the entry's data.
    std::expected<std::size_t, std::string> read_raw(std::uint8_t* out, std::size_t n) {
        const zip_int64_t got = zip_fread(file, out, n);
        if (got < 0) return std::unexpected(file_error());
        return static_cast<std::size_t>(got);
    }

    std::expected<std::size_t, std::string> inflate_into(std::span<std::uint8_t> out) {
        std::size_t filled = 0;
        while (filled < out.size()) {
            // Input is refilled only once zlib has taken all of it. At the end of the raw data the
            // buffer is left empty and input_done is set, so no further read is tried.
            if (stream.avail_in == 0 && !input_done) {
                auto got = read_raw(input.data(), input.size());
                if (!got) return std::unexpected(got.error());
                if (*got == 0) input_done = true;
                stream.next_in = input.data();
                stream.avail_in = static_cast<uInt>(*got);
            }
            const std::size_t room =
                std::min<std::size_t>(out.size() - filled, std::numeric_limits<uInt>::max());
            stream.next_out = out.data() + filled;
            stream.avail_out = static_cast<uInt>(room);
            const int result = inflate(&stream, Z_NO_FLUSH);
            const std::size_t made = room - stream.avail_out;
            filled += made;
            // The deflate stream's own end marker decides where the entry ends; raw bytes after it
            // are not read.
            if (result == Z_STREAM_END) {
                finished = true;
                break;
            }
            // No progress was made. If all input is used and none is left to read, the data
            // stopped before its end marker; otherwise the loop goes back for more input.
            if (result == Z_BUF_ERROR && made == 0) {
                if (input_done && stream.avail_in == 0) {
                    return std::unexpected(std::string("unexpected end of compressed data"));
                }
                continue;
            }
            // Any other result, such as Z_DATA_ERROR for corrupt data, ends the read with zlib's
            // message.
            if (result != Z_OK && result != Z_BUF_ERROR) {
                return std::unexpected(
                    std::string(stream.msg != nullptr ? stream.msg : "invalid data"));
            }
        }
        return filled;
    }

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) {
        // An empty buffer gives 0 without touching the entry, even though 0 otherwise means the
        // end.
        if (out.empty()) return 0;
        std::size_t filled = 0;
        if (!finished) {
            if (deflated) {
                auto got = inflate_into(out);
                if (!got) return got;
                filled = *got;
            } else {
                // Stored data is copied straight from zip_fread until out is full or the data
                // ends.
                while (filled < out.size()) {
                    auto got = read_raw(out.data() + filled, out.size() - filled);
                    if (!got) return got;
                    if (*got == 0) {
                        finished = true;
                        break;
                    }
                    filled += *got;
                }
            }
        }
        // crc32 takes a uInt length, so the CRC is updated in slices of at most that size; a
        // 65,536-byte piece is one slice.
        for (std::size_t done = 0; done < filled;) {
            const uInt part = static_cast<uInt>(
                std::min<std::size_t>(filled - done, std::numeric_limits<uInt>::max()));
            crc = crc32(crc, out.data() + done, part);
            done += part;
        }
        produced += filled;
        if (finished) {
            // These checks run on every read once the entry has finished, including a later read
            // that gives 0, so the caller sees the error at whichever read reaches the end.
            if (expected_size && produced != *expected_size) {
                return std::unexpected(std::string("wrong uncompressed size"));
            }
            if (expected_crc && crc != *expected_crc) {
                return std::unexpected(std::string("CRC error"));
            }
        }
        return filled;
    }
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

std::expected<std::size_t, std::string> ZipEntryReader::read(std::span<std::uint8_t> out) {
    return state_->read(out);
}

std::optional<std::uint64_t> ZipEntryReader::stated_size() const noexcept {
    return state_->expected_size;
}

// ---- Archive -----------------------------------------------------------------------------------

std::expected<ZipArchive, std::string> ZipArchive::open(std::span<const std::uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // With freep 0, libzip neither takes ownership of the bytes nor frees them.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string text = zip_error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        std::string text = zip_error_text(&error);
        // The source is freed here only because opening failed; on success the archive owns it and
        // zip_discard releases it.
        zip_source_free(source);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // A negative count from libzip is treated as an empty archive.
    return ZipArchive(archive, count < 0 ? 0 : static_cast<std::uint64_t>(count));
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), count_(std::exchange(other.count_, 0)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        // zip_discard closes the archive without writing anything back, which suits an archive
        // opened read-only.
        if (archive_ != nullptr) zip_discard(archive_);
        archive_ = std::exchange(other.archive_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (archive_ != nullptr) zip_discard(archive_);
}

std::string_view ZipArchive::entry_name(std::uint64_t index) const noexcept {
    const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

std::optional<std::uint64_t> ZipArchive::find(std::string_view name) const noexcept {
    // A linear scan over the entries, so each call can cost up to entry_count name lookups.
    for (std::uint64_t i = 0; i < count_; ++i) {
        if (entry_name(i) == name) return i;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ZipArchive::stated_size(std::uint64_t index) const noexcept {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
        return std::nullopt;
    }
    return stat.size;
}

std::expected<ZipEntryReader, std::string> ZipArchive::open_entry(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0) {
        return std::unexpected(zip_error_text(zip_get_error(archive_)));
    }
    // The stored data of an encrypted entry could not be inflated, so the entry is refused before
    // any reader is made.
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
        return std::unexpected(std::string("encrypted entry"));
    }
    // A method that libzip does not state counts as unsupported, like any method other than
    // deflate or store.
    const bool deflated = (stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == ZIP_CM_DEFLATE;
    const bool stored = (stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == ZIP_CM_STORE;
    if (!deflated && !stored) return std::unexpected(std::string("unsupported compression method"));

    auto state = std::make_unique<ZipEntryReader::State>();
    state->deflated = deflated;
    // The size and CRC are checked only when the directory states them.
    if (stat.valid & ZIP_STAT_SIZE) state->expected_size = stat.size;
    if (stat.valid & ZIP_STAT_CRC) state->expected_crc = stat.crc;
    if (deflated) {
        state->stream.zalloc = wiping_alloc;
        state->stream.zfree = wiping_free;
        // Negative window bits: raw deflate data, as ZIP stores it.
        if (inflateInit2(&state->stream, -MAX_WBITS) != Z_OK) {
            return std::unexpected(std::string("out of memory"));
        }
        state->stream_ready = true;
    }
    // ZIP_FL_COMPRESSED makes libzip hand over the data as stored, leaving the inflating and the
    // size and CRC checks to State::read. An early return here or above destroys state, which also
    // ends the inflate stream.
    state->file = zip_fopen_index(archive_, index, ZIP_FL_COMPRESSED);
    if (state->file == nullptr) return std::unexpected(zip_error_text(zip_get_error(archive_)));
    return ZipEntryReader(std::move(state));
}

}  // namespace quillnest
