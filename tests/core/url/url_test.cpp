#include "url/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace quillnest::url {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The test files are written for JavaScript, whose strings may hold lone surrogates. A URL
// parser sees such a string as a USVString, where each lone surrogate has become U+FFFD; the
// JSON text is rewritten the same way so that a strict reader can load it.
std::string replace_lone_surrogates(const std::string& text) {
    auto surrogate_at = [&](std::size_t i) -> int {  // 1 high, 2 low, 0 neither
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
            return 0;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
            if (!is_hex(text[k]))
                return 0;
        }
        unsigned value = std::stoul(text.substr(i + 2, 4), nullptr, 16);
        if (value >= 0xD800 && value <= 0xDBFF)
            return 1;
        if (value >= 0xDC00 && value <= 0xDFFF)
            return 2;
        return 0;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        int kind = surrogate_at(i);
        if (kind == 1 && surrogate_at(i + 6) == 2) {
            out.append(text, i, 12);
            i += 12;
        } else if (kind != 0) {
            out += "\\uFFFD";
            i += 6;
        } else {
            out.append(text, i, 2);  // any other escape, "\\" included
            i += 2;
        }
    }
    return out;
}

nlohmann::json load(const std::string& name) {
    return nlohmann::json::parse(
        replace_lone_surrogates(read_file(std::string(QUILLNEST_TEST_DATA) + "/url/" + name)));
}

std::string describe(const std::expected<Url, UrlError>& parsed) {
    if (parsed)
        return parsed->href();
    return parsed.error() == UrlError::Invalid ? "<invalid>" : "<other scheme>";
}

// The web-platform-tests URL cases, all of them, compared by one rule:
// - a case that expects failure must not give an http(s) URL (we may call the input invalid or
//   of another scheme: a scheme we do not parse cannot be checked further);
// - a case that expects a URL of another scheme must be reported as OtherScheme;
// - a case that expects an http(s) URL must give it with every component equal: href, origin,
//   protocol, username, password, host, hostname, port, pathname, search and hash.
TEST(UrlConformance, WebPlatformTestsUrlTestData) {
    const nlohmann::json cases = load("urltestdata.json");
    int http_cases = 0, other_scheme_cases = 0, failure_cases = 0;
    for (const auto& test : cases) {
        if (test.is_string())
            continue;  // comments
        const std::string input = test["input"];
        const std::string where = "input " + test["input"].dump() + " base " + test["base"].dump();
        auto parsed = test["base"].is_null() ? parse_url(input)
                                             : parse_url(input, test["base"].get<std::string>());

        if (test.value("failure", false)) {
            ++failure_cases;
            EXPECT_FALSE(parsed) << where << " gave " << describe(parsed);
            continue;
        }
        const std::string protocol = test["protocol"];
        if (protocol != "http:" && protocol != "https:") {
            ++other_scheme_cases;
            EXPECT_EQ(describe(parsed), "<other scheme>") << where;
            continue;
        }
        ++http_cases;
        if (!parsed) {
            ADD_FAILURE() << where << " gave " << describe(parsed);
            continue;
        }
        // Every object names these, except origin in a few; compare what is there.
        const std::pair<const char*, std::string> components[] = {
            {"href", parsed->href()},         {"origin", parsed->origin()},
            {"protocol", parsed->protocol()}, {"username", parsed->username},
            {"password", std::string(parsed->password.view())},
            {"host", parsed->host_port()},
            {"hostname", parsed->hostname()}, {"port", parsed->port_text()},
            {"pathname", parsed->pathname()}, {"search", parsed->search()},
            {"hash", parsed->hash()},
        };
        for (const auto& [name, ours] : components) {
            if (test.contains(name)) {
                EXPECT_EQ(ours, test[name]) << name << " of " << where;
            }
        }
    }
    std::cout << "WPT URL cases: " << http_cases << " http(s) compared in full, "
              << other_scheme_cases << " of another scheme, " << failure_cases << " failures\n";
    EXPECT_GT(http_cases, 200);
}

// ws and wss are special schemes with the default ports of http and https, so their cases
// check our special-URL parsing too: each case without a base runs with http or https in their
// place and must give the expected href with the scheme swapped the same way.
TEST(UrlConformance, WebSocketCasesAsHttp) {
    const nlohmann::json cases = load("urltestdata.json");
    int count = 0;
    for (const auto& test : cases) {
        if (test.is_string() || !test["base"].is_null())
            continue;
        std::string input = test["input"];
        const std::size_t start = std::find_if(input.begin(), input.end(), [](char c) {
                                      return static_cast<unsigned char>(c) > 0x20;
                                  }) - input.begin();
        std::string scheme;
        for (std::size_t i = start; i < input.size() && input[i] != ':'; ++i)
            scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(input[i])));
        if (scheme != "ws" && scheme != "wss")
            continue;
        const std::string http = scheme == "ws" ? "http" : "https";
        input.replace(start, scheme.size(), http);
        ++count;
        auto parsed = parse_url(input);
        if (test.value("failure", false)) {
            EXPECT_FALSE(parsed) << input << " gave " << describe(parsed);
            continue;
        }
        const std::string href = test["href"];
        EXPECT_EQ(describe(parsed), http + href.substr(scheme.size())) << input;
    }
    EXPECT_GT(count, 10);
}

