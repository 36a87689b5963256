/*
 * Tests the site module: turning typed website text into a NormalizedWebsite, strictly parsing a
 * page origin, matching a page against a saved site, sorting hosts into local and not local, and
 * finding registrable domains. Each test is a table of input and expected text, checked row by
 * row. The describe and match_name helpers turn each result into a short string, so a failing row
 * prints the whole result at once. MatchSite feeds parse_page_origin and normalize_website output
 * into match_site, so those two parsers must accept every row before matching is checked.
 */
#include "site/site.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::site {
namespace {

// Renders a website as "host[:port] scheme[ ip]", or "none" when parsing failed; the port shows
// only when one was kept, e.g. "login.example.com:8443 https".
std::string describe(const std::optional<NormalizedWebsite>& w) {
    if (!w)
        return "none";
    // Indexed by the scheme's integer value, so the order of these names has to follow that enum's
    // values; reordering the enum would print wrong names.
    static const char* const kinds[] = {"http", "https", "unspecified"};
    return w->host + (w->port ? ":" + std::to_string(*w->port) : "") + " " +
           kinds[static_cast<int>(w->scheme)] + (w->host_is_ip ? " ip" : "");
}

// The two long rows bound the length limit: 2044 letters plus ".com" is 2048 bytes and passes, and
// one more letter fails. The padded row adds four spaces, 2052 bytes in all, and still passes, so
// trimming happens before the length is counted.
TEST(NormalizeWebsite, TypedForms) {
    struct Row {
        std::string typed;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"example.com", "example.com unspecified"},
        {"  HTTPS://Example.COM:443/login  ", "example.com https"},
        {"\u00A0\u3000example.com\u2028", "example.com unspecified"},  // Unicode White_Space
        {"localhost:3000", "localhost:3000 unspecified"},
        {"example.com:443", "example.com unspecified"},  // the form without scheme is https
        {"example.com:80", "example.com:80 unspecified"},
        {"http://example.com:80/", "example.com http"},
        {"http://example.com:443/", "example.com:443 http"},
        {"https://login.example.com:8443/x", "login.example.com:8443 https"},
        {"Example.com./path", "example.com unspecified"},  // trailing dots go
        {"192.168.1.1", "192.168.1.1 unspecified ip"},
        {"0x7f.1", "127.0.0.1 unspecified ip"},  // every IPv4 number form
        {"[::1]:8080", "::1:8080 unspecified ip"},
        {"http://[0:0::1]", "::1 http ip"},
        {"Bücher.example", "xn--bcher-kva.example unspecified"},
        {"intranet", "none"},  // a bare name other than localhost
        {"http://intranet/", "none"},
        {"/path", "none"},
        {"", "none"},
        {"   ", "none"},
        {"ftp://example.com", "none"},
        {"javascript://example.com/%0aalert(1)", "none"},
        {"user@example.com", "none"},                       // "@" before the first "/"
        {"https://user@example.com", "example.com https"},  // with a scheme it is user info
        {"exam ple.com", "none"},
        {"example.com/go?to=https://x", "none"},  // "://" in the path: parsed whole, no scheme
        {"example.com/a b", "example.com unspecified"},
        {"https://", "none"},
        {"https://exa mple.com", "none"},
        {"https://a.b:99999", "none"},
        {std::string(2048 - 4, 'a') + ".com", std::string(2048 - 4, 'a') + ".com unspecified"},
        {std::string(2049 - 4, 'a') + ".com", "none"},
        {"  " + std::string(2044, 'a') + ".com  ", std::string(2044, 'a') + ".com unspecified"},
        {"example.com\xFF", "none"},  // not UTF-8
    };
    // The input is cut to 80 characters in the failure message so the 2000-byte rows stay
    // readable.
    for (const auto& row : rows) {
        EXPECT_EQ(describe(normalize_website(row.typed)), row.expected) << row.typed.substr(0, 80);
    }
}

// display_host decodes each punycode label on its own, so one bad label stays ASCII while the
// others are still turned into Unicode.
TEST(DisplayHost, UnicodeFormForDisplay) {
    auto bucher = normalize_website("Bücher.example");
    ASSERT_TRUE(bucher);
    EXPECT_EQ(bucher->display_host(), "bücher.example");
    EXPECT_EQ(display_host("example.com"), "example.com");
    EXPECT_EQ(display_host("xn--zca.de"), "ß.de");
    EXPECT_EQ(display_host("xn--a.com"), "xn--a.com");  // invalid punycode stays ASCII
    // Hyphens and empty labels are no IDNA errors for hosts: the other labels still decode.
    EXPECT_EQ(display_host("r3---sn-4g5e.xn--bcher-kva.example"), "r3---sn-4g5e.bücher.example");
    EXPECT_EQ(display_host("-shop.xn--bcher-kva.example"), "-shop.bücher.example");
    EXPECT_EQ(display_host("xn--bcher-kva..example"), "bücher..example");
    EXPECT_EQ(display_host("xn--e7bx-35f.example"), "xn--e7bx-35f.example");  // bidi rule broken
    // IP hosts pass through unchanged.
    EXPECT_EQ(display_host("192.168.0.1"), "192.168.0.1");
}

