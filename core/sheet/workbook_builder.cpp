// Sheets and limits: the last step of every workbook reader.

#include <algorithm>

#include "sheet/sheet.h"

namespace quillnest {

// ---- SheetCells --------------------------------------------------------------------------------

void SheetCells::add(std::uint64_t row, std::uint64_t col, const CellValue& value) {
    if (std::holds_alternative<EmptyCell>(value))
        return;
    if (!range_) {
        range_ = CellRange{row, col, row, col};
    } else {
        range_->first_row = std::min(range_->first_row, row);
        range_->first_col = std::min(range_->first_col, col);
        range_->last_row = std::max(range_->last_row, row);
        range_->last_col = std::max(range_->last_col, col);
    }
    if (over_limits_)
        return;
    if (range_->width() > kMaxSheetColumns || range_->height() > rows_allowed_) {
        // The range only grows, so the sheet is refused whatever follows: keep nothing.
        over_limits_ = true;
        std::vector<Entry>().swap(entries_);
        return;
    }
    entries_.push_back(Entry{row, col, value});
    // More entries than positions means a cell was given twice; without this a sheet repeating
    // one cell could grow the list without bound inside a small range.
    const std::uint64_t area = range_->width() * range_->height();
    if (entries_.size() > area + area / 4 + 64)
        drop_duplicates();
}

void SheetCells::drop_duplicates() {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    // Of the entries for one position keep the last added, which the stable sort left last.
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const bool replaced = i + 1 < entries_.size() && entries_[i + 1].row == entries_[i].row &&
                              entries_[i + 1].col == entries_[i].col;
        if (!replaced)
            kept.push_back(entries_[i]);
    }
    entries_.swap(kept);
}

// ---- build_workbook ----------------------------------------------------------------------------

std::expected<Workbook, SheetError> build_workbook(WorkbookReader& reader,
                                                   const WorkbookProtection& protection,
                                                   bool encrypted) {
    Workbook workbook;
    workbook.protection = protection;
    workbook.encrypted = encrypted;
    std::uint64_t total_rows = 0;
    std::uint64_t text_bytes = 0;

    for (std::size_t index = 0; index < reader.sheet_count(); ++index) {
        SheetCells cells(kMaxWorkbookRows - total_rows);
        if (!reader.read_sheet(index, cells))
            continue;  // unreadable sheets are left out

        Sheet sheet;
        sheet.name = reader.sheet_name(index);
        if (const auto& range = cells.used_range()) {
            if (range->width() > kMaxSheetColumns) {
                return std::unexpected(SheetError::too_big(too_many_columns_detail(sheet.name)));
            }
            total_rows += range->height();
            if (total_rows > kMaxWorkbookRows) {
                return std::unexpected(SheetError::too_big(std::string(kMoreThanMaxRows)));
            }
            // Only now is the rectangle known to be small enough to allocate.
            sheet.first_row = range->first_row;
            sheet.first_col = range->first_col;
            sheet.rows.resize(range->height());
            for (auto& row : sheet.rows)
                row.resize(range->width());
            for (const auto& entry : cells.entries()) {
                SecretString& slot =
                    sheet.rows[entry.row - range->first_row][entry.col - range->first_col];
                text_bytes -= slot.size();
                slot = cell_text(entry.value);
                text_bytes += slot.size();
                if (text_bytes > kMaxWorkbookTextBytes) {
                    return std::unexpected(SheetError::too_big(std::string(kExpandsTooFar)));
                }
            }
        }
        workbook.sheets.push_back(std::move(sheet));  // empty sheets are kept
    }
    if (workbook.sheets.empty())
        return std::unexpected(SheetError::no_sheets());
    return workbook;
}

}  // namespace quillnest
