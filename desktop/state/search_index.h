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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "logins/logins.h"
#include "vault/vault_file.h"

namespace quillnest::state {

// The derived columns of one login. Further per-login data that is costly to compute (the
// browser's normalised websites, say) belongs here too, built in make_row.
struct IndexRow {
    // The search fields lower-cased, back to back (vault: title, username, notes, websites
    // joined with one space; workbook: title, username, email, notes, websites joined).
    SecretString search;
    // Where each field ends in `search`; a match must lie within one field.
    std::array<std::uint32_t, 5> field_ends{};
    std::uint8_t field_count = 0;
    SecretString title;      // the list's title
    SecretString title_key;  // title lower-cased: the sort key
    SecretString site;       // first_website_host

    // Whether one of the fields contains the (already lower-cased, non-empty) text.
    bool matches(std::string_view needle) const noexcept;
};

// The row of a vault entry and of a workbook login.
IndexRow make_row(const VaultEntry& entry);
IndexRow make_row(const Login& login);

// The query as searched: trimmed of White_Space, then lower-cased (full, locale-independent).
SecretString search_text(std::string_view query);

class SessionIndex {
public:
    SessionIndex() = default;

    static SessionIndex of_entries(std::span<const VaultEntry> entries);
    static SessionIndex of_logins(std::span<const Login> logins);

    std::size_t size() const noexcept { return rows_.size(); }
    const IndexRow& row(std::size_t index) const noexcept { return rows_[index]; }

    // The positions of the logins that match the search text (empty: all of them), in list order.
    std::vector<std::uint32_t> select(std::string_view search) const;

    // Vault edits, made right after the same change to the entry list.
    void append(IndexRow row);
    void replace(std::size_t index, IndexRow row);
    // Removes the rows at the given positions (ascending).
    void erase(std::span<const std::size_t> indexes);

private:
    void insert_in_order(std::uint32_t index);
    void remove_from_order(std::uint32_t index) noexcept;

    std::vector<IndexRow> rows_;
    std::vector<std::uint32_t> order_;  // rows by title_key, ties by position
};

}  // namespace quillnest::state
