#include "state/search_index.h"

#include <string.h>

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

site::WebsiteKeys BrowserSite::keys() const noexcept {
    const std::string_view text = host.view();
    site::WebsiteKeys keys;
    keys.host = text;
    keys.port = port;
    keys.host_is_ip = host_is_ip;
    keys.scheme = scheme;
    keys.key = text.substr(key_start);
    if (domain_start)
        keys.domain = text.substr(*domain_start);
    return keys;
}

std::vector<BrowserSite> browser_sites(std::span<const SecretString> websites) {
    std::vector<BrowserSite> sites;
    for (const SecretString& website : websites) {
        std::optional<site::NormalizedWebsite> normalized = site::normalize_website(website.view());
        if (!normalized)
            continue;
        BrowserSite out;
        out.host = SecretString(std::string_view(normalized->host));
        // The normalised host is as private as the website it came from.
        secure_wipe(normalized->host.data(), normalized->host.size());
        const site::WebsiteKeys keys = site::website_keys(*normalized, out.host.view());
        out.port = keys.port;
        out.host_is_ip = keys.host_is_ip;
        out.scheme = keys.scheme;
        out.key_start = static_cast<std::uint32_t>(keys.key.data() - keys.host.data());
        if (keys.domain)
            out.domain_start = static_cast<std::uint32_t>(keys.domain->data() - keys.host.data());
        sites.push_back(std::move(out));
    }
    return sites;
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
    append_summary_json(row.summary_json, entry.id.view(), row.title.view(), row.site.view(),
                        entry.username.view(), !entry.password.empty());
    row.browser_sites = browser_sites(entry.websites);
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
    append_summary_json(row.summary_json, login.id.view(), row.title.view(), row.site.view(),
                        login_name(login), !login.password.empty());
    row.browser_sites = browser_sites(login.websites);
    return row;
}

SecretString search_text(std::string_view query) {
    return lower(text::trim(query));
}

SessionIndex SessionIndex::of_rows(std::vector<IndexRow> rows) {
    SessionIndex index;
    std::size_t search_bytes = 0;
    std::size_t json_bytes = 0;
    for (const IndexRow& row : rows) {
        search_bytes += row.search.size();
        json_bytes += row.summary_json.size();
    }
    index.search_.reserve(search_bytes);
    index.json_.reserve(json_bytes);
    index.search_spans_.reserve(rows.size());
    index.json_spans_.reserve(rows.size());
    index.field_ends_.reserve(rows.size());
    index.field_counts_.reserve(rows.size());
    index.titles_.reserve(rows.size());
    index.title_keys_.reserve(rows.size());
    index.sites_.reserve(rows.size());
    index.browser_sites_.reserve(rows.size());
    for (IndexRow& row : rows)
        index.place(index.size(), std::move(row));
    index.order_.resize(index.size());
    for (std::uint32_t i = 0; i < index.order_.size(); ++i)
        index.order_[i] = i;
    std::stable_sort(index.order_.begin(), index.order_.end(),
                     [&keys = index.title_keys_](std::uint32_t a, std::uint32_t b) {
                         return keys[a].view() < keys[b].view();
                     });
    return index;
}

SessionIndex SessionIndex::of_entries(std::span<const VaultEntry> entries) {
    std::vector<IndexRow> rows;
    rows.reserve(entries.size());
    for (const VaultEntry& entry : entries)
        rows.push_back(make_row(entry));
    return of_rows(std::move(rows));
}

SessionIndex SessionIndex::of_logins(std::span<const Login> logins) {
    std::vector<IndexRow> rows;
    rows.reserve(logins.size());
    for (const Login& login : logins)
        rows.push_back(make_row(login));
    return of_rows(std::move(rows));
}

std::string_view SessionIndex::summary_json(std::size_t index) const noexcept {
    const Span span = json_spans_[index];
    return json_.view().substr(span.start, span.end - span.start);
}

bool SessionIndex::matches(std::size_t index, std::string_view needle,
                           std::uint64_t at) const noexcept {
    const std::uint64_t offset = at - search_spans_[index].start;
    const auto& ends = field_ends_[index];
    std::uint64_t field_start = 0;
    for (std::uint8_t i = 0; i < field_counts_[index]; ++i) {
        if (offset < ends[i])
            return offset >= field_start && offset + needle.size() <= ends[i];
        field_start = ends[i];
    }
    return false;
}

std::vector<std::uint32_t> SessionIndex::select(std::string_view search) const {
    if (search.empty())
        return order_;
    // One pass over every row's fields; a hit marks its row, and the search goes on after it.
    std::vector<std::uint8_t> hit(size(), 0);
    const char* const base = search_.data();
    const std::uint64_t total = search_.size();
    std::uint64_t from = 0;
    while (from < total) {
        const void* found = ::memmem(base + from, total - from, search.data(), search.size());
        if (found == nullptr)
            break;
        const auto at = static_cast<std::uint64_t>(static_cast<const char*>(found) - base);
        const auto after = std::upper_bound(
            search_spans_.begin(), search_spans_.end(), at,
            [](std::uint64_t value, const Span& span) { return value < span.start; });
        const auto row = static_cast<std::size_t>(after - search_spans_.begin()) - 1;
        if (matches(row, search, at)) {
            hit[row] = 1;
            from = search_spans_[row].end;
        } else {
            from = at + 1;
        }
    }
    std::vector<std::uint32_t> selected;
    for (std::uint32_t index : order_) {
        if (hit[index])
            selected.push_back(index);
    }
    return selected;
}

SecretString SessionIndex::list_json(std::span<const std::uint32_t> selected) const {
    std::size_t bytes = 2 + selected.size();
    for (std::uint32_t index : selected)
        bytes += json_spans_[index].end - json_spans_[index].start;
    SecretString out;
    out.reserve(bytes);
    out.push_back('[');
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        out.append(summary_json(selected[i]));
    }
    out.push_back(']');
    return out;
}

