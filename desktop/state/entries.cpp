/*
 * Turns logins into JSON, either as json::Json trees (to_json) or as compact text built straight
 * into wiping strings (entry_summaries_json and the append_ helpers). On the text path,
 * append_json_string checks each text for valid UTF-8 and mends bad bytes before append_escaped
 * runs, so the escaper only ever sees valid UTF-8. Every text goes through json::lossy_string or
 * that mending, so bad bytes never stop a write.
 */
#include "state/entries.h"

#include <array>

#include "common/utf8.h"
#include "site/site.h"

namespace quillnest::state {

namespace {

// Each value becomes one JSON string, in order; an empty span gives an empty array.
json::Json texts(std::span<const SecretString> values) {
    json::Json out = json::Json::array();
    for (const SecretString& value : values)
        out.push_back(json::lossy_string(value.view()));
    return out;
}

// Appends UTF-8 text escaped for a JSON string, without the quotes.
void append_escaped(SecretString& out, std::string_view value) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    // Bytes that need no escape are not copied one by one. The run of such bytes starting at
    // `plain` is appended in one call when an escaped byte or the end is reached. For a"b, the a
    // is appended at the quote, then the escaped quote, then b after the loop. Bytes 0x80 and up
    // pass unchanged, so multi-byte UTF-8 stays whole.
    std::size_t plain = 0;  // start of the run not yet appended
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(value.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(value.data() + plain, value.size() - plain);
}

}  // namespace

// A website that fails to normalise is skipped. Only when every one fails is the first stored text
// returned as it is.
std::string first_website_host(std::span<const SecretString> websites) {
    for (const SecretString& website : websites) {
        if (auto normalized = site::normalize_website(website.view()))
            return normalized->display_host();
    }
    return websites.empty() ? std::string() : std::string(websites.front().view());
}

json::Json to_json(const EntrySummary& summary) {
    json::Json out = json::Json::object();
    out["id"] = json::lossy_string(summary.id.view());
    out["title"] = json::lossy_string(summary.title.view());
    out["site"] = json::lossy_string(summary.site.view());
    out["username"] = json::lossy_string(summary.username.view());
    out["has_password"] = summary.has_password;
    return out;
}

json::Json to_json(const EntryView& view) {
    json::Json out = json::Json::object();
    out["id"] = json::lossy_string(view.id.view());
    out["title"] = json::lossy_string(view.title.view());
    out["websites"] = texts(view.websites);
    json::Json hosts = json::Json::array();
    for (const std::string& host : view.web_hosts)
        hosts.push_back(json::lossy_string(host));
    out["web_hosts"] = std::move(hosts);
    out["username"] = json::lossy_string(view.username.view());
    out["email"] = json::lossy_string(view.email.view());
    out["notes"] = json::lossy_string(view.notes.view());
    json::Json extras = json::Json::array();
    // Each extra becomes a two-element array [label, value], which keeps the pairs in order and
    // allows repeated labels.
    for (const auto& [label, value] : view.extras)
        extras.push_back(json::Json::array(
            {json::lossy_string(label.view()), json::lossy_string(value.view())}));
    out["extras"] = std::move(extras);
    out["row"] = view.row;
    out["has_password"] = view.has_password;
    out["editable"] = view.editable;
    return out;
}

void append_json_string(SecretString& out, std::string_view value) {
    out.push_back('"');
    if (utf8::is_valid(value)) {
        append_escaped(out, value);
    } else {
        // The bad bytes are replaced in a separate wiping string, which is then escaped like valid
        // text.
        SecretString mended;
        utf8::append_lossy(
            mended, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
        append_escaped(out, mended.view());
    }
    out.push_back('"');
}

void append_summary_json(SecretString& out, std::string_view id, std::string_view title,
                         std::string_view site, std::string_view username, bool has_password) {
    out.append("{\"id\":");
    append_json_string(out, id);
    out.append(",\"title\":");
    append_json_string(out, title);
    out.append(",\"site\":");
    append_json_string(out, site);
    out.append(",\"username\":");
    append_json_string(out, username);
    // The boolean and the closing brace are one literal, so the object is complete here and
    // callers add nothing after it.
    out.append(has_password ? ",\"has_password\":true}" : ",\"has_password\":false}");
}

SecretString entry_summaries_json(std::span<const EntrySummary> summaries) {
    SecretString out;
    out.push_back('[');
    for (const EntrySummary& summary : summaries) {
        // A size above one means an object already follows the opening bracket. So a comma
        // precedes every summary but the first, and no summaries give [].
        if (out.size() > 1)
            out.push_back(',');
        append_summary_json(out, summary.id.view(), summary.title.view(), summary.site.view(),
                            summary.username.view(), summary.has_password);
    }
    out.push_back(']');
    return out;
}

}  // namespace quillnest::state
