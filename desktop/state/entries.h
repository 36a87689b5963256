#pragma once

// Logins as the page lists and shows them: one row of the login list (EntrySummary) and one login
// on the detail and edit screens (EntryView), with their JSON forms.
//
// Both come from the open session, a vault or the linked workbook, through Core (list_entries,
// get_entry). Their texts are a login's own (user names, notes), so they live in wiping strings.
// Neither ever carries a password: the page gets one only through Core::entry_secret.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/secret.h"

namespace quillnest::state {

// One row of the login list.
struct EntrySummary {
    SecretString id;
    SecretString title;     // vault: the title, else the site; workbook: display_title
    SecretString site;      // first_website_host of the websites
    SecretString username;  // vault: as stored; workbook: login_name
    bool has_password = false;

    friend bool operator==(const EntrySummary&, const EntrySummary&) = default;
};

// One login as the detail and edit screens show it.
struct EntryView {
    SecretString id;
    SecretString title;                  // display_title, for vault entries too
    std::vector<SecretString> websites;  // as stored, in order
    std::vector<std::string> web_hosts;  // display host of each website that normalises
    SecretString username;               // as stored
    SecretString email;                  // empty for vault entries
    SecretString notes;
    std::vector<std::pair<SecretString, SecretString>> extras;  // label, value
    std::uint64_t row = 0;  // 1-based spreadsheet row; 0 for vault entries
    bool has_password = false;
    bool editable = false;  // the open session is a vault

    friend bool operator==(const EntryView&, const EntryView&) = default;
};

// The display host of the first website that normalises; else the first website as stored;
// empty when there is none. The browser-request handler shows the same host.
std::string first_website_host(std::span<const SecretString> websites);

// {"id":…,"title":…,"site":…,"username":…,"has_password":…}
json::Json to_json(const EntrySummary& summary);

// {"id":…,"title":…,"websites":[…],"web_hosts":[…],"username":…,"email":…,"notes":…,
//  "extras":[[label,value],…],"row":…,"has_password":…,"editable":…}
json::Json to_json(const EntryView& view);

// The list answer as compact JSON text: an array of the summaries' objects. Texts that are not
// UTF-8 are written with U+FFFD in place of the bad bytes, so writing never fails.
SecretString entry_summaries_json(std::span<const EntrySummary> summaries);

// ---- Compact JSON text, for writers that build an answer without a json::Json ----

// Appends the text as a JSON string (quotes included), escaped as json::dump_compact escapes it;
// bytes that are not UTF-8 become U+FFFD.
void append_json_string(SecretString& out, std::string_view text);

// Appends one summary's object, exactly as dump_compact writes to_json(summary).
void append_summary_json(SecretString& out, std::string_view id, std::string_view title,
                         std::string_view site, std::string_view username, bool has_password);

}  // namespace quillnest::state
