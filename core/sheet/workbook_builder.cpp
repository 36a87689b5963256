// Sheets and limits: the last step of every workbook reader.

#include <algorithm>

#include "sheet/sheet.h"

namespace quillnest {

// ---- SheetCells --------------------------------------------------------------------------------

void SheetCells::drop_texts() noexcept {
    std::deque<Row>().swap(rows_);
    text_bytes_ = 0;
}

void SheetCells::expect_range(const std::optional<CellRange>& range) {
    announced_ = true;
    range_ = range;
    if (range_ && (range_->width() > kMaxSheetColumns || range_->height() > rows_allowed_)) {
        over_limits_ = true;  // build_workbook refuses the sheet; nothing is kept meanwhile
    }
}

void SheetCells::add(std::uint64_t row, std::uint64_t col, const CellValue& value) {
    if (std::holds_alternative<EmptyCell>(value)) return;
    if (announced_) {
        // A value outside the announced range would be the reader's fault: it is not stored.
        if (!range_ || row < range_->first_row || row > range_->last_row ||
            col < range_->first_col || col > range_->last_col) {
            return;
        }
    } else if (!range_) {
        range_ = CellRange{row, col, row, col};
    } else {
        range_->first_row = std::min(range_->first_row, row);
        range_->first_col = std::min(range_->first_col, col);
        range_->last_row = std::max(range_->last_row, row);
        range_->last_col = std::max(range_->last_col, col);
    }
    if (over_limits_ || text_over_limit_) return;
    if (range_->width() > kMaxSheetColumns || range_->height() > rows_allowed_) {
        // The range only grows, so the sheet is refused whatever follows: keep nothing.
        over_limits_ = true;
        drop_texts();
        return;
    }

    // The row, added at either end as needed (the range's height bounds how many there are).
    if (rows_.empty()) {
        base_row_ = row;
        rows_.emplace_back();
    }
    while (row < base_row_) {
        rows_.emplace_front();
        --base_row_;
    }
    if (row - base_row_ >= rows_.size()) rows_.resize(row - base_row_ + 1);
    Row& cells = rows_[row - base_row_];

    // The slot. A new row starts at the range's first column, so a row needs to grow at its
    // front only when the range itself grows to the left (at most 200 columns in all).
    if (cells.texts.empty()) {
        cells.first_col = range_->first_col;
        cells.texts.reserve(range_->width());
    } else if (col < cells.first_col) {
        cells.texts.insert(cells.texts.begin(), cells.first_col - range_->first_col,
                           SecretString());
        cells.first_col = range_->first_col;
    }
    const std::uint64_t at = col - cells.first_col;
    if (at >= cells.texts.size()) cells.texts.resize(at + 1);
    SecretString& slot = cells.texts[at];

    SecretString text = cell_text(value);
    text_bytes_ = text_bytes_ - slot.size() + text.size();
    slot = std::move(text);
    if (text_bytes_ > text_bytes_allowed_) {
        text_over_limit_ = true;
        drop_texts();
    }
}

std::vector<std::vector<SecretString>> SheetCells::take_rows() {
    std::vector<std::vector<SecretString>> rows;
    if (!range_ || over_limits_ || text_over_limit_) return rows;
    rows.reserve(range_->height());
    for (std::uint64_t row = range_->first_row; row <= range_->last_row; ++row) {
        std::vector<SecretString> texts;
        if (row >= base_row_ && row - base_row_ < rows_.size()) {
            Row& cells = rows_[row - base_row_];
            texts = std::move(cells.texts);
            if (!texts.empty() && cells.first_col > range_->first_col) {
                texts.insert(texts.begin(), cells.first_col - range_->first_col, SecretString());
            }
        }
        texts.resize(range_->width());
        rows.push_back(std::move(texts));
    }
    drop_texts();
    return rows;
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
        SheetCells cells(kMaxWorkbookRows - total_rows, kMaxWorkbookTextBytes - text_bytes);
        if (!reader.read_sheet(index, cells)) continue;  // unreadable sheets are left out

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
            if (cells.text_over_limit()) {
                return std::unexpected(SheetError::too_big(std::string(kExpandsTooFar)));
            }
            text_bytes += cells.text_bytes();
            sheet.first_row = range->first_row;
            sheet.first_col = range->first_col;
            sheet.rows = cells.take_rows();
        }
        workbook.sheets.push_back(std::move(sheet));  // empty sheets are kept
    }
    if (workbook.sheets.empty()) return std::unexpected(SheetError::no_sheets());
    return workbook;
}

}  // namespace quillnest
