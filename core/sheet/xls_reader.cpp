#include "sheet/xls_reader.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "offcrypto/compound_file.h"
#include "sheet/biff.h"
#include "sheet/xls_book.h"

namespace quillnest {

namespace {

constexpr std::string_view kTruncatedRecord = "truncated record";

struct GObjectUnref {
    void operator()(void* object) const noexcept { g_object_unref(object); }
};
template <class T>
using GsfRef = std::unique_ptr<T, GObjectUnref>;

SheetError container_error(std::string_view error) {
    return SheetError::damaged("container: " + std::string(error));
}
SheetError stream_error(std::string_view error) {
    return SheetError::damaged("workbook stream: " + std::string(error));
}

// The stream (not a storage) of that name in the root storage, or null. The name is looked up
// the way kind detection looks it up, so every file detected as a legacy workbook finds it.
GsfRef<GsfInput> root_stream(GsfInfile* root, const char* name) {
    const int index = find_compound_child(root, name);
    if (index < 0) return nullptr;
    GsfRef<GsfInput> child(gsf_infile_child_by_index(root, index));
    // A storage has children (possibly none); a stream answers -1.
    if (child && GSF_IS_INFILE(child.get()) &&
        gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
        return nullptr;
    }
    return child;
}

// The workbook stream ("Workbook" from Excel 97 on, "Book" before), at most
// kMaxWorkbookStreamBytes of it, read without a copy of our own.
//
// libgsf hands out a pointer to the data: into the file's bytes when the stream's sectors lie
// one after another in the file (the usual case), otherwise into a buffer of its own where it
// has gathered them (small streams are always gathered so). That buffer holds spreadsheet
// content and libgsf frees it without wiping, so we wipe it before letting go of the stream.
class WorkbookStream {
public:
    static std::expected<WorkbookStream, SheetError> open(std::span<const std::uint8_t> bytes) {
        WorkbookStream stream;
        // needs_free = FALSE: the input reads the caller's bytes in place.
        stream.input_.reset(
            gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE));
        if (!stream.input_) return std::unexpected(container_error("the file cannot be read"));
        GError* error = nullptr;
        stream.root_.reset(gsf_infile_msole_new(stream.input_.get(), &error));
        if (!stream.root_) {
            const std::string text = error != nullptr && error->message != nullptr
                                         ? error->message
                                         : "not a compound file";
            g_clear_error(&error);
            return std::unexpected(container_error(text));
        }

        stream.stream_ = root_stream(stream.root_.get(), "Workbook");
        if (!stream.stream_) stream.stream_ = root_stream(stream.root_.get(), "Book");
        if (!stream.stream_) {
            return std::unexpected(stream_error("no stream named Workbook or Book"));
        }

        const gsf_off_t size = gsf_input_size(stream.stream_.get());
        if (size < 0) return std::unexpected(stream_error("its size cannot be read"));
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxWorkbookStreamBytes));
        if (length == 0) return stream;
        const guint8* data = gsf_input_read(stream.stream_.get(), length, nullptr);
        if (data == nullptr) return std::unexpected(stream_error("it cannot be read to its end"));
        stream.data_ = {data, length};
        stream.gathered_ = data + length <= bytes.data() || data >= bytes.data() + bytes.size();
        return stream;
    }

    WorkbookStream(WorkbookStream&& other) noexcept
        : input_(std::move(other.input_)),
          root_(std::move(other.root_)),
          stream_(std::move(other.stream_)),
          data_(std::exchange(other.data_, {})),
          gathered_(std::exchange(other.gathered_, false)) {}
    WorkbookStream& operator=(WorkbookStream&&) = delete;
    ~WorkbookStream() {
        // The buffer belongs to the stream object, which is still alive here.
        if (gathered_) secure_wipe(const_cast<guint8*>(data_.data()), data_.size());
    }

    std::span<const std::uint8_t> data() const noexcept { return data_; }

private:
    WorkbookStream() = default;

    // Released in reverse order: the stream, then the compound file, then the input.
    GsfRef<GsfInput> input_;
    GsfRef<GsfInfile> root_;
    GsfRef<GsfInput> stream_;
    std::span<const std::uint8_t> data_;
    bool gathered_ = false;  // data_ lies in libgsf's buffer, not in the file's bytes
};

