// Sheets and limits: the last step of every workbook reader.

#include <algorithm>

#include "sheet/sheet.h"

namespace quillnest {

// ---- SheetCells --------------------------------------------------------------------------------

namespace {

// Out-of-order cells are sorted once the texts or the cells could have doubled since they were
// last in order, and not before they have grown by these at least.
constexpr std::uint64_t kSettleSlackBytes = 1 << 20;
constexpr std::size_t kSettleSlackEntries = 1 << 16;

}  // namespace

void SheetCells::expect_more(double factor) {
    if (laying_out_ || over_limits_ || text_over_limit_ || !(factor > 1)) return;
    // A tenth more than the guess, and never beyond what the limits let the sheet keep.
    const double grow = factor * 1.1;
    const auto text = static_cast<std::uint64_t>(static_cast<double>(text_.size()) * grow);
    const auto cells = static_cast<std::uint64_t>(static_cast<double>(entries_.size()) * grow);
    text_.reserve(static_cast<std::size_t>(std::min(text, text_bytes_allowed_)));
    entries_.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(cells, (rows_allowed_ + 1) * kMaxSheetColumns)));
}

void SheetCells::drop_texts() noexcept {
    laying_out_ = false;
    rows_ = SheetRows();
    text_.wipe();
    Entries().swap(entries_);
    ordered_ = true;
    kept_bytes_ = 0;
    kept_entries_ = 0;
}

void SheetCells::expect_range(const std::optional<CellRange>& range, std::uint64_t text_bytes) {
    announced_ = true;
    range_ = range;
    if (range_ && (range_->width() > kMaxSheetColumns || range_->height() > rows_allowed_)) {
        over_limits_ = true;  // build_workbook refuses the sheet; nothing is kept meanwhile
    } else if (range_) {
        // Within the limits, so the cells' offsets may take their room at once.
        laying_out_ = true;
        rows_.start();
        rows_.cell_starts_.reserve(range_->height() * range_->width() + 1);
        rows_.text_.reserve(std::min(text_bytes, text_bytes_allowed_));
    }
}

bool SheetCells::lay_out(std::uint64_t row, std::uint64_t col, const CellValue& value) {
    const std::uint64_t at =
        (row - range_->first_row) * range_->width() + (col - range_->first_col);
    const std::size_t laid_out = rows_.cell_starts_.size() - 1;
    if (at < laid_out) return false;
    // The cells skipped have no value: their texts are empty.
    rows_.cell_starts_.resize(at + 1, rows_.cell_starts_.back());
    append_cell_text(rows_.text_, value);
    rows_.cell_starts_.push_back(static_cast<std::uint32_t>(rows_.text_.size()));
    kept_bytes_ = rows_.text_.size();
    if (kept_bytes_ > text_bytes_allowed_) {
        text_over_limit_ = true;
        drop_texts();
    }
    return true;
}

void SheetCells::lay_out_as_entries() {
    laying_out_ = false;
    base_row_ = range_->first_row;
    base_col_ = range_->first_col;
    const std::uint64_t width = range_->width();
    const std::size_t laid_out = rows_.cell_starts_.size() - 1;
    // Only cells with text become entries: the empty ones laid out in between give the same
    // rows as no entry at all, and a few far-apart cells given out of order must not turn the
    // whole rectangle between them into entries to sort.
    std::size_t with_text = 0;
    for (std::size_t i = 0; i < laid_out; ++i) {
        with_text += rows_.cell_starts_[i + 1] != rows_.cell_starts_[i];
    }
    entries_.reserve(with_text);
    for (std::size_t i = 0; i < laid_out; ++i) {
        if (rows_.cell_starts_[i + 1] == rows_.cell_starts_[i]) continue;
        entries_.push_back(Entry{static_cast<std::int32_t>(i / width),
                                 static_cast<std::int32_t>(i % width), rows_.cell_starts_[i + 1]});
    }
    text_ = std::move(rows_.text_);
    rows_ = SheetRows();
    kept_bytes_ = text_.size();
    kept_entries_ = entries_.size();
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

    if (laying_out_) {
        if (lay_out(row, col, value)) return;
        lay_out_as_entries();
    }
    if (entries_.empty()) {
        base_row_ = row;
        base_col_ = col;
    }
    // Within the range, so at most 50,000 rows and 200 columns from the first cell either way;
    // the differences wrap around to the right negative values.
    const Entry at{static_cast<std::int32_t>(row - base_row_),
                   static_cast<std::int32_t>(col - base_col_), 0};
    if (ordered_ && !entries_.empty() && !before(entries_.back(), at)) ordered_ = false;
    append_cell_text(text_, value);
    entries_.push_back(Entry{at.row, at.col, static_cast<std::uint32_t>(text_.size())});

    if (ordered_) {
        kept_bytes_ = text_.size();
        kept_entries_ = entries_.size();
        if (kept_bytes_ > text_bytes_allowed_) {
            text_over_limit_ = true;
            drop_texts();
        }
    } else if (text_.size() > 2 * kept_bytes_ + kSettleSlackBytes ||
               entries_.size() > 2 * kept_entries_ + kSettleSlackEntries) {
        settle();
    }
}