void SessionIndex::place(std::size_t index, IndexRow&& row) {
    // Replacing: the texts of later rows move by the change in length.
    const auto splice = [index](SecretString& buffer, std::vector<Span>& spans,
                                std::string_view text) {
        if (index == spans.size()) {
            const std::uint64_t start = buffer.size();
            buffer.append(text);
            spans.push_back(Span{start, buffer.size()});
            return;
        }
        const Span old = spans[index];
        buffer.replace(old.start, old.end - old.start, text);
        const auto delta =
            static_cast<std::int64_t>(text.size()) - static_cast<std::int64_t>(old.end - old.start);
        spans[index].end = old.start + text.size();
        for (std::size_t i = index + 1; i < spans.size(); ++i) {
            spans[i].start += delta;
            spans[i].end += delta;
        }
    };
    if (index == size()) {
        // Room first, so that nothing below can fail half way.
        search_spans_.reserve(index + 1);
        json_spans_.reserve(index + 1);
        field_ends_.reserve(index + 1);
        field_counts_.reserve(index + 1);
        titles_.reserve(index + 1);
        title_keys_.reserve(index + 1);
        sites_.reserve(index + 1);
        browser_sites_.reserve(index + 1);
        search_.reserve(search_.size() + row.search.size());
        json_.reserve(json_.size() + row.summary_json.size());
        splice(search_, search_spans_, row.search.view());
        splice(json_, json_spans_, row.summary_json.view());
        field_ends_.push_back(row.field_ends);
        field_counts_.push_back(row.field_count);
        titles_.push_back(std::move(row.title));
        title_keys_.push_back(std::move(row.title_key));
        sites_.push_back(std::move(row.site));
        browser_sites_.push_back(std::move(row.browser_sites));
        return;
    }
    search_.reserve(search_.size() + row.search.size());
    json_.reserve(json_.size() + row.summary_json.size());
    splice(search_, search_spans_, row.search.view());
    splice(json_, json_spans_, row.summary_json.view());
    field_ends_[index] = row.field_ends;
    field_counts_[index] = row.field_count;
    titles_[index] = std::move(row.title);
    title_keys_[index] = std::move(row.title_key);
    sites_[index] = std::move(row.site);
    browser_sites_[index] = std::move(row.browser_sites);
}

void SessionIndex::insert_in_order(std::uint32_t index) {
    // Sorted by (title_key, position), which is what the stable sort gives.
    const auto before = [this](std::uint32_t a, std::uint32_t b) {
        const std::string_view ka = title_keys_[a].view();
        const std::string_view kb = title_keys_[b].view();
        return ka != kb ? ka < kb : a < b;
    };
    order_.insert(std::lower_bound(order_.begin(), order_.end(), index, before), index);
}

void SessionIndex::remove_from_order(std::uint32_t index) noexcept {
    order_.erase(std::find(order_.begin(), order_.end(), index));
}

void SessionIndex::append(IndexRow row) {
    order_.reserve(order_.size() + 1);
    place(size(), std::move(row));
    insert_in_order(static_cast<std::uint32_t>(size() - 1));
}

void SessionIndex::replace(std::size_t index, IndexRow row) {
    // Room first: nothing after it allocates, so a failure leaves the index as it was.
    search_.reserve(search_.size() + row.search.size());
    json_.reserve(json_.size() + row.summary_json.size());
    remove_from_order(static_cast<std::uint32_t>(index));
    place(index, std::move(row));
    insert_in_order(static_cast<std::uint32_t>(index));
}

void SessionIndex::erase(std::span<const std::size_t> indexes) {
    if (indexes.empty())
        return;
    std::vector<bool> removed(size(), false);
    for (std::size_t index : indexes)
        removed[index] = true;
    // Positions after each removed row move down by the number of removed rows before them.
    std::vector<std::uint32_t> shift(size(), 0);
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < size(); ++i) {
        shift[i] = count;
        if (removed[i])
            ++count;
    }
    // The only allocations come first, so a failure leaves the index as it was; the kept rows
    // then move down in place with moves that cannot throw.
    SecretString search;
    search.reserve(search_.size());
    SecretString json;
    json.reserve(json_.size());
    std::vector<std::uint32_t> order;
    order.reserve(order_.size() - count);
    const auto copy_span = [](SecretString& to, const SecretString& from, Span span) {
        const std::uint64_t start = to.size();
        to.append(from.view().substr(span.start, span.end - span.start));
        return Span{start, to.size()};
    };
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size(); ++i) {
        if (removed[i])
            continue;
        search_spans_[kept] = copy_span(search, search_, search_spans_[i]);
        json_spans_[kept] = copy_span(json, json_, json_spans_[i]);
        if (kept != i) {
            field_ends_[kept] = field_ends_[i];
            field_counts_[kept] = field_counts_[i];
            titles_[kept] = std::move(titles_[i]);
            title_keys_[kept] = std::move(title_keys_[i]);
            sites_[kept] = std::move(sites_[i]);
            browser_sites_[kept] = std::move(browser_sites_[i]);
        }
        ++kept;
    }
    for (std::uint32_t index : order_) {
        if (!removed[index])
            order.push_back(index - shift[index]);
    }
    search_spans_.resize(kept);
    json_spans_.resize(kept);
    field_ends_.resize(kept);
    field_counts_.resize(kept);
    titles_.resize(kept);
    title_keys_.resize(kept);
    sites_.resize(kept);
    browser_sites_.resize(kept);
    search_ = std::move(search);
    json_ = std::move(json);
    order_ = std::move(order);
}

}  // namespace quillnest::state
