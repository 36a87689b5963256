#include "state/search_index.h"

#include <string.h>

#include <cstring>

#include <algorithm>
#include <cassert>
#include <thread>

#include "common/utf8.h"
#include "mapping/text.h"
#include "state/entries.h"

namespace quillnest::state {

namespace {

// Rows per thread below which a build stays on one thread.
constexpr std::size_t kMinRowsPerThread = 4096;
constexpr std::size_t kMaxBuildThreads = 8;

bool is_ascii(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text lower-cased into `out`, which has room for lower_size(value) bytes; gives the end.
// ASCII, the common case, is lower-cased here (full lower-casing maps only A to Z in it);
// anything else goes through the locale-independent full rules.
char* write_lower(char* out, std::string_view value) {
    if (!is_ascii(value)) {
        const SecretString lowered = text::lower_case(value);
        return std::copy(lowered.begin(), lowered.end(), out);
    }
    for (char c : value)
        *out++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

std::size_t lower_size(std::string_view value) {
    return is_ascii(value) ? value.size() : text::lower_case(value).size();
}

SecretString lower(std::string_view value) {
    SecretString out;
    out.resize(lower_size(value));
    write_lower(out.data(), value);
    return out;
}

// The search fields of a login, piece by piece: part(text, after_space) for each piece (the
// websites are one field, joined with one space), end() after each field.
template <class Part, class End>
void visit_websites(std::span<const SecretString> websites, Part& part, End& end) {
    for (std::size_t i = 0; i < websites.size(); ++i)
        part(websites[i].view(), i > 0);
    end();
}

template <class Part, class End>
void visit_search(const VaultEntry& entry, Part part, End end) {
    part(entry.title.view(), false);
    end();
    part(entry.username.view(), false);
    end();
    part(entry.notes.view(), false);
    end();
    visit_websites(entry.websites, part, end);
}

template <class Part, class End>
void visit_search(const Login& login, Part part, End end) {
    part(login.title.view(), false);
    end();
    part(login.username.view(), false);
    end();
    part(login.email.view(), false);
    end();
    part(login.notes.view(), false);
    end();
    visit_websites(login.websites, part, end);
}

constexpr std::uint8_t fields_of(const VaultEntry*) { return 4; }
constexpr std::uint8_t fields_of(const Login*) { return 5; }

template <class Source>
std::size_t search_size(const Source& source) {
    std::size_t size = 0;
    visit_search(
        source, [&](std::string_view text, bool after_space) {
            size += (after_space ? 1 : 0) + lower_size(text);
        },
        [] {});
    return size;
}

// Writes the login's search fields at `out` and their ends (relative to `out`) at `ends`.
template <class Source>
void write_search(const Source& source, char* out, std::uint32_t* ends) {
    char* at = out;
    visit_search(
        source,
        [&](std::string_view text, bool after_space) {
            if (after_space)
                *at++ = ' ';
            at = write_lower(at, text);
        },
        [&] { *ends++ = static_cast<std::uint32_t>(at - out); });
}

std::string_view slice(const SecretString& buffer, const std::vector<std::uint64_t>& starts,
                       std::size_t index) noexcept {
    return buffer.view().substr(starts[index], starts[index + 1] - starts[index]);
}

BrowserSite browser_site(site::NormalizedWebsite& normalized) {
    BrowserSite out;
    out.host = SecretString(std::string_view(normalized.host));
    const site::WebsiteKeys keys = site::website_keys(normalized, out.host.view());
    out.port = keys.port;
    out.host_is_ip = keys.host_is_ip;
    out.scheme = keys.scheme;
    out.key_start = static_cast<std::uint32_t>(keys.key.data() - keys.host.data());
    if (keys.domain)
        out.domain_start = static_cast<std::uint32_t>(keys.domain->data() - keys.host.data());
    return out;
}

// The list's site (first_website_host) and the browser's sites of a login's websites, each
// website normalised once.
template <class AddSite>
std::string sites_of(std::span<const SecretString> websites, AddSite add_site) {
    std::optional<std::string> first;
    for (const SecretString& website : websites) {
        std::optional<site::NormalizedWebsite> normalized = site::normalize_website(website.view());
        if (!normalized)
            continue;
        if (!first)
            first = normalized->display_host();
        add_site(browser_site(*normalized));
        // The normalised host is as private as the website it came from.
        secure_wipe(normalized->host.data(), normalized->host.size());
    }
    if (first)
        return std::move(*first);
    return websites.empty() ? std::string() : std::string(websites.front().view());
}

SecretString title_of(const VaultEntry& entry, std::string_view site) {
    return entry.title.empty() ? SecretString(site) : entry.title;
}

SecretString title_of(const Login& login, std::string_view) { return display_title(login); }

std::span<const SecretString> websites_of(const VaultEntry& entry) { return entry.websites; }
std::span<const SecretString> websites_of(const Login& login) { return login.websites; }

struct SummaryFields {
    std::string_view id;
    std::string_view username;
    bool has_password;
};

SummaryFields summary_fields(const VaultEntry& entry) noexcept {
    return {entry.id.view(), entry.username.view(), !entry.password.empty()};
}

SummaryFields summary_fields(const Login& login) noexcept {
    return {login.id.view(), login_name(login), !login.password.empty()};
}

// At least the bytes of the id and the username a summary shows, without working them out.
std::size_t summary_bound(const VaultEntry& entry) noexcept {
    return entry.id.size() + entry.username.size();
}

std::size_t summary_bound(const Login& login) noexcept {
    return login.id.size() + std::max(login.username.size(), login.email.size());
}

// Runs work(first, last) over [0, count) in parts, on several threads when the count is large.
template <class Work>
void in_parts(std::size_t count, std::size_t parts, Work work) {
    if (parts <= 1) {
        work(std::size_t{0}, count, std::size_t{0});
        return;
    }
    std::vector<std::jthread> threads;
    for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t first = count * k / parts, last = count * (k + 1) / parts;
        try {
            threads.emplace_back(work, first, last, k);
        } catch (const std::system_error&) {
            work(first, last, k);  // no thread to be had: this one does the part
        }
    }
    work(std::size_t{0}, count / parts, std::size_t{0});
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
    (void)sites_of(websites, [&](BrowserSite site) { sites.push_back(std::move(site)); });
    return sites;
}

namespace {

template <class Source>
IndexRow make_row_of(const Source& source) {
    IndexRow row;
    row.field_count = fields_of(static_cast<const Source*>(nullptr));
    row.search.resize(search_size(source));
    write_search(source, row.search.data(), row.field_ends.data());
    std::string site = sites_of(websites_of(source), [&](BrowserSite browser) {
        row.browser_sites.push_back(std::move(browser));
    });
    row.title = title_of(source, site);
    row.site = SecretString(std::string_view(site));
    secure_wipe(site.data(), site.size());
    return row;
}

}  // namespace

IndexRow make_row(const VaultEntry& entry) { return make_row_of(entry); }
IndexRow make_row(const Login& login) { return make_row_of(login); }

SecretString search_text(std::string_view query) {
    return lower(text::trim(query));
}

template <class Source>
SessionIndex SessionIndex::of_sources(std::span<const Source> sources) {
    SessionIndex index;
    const std::size_t count = sources.size();
    index.field_count_ = fields_of(static_cast<const Source*>(nullptr));
    const std::size_t parts = std::clamp<std::size_t>(
        count / kMinRowsPerThread, 1,
        std::min<std::size_t>(kMaxBuildThreads, std::max(1u, std::thread::hardware_concurrency())));

    // Each part of the rows, built on its own thread, then joined: titles, sites, the browser's
    // sites and the sort keys.
    struct Part {
        std::size_t first = 0;  // the part's first row
        // Room for what the part will hold, as near as it can be told without the work itself
        // (each website gives at most one browser's site; a title is the login's own or its
        // first website's host): growing these lists would move them again and again.
        std::size_t websites = 0, title_bound = 0;
        SecretString titles, sites, keys;
        std::vector<std::uint64_t> title_ends, site_ends, key_ends;
        Column<BrowserSite> browser;
        std::vector<std::uint32_t> browser_ends;
        // Where the part's texts and browser's sites go in the joined columns.
        std::uint64_t titles_at = 0, sites_at = 0, keys_at = 0;
        std::size_t browser_at = 0;
    };
    std::vector<Part> done(parts);

    // The search column is the largest: its size is worked out first, so that every row is
    // lower-cased straight into its place in the one buffer.
    index.search_starts_.resize(count + 1);
    in_parts(count, parts, [&](std::size_t first, std::size_t last, std::size_t k) {
        Part& part = done[k];
        for (std::size_t i = first; i < last; ++i) {
            index.search_starts_[i + 1] = search_size(sources[i]);
            const auto sites = websites_of(sources[i]);
            part.websites += sites.size();
            part.title_bound += std::max(sources[i].title.size(),
                                         sites.empty() ? std::size_t{0} : sites.front().size());
        }
    });
    for (std::size_t i = 0; i < count; ++i)
        index.search_starts_[i + 1] += index.search_starts_[i];
    index.search_.resize(index.search_starts_[count]);
    index.field_ends_.resize(count * index.field_count_);

    in_parts(count, parts, [&](std::size_t first, std::size_t last, std::size_t k) {
        Part& part = done[k];
        part.first = first;
        for (auto* ends : {&part.title_ends, &part.site_ends, &part.key_ends})
            ends->reserve(last - first);
        part.browser_ends.reserve(last - first);
        part.browser.reserve(part.websites);
        for (SecretString* text : {&part.titles, &part.sites, &part.keys})
            text->reserve(part.title_bound);
        for (std::size_t i = first; i < last; ++i) {
            const Source& source = sources[i];
            write_search(source, index.search_.data() + index.search_starts_[i],
                         index.field_ends_.data() + i * index.field_count_);
            std::string site = sites_of(websites_of(source), [&](BrowserSite browser) {
                part.browser.push_back(std::move(browser));
            });
            const SecretString title = title_of(source, site);
            part.titles.append(title.view());
            part.sites.append(site);
            secure_wipe(site.data(), site.size());
            const std::size_t key_at = part.keys.size();
            part.keys.resize(key_at + lower_size(title.view()));
            write_lower(part.keys.data() + key_at, title.view());
            part.title_ends.push_back(part.titles.size());
            part.site_ends.push_back(part.sites.size());
            part.key_ends.push_back(part.keys.size());
            part.browser_ends.push_back(static_cast<std::uint32_t>(part.browser.size()));
        }
    });

    // Each part is copied into its place in the columns on its own thread: one thread copying
    // them all took a quarter of the build for 100,000 logins.
    std::uint64_t title_bytes = 0, site_bytes = 0, key_bytes = 0;
    std::size_t browser_count = 0;
    for (Part& part : done) {
        part.titles_at = title_bytes;
        part.sites_at = site_bytes;
        part.keys_at = key_bytes;
        part.browser_at = browser_count;
        title_bytes += part.titles.size();
        site_bytes += part.sites.size();
        key_bytes += part.keys.size();
        browser_count += part.browser.size();
    }
    index.titles_.resize(title_bytes);
    index.sites_.resize(site_bytes);
    index.browser_sites_.resize(browser_count);
    index.title_starts_.resize(count + 1);
    index.site_starts_.resize(count + 1);
    index.browser_starts_.resize(count + 1);
    SecretString keys;  // the titles lower-cased: the sort's keys, kept only for the sort
    keys.resize(key_bytes);
    std::vector<std::uint64_t> key_starts(count + 1);
    in_parts(parts, parts, [&](std::size_t, std::size_t, std::size_t k) {
        Part& part = done[k];
        std::copy(part.titles.begin(), part.titles.end(), index.titles_.data() + part.titles_at);
        std::copy(part.sites.begin(), part.sites.end(), index.sites_.data() + part.sites_at);
        std::copy(part.keys.begin(), part.keys.end(), keys.data() + part.keys_at);
        for (std::size_t j = 0; j < part.title_ends.size(); ++j) {
            const std::size_t row = part.first + j + 1;
            index.title_starts_[row] = part.titles_at + part.title_ends[j];
            index.site_starts_[row] = part.sites_at + part.site_ends[j];
            key_starts[row] = part.keys_at + part.key_ends[j];
            index.browser_starts_[row] =
                static_cast<std::uint32_t>(part.browser_at + part.browser_ends[j]);
        }
        std::move(part.browser.begin(), part.browser.end(),
                  index.browser_sites_.begin() + static_cast<std::ptrdiff_t>(part.browser_at));
        part = Part();  // released as soon as it is copied
    });

    // The list's order: by lower-cased title, ties in session order. Each part's rows are
    // sorted on their own thread, then the sorted runs are merged, earlier runs first on ties.
    index.order_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
        index.order_[i] = i;
    const auto by_key = [&](std::uint32_t a, std::uint32_t b) {
        return slice(keys, key_starts, a) < slice(keys, key_starts, b);
    };
    std::vector<std::size_t> run_starts(parts + 1);
    for (std::size_t k = 0; k <= parts; ++k)
        run_starts[k] = count * k / parts;
    const auto run = [&](std::size_t k) {
        return index.order_.begin() + static_cast<std::ptrdiff_t>(run_starts[std::min(k, parts)]);
    };
    in_parts(parts, parts, [&](std::size_t, std::size_t, std::size_t k) {
        std::stable_sort(run(k), run(k + 1), by_key);
    });
    for (std::size_t width = 1; width < parts; width *= 2) {
        for (std::size_t k = 0; k + width < parts; k += 2 * width)
            std::inplace_merge(run(k), run(k + width), run(k + 2 * width), by_key);
    }
    return index;
}

SessionIndex SessionIndex::of_entries(std::span<const VaultEntry> entries) {
    return of_sources(entries);
}

SessionIndex SessionIndex::of_logins(std::span<const Login> logins) {
    return of_sources(logins);
}

std::string_view SessionIndex::title(std::size_t index) const noexcept {
    return slice(titles_, title_starts_, index);
}

std::string_view SessionIndex::site(std::size_t index) const noexcept {
    return slice(sites_, site_starts_, index);
}

SecretString SessionIndex::title_key(std::size_t index) const { return lower(title(index)); }

std::span<const BrowserSite> SessionIndex::browser_sites(std::size_t index) const noexcept {
    return std::span(browser_sites_)
        .subspan(browser_starts_[index], browser_starts_[index + 1] - browser_starts_[index]);
}

bool SessionIndex::matches(std::size_t index, std::string_view needle,
                           std::uint64_t at) const noexcept {
    const std::uint64_t offset = at - search_starts_[index];
    const std::uint32_t* ends = field_ends_.data() + index * field_count_;
    std::uint64_t field_start = 0;
    for (std::uint8_t i = 0; i < field_count_; ++i) {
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
        // The row whose part holds `at`: the last whose start is at or before it (rows with no
        // text start where the next one does, and hold nothing).
        const auto after = std::upper_bound(search_starts_.begin(), search_starts_.end() - 1, at);
        const auto row = static_cast<std::size_t>(after - search_starts_.begin()) - 1;
        if (matches(row, search, at)) {
            hit[row] = 1;
            from = search_starts_[row + 1];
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

namespace {

// The list answer's writer: texts with nothing to escape (the common case) are copied in one
// block into a buffer sized up front; any other goes through append_json_string.
class SummaryWriter {
  public:
    explicit SummaryWriter(std::size_t estimate) { out_.resize(estimate); }

    void raw(std::string_view text) {
        room(text.size());
        std::memcpy(out_.data() + used_, text.data(), text.size());
        used_ += text.size();
    }

    void string(std::string_view text) {
        if (!plain(text)) {
            SecretString escaped;
            append_json_string(escaped, text);
            raw(escaped.view());
            return;
        }
        room(text.size() + 2);
        char* at = out_.data() + used_;
        *at++ = '"';
        std::memcpy(at, text.data(), text.size());
        at[text.size()] = '"';
        used_ += text.size() + 2;
    }

    SecretString take() {
        out_.resize(used_);
        return std::move(out_);
    }

  private:
    // No quote, backslash or control character, and valid UTF-8. Eight bytes at a time: a word
    // with none of those and nothing above ASCII is plain at once.
    static bool plain(std::string_view text) noexcept {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        constexpr std::uint64_t kHigh = 0x8080808080808080ull;
        const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        std::size_t i = 0;
        bool ascii = true;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (((word | ((word & ~kHigh) + 0x6060606060606060ull)) & kHigh) != kHigh ||
                has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\')) ||
                (word & kHigh) != 0)
                break;  // something to look at byte by byte from here
        }
        for (; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte < 0x20 || byte == '"' || byte == '\\')
                return false;
            ascii &= byte < 0x80;
        }
        return ascii || utf8::is_valid(text);
    }

    void room(std::size_t bytes) {
        if (used_ + bytes > out_.size())
            out_.resize(std::max(out_.size() * 2, used_ + bytes));
    }

    SecretString out_;
    std::size_t used_ = 0;
};

}  // namespace

template <class Source>
SecretString SessionIndex::summaries_json(std::span<const std::uint32_t> selected,
                                          std::span<const Source> sources) const {
    assert(sources.size() == size());
    // Sized for texts with nothing to escape, so it is written without growing.
    std::size_t bytes = 2;
    for (std::uint32_t index : selected)
        bytes += 72 + summary_bound(sources[index]) + title(index).size() + site(index).size();
    // Exactly what append_summary_json writes.
    SummaryWriter out(bytes);
    out.raw("[");
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const std::uint32_t index = selected[i];
        const SummaryFields fields = summary_fields(sources[index]);
        out.raw(i > 0 ? ",{\"id\":" : "{\"id\":");
        out.string(fields.id);
        out.raw(",\"title\":");
        out.string(title(index));
        out.raw(",\"site\":");
        out.string(site(index));
        out.raw(",\"username\":");
        out.string(fields.username);
        out.raw(fields.has_password ? ",\"has_password\":true}" : ",\"has_password\":false}");
    }
    out.raw("]");
    return out.take();
}

SecretString SessionIndex::list_json(std::span<const std::uint32_t> selected,
                                     std::span<const VaultEntry> entries) const {
    return summaries_json(selected, entries);
}

SecretString SessionIndex::list_json(std::span<const std::uint32_t> selected,
                                     std::span<const Login> logins) const {
    return summaries_json(selected, logins);
}

namespace {

// Replaces element `index`'s part of a column (buffer and starts, starts.size() == rows + 1) with
// `text`, or appends it when index is the row count; later rows' starts move by the change.
template <class Buffer, class Starts, class Text>
void splice(Buffer& buffer, Starts& starts, std::size_t index, Text& text) {
    using Offset = typename Starts::value_type;
    if (index + 1 == starts.size()) {
        buffer.insert(buffer.end(), std::make_move_iterator(text.begin()),
                      std::make_move_iterator(text.end()));
        starts.push_back(static_cast<Offset>(buffer.size()));
        return;
    }
    const auto first = static_cast<std::ptrdiff_t>(starts[index]);
    const auto last = static_cast<std::ptrdiff_t>(starts[index + 1]);
    const auto delta = static_cast<std::ptrdiff_t>(text.size()) - (last - first);
    if (delta > 0) {
        buffer.insert(buffer.begin() + last, static_cast<std::size_t>(delta),
                      typename Buffer::value_type());
    } else if (delta < 0) {
        buffer.erase(buffer.begin() + last + delta, buffer.begin() + last);
    }
    std::move(text.begin(), text.end(), buffer.begin() + first);
    for (std::size_t i = index + 1; i < starts.size(); ++i)
        starts[i] = static_cast<Offset>(static_cast<std::ptrdiff_t>(starts[i]) + delta);
}

}  // namespace

namespace {

// Room for `extra` more elements, growing geometrically: rows appended one by one (an import
// of many logins) must not reallocate every column on every row.
template <class Buffer>
void reserve_more(Buffer& buffer, std::size_t extra) {
    if (buffer.size() + extra > buffer.capacity())
        buffer.reserve(std::max(buffer.size() + extra, buffer.capacity() * 2));
}

}  // namespace

void SessionIndex::place(std::size_t index, IndexRow&& row) {
    assert(field_count_ == 0 || field_count_ == row.field_count);
    field_count_ = row.field_count;
    // Room first, so that nothing below can fail half way.
    reserve_more(search_, row.search.size());
    reserve_more(titles_, row.title.size());
    reserve_more(sites_, row.site.size());
    reserve_more(browser_sites_, row.browser_sites.size() + 1);
    if (index == size()) {
        reserve_more(search_starts_, 1);
        reserve_more(title_starts_, 1);
        reserve_more(site_starts_, 1);
        reserve_more(browser_starts_, 1);
        reserve_more(field_ends_, field_count_);
        reserve_more(order_, 1);
        field_ends_.insert(field_ends_.end(), row.field_ends.begin(),
                           row.field_ends.begin() + field_count_);
    } else {
        std::copy(row.field_ends.begin(), row.field_ends.begin() + field_count_,
                  field_ends_.begin() + static_cast<std::ptrdiff_t>(index * field_count_));
    }
    splice(search_, search_starts_, index, row.search);
    splice(titles_, title_starts_, index, row.title);
    splice(sites_, site_starts_, index, row.site);
    splice(browser_sites_, browser_starts_, index, row.browser_sites);
}

void SessionIndex::insert_in_order(std::uint32_t index) {
    // Sorted by (title_key, position), which is what the stable sort gives.
    const SecretString key = title_key(index);
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
        // `b` is always the row being placed.
        const SecretString ka = title_key(a);
        return ka.view() != key.view() ? ka.view() < key.view() : a < b;
    };
    order_.insert(std::lower_bound(order_.begin(), order_.end(), index, before), index);
}

void SessionIndex::remove_from_order(std::uint32_t index) noexcept {
    order_.erase(std::find(order_.begin(), order_.end(), index));
}

void SessionIndex::append(IndexRow row) {
    reserve_more(order_, 1);
    const std::size_t index = size();
    place(index, std::move(row));
    insert_in_order(static_cast<std::uint32_t>(index));
}

void SessionIndex::replace(std::size_t index, IndexRow row) {
    // Room first: nothing after it allocates, so a failure leaves the index as it was.
    reserve_more(search_, row.search.size());
    remove_from_order(static_cast<std::uint32_t>(index));
    place(index, std::move(row));
    insert_in_order(static_cast<std::uint32_t>(index));
}

void SessionIndex::erase(std::span<const std::size_t> indexes) {
    if (indexes.empty())
        return;
    const std::size_t rows = size();
    std::vector<bool> removed(rows, false);
    for (std::size_t index : indexes)
        removed[index] = true;
    // Positions after each removed row move down by the number of removed rows before them.
    std::vector<std::uint32_t> shift(rows, 0);
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        shift[i] = count;
        if (removed[i])
            ++count;
    }
    std::vector<std::uint32_t> order;
    order.reserve(order_.size() - count);
    for (std::uint32_t index : order_) {
        if (!removed[index])
            order.push_back(index - shift[index]);
    }
    // Each column keeps its rows' parts in place, moved down over the removed ones.
    const auto compact = [&](auto& buffer, auto& starts) {
        std::size_t write = 0, kept = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t first = starts[i], last = starts[i + 1];
            starts[kept] = static_cast<typename std::decay_t<decltype(starts)>::value_type>(write);
            if (removed[i])
                continue;
            std::move(buffer.begin() + static_cast<std::ptrdiff_t>(first),
                      buffer.begin() + static_cast<std::ptrdiff_t>(last),
                      buffer.begin() + static_cast<std::ptrdiff_t>(write));
            write += last - first;
            ++kept;
        }
        starts[kept] = static_cast<typename std::decay_t<decltype(starts)>::value_type>(write);
        starts.resize(kept + 1);
        if constexpr (std::is_same_v<std::decay_t<decltype(buffer)>, SecretString>)
            secure_wipe(buffer.data() + write, buffer.size() - write);
        buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(write), buffer.end());
    };
    compact(search_, search_starts_);
    compact(titles_, title_starts_);
    compact(sites_, site_starts_);
    compact(browser_sites_, browser_starts_);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if (removed[i])
            continue;
        std::copy_n(field_ends_.begin() + static_cast<std::ptrdiff_t>(i * field_count_),
                    field_count_,
                    field_ends_.begin() + static_cast<std::ptrdiff_t>(kept * field_count_));
        ++kept;
    }
    field_ends_.resize(kept * field_count_);
    order_ = std::move(order);
}

}  // namespace quillnest::state
