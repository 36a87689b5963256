#pragma once

// What the login list needs of each open login, worked out once when the session changes rather
// than on every keystroke: the lower-cased search fields, the list's title and site, and the
// sort key. list_entries is a sync command on the main thread that runs as the user types, so
// a query is then one substring search per login and a walk through a ready-made order.
//
// A SessionIndex has one IndexRow per login, in session order (vault order, or row order of the
// sheet), and the rows' order in the list (by lower-cased title, ties in session order). Vault
// edits change it row by row (append, replace, erase), in step with the entry list; a new
// session builds a new one. Building runs without any lock: it reads only the data it is given.
// The index holds texts of the logins, so every text in it is wiped on release.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "logins/logins.h"
#include "site/site.h"
#include "vault/vault_file.h"

namespace quillnest::state {

// One saved website as the browser's matching reads it: normalised, with its public-suffix keys,
// once per session rather than on every request. Websites that do not normalise are left out.
struct BrowserSite {
    SecretString host;  // the normalised host
    std::optional<std::uint16_t> port;
    bool host_is_ip = false;
    site::SchemeKind scheme = site::SchemeKind::Unspecified;
    std::uint32_t key_start = 0;  // strip_www of the host is host[key_start..]
    std::optional<std::uint32_t> domain_start;  // its registrable domain is host[domain_start..]

    // The keys, viewing `host`.
    site::WebsiteKeys keys() const noexcept;
};

// The websites of a login that normalise, in the login's order.
std::vector<BrowserSite> browser_sites(std::span<const SecretString> websites);

// The derived data of one login, as make_row builds it for a vault edit. Further per-login data
// that is costly to compute belongs here too, and in a column of SessionIndex.
struct IndexRow {
    // The search fields lower-cased, back to back (vault: title, username, notes, websites
    // joined with one space; workbook: title, username, email, notes, websites joined).
    SecretString search;
    // Where each field ends in `search`; a match must lie within one field.
    std::array<std::uint32_t, 5> field_ends{};
    std::uint8_t field_count = 0;
    SecretString title;  // the list's title
    SecretString site;   // first_website_host
    std::vector<BrowserSite> browser_sites;  // for the browser's list of matches
};

// The row of a vault entry and of a workbook login.
IndexRow make_row(const VaultEntry& entry);
IndexRow make_row(const Login& login);

// The query as searched: trimmed of White_Space, then lower-cased (full, locale-independent).
SecretString search_text(std::string_view query);

// A column of the index. Its memory comes as a secret's does: a long column lies on huge pages
// (a fresh 4 KiB page costs a fault on first write, and an unlock writes tens of megabytes of
// columns), and it is wiped on release like the texts it points into.
template <class T>
using Column = std::vector<T, ZeroingAllocator<T>>;

// The rows' columns, each kept back to back in one buffer with the rows' offsets beside it:
// a search is one pass over memory rather than a hop to each login's own strings, and a login
// costs its texts' bytes and a few offsets rather than a string object (and a heap block) per
// text. The list's summaries are written from these columns and the session's own logins
// when a list is asked for, not kept ready: for 100,000 logins they would be 13 MB held for a
// copy that takes milliseconds.
class SessionIndex {
  public:
    SessionIndex() = default;

    // Large lists are built on several threads.
    static SessionIndex of_entries(std::span<const VaultEntry> entries);
    static SessionIndex of_logins(std::span<const Login> logins);

    std::size_t size() const noexcept { return search_starts_.size() - 1; }
    std::string_view title(std::size_t index) const noexcept;
    std::string_view site(std::size_t index) const noexcept;
    // The title lower-cased: the list's sort key (worked out on each call).
    SecretString title_key(std::size_t index) const;
    std::span<const BrowserSite> browser_sites(std::size_t index) const noexcept;

    // The positions of the logins that match the search text (empty: all of them), in list order.
    std::vector<std::uint32_t> select(std::string_view search) const;

    // The list answer for the selected positions: a JSON array of their summaries, the ids,
    // usernames and passwords' presence read from the session's logins the index was built of.
    SecretString list_json(std::span<const std::uint32_t> selected,
                           std::span<const VaultEntry> entries) const;
    SecretString list_json(std::span<const std::uint32_t> selected,
                           std::span<const Login> logins) const;

    // Vault edits, made right after the same change to the entry list.
    void append(IndexRow row);
    void replace(std::size_t index, IndexRow row);
    // Removes the rows at the given positions (ascending).
    void erase(std::span<const std::size_t> indexes);

  private:
    template <class Source>
    static SessionIndex of_sources(std::span<const Source> sources);
    template <class Source>
    SecretString summaries_json(std::span<const std::uint32_t> selected,
                                std::span<const Source> sources) const;
    bool matches(std::size_t index, std::string_view needle, std::uint64_t at) const noexcept;
    void insert_in_order(std::uint32_t index);
    void remove_from_order(std::uint32_t index) noexcept;
    // Puts the row's texts at position `index` of the columns (a new last row, or a replacement).
    void place(std::size_t index, IndexRow&& row);

    std::uint8_t field_count_ = 0;     // fields per row: 4 for vault entries, 5 for logins
    SecretString search_;              // every row's search fields, row after row
    std::vector<std::uint64_t> search_starts_{0};  // row i's fields: [starts[i], starts[i + 1])
    Column<std::uint32_t> field_ends_;  // field_count_ per row, relative to the row's start
    SecretString titles_;
    std::vector<std::uint64_t> title_starts_{0};
    SecretString sites_;
    std::vector<std::uint64_t> site_starts_{0};
    Column<BrowserSite> browser_sites_;
    std::vector<std::uint32_t> browser_starts_{0};
    std::vector<std::uint32_t> order_;  // rows by title_key, ties by position
};

}  // namespace quillnest::state