void SheetCells::settle() {
    if (ordered_) return;
    // Positions in order; of several values at one position the last one given comes last.
    std::vector<std::uint32_t> order(entries_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return before(entries_[a], entries_[b]);
    });

    const auto start = [&](std::uint32_t i) { return i == 0 ? 0 : entries_[i - 1].end; };
    const auto replaced = [&](std::size_t k) {
        return k + 1 < order.size() && !before(entries_[order[k]], entries_[order[k + 1]]);
    };
    std::uint64_t kept_bytes = 0;
    std::size_t kept_entries = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (replaced(k)) continue;
        kept_bytes += entries_[order[k]].end - start(order[k]);
        ++kept_entries;
    }
    if (kept_bytes > text_bytes_allowed_) {
        text_over_limit_ = true;
        drop_texts();
        return;
    }

    SecretString text;
    Entries entries;
    text.reserve(kept_bytes);
    entries.reserve(kept_entries);
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (replaced(k)) continue;
        const Entry& entry = entries_[order[k]];
        const std::uint32_t from = start(order[k]);
        text.append(text_, from, entry.end - from);
        entries.push_back(Entry{entry.row, entry.col, static_cast<std::uint32_t>(text.size())});
    }
    text_.swap(text);
    entries_.swap(entries);
    ordered_ = true;
    kept_bytes_ = text_.size();
    kept_entries_ = entries_.size();
}

bool SheetCells::text_over_limit() {
    settle();
    return text_over_limit_;
}

std::uint64_t SheetCells::text_bytes() {
    settle();
    return kept_bytes_;
}

SheetRows SheetCells::take_rows() {
    SheetRows rows;
    settle();
    if (!range_ || over_limits_ || text_over_limit_) return rows;
    if (laying_out_) {
        // Laid out up to the last cell given; those after it are empty.
        const std::uint64_t cells = range_->height() * range_->width();
        rows_.cell_starts_.resize(cells + 1, rows_.cell_starts_.back());
        rows_.row_starts_.reserve(range_->height() + 1);
        for (std::uint64_t row = 1; row <= range_->height(); ++row) {
            rows_.row_starts_.push_back(static_cast<std::uint32_t>(row * range_->width()));
        }
        rows = std::move(rows_);
        drop_texts();
        return rows;
    }

    // The range's cells row by row; each takes the end of its text, or stays as long as nothing
    // (its start) where no value was given. The texts are already in this order.
    const std::uint64_t width = range_->width();
    const std::uint64_t cells = range_->height() * width;
    rows.row_starts_.reserve(range_->height() + 1);
    for (std::uint64_t row = 0; row <= range_->height(); ++row) {
        rows.row_starts_.push_back(static_cast<std::uint32_t>(row * width));
    }
    rows.cell_starts_.reserve(cells + 1);
    rows.cell_starts_.push_back(0);
    std::uint32_t end = 0;
    auto entry = entries_.begin();
    for (std::uint64_t row = 0; row < range_->height(); ++row) {
        const std::uint64_t absolute_row = range_->first_row + row;
        for (std::uint64_t col = 0; col < width; ++col) {
            if (entry != entries_.end() && base_row_ + entry->row == absolute_row &&
                base_col_ + entry->col == range_->first_col + col) {
                end = entry->end;
                ++entry;
            }
            rows.cell_starts_.push_back(end);
        }
    }
    rows.text_ = std::move(text_);
    drop_texts();
    return rows;
}

// ---- build_workbook ----------------------------------------------------------------------------

SheetCells WorkbookBuilder::next_cells() const {
    return SheetCells(kMaxWorkbookRows - total_rows_, kMaxWorkbookTextBytes - text_bytes_);
}

void WorkbookBuilder::add(std::string name, SheetCells& cells) {
    if (refusal_) return;
    Sheet sheet;
    sheet.name = std::move(name);
    if (const auto& range = cells.used_range()) {
        if (range->width() > kMaxSheetColumns) {
            refusal_ = SheetError::too_big(too_many_columns_detail(sheet.name));
            return;
        }
        total_rows_ += range->height();
        if (total_rows_ > kMaxWorkbookRows) {
            refusal_ = SheetError::too_big(std::string(kMoreThanMaxRows));
            return;
        }
        if (cells.text_over_limit()) {
            refusal_ = SheetError::too_big(std::string(kExpandsTooFar));
            return;
        }
        text_bytes_ += cells.text_bytes();
        sheet.first_row = range->first_row;
        sheet.first_col = range->first_col;
        sheet.rows = cells.take_rows();
    }
    workbook_.sheets.push_back(std::move(sheet));  // empty sheets are kept
}

std::expected<Workbook, SheetError> WorkbookBuilder::finish(const WorkbookProtection& protection,
                                                            bool encrypted) && {
    if (refusal_) return std::unexpected(std::move(*refusal_));
    if (workbook_.sheets.empty()) return std::unexpected(SheetError::no_sheets());
    workbook_.protection = protection;
    workbook_.encrypted = encrypted;
    return std::move(workbook_);
}

std::expected<Workbook, SheetError> build_workbook(WorkbookReader& reader,
                                                   const WorkbookProtection& protection,
                                                   bool encrypted) {
    WorkbookBuilder builder;
    for (std::size_t index = 0; index < reader.sheet_count() && !builder.refused(); ++index) {
        SheetCells cells = builder.next_cells();
        if (!reader.read_sheet(index, cells)) continue;  // unreadable sheets are left out
        builder.add(reader.sheet_name(index), cells);
    }
    return std::move(builder).finish(protection, encrypted);
}

}  // namespace quillnest
