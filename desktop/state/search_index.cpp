#include "state/search_index.h"

#include <algorithm>
#include <cassert>

#include "mapping/text.h"
#include "state/entries.h"

namespace quillnest::state {

namespace {

// Appends the text lower-cased. ASCII, the common case, is lower-cased here (full lower-casing
// maps only A to Z in it); anything else goes through the locale-independent full rules.
void append_lower(SecretString& out, std::string_view value) {
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        out.append(text::lower_case(value));
        return;
    }
    const std::size_t start = out.size();
    out.append(value.data(), value.size());
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z')
            out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
}

SecretString lower(std::string_view value) {
    SecretString out;
    append_lower(out, value);
    return out;
}

// Builds the search column field by field.
class SearchFields {
public:
    explicit SearchFields(IndexRow& row) : row_(row) {}

    void add(std::string_view value) {
        append_lower(row_.search, value);
        end_field();
    }

    void add_websites(std::span<const SecretString> websites) {
        for (std::size_t i = 0; i < websites.size(); ++i) {
            if (i > 0)
                row_.search.push_back(' ');
            append_lower(row_.search, websites[i].view());
        }
        end_field();
    }

private:
    void end_field() {
        assert(row_.field_count < row_.field_ends.size());
        row_.field_ends[row_.field_count++] = static_cast<std::uint32_t>(row_.search.size());
    }

    IndexRow& row_;
};

void set_title(IndexRow& row, SecretString title, std::string site) {
    row.title_key = lower(title.view());
    row.title = std::move(title);
    row.site = SecretString(std::string_view(site));
}

}  // namespace

bool IndexRow::matches(std::string_view needle) const noexcept {
    const std::string_view haystack = search.view();
    std::size_t from = 0;
    while (true) {
        const std::size_t at = haystack.find(needle, from);
        if (at == std::string_view::npos)
            return false;
        // The field the hit starts in; it counts only when it ends there too.
        std::size_t field_start = 0;
        for (std::uint8_t i = 0; i < field_count; ++i) {
            if (at < field_ends[i]) {
                if (at + needle.size() <= field_ends[i] && at >= field_start)
                    return true;
                break;
            }
            field_start = field_ends[i];
        }
        from = at + 1;
    }
}

IndexRow make_row(const VaultEntry& entry) {
    IndexRow row;
    SearchFields fields(row);
    fields.add(entry.title.view());
    fields.add(entry.username.view());
    fields.add(entry.notes.view());
    fields.add_websites(entry.websites);
    std::string site = first_website_host(entry.websites);
    SecretString title = entry.title.empty() ? SecretString(std::string_view(site)) : entry.title;
    set_title(row, std::move(title), std::move(site));
    return row;
}

IndexRow make_row(const Login& login) {
    IndexRow row;
    SearchFields fields(row);
    fields.add(login.title.view());
    fields.add(login.username.view());
    fields.add(login.email.view());
    fields.add(login.notes.view());
    fields.add_websites(login.websites);
    set_title(row, display_title(login), first_website_host(login.websites));
    return row;
}

SecretString search_text(std::string_view query) { return lower(text::trim(query)); }

SessionIndex SessionIndex::of_entries(std::span<const VaultEntry> entries) {
    SessionIndex index;
    index.rows_.reserve(entries.size());
    for (const VaultEntry& entry : entries)
        index.rows_.push_back(make_row(entry));
    index.order_.resize(index.rows_.size());
    for (std::uint32_t i = 0; i < index.order_.size(); ++i)
        index.order_[i] = i;
    std::stable_sort(index.order_.begin(), index.order_.end(),
                     [&rows = index.rows_](std::uint32_t a, std::uint32_t b) {
                         return rows[a].title_key.view() < rows[b].title_key.view();
                     });
    return index;
}

SessionIndex SessionIndex::of_logins(std::span<const Login> logins) {
    SessionIndex index;
    index.rows_.reserve(logins.size());
    for (const Login& login : logins)
        index.rows_.push_back(make_row(login));
    index.order_.resize(index.rows_.size());
    for (std::uint32_t i = 0; i < index.order_.size(); ++i)
        index.order_[i] = i;
    std::stable_sort(index.order_.begin(), index.order_.end(),
                     [&rows = index.rows_](std::uint32_t a, std::uint32_t b) {
                         return rows[a].title_key.view() < rows[b].title_key.view();
                     });
    return index;
}

std::vector<std::uint32_t> SessionIndex::select(std::string_view search) const {
    if (search.empty())
        return order_;
    std::vector<std::uint32_t> selected;
    for (std::uint32_t index : order_) {
        if (rows_[index].matches(search))
            selected.push_back(index);
    }
    return selected;
}

void SessionIndex::insert_in_order(std::uint32_t index) {
    // Sorted by (title_key, position), which is what the stable sort gives.
    const auto before = [this](std::uint32_t a, std::uint32_t b) {
        const std::string_view ka = rows_[a].title_key.view();
        const std::string_view kb = rows_[b].title_key.view();
        return ka != kb ? ka < kb : a < b;
    };
    order_.insert(std::lower_bound(order_.begin(), order_.end(), index, before), index);
}

void SessionIndex::remove_from_order(std::uint32_t index) noexcept {
    order_.erase(std::find(order_.begin(), order_.end(), index));
}

void SessionIndex::append(IndexRow row) {
    order_.reserve(order_.size() + 1);
    rows_.push_back(std::move(row));
    insert_in_order(static_cast<std::uint32_t>(rows_.size() - 1));
}

void SessionIndex::replace(std::size_t index, IndexRow row) {
    remove_from_order(static_cast<std::uint32_t>(index));
    rows_[index] = std::move(row);
    insert_in_order(static_cast<std::uint32_t>(index));
}

void SessionIndex::erase(std::span<const std::size_t> indexes) {
    if (indexes.empty())
        return;
    // Positions after each removed row move down by the number of removed rows before them.
    std::vector<std::uint32_t> shift(rows_.size() + 1, 0);
    std::vector<bool> removed(rows_.size(), false);
    for (std::size_t index : indexes)
        removed[index] = true;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        shift[i] = count;
        if (removed[i])
            ++count;
    }
    std::vector<std::uint32_t> order;
    order.reserve(order_.size() - indexes.size());
    for (std::uint32_t index : order_) {
        if (!removed[index])
            order.push_back(index - shift[index]);
    }
    std::vector<IndexRow> rows;
    rows.reserve(rows_.size() - indexes.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!removed[i])
            rows.push_back(std::move(rows_[i]));
    }
    rows_ = std::move(rows);
    order_ = std::move(order);
}

}  // namespace quillnest::state
