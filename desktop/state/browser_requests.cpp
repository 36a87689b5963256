/*
 * Answers the browser extension's requests against the open vault or spreadsheet. Status and
 * open-app are answered in any state. Listing matches, filling and copying need browser
 * integration on and the state unlocked. A saved site scores one point for having the page's host
 * after www is stripped and one for an exact match, and the earlier of equal scores wins. Listing
 * ranks the session index's prepared sites, while fill and copy normalize the chosen login's saved
 * websites again. The state stays locked from the start; fill and copy release it before answering
 * or writing the clipboard.
 */
#include "state/browser_requests.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/version.h"
#include "state/core.h"

namespace quillnest::state {

namespace {

using protocol::ErrorCode;

// Copies the view's bytes into a JSON string with no length limit; short_text is used where a cap
// is wanted.
json::Json text(std::string_view value) {
    return json::Json(json::Json::string_t(value.data(), value.size()));
}

// A text the extension may not send back unchanged: shortened for the list.
json::Json short_text(std::string_view value) {
    const SecretString shortened = truncate_text(value);
    return text(shortened.view());
}

// The lock state as the browser is told it: a workbook that cannot be shown is "locked".
std::string_view browser_state_name(LockState state) noexcept {
    // An error state is reported as locked, so the extension sees only the states it can act on.
    return lock_state_name(state == LockState::error ? LockState::locked : state);
}

// The extension's request origin, parsed again: the server checked it, but the handler relies
// on nothing it did not see itself.
std::optional<site::PageOrigin> page_of(std::string_view origin) {
    return site::parse_page_origin(origin);
}

// One row that matches the page, with the position of its best site in that row's browser sites.
struct Candidate {
    std::uint32_t row = 0;
    std::uint32_t site = 0;  // in the row's browser sites
    site::SiteMatch match = site::SiteMatch::NoMatch;
    bool same_host = false;
    std::uint32_t key = 0;  // its sort key's place, while the matches are sorted
};

// best_site_match over a row's prepared websites.
std::optional<Candidate> best_prepared_site(const site::PageOrigin& page, std::string_view page_key,
                                            std::span<const BrowserSite> sites) {
    std::optional<Candidate> best;
    // Starting below zero lets the first match win even at score 0; the strict comparison keeps
    // the earlier site on a tie.
    int best_score = -1;
    for (std::uint32_t i = 0; i < sites.size(); ++i) {
        const site::WebsiteKeys keys = sites[i].keys();
        const site::SiteMatch match = site::match_site(page, keys);
        if (match == site::SiteMatch::NoMatch)
            continue;
        const bool same_host = keys.key == page_key;
        // A saved site on the page's own host that matches exactly scores 2; a related match on
        // another host scores 0.
        const int score = (same_host ? 1 : 0) + (match == site::SiteMatch::Exact ? 1 : 0);
        if (score > best_score) {
            best_score = score;
            // The row is left at 0 here; the caller fills it in.
            best = Candidate{0, i, match, same_host};
        }
    }
    return best;
}

}  // namespace

SecretString truncate_text(std::string_view value) {
    // Characters are counted by their first bytes; the texts are UTF-8.
    std::size_t characters = 0;
    // Left at the full size, so a text within the limit is returned whole.
    std::size_t cut = value.size();  // where the 200th character ends
    for (std::size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80)
            continue;
        // Continuation bytes were skipped above, so cut always falls on a character boundary. With
        // a limit of 3, "abcd" sets cut at "c" and returns "ab…", three characters in all.
        if (characters == kMaxMatchTextCharacters - 1)
            cut = i;  // the 200th character starts here
        if (++characters > kMaxMatchTextCharacters) {
            SecretString out(value.substr(0, cut));
            out.append("\u2026");
            return out;
        }
    }
    // Reached only when the text has no more characters than the limit.
    return SecretString(value);
}

std::optional<BestSite> best_site_match(const site::PageOrigin& page,
                                        std::span<const SecretString> websites) {
    const std::string_view page_key = site::strip_www(page.host, page.host_is_ip);
    std::optional<BestSite> best;
    int best_score = -1;
    for (std::size_t i = 0; i < websites.size(); ++i) {
        // Saved websites that do not normalize are skipped and never match.
        std::optional<site::NormalizedWebsite> saved = site::normalize_website(websites[i].view());
        if (!saved)
            continue;
        const site::SiteMatch match = site::match_site(page, *saved);
        const bool same_host = site::strip_www(saved->host, saved->host_is_ip) == page_key;
        // The normalized host is wiped before the no-match skip, so every normalized copy is
        // wiped, matching or not.
        secure_wipe(saved->host.data(), saved->host.size());
        if (match == site::SiteMatch::NoMatch)
            continue;
        const int score = (same_host ? 1 : 0) + (match == site::SiteMatch::Exact ? 1 : 0);
        if (score > best_score) {
            best_score = score;
            best = BestSite{i, match, same_host};
        }
    }
    return best;
}

