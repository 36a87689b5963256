#pragma once

// Builds legacy workbook streams record by record and wraps them in a compound file with
// libgsf's writer, for cases no real file shows alone (a record cut short, a string split at a
// chosen byte, a workbook past the limits).

#include <gsf/gsf.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::testing {

using Bytes = std::vector<std::uint8_t>;

// Little-endian data of a record.
class Data {
public:
    Data& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Data& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Data& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Data& f64(double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        return u32(static_cast<std::uint32_t>(bits)).u32(static_cast<std::uint32_t>(bits >> 32));
    }
    Data& bytes(std::string_view raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }
    Data& utf16(std::u16string_view text) {
        for (const char16_t c : text) u16(c);
        return *this;
    }
    // Row, column and format index: the start of every cell record.
    Data& cell(std::uint16_t row, std::uint16_t col) { return u16(row).u16(col).u16(15); }
    // A BIFF8 string with a 16-bit count and 8-bit characters.
    Data& latin1(std::string_view text) {
        return u16(static_cast<std::uint16_t>(text.size())).u8(0).bytes(text);
    }
    // A BIFF8 string with a 16-bit count and 16-bit characters.
    Data& wide(std::u16string_view text) {
        return u16(static_cast<std::uint16_t>(text.size())).u8(1).utf16(text);
    }

    const Bytes& get() const { return bytes_; }

private:
    Bytes bytes_;
};

struct Rec {
    std::uint16_t type;
    Bytes data;
};

inline Rec rec(std::uint16_t type, const Data& data = {}) {
    return {type, data.get()};
}

inline void append(Bytes& out, const Rec& r) {
    Data header;
    header.u16(r.type).u16(static_cast<std::uint16_t>(r.data.size()));
    out.insert(out.end(), header.get().begin(), header.get().end());
    out.insert(out.end(), r.data.begin(), r.data.end());
}

inline Bytes stream_of(const std::vector<Rec>& records) {
    Bytes out;
    for (const auto& r : records) append(out, r);
    return out;
}

constexpr std::uint16_t kBiff8 = 0x0600;
constexpr std::uint16_t kBiff5 = 0x0500;

inline Rec bof(std::uint16_t kind, std::uint16_t version = kBiff8) {
    return rec(0x0809, Data().u16(version).u16(kind).u16(0).u16(0).u32(0).u32(0));
}
inline Rec eof() {
    return rec(0x000A);
}

// Cell records.
inline Rec number(std::uint16_t row, std::uint16_t col, double v) {
    return rec(0x0203, Data().cell(row, col).f64(v));
}
inline Rec rk(std::uint16_t row, std::uint16_t col, std::uint32_t v) {
    return rec(0x027E, Data().cell(row, col).u32(v));
}
inline Rec label(std::uint16_t row, std::uint16_t col, std::string_view text) {
    return rec(0x0204, Data().cell(row, col).latin1(text));
}
inline Rec label_sst(std::uint16_t row, std::uint16_t col, std::uint32_t index) {
    return rec(0x00FD, Data().cell(row, col).u32(index));
}
inline Rec boolerr(std::uint16_t row, std::uint16_t col, std::uint8_t value, bool error) {
    return rec(0x0205, Data().cell(row, col).u8(value).u8(error ? 1 : 0));
}
// A FORMULA whose cached result is not a number: kind 0 text (a STRING record follows),
// 1 boolean, 2 error, 3 empty text.
inline Rec formula_special(std::uint16_t row, std::uint16_t col, std::uint8_t kind,
                           std::uint8_t value = 0) {
    return rec(0x0006, Data()
                           .cell(row, col)
                           .u8(kind)
                           .u8(0)
                           .u8(value)
                           .u8(0)
                           .u8(0)
                           .u8(0)
                           .u16(0xFFFF)
                           .u16(0)
                           .u32(0)
                           .u16(0));
}
inline Rec formula_number(std::uint16_t row, std::uint16_t col, double v) {
    return rec(0x0006, Data().cell(row, col).f64(v).u16(0).u32(0).u16(0));
}
inline Rec string_result(std::string_view text) {
    return rec(0x0207, Data().latin1(text));
}

struct SheetSpec {
    std::string name;
    std::vector<Rec> records;     // between the sheet's BOF and EOF
    std::uint8_t type = 0;        // BOUNDSHEET sheet type
    std::uint16_t kind = 0x0010;  // BOF substream kind
};

// A workbook stream: globals (BOF, the given records, one BOUNDSHEET per sheet, EOF), then each
// sheet's substream, with the BOUNDSHEET offsets filled in.
inline Bytes workbook_stream(const std::vector<Rec>& globals, const std::vector<SheetSpec>& sheets,
                             std::uint16_t version = kBiff8) {
    Bytes out;
    append(out, bof(0x0005, version));
    for (const auto& r : globals) append(out, r);
    std::vector<std::size_t> offset_at;
    for (const auto& sheet : sheets) {
        Data d;
        d.u32(0).u8(0).u8(sheet.type).u8(static_cast<std::uint8_t>(sheet.name.size()));
        if (version == kBiff8) d.u8(0);
        d.bytes(sheet.name);
        offset_at.push_back(out.size() + 4);
        append(out, rec(0x0085, d));
    }
    append(out, eof());
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const auto offset = static_cast<std::uint32_t>(out.size());
        for (int b = 0; b < 4; ++b) out[offset_at[i] + b] = (offset >> (8 * b)) & 0xFF;
        append(out, bof(sheets[i].kind, version));
        for (const auto& r : sheets[i].records) append(out, r);
        append(out, eof());
    }
    return out;
}

// The stream as the only stream of a compound file.
inline Bytes compound_file(const Bytes& stream, const char* name = "Workbook") {
    GsfOutput* memory = gsf_output_memory_new();
    GsfOutfile* root = gsf_outfile_msole_new(memory);
    GsfOutput* child = gsf_outfile_new_child(root, name, FALSE);
    gsf_output_write(child, stream.size(), stream.data());
    gsf_output_close(child);
    g_object_unref(child);
    gsf_output_close(GSF_OUTPUT(root));
    g_object_unref(root);
    const auto* data = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
    Bytes out(data, data + gsf_output_size(memory));
    g_object_unref(memory);
    return out;
}

}  // namespace quillnest::testing
