#pragma once

// The .xlsx reader: an Office Open XML package (ZIP) turned into a Workbook.
//
// The workbook's relationships and sheet list are read first; then every entry of the package is
// inflated once, within a budget, while a streaming scan picks out the first start tag of the
// protection elements and the same pieces are parsed (expat): the shared strings, and each
// worksheet when its turn has come (else its bytes are kept until it has). What the parsing
// finds counts only once the whole package has passed the budget and the inflating.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "sheet/sheet.h"

namespace quillnest {

// Entries in one package.
inline constexpr std::uint64_t kMaxXlsxEntries = 5'000;
// Inflated bytes of all entries of one package together (300 MiB).
inline constexpr std::uint64_t kXlsxInflateBudget = 314'572'800;
// The tag scan reads an entry in pieces of this size.
inline constexpr std::size_t kTagScanPieceBytes = 65'536;
// Captured text of one protection tag.
inline constexpr std::size_t kMaxTagCaptureBytes = 4'096;

inline constexpr std::string_view kTooManyParts = "too many internal parts";

// Reads a package (a plain .xlsx, or the decrypted content of an encrypted one, for which
// encrypted is true). The Damaged details are "zip: ...", "compressed data: ..." or the workbook
// reader's own text; TooBig and NoSheets as build_workbook gives them.
std::expected<Workbook, SheetError> read_xlsx_workbook(std::span<const std::uint8_t> package,
                                                       bool encrypted);

// ---- The protection scan -----------------------------------------------------------------------

// Gives the next piece of an entry's inflated content into the buffer and how many bytes it put
// there; 0 at the end. Errors carry a text.
using PieceReader = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;

// Reads an entry to its end in pieces of up to 65,536 bytes, charging each piece to budget, and
// gives for each element name the captured text of its first start tag ("<name ... >", at most
// 4,096 bytes), or nothing when the entry has none. Stops with TooBig "its contents expand to
// more than 300 MB" when a piece is larger than what is left of the budget, and with Damaged
// "compressed data: ..." when a read fails.
std::expected<std::vector<std::optional<std::string>>, SheetError> read_zip_part_limited(
    const PieceReader& read, std::span<const std::string_view> element_names,
    std::uint64_t& budget);

// The attributes (local name, value) of a captured tag, read as an empty-element tag; an empty
// list when it does not parse as one.
std::vector<std::pair<std::string, std::string>> tag_attributes(std::string_view captured);

// "1", or "true" in any letter case.
bool attribute_is_true(std::string_view value) noexcept;

}  // namespace quillnest
