#pragma once

// The desktop's answer to one browser request (Core::handle_browser_request), and the pieces it
// is made of.
//
// The socket server has already checked the frame, the envelope, the request and the calling
// extension; the handler runs on the run time's blocking pool, several at once, and never fails
// as a call: every outcome is a protocol reply.
//
// - status and open_app are answered whatever the settings and the lock state.
// - list_matches, get_fill and copy need browser filling on and the data unlocked.
// - list_matches compares the page with the session's websites as the session index keeps them,
//   normalised once when the session opened, so a request costs comparisons only. Logins saved
//   for the page's very host hide the rest; Exact before Related, then by lower-cased title; at
//   most 25, their titles and usernames shortened to 200 characters, and fewer when even so the
//   reply would not fit through the native host.
// - get_fill and copy count against the rate limit (30 in any 60 seconds) before anything else,
//   record the last browser action once the login matches, and let go of the state before the
//   clipboard is touched or the reply is built.
//
// Lock order: the inner guard, then the browser-request times, as in core.h.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/secret.h"
#include "protocol/protocol.h"
#include "site/site.h"

namespace quillnest::state {

// At most this many logins in a list_matches answer, and characters in a title or username.
inline constexpr std::size_t kMaxBrowserMatches = 25;
inline constexpr std::size_t kMaxMatchTextCharacters = 200;
// The largest list_matches reply: what the native host relays from the socket and to the browser.
inline constexpr std::size_t kMaxMatchesReplyBytes =
    std::min(protocol::kMaxPipeReplyBytes, protocol::kMaxBrowserReplyBytes);

// The rate limit of fill and copy requests.
inline constexpr std::size_t kMaxBrowserFillsPerWindow = 30;
inline constexpr std::chrono::seconds kBrowserRateWindow{60};

// The monotonic clock of the rate limit; tests pass their own.
using BrowserClock = std::function<std::chrono::steady_clock::time_point()>;

// The text unchanged when it has at most 200 characters (Unicode scalar values), else its first
// 199 and "…".
SecretString truncate_text(std::string_view text);

// The website of a login that matches a page best.
struct BestSite {
    std::size_t website = 0;  // its position in the list given
    site::SiteMatch match = site::SiteMatch::NoMatch;
    bool same_host = false;  // its host is the page's, "www." aside on both
};

// Scores each website that matches (1 for the same host, 1 for Exact); the first with the
// highest score wins. None when no website matches.
std::optional<BestSite> best_site_match(const site::PageOrigin& page,
                                        std::span<const SecretString> websites);

// "exact" or "related".
std::string_view site_match_name(site::SiteMatch match) noexcept;

}  // namespace quillnest::state
