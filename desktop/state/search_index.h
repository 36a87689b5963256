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

// The derived data of one login, as make_row builds it. Further per-login data that is costly to
// compute belongs here too, and in a column of SessionIndex.
struct IndexRow {
    // The search fields lower-cased, back to back (vault: title, username, notes, websites
    // joined with one space; workbook: title, username, email, notes, websites joined).
    SecretString search;
    // Where each field ends in `search`; a match must lie within one field.
    std::array<std::uint32_t, 5> field_ends{};
    std::uint8_t field_count = 0;
    SecretString title;         // the list's title
    SecretString title_key;     // title lower-cased: the sort key
    SecretString site;          // first_website_host
    SecretString summary_json;  // the login's EntrySummary as compact JSON
    std::vector<BrowserSite> browser_sites;  // for the browser's list of matches
};

// The row of a vault entry and of a workbook login.
IndexRow make_row(const VaultEntry& entry);
IndexRow make_row(const Login& login);

// The query as searched: trimmed of White_Space, then lower-cased (full, locale-independent).
SecretString search_text(std::string_view query);

// The rows' columns. Texts every query reads (the search fields, the summaries' JSON) are kept
// back to back in one buffer each, so a search is one pass over memory rather than a hop to
// each login's own strings.
class SessionIndex {
  public:
    SessionIndex() = default;

    static SessionIndex of_entries(std::span<const VaultEntry> entries);
    static SessionIndex of_logins(std::span<const Login> logins);

    std::size_t size() const noexcept { return titles_.size(); }
    const SecretString& title(std::size_t index) const noexcept { return titles_[index]; }
    const SecretString& site(std::size_t index) const noexcept { return sites_[index]; }
    std::string_view summary_json(std::size_t index) const noexcept;
    const SecretString& title_key(std::size_t index) const noexcept { return title_keys_[index]; }
    std::span<const BrowserSite> browser_sites(std::size_t index) const noexcept {
        return browser_sites_[index];
    }

    // The positions of the logins that match the search text (empty: all of them), in list order.
    std::vector<std::uint32_t> select(std::string_view search) const;

    // The list answer for the selected positions: a JSON array of their summaries.
    SecretString list_json(std::span<const std::uint32_t> selected) const;

    // Vault edits, made right after the same change to the entry list.
    void append(IndexRow row);
    void replace(std::size_t index, IndexRow row);
    // Removes the rows at the given positions (ascending).
    void erase(std::span<const std::size_t> indexes);

  private:
    struct Span {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
    };
    static SessionIndex of_rows(std::vector<IndexRow> rows);
    bool matches(std::size_t index, std::string_view needle, std::uint64_t at) const noexcept;
    void insert_in_order(std::uint32_t index);
    void remove_from_order(std::uint32_t index) noexcept;
    // Puts the row's texts at position `index` of the columns (a new last row, or a replacement).
    void place(std::size_t index, IndexRow&& row);

    SecretString search_;             // every row's search fields, row after row
    std::vector<Span> search_spans_;  // each row's part of search_
    std::vector<std::array<std::uint32_t, 5>> field_ends_;  // relative to the row's start
    std::vector<std::uint8_t> field_counts_;
    SecretString json_;  // every row's summary JSON, row after row
    std::vector<Span> json_spans_;
    std::vector<SecretString> titles_;
    std::vector<SecretString> title_keys_;
    std::vector<SecretString> sites_;
    std::vector<std::vector<BrowserSite>> browser_sites_;
    std::vector<std::uint32_t> order_;  // rows by title_key, ties by position
};

}  // namespace quillnest::state
