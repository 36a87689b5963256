// The door: reading a file, telling its kind, and sending it to the matching reader.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/os_error.h"
#include "offcrypto/offcrypto.h"
#include "sheet/sheet.h"
#include "sheet/xls_reader.h"
#include "sheet/xlsx_reader.h"
#include "sheet/zip_archive.h"

namespace quillnest {
namespace {

constexpr std::uint8_t kZipSignature[4] = {'P', 'K', 0x03, 0x04};
constexpr std::uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

SheetError from_errno(int code, const std::filesystem::path& path) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return SheetError::not_found(path_text(path));
        case EACCES:
        case EPERM:
            return SheetError::permission_denied();
        default:
            return SheetError::io(IoError::from_errno(code).text());
    }
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Reads into out; 0 at the end of the file, -1 with errno set on failure.
ssize_t read_some(int fd, std::uint8_t* out, std::size_t n) {
    while (true) {
        const ssize_t got = ::read(fd, out, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

}  // namespace

std::expected<SpreadsheetFile, SheetError> read_spreadsheet_bytes(
    const std::filesystem::path& path) {
    struct stat meta;
    if (::stat(path.c_str(), &meta) != 0) return std::unexpected(from_errno(errno, path));
    if (!S_ISREG(meta.st_mode)) return std::unexpected(SheetError::not_workbook());
    if (static_cast<std::uint64_t>(meta.st_size) > kMaxSpreadsheetFileBytes) {
        return std::unexpected(SheetError::too_large());
    }

    // Other programs may keep reading, writing and deleting the file meanwhile (it may be open in
    // a spreadsheet program). O_NONBLOCK: should the path have been swapped for a pipe since it
    // was looked at, opening it must not wait for a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(from_errno(errno, path));
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(from_errno(errno, path));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(SheetError::not_workbook());

    // One allocation sized from the metadata; it grows only if the file grows while being read,
    // and never past the limit plus one byte. Every byte is wiped when the buffer is released.
    SecretBytes bytes(static_cast<std::size_t>(meta.st_size));
    std::size_t filled = 0;
    while (filled <= kMaxSpreadsheetFileBytes) {
        if (filled == bytes.size()) {
            std::uint8_t probe = 0;  // is there more than the metadata said?
            const ssize_t got = read_some(fd.get(), &probe, 1);
            if (got < 0) return std::unexpected(from_errno(errno, path));
            if (got == 0) break;
            const std::size_t grown = std::min<std::size_t>(
                kMaxSpreadsheetFileBytes + 1, std::max<std::size_t>(bytes.size() * 2, 65'536));
            // reserve takes exactly this much; resize alone may take up to twice the old size,
            // past the limit plus one byte.
            bytes.reserve(grown);
            bytes.resize(grown);
            bytes[filled++] = probe;
            secure_wipe(&probe, 1);
            continue;
        }
        const ssize_t got = read_some(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) return std::unexpected(from_errno(errno, path));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > kMaxSpreadsheetFileBytes) return std::unexpected(SheetError::too_large());
    bytes.resize(filled);

    SpreadsheetFile file;
    if (meta.st_mtim.tv_sec >= 0) file.modified = static_cast<std::uint64_t>(meta.st_mtim.tv_sec);
    file.size = filled;
    file.bytes = std::move(bytes);
    return file;
}

std::expected<SpreadsheetFile, SheetError> read_spreadsheet_file(
    const std::filesystem::path& path) {
    auto file = read_spreadsheet_bytes(path);
    if (file) file->fingerprint = sha256_hex(file->bytes);
    return file;
}

FileKind detect_file_kind(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, kCompoundSignature)) {
        const CompoundFileKind kind = classify_compound_file(bytes);
        switch (kind.kind) {
            case CompoundFileKind::Kind::AgileEncrypted:
                return {FileKind::Variant::encrypted_xlsx, {}};
            case CompoundFileKind::Kind::UnsupportedEncryption:
                return {FileKind::Variant::unsupported_encryption, std::string(kind.description)};
            case CompoundFileKind::Kind::LegacyWorkbook:
                return {FileKind::Variant::xls, {}};
            case CompoundFileKind::Kind::NotCompoundFile:
                return {FileKind::Variant::unknown, {}};
        }
        return {FileKind::Variant::unknown, {}};
    }
    if (starts_with(bytes, kZipSignature)) {
        // Only the central directory is read.
        const auto archive = ZipArchive::open(bytes);
        if (!archive) return {FileKind::Variant::unknown, {}};
        bool workbook_xml = false, workbook_bin = false, content_xml = false, mimetype = false;
        for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
            const std::string_view name = archive->entry_name(i);
            workbook_xml |= name == "xl/workbook.xml";
            workbook_bin |= name == "xl/workbook.bin";
            content_xml |= name == "content.xml";
            mimetype |= name == "mimetype";
        }
        if (workbook_xml) return {FileKind::Variant::xlsx, {}};
        if (workbook_bin) return {FileKind::Variant::xlsb, {}};
        if (content_xml && mimetype) return {FileKind::Variant::ods, {}};
    }
    return {FileKind::Variant::unknown, {}};
}

namespace {

std::expected<Workbook, SheetError> open_encrypted(std::span<const std::uint8_t> bytes,
                                                   std::string_view password) {
    auto decrypted = decrypt_office_package(bytes, password);  // wipes itself on release
    if (!decrypted) {
        const OffcryptoError& error = decrypted.error();
        switch (error.kind()) {
            case OffcryptoError::Kind::WrongPassword:
                return std::unexpected(SheetError::wrong_password());
            case OffcryptoError::Kind::Unsupported:
                return std::unexpected(
                    SheetError::unsupported_encryption(std::string(error.text())));
            case OffcryptoError::Kind::Corrupt:
                return std::unexpected(SheetError::damaged(std::string(error.text())));
        }
    }
    if (detect_file_kind(*decrypted).variant != FileKind::Variant::xlsx) {
        return std::unexpected(SheetError::damaged(std::string(kDecryptedNotWorkbook)));
    }
    return read_xlsx_workbook(*decrypted, true);
}

// Takes the SHA-256 of the bytes into `out`, on a thread of its own when one can be started,
// and is done when it is destroyed. The bytes must not change meanwhile.
class Fingerprinter {
public:
    Fingerprinter(std::span<const std::uint8_t> bytes, std::string& out)
        : bytes_(bytes), out_(out) {
        try {
            thread_ = std::thread([this] { out_ = sha256_hex(bytes_); });
        } catch (const std::system_error&) {
            out_ = sha256_hex(bytes_);  // no thread to be had: on this one, then
        }
    }
    Fingerprinter(const Fingerprinter&) = delete;
    Fingerprinter& operator=(const Fingerprinter&) = delete;
    ~Fingerprinter() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::string& out_;
    std::thread thread_;
};

}  // namespace

std::expected<Workbook, SheetError> open_workbook(std::span<const std::uint8_t> bytes,
                                                  std::optional<std::string_view> password) {
    FileKind kind = detect_file_kind(bytes);
    switch (kind.variant) {
        case FileKind::Variant::xlsx:
            return read_xlsx_workbook(bytes, false);
        case FileKind::Variant::encrypted_xlsx:
            if (!password) return std::unexpected(SheetError::password_required());
            return open_encrypted(bytes, *password);
        case FileKind::Variant::unsupported_encryption:
            return std::unexpected(SheetError::unsupported_encryption(std::move(kind.detail)));
        case FileKind::Variant::xls:
            return read_xls_workbook(bytes);
        case FileKind::Variant::ods:
            return std::unexpected(SheetError::ods());
        case FileKind::Variant::xlsb:
            return std::unexpected(SheetError::xlsb());
        case FileKind::Variant::unknown:
            break;
    }
    return std::unexpected(SheetError::not_workbook());
}

std::expected<LoadedWorkbook, SheetError> load_spreadsheet(
    const std::filesystem::path& path, std::optional<std::string_view> password) {
    auto file = read_spreadsheet_bytes(path);
    if (!file) return std::unexpected(std::move(file.error()));
    // The file's bytes (a SecretBytes) are wiped when `file` goes out of scope, opened or not.
    // Hashing them takes about as long as reading a workbook from them, and both only read the
    // bytes, so the fingerprint is taken on a thread of its own meanwhile.
    auto workbook = [&] {
        Fingerprinter fingerprint(file->bytes, file->fingerprint);
        return open_workbook(file->bytes, password);
    }();
    if (!workbook) return std::unexpected(std::move(workbook.error()));
    return LoadedWorkbook{std::move(*workbook), file->modified, std::move(file->fingerprint),
                          file->size};
}

}  // namespace quillnest