// Renders an origin as "scheme host[:port][ ip]". Any scheme other than Http prints as "https",
// because a page origin only comes with one of those two.
std::string describe(const std::optional<PageOrigin>& o) {
    if (!o)
        return "none";
    return std::string(o->scheme == SchemeKind::Http ? "http " : "https ") + o->host +
           (o->port ? ":" + std::to_string(*o->port) : "") + (o->host_is_ip ? " ip" : "");
}

TEST(ParsePageOrigin, OnlyTheAsciiOriginItself) {
    struct Row {
        std::string origin;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"https://www.example.com", "https www.example.com"},
        {"https://www.example.com/", "https www.example.com"},
        {"https://www.example.com//", "https www.example.com"},
        {"http://localhost:3000", "http localhost:3000"},
        {"http://192.168.1.10:8080", "http 192.168.1.10:8080 ip"},
        {"https://[::1]", "https ::1 ip"},
        {"https://xn--bcher-kva.example", "https xn--bcher-kva.example"},
        {"https://example.com:443", "none"},  // default port written out
        {"https://Example.com", "none"},      // not lower case
        {"https://example.com/login", "none"},
        {"https://example.com?q", "none"},
        {"https://example.com#f", "none"},
        {"ftp://example.com", "none"},
        {"https://user@example.com", "none"},
        {"https://user:pw@example.com", "none"},
        {"https://:pw@example.com", "none"},
        {"https://bücher.example", "none"},             // not ASCII
        {"https://0x7f.0.0.1", "none"},                 // not the serialised address
        {"https://example.com.", "https example.com"},  // the origin keeps the dot, the host not
        {"https://.", "none"},                          // only dots: no host text
        {" https://example.com", "none"},
        {"https://example.com\t", "none"},
        {"https://exam\u0085ple.com", "none"},  // C1 control
        {"https://example.com\u00A0", "none"},  // White_Space
        {"null", "none"},
        {"", "none"},
        {"https://" + std::string(2040, 'a'), "https " + std::string(2040, 'a')},
        {"https://" + std::string(2041, 'a'), "none"},  // 2049 bytes
    };
    // As above, the message is cut so the long rows stay readable.
    for (const auto& row : rows) {
        EXPECT_EQ(describe(parse_page_origin(row.origin)), row.expected)
            << row.origin.substr(0, 80);
    }
}

// NoMatch breaks out of the switch to the final return, which also catches any value outside the
// three named cases.
std::string match_name(SiteMatch m) {
    switch (m) {
        case SiteMatch::Exact:
            return "exact";
        case SiteMatch::Related:
            return "related";
        case SiteMatch::NoMatch:
            break;
    }
    return "none";
}

TEST(MatchSite, Rules) {
    struct Row {
        std::string page;
        std::string saved;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // Same host, "www." aside, and a saved registrable domain matching every host under it.
        {"https://login.example.com", "example.com", "exact"},
        {"https://login.example.com", "www.example.com", "exact"},
        {"https://www.example.com", "example.com", "exact"},
        {"https://example.com", "www.example.com", "exact"},
        {"https://login.example.com", "shop.example.com", "related"},
        {"https://example.com", "login.example.com", "related"},
        {"https://a.b.example.com", "b.example.com", "related"},
        // Registrable domains under the public-suffix list.
        {"https://one.co.uk", "two.co.uk", "none"},
        {"https://a.one.co.uk", "one.co.uk", "exact"},
        {"https://www.co.uk", "co.uk", "none"},  // "www." kept: co.uk has no registrable domain
        {"https://alice.github.io", "bob.github.io", "none"},  // private section counts
        {"https://alice.github.io", "github.io", "none"},
        {"https://x.alice.github.io", "alice.github.io", "exact"},
        {"https://example.com", "example.org", "none"},
        {"https://printer.local", "printer.local", "exact"},
        {"https://a.printer.local", "printer.local", "exact"},  // unknown suffix: one label
        {"https://a.printer.local", "b.printer.local", "related"},
        {"http://localhost", "localhost", "exact"},
        {"http://www.localhost", "localhost", "none"},  // www.localhost is not stripped
        // Scheme gate for plain-http pages.
        {"http://example.com", "example.com", "none"},
        {"http://example.com", "https://example.com", "none"},
        {"http://example.com", "http://example.com", "exact"},
        {"https://example.com", "http://example.com", "exact"},
        {"https://example.com", "example.com", "exact"},
        {"http://192.168.1.10:8080", "192.168.1.10:8080", "exact"},
        {"http://203.0.113.5", "203.0.113.5", "none"},  // not a local address
        {"https://203.0.113.5", "203.0.113.5", "exact"},
        {"http://printer.local", "printer.local", "exact"},
        {"http://localhost:3000", "localhost:3000", "exact"},
        {"http://[::1]", "[::1]", "exact"},
        {"http://[fd00::5]", "[fd00::5]", "exact"},
        {"http://[2001:db8::5]", "[2001:db8::5]", "none"},
        // Ports and host kinds.
        {"https://example.com:8443", "example.com", "none"},
        {"https://example.com", "example.com:8443", "none"},
        {"https://example.com:8443", "example.com:8443", "exact"},
        {"https://example.com", "https://example.com:443", "exact"},
        {"http://localhost", "127.0.0.1", "none"},
        {"https://10.0.0.1", "10.0.0.2", "none"},  // IP hosts have no registrable domain
    };
    // ASSERT rather than EXPECT on both parses, because dereferencing an empty optional below
    // would be undefined; every row's texts must therefore be valid input.
    for (const auto& row : rows) {
        auto page = parse_page_origin(row.page);
        auto saved = normalize_website(row.saved);
        ASSERT_TRUE(page) << row.page;
        ASSERT_TRUE(saved) << row.saved;
        EXPECT_EQ(match_name(match_site(*page, *saved)), row.expected)
            << row.page << " against " << row.saved;
        // The keys made once give the same answer, also from a copy of the host.
        const std::string host_copy = saved->host;
        EXPECT_EQ(match_name(match_site(*page, website_keys(*saved, host_copy))), row.expected)
            << row.page << " against the keys of " << row.saved;
    }
}

