#pragma once

// Legacy Excel workbooks (.xls, Excel 95 to 2003): the compound file is opened from memory, its
// workbook stream is scanned for encryption and protection records, and its cells are read by
// our own BIFF reader, then go through the shared sheets-and-limits step.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/expected.h"
#include "sheet/sheet.h"

namespace quillnest {

// The most read of the workbook stream (50 MiB); the rest, if any, is not read.
inline constexpr std::size_t kMaxWorkbookStreamBytes = 52'428'800;

// Opens a legacy workbook from the whole file's bytes. Gives UnsupportedEncryption for a
// workbook encrypted with a password, Damaged when the compound file, its workbook stream or
// the records cannot be read, and the limits' TooBig and NoSheets.
std::expected<Workbook, SheetError> read_xls_workbook(std::span<const std::uint8_t> bytes);

// The same from the workbook stream alone (the records after the compound file is opened).
std::expected<Workbook, SheetError> read_xls_stream(std::span<const std::uint8_t> stream);

}  // namespace quillnest