// Host to ASCII, as the web-platform-tests run it: through "https://<input>/x". IDNA mapping
// comes from ICU, and Debian 12's ICU 72 carries the UTS 46 data of Unicode 15.0; the file
// expects newer data for a handful of code points (U+180E and U+206B are now ignored; U+04C0,
// U+2183, U+1E9E and U+2F868 are now mapped). Cases holding one of them are not compared.
void run_to_ascii_cases(const std::string& file) {
    const std::vector<std::string> remapped_after_unicode_15 = {"\u180E", "\u206B", "\u04C0",
                                                                "\u2183", "\u1E9E", "\U0002F868"};
    const nlohmann::json cases = load(file);
    int count = 0;
    for (const auto& test : cases) {
        if (test.is_string())
            continue;
        const std::string input = test["input"];
        if (std::any_of(remapped_after_unicode_15.begin(), remapped_after_unicode_15.end(),
                        [&](const std::string& c) { return input.find(c) != std::string::npos; })) {
            continue;
        }
        ++count;
        auto parsed = parse_url("https://" + input + "/x");
        if (test["output"].is_null()) {
            EXPECT_FALSE(parsed) << test["input"].dump() << " gave " << describe(parsed);
            continue;
        }
        const std::string output = test["output"];
        if (!parsed) {
            ADD_FAILURE() << test["input"].dump() << " refused";
            continue;
        }
        EXPECT_EQ(parsed->host_port(), output) << test["input"].dump();
        EXPECT_EQ(parsed->pathname(), "/x") << test["input"].dump();
        EXPECT_EQ(parsed->href(), "https://" + output + "/x") << test["input"].dump();
    }
    std::cout << file << ": " << count << " cases compared\n";
}

TEST(UrlConformance, WebPlatformTestsToAscii) {
    run_to_ascii_cases("toascii.json");
}

// parse_url_authority stops after the port; on every case without a base it must agree with
// parse_url on validity and on everything up to the port.
TEST(UrlConformance, AuthorityOnlyParseAgrees) {
    const nlohmann::json cases = load("urltestdata.json");
    for (const auto& test : cases) {
        if (test.is_string() || !test["base"].is_null())
            continue;
        const std::string input = test["input"];
        auto full = parse_url(input);
        auto authority = parse_url_authority(input);
        ASSERT_EQ(full.has_value(), authority.has_value()) << test["input"].dump();
        if (!full) {
            EXPECT_EQ(full.error(), authority.error()) << test["input"].dump();
            continue;
        }
        EXPECT_EQ(authority->origin(), full->origin()) << test["input"].dump();
        EXPECT_EQ(authority->username, full->username) << test["input"].dump();
        EXPECT_EQ(authority->password, full->password) << test["input"].dump();
        EXPECT_EQ(authority->pathname(), "/") << test["input"].dump();
        EXPECT_FALSE(authority->query || authority->fragment) << test["input"].dump();
    }
}

TEST(Url, OtherSchemesAreRecognisedNotParsed) {
    EXPECT_EQ(describe(parse_url("ftp://example.com/")), "<other scheme>");
    EXPECT_EQ(describe(parse_url("javascript:alert(1)")), "<other scheme>");
    EXPECT_EQ(describe(parse_url("path", "mailto:a@b")), "<other scheme>");
    EXPECT_EQ(describe(parse_url("https://a/", "mailto:a@b")), "https://a/");
    EXPECT_EQ(describe(parse_url("example.com")), "<invalid>");
    EXPECT_EQ(describe(parse_url("https://a/\xFF")), "<invalid>");  // not UTF-8
}

TEST(Url, Ipv6Serialisation) {
    struct Row {
        std::string in, out;
    };
    const std::vector<Row> rows = {
        {"::1", "::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longer run wins
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of equal runs wins
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // one zero piece is not compressed
        {"::ffff:192.168.0.1", "::ffff:c0a8:1"},
        {"0:0:0:0:0:0:0:0", "::"},
    };
    for (const auto& row : rows) {
        auto address = parse_ipv6(row.in);
        ASSERT_TRUE(address) << row.in;
        EXPECT_EQ(serialize_ipv6(*address), row.out) << row.in;
    }
}

}  // namespace
}  // namespace quillnest::url