TEST(LocalHosts, NamesAndAddressRanges) {
    struct Row {
        std::string host;
        bool ip;
        bool local;
    };
    const std::vector<Row> rows = {
        {"localhost", false, true},
        {"printer.local", false, true},
        {"local", false, false},
        {"example.com", false, false},
        {"localhost.example", false, false},
        {"0.0.0.0", true, true},
        {"0.0.0.1", true, false},
        {"10.255.255.255", true, true},
        {"11.0.0.1", true, false},
        {"127.8.9.10", true, true},
        {"172.16.0.1", true, true},
        {"172.31.255.255", true, true},
        {"172.32.0.1", true, false},
        {"172.15.0.1", true, false},
        {"192.168.0.1", true, true},
        {"192.169.0.1", true, false},
        {"169.254.1.1", true, true},
        {"169.255.1.1", true, false},
        {"203.0.113.5", true, false},
        {"::1", true, true},
        {"::2", true, false},
        {"::", true, false},
        {"fc00::1", true, true},
        {"fdff::1", true, true},
        {"fe00::1", true, false},
        {"fe80::1", true, false},
        {"::ffff:7f00:1", true, false},
    };
    // The second argument tells is_local_host the host is an address; the rows pass it from their
    // own ip column.
    for (const auto& row : rows) {
        EXPECT_EQ(is_local_host(row.host, row.ip), row.local) << row.host;
    }
}

// The expected value "" stands for no registrable domain, i.e. the host is itself a public suffix,
// such as "com" or "co.uk", or it is "localhost". An unknown last label such as "local" counts as
// a one-label suffix, so "printer.local" is its own registrable domain.
TEST(RegistrableDomain, PublicSuffixList) {
    struct Row {
        std::string host;
        std::string expected;  // "" for none
    };
    const std::vector<Row> rows = {
        {"example.com", "example.com"},
        {"a.b.example.com", "example.com"},
        {"com", ""},
        {"co.uk", ""},
        {"a.b.co.uk", "b.co.uk"},
        {"alice.github.io", "alice.github.io"},  // private section
        {"x.alice.github.io", "alice.github.io"},
        {"printer.local", "printer.local"},  // unknown last label
        {"localhost", ""},
        {"a.xn--55qx5d.cn", "a.xn--55qx5d.cn"},  // IDN suffix in punycode (公司.cn)
    };
    // The second argument false marks each host as a name, not an address.
    for (const auto& row : rows) {
        auto domain = registrable_domain(row.host, false);
        // The found domain is copied into a std::string so it can be compared with the expected
        // text.
        EXPECT_EQ(domain ? std::string(*domain) : "", row.expected) << row.host;
    }
    // With the address flag set, no registrable domain is looked up at all.
    EXPECT_FALSE(registrable_domain("192.168.0.1", true));
    EXPECT_EQ(strip_www("www.example.com", false), "example.com");
    // Kept, because "co.uk" on its own is a public suffix with no registrable domain.
    EXPECT_EQ(strip_www("www.co.uk", false), "www.co.uk");
    // Kept, because "localhost" has no registrable domain either.
    EXPECT_EQ(strip_www("www.localhost", false), "www.localhost");
    EXPECT_EQ(strip_www("wwwexample.com", false), "wwwexample.com");
}

}  // namespace
}  // namespace quillnest::site