std::string_view site_match_name(site::SiteMatch match) noexcept {
    // Every value other than Related is named "exact"; callers pass only matches that passed the
    // NoMatch check.
    return match == site::SiteMatch::Related ? "related" : "exact";
}

json::Json Core::handle_browser_request(const protocol::Caller& caller,
                                        const protocol::BrowserRequest& request,
                                        ClipboardWriter& clipboard, const BrowserClock& now) {
    const std::string_view id = request.id;
    const auto refuse = [id](ErrorCode code) { return protocol::error_reply(id, code); };

    // Held in an optional so that fill and copy can release the lock before the reply or the
    // clipboard.
    std::optional<CoreGuard> guard(inner());
    CoreInner& state = **guard;

    // Which browsers have talked to us, kept in the settings; a failed write keeps it in memory.
    const std::string_view browser = protocol::caller_browser_name(caller.browser);
    auto& seen = state.settings.extensions_seen;
    // A browser is added and saved only the first time it is seen; a failed save is ignored.
    if (std::find(seen.begin(), seen.end(), browser) == seen.end()) {
        seen.emplace_back(browser);
        (void)save_settings(*guard);
    }

    const LockState lock = state.lock_state();
    // Open-app and status come before the integration and lock checks, so they are answered even
    // when locked or with integration off.
    if (std::holds_alternative<protocol::OpenAppRequest>(request.kind))
        return protocol::ok_reply(id, protocol::sorted_object({{"launched", json::Json(true)}}));
    if (std::holds_alternative<protocol::StatusRequest>(request.kind)) {
        return protocol::ok_reply(
            id, protocol::sorted_object({{"app", text("running")},
                                         {"app_version", text(kAppVersion)},
                                         {"mode", text(mode_name(state.settings.mode))},
                                         {"state", text(browser_state_name(lock))}}));
    }

    // Checked in order: integration off, then setup needed, then any state other than unlocked,
    // which includes error.
    if (!state.settings.browser_integration)
        return protocol::error_reply(id, ErrorCode::NotAllowed, protocol::kIntegrationOffMessage);
    if (lock == LockState::setup)
        return refuse(ErrorCode::SetupRequired);
    if (lock != LockState::unlocked)
        return refuse(ErrorCode::Locked);

    if (const auto* list = std::get_if<protocol::ListMatchesRequest>(&request.kind)) {
        const std::optional<site::PageOrigin> page = page_of(list->origin);
        if (!page)
            return refuse(ErrorCode::BadRequest);
        // The index is built, if needed, before its rows are read.
        state.ensure_index();
        const SessionIndex& index = state.index;
        const std::string_view page_key = site::strip_www(page->host, page->host_is_ip);

        std::vector<Candidate> matches;
        bool any_same_host = false;
        for (std::uint32_t row = 0; row < index.size(); ++row) {
            std::optional<Candidate> best =
                best_prepared_site(*page, page_key, index.browser_sites(row));
            if (!best)
                continue;
            best->row = row;
            any_same_host |= best->same_host;
            matches.push_back(*best);
        }
        // Logins saved for the page's very host hide the others.
        if (any_same_host)
            std::erase_if(matches, [](const Candidate& c) { return !c.same_host; });
        // The sort keys of the matches alone, worked out once each.
        std::vector<SecretString> keys;
        // keys holds the title keys in the order the matches had before sorting; each match
        // records its position so the comparator still finds its key after the sort moves it.
        keys.reserve(matches.size());
        for (std::size_t i = 0; i < matches.size(); ++i) {
            keys.push_back(index.title_key(matches[i].row));
            matches[i].key = static_cast<std::uint32_t>(i);
        }
        // Stable, so matches with equal kind and title key keep their row order.
        std::stable_sort(matches.begin(), matches.end(),
                         [&keys](const Candidate& a, const Candidate& b) {
                             if (a.match != b.match)
                                 return a.match < b.match;  // Exact first
                             return keys[a.key].view() < keys[b.key].view();
                         });
        // Cut after sorting, so the best-ranked matches are the ones kept.
        if (matches.size() > kMaxBrowserMatches)
            matches.resize(kMaxBrowserMatches);

        json::Json list_json = json::Json::array();
        const UnlockedVault* vault = state.vault();
        const LoadedSpreadsheet* sheet = state.spreadsheet();
        for (const Candidate& match : matches) {
            std::string_view entry_id;
            std::string_view username;
            // Rows of the index are read as positions in the vault's entries when a vault is open,
            // otherwise in the spreadsheet's logins.
            if (vault != nullptr) {
                const VaultEntry& entry = vault->data.entries[match.row];
                entry_id = entry.id.view();
                username = entry.username.view();
            } else {
                const Login& login = sheet->logins[match.row];
                entry_id = login.id.view();
                username = login_name(login);
            }
            const BrowserSite& site = index.browser_sites(match.row)[match.site];
            list_json.push_back(protocol::sorted_object({
                {"entry_id", text(entry_id)},
                {"match", text(site_match_name(match.match))},
                {"site", text(site::display_host(site.host.view()))},
                {"title", short_text(index.title(match.row))},
                {"username", short_text(username)},
            }));
        }
        json::Json reply = protocol::ok_reply(
            id, protocol::sorted_object({{"host_ascii", text(page->host)},
                                         {"host_unicode", text(site::display_host(page->host))},
                                         {"matches", std::move(list_json)},
                                         {"origin", text(list->origin)}}));
        // Texts that escape to six bytes a character, or long ids, could take 25 matches past
        // what the native host may relay, and the browser would get nothing but "internal":
        // the last matches are left out instead.
        json::Json& listed = reply["result"]["matches"];
        // Each pass dumps the whole reply and drops the last match until it fits; a failed dump
        // also drops one. An empty list is returned whatever its size.
        while (!listed.empty()) {
            const auto dumped = json::dump_compact(reply);
            if (dumped && dumped->size() <= kMaxMatchesReplyBytes)
                break;
            listed.erase(listed.size() - 1);
        }
        return reply;
    }

    // get_fill and copy.
    const auto* fill = std::get_if<protocol::GetFillRequest>(&request.kind);
    const auto* copy = std::get_if<protocol::CopyRequest>(&request.kind);
    if (fill == nullptr && copy == nullptr)
        return refuse(ErrorCode::BadRequest);
    const std::string_view entry_id = fill ? fill->entry_id : copy->entry_id;
    const std::string_view origin = fill ? fill->origin : copy->origin;
    const bool allow_related = fill ? fill->allow_related : copy->allow_related;

    // Counted before any other check, so refused requests use up the allowance too.
    {
        // A sliding window: times older than the window are dropped, then a full window refuses. A
        // refused request is not recorded, but one refused by a later check stays counted.
        const auto at = now();
        BrowserTimesGuard times = browser_request_times(*guard);
        while (!times->empty() && at - times->front() > kBrowserRateWindow)
            times->pop_front();
        if (times->size() >= kMaxBrowserFillsPerWindow)
            return refuse(ErrorCode::RateLimited);
        times->push_back(at);
    }

    const std::optional<site::PageOrigin> page = page_of(origin);
    if (!page)
        return refuse(ErrorCode::BadRequest);
    // An id that no longer names a login means the entry changed since the list was sent.
    std::optional<Login> login = state.find_login(entry_id);
    if (!login)
        return refuse(ErrorCode::EntryChanged);
    const std::optional<BestSite> best = best_site_match(*page, login->websites);
    // A related match is accepted only when the request allows it; an exact one always is.
    if (!best || (best->match == site::SiteMatch::Related && !allow_related))
        return refuse(ErrorCode::NoMatch);

    // Recorded before the lock is released, so it is set even if the clipboard write below fails.
    LastBrowserAction action{std::string(copy ? "copy" : "fill"),
                             std::string(display_title(*login).view()),
                             site::display_host(page->host), std::string(browser), now_rfc3339()};
    state.last_browser = std::move(action);
    // Read while the state is still held; the guard is released next.
    const std::uint32_t clear_after = state.settings.clipboard_clear_seconds;
    // Nothing below needs the state: a slow clipboard holds up neither the page nor other
    // requests.
    guard.reset();

    // The username and password go back to the extension in the reply itself.
    if (fill != nullptr) {
        return protocol::ok_reply(
            id, protocol::sorted_object({{"password", text(login->password.view())},
                                         {"username", text(login_name(*login))}}));
    }
    const bool password = copy->field == protocol::CopyField::Password;
    SecretString copied = password ? login->password : SecretString(login_name(*login));
    // A clipboard failure is reported as internal; the rate count and last action already stand.
    if (!clipboard.copy_with_clear(std::move(copied), clear_after))
        return refuse(ErrorCode::Internal);
    return protocol::ok_reply(
        id, protocol::sorted_object({{"clear_after_seconds", json::Json(clear_after)},
                                     {"copied", text(password ? "password" : "username")}}));
}

}  // namespace quillnest::state