class XlsWorkbookReader final : public WorkbookReader, private xls::CellSink {
public:
    XlsWorkbookReader(const xls::Book& book, std::size_t stream_bytes)
        : book_(book), stream_bytes_(stream_bytes), stream_left_(stream_bytes) {}

    std::size_t sheet_count() const override { return book_.sheets().size(); }
    std::string sheet_name(std::size_t index) const override {
        return book_.sheets().at(index).name;
    }
    std::expected<void, std::string> read_sheet(std::size_t index, SheetCells& cells) override {
        // A first walk finds the used range, so the limits are checked before anything is
        // allocated for the cells and the second walk stores each text in its place.
        // A substream is one sheet's: a later sheet at the same place cannot be read.
        const std::uint32_t offset = book_.sheets()[index].offset;
        if (offsets_read_.contains(offset)) {
            return std::unexpected(std::string("another sheet's substream"));
        }
        const auto range = book_.used_range(index, stream_left_);
        if (!range) return std::unexpected(range.error());
        offsets_read_.insert(offset);
        if (range->empty) {
            cells.expect_range(std::nullopt);
        } else {
            // Room for the texts at once, so they are not copied as they grow; the guess counts
            // a cell given twice twice, so it is held to what a sheet in this stream can
            // reasonably take.
            cells.expect_range(
                CellRange{range->first_row, range->first_col, range->last_row, range->last_col},
                std::min<std::uint64_t>(range->text_bytes, stream_bytes_));
        }
        if (cells.over_limits()) return {};
        cells_ = &cells;
        auto read = book_.read_cells(index, *this);
        cells_ = nullptr;
        return read;
    }

private:
    void cell(std::uint32_t row, std::uint32_t col, const xls::CellValue& value) override {
        switch (value.kind) {
            case xls::ValueKind::Number:
                cells_->add(row, col, CellValue(std::in_place_type<double>, value.number));
                break;
            case xls::ValueKind::Text:
                // The text is turned into the cell's text during the call, so a view will do.
                cells_->add(row, col, CellValue(std::in_place_type<std::string_view>, value.text));
                break;
            case xls::ValueKind::Boolean:
                cells_->add(row, col, CellValue(std::in_place_type<bool>, value.boolean));
                break;
            case xls::ValueKind::Error:
                cells_->add(row, col, CellValue(std::in_place_type<ErrorCell>));
                break;
        }
    }

    const xls::Book& book_;
    std::size_t stream_bytes_;
    std::uint64_t stream_left_;  // what the sheets walked so far left of the stream
    std::unordered_set<std::uint32_t> offsets_read_;
    SheetCells* cells_ = nullptr;
};

}  // namespace

std::expected<Workbook, SheetError> read_xls_workbook(std::span<const std::uint8_t> bytes) {
    // Any copy of the stream is spreadsheet content: it is wiped when this returns.
    const auto stream = WorkbookStream::open(bytes);
    if (!stream) return std::unexpected(stream.error());
    return read_xls_stream(stream->data());
}

std::expected<Workbook, SheetError> read_xls_stream(std::span<const std::uint8_t> stream) {
    const auto scanned = biff::scan_records(stream);
    if (!scanned) {
        switch (scanned.error()) {
            case biff::ScanFailure::Encrypted:
                return std::unexpected(
                    SheetError::unsupported_encryption(std::string(kXlsPasswordEncryption)));
            case biff::ScanFailure::TruncatedRecord:
                return std::unexpected(SheetError::damaged(std::string(kTruncatedRecord)));
        }
    }
    const WorkbookProtection protection{
        .workbook_structure = scanned->workbook_structure,
        .protected_sheet_parts = scanned->protected_sheet_parts,
        .modify_password = scanned->modify_password,
    };

    auto book = xls::Book::open(stream);
    if (!book) {
        if (book.error().encrypted) {
            return std::unexpected(
                SheetError::unsupported_encryption(std::string(kXlsPasswordEncryption)));
        }
        return std::unexpected(SheetError::damaged(book.error().text));
    }
    XlsWorkbookReader reader(*book, stream.size());
    return build_workbook(reader, protection, /*encrypted=*/false);
}

}  // namespace quillnest
