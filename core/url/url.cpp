/*
 * Parses http and https URLs into Url values by the URL Standard's rules for special URLs, and
 * serialises them back. run_parser checks the UTF-8, trims the input and hands it to a Parser,
 * whose run reads the scheme and then passes through relative, authority, path, query and
 * fragment, each step either calling the next or returning the finished Url or an error. Hosts go
 * through parse_host, which tells IPv6, IPv4 and domain names apart and sends non-ASCII names
 * through ICU's UTS #46 conversion. User info, path, query and fragment are percent-encoded as
 * they are read, so the Url accessors only join stored text. An unsupported scheme gives
 * UrlError::OtherScheme; malformed input gives UrlError::Invalid.
 */
#include "url/url.h"

#include <unicode/uidna.h>

#include <algorithm>

#include "common/utf8.h"

namespace quillnest::url {
namespace {

constexpr char kEnd = '\0';  // stands for "end of input" in the state checks below

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) {
    // Only A to Z change, so UTF-8 bytes above 0x7F pass through untouched.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// Precondition: c is a hex digit; every caller checks with is_ascii_hex_digit first, otherwise the
// result is meaningless.
int hex_value(char c) {
    if (is_ascii_digit(c))
        return c - '0';
    return ascii_lower(c) - 'a' + 10;
}


// ---- Percent-encode sets, as byte predicates (UTF-8 bytes of non-ASCII are all above 0x7E) ----

bool in_c0_control_set(unsigned char c) {
    // Everything above 0x7E counts, so 0x7F and every byte of a multi-byte UTF-8 character is
    // always encoded, in every set built on this one.
    return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
    return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    // The range '[' to '^' covers '[', '\\', ']' and '^'.
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

// Copies runs of bytes that need no encoding with one append each and writes each byte in the set
// as "%" plus two upper-case hex digits; "a b" with the fragment set becomes "a%20b". '%' is in no
// set, so text that is already encoded stays as it is.
template <class String, class InSet>
void percent_encode_append(String& out, std::string_view text, InSet in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t run = 0;  // start of the bytes not yet copied, which need no encoding
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!in_set(c))
            continue;
        // Flushes the plain run before the escape so bytes keep their order.
        out.append(text, run, i - run);
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        run = i + 1;
    }
    out.append(text, run, text.size() - run);
}

// String is a template parameter so the password can be built straight into a SecretString instead
// of passing through a std::string.
template <class String = std::string, class InSet>
String percent_encode(std::string_view text, InSet in_set) {
    String out;
    out.reserve(text.size());
    percent_encode_append(out, text, in_set);
    return out;
}

// Decodes "%XY" only when two hex digits follow; "%41" becomes "A", while "%4" at the end or "%zz"
// is copied literally. The result may be ill-formed UTF-8, which parse_host checks afterwards.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- IPv4 ----------------------------------------------------------------------------------

// Any part above this is a failure whatever its position, so larger values need not be exact.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// Reads one dotted part as "0x" hex, leading-zero octal or decimal; "0x" alone and "0" both give
// 0, and an empty part or a digit outside the radix fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Clamping at the cap keeps a long digit string from overflowing: cap * 16 + 15 still fits
        // in 64 bits, and any capped value fails the later range checks.
        value =
            std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                     kIpv4NumberCap);
    }
    return value;
}

// Always returns at least one part: "" gives [""] and "a..b" gives ["a", "", "b"], so callers may
// use back() safely.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a host must be parsed as IPv4: "example.123" and "a.0x10" end in a number,
// "example.com" does not.
bool ends_in_a_number(std::string_view domain) {
    // The last label, ignoring one empty label after a final dot.
    if (domain.ends_with('.') && domain.size() > 1)
        domain.remove_suffix(1);
    std::string_view last = domain.substr(domain.rfind('.') + 1);  // npos + 1 == 0
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    return parse_ipv4_number(last).has_value();
}

constexpr std::size_t kMaxIpv4Parts = 4;

// Example: "192.168.1" gives numbers 192, 168, 1; the last may fill the remaining two bytes, so
// the address is 192<<24 + 168<<16 + 1, written 192.168.0.1. "0x7f.1" likewise gives 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > kMaxIpv4Parts)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // n parts leave 5 - n bytes for the last one: one part may reach 2^32 - 1, four parts only
    // 255. n is 1 to 4 here, so the shift stays within 64 bits.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

// ---- IDNA ----------------------------------------------------------------------------------

const UIDNA* uts46() {
    // Built once on first use; if ICU cannot open the converter the pointer stays null and every
    // non-ASCII domain then fails in run_idna.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

// ICU always checks hyphens and DNS lengths; the URL Standard turns CheckHyphens and
// VerifyDnsLength off, so these reports do not count as failures.
constexpr std::uint32_t kErrorsTheStandardIgnores =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Runs one of ICU's UTF-8 name conversions into a string, growing the buffer once if needed.
template <class Convert>
std::optional<std::string> run_idna(std::string_view name, Convert convert, std::uint32_t* errors) {
    const UIDNA* idna = uts46();
    // The size bound keeps name.size() * 2 + 16 and the int32_t casts below within range.
    if (idna == nullptr || name.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return std::nullopt;
    }
    // Twice the input plus slack is a first guess; punycode output of a long non-ASCII name can
    // exceed it.
    std::string out(name.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = convert(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            // On overflow ICU reports the length it needs, so the second attempt gets a buffer
            // that fits, with one spare byte; a second overflow falls through to failure.
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status))
            return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        *errors = info.errors;
        return out;
    }
    return std::nullopt;
}

// ---- Forbidden code points -------------------------------------------------------------------

constexpr std::array<bool, 256> forbidden_domain_table() {
    // Indexed by byte value; bytes from 0x80 up stay false, but domain_to_ascii has already turned
    // the name into ASCII before this table is consulted.
    std::array<bool, 256> table{};
    for (int c = 0; c <= 0x20; ++c)
        table[c] = true;  // C0 controls and space
    for (unsigned char c : std::string_view("#%/:<>?@[\\]^|"))
        table[c] = true;
    table[0x7F] = true;
    return table;
}

// The forbidden host code points, C0 controls, "%" and U+007F.
constexpr std::array<bool, 256> kForbiddenInDomain = forbidden_domain_table();

bool is_forbidden_domain_code_point(char c) {
    return kForbiddenInDomain[static_cast<unsigned char>(c)];
}

// ---- The state machine -------------------------------------------------------------------

std::optional<std::uint16_t> default_port(Scheme scheme) {
    // Only Http and Https reach here, because run rejects every other scheme, so anything not Http
    // means 443.
    return scheme == Scheme::Http ? 80 : 443;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

// Compared after percent-encoding, so the encoded forms ".%2e", "%2e." and "%2e%2e" count as "..",
// in any case.
bool is_double_dot(std::string_view s) {
    if (s.size() == 2)
        return s == "..";
    if (s.size() == 4) {
        std::string lower(s);
        for (char& c : lower)
            c = ascii_lower(c);
        return lower == ".%2e" || lower == "%2e.";
    }
    if (s.size() == 6) {
        std::string lower(s);
        for (char& c : lower)
            c = ascii_lower(c);
        return lower == "%2e%2e";
    }
    return false;
}

bool is_slash(char c) {
    return c == '/' || c == '\\';
}  // special URLs treat both alike

// Walks in_ once with pos_ as the cursor, filling url_ step by step; each step method returns the
// final result, and url_ is moved out of the parser at the end, so run is called only once per
// Parser.
class Parser {
  public:
    Parser(std::string_view input, const Url* base, bool base_is_other, bool authority_only)
        : in_(input), base_(base), base_is_other_(base_is_other), authority_only_(authority_only) {}

    // Without a scheme the input is relative: it needs a parsed base, and a base with an
    // unsupported scheme gives OtherScheme instead of Invalid.
    std::expected<Url, UrlError> run() {
        std::optional<std::string> scheme = read_scheme();
        if (scheme) {
            if (*scheme == "http") {
                url_.scheme = Scheme::Http;
            } else if (*scheme == "https") {
                url_.scheme = Scheme::Https;
            } else {
                return std::unexpected(UrlError::OtherScheme);
            }
            // Only a base with the same scheme allows "http:foo"-style relative input; a different
            // or missing base makes the rest an authority.
            if (base_ != nullptr && base_->scheme == url_.scheme) {
                // "special relative or authority": "//" starts an authority, anything else is
                // relative to the base ("http:foo" against an http base).
                if (at(0) == '/' && at(1) == '/') {
                    pos_ += 2;
                    return authority();
                }
                return relative();
            }
            return authority();
        }
        if (base_is_other_)
            return std::unexpected(UrlError::OtherScheme);
        if (base_ == nullptr)
            return std::unexpected(UrlError::Invalid);
        url_.scheme = base_->scheme;
        return relative();
    }

  private:
    // Returns kEnd past the end, so lookahead such as at(1) needs no bounds checks.
    char at(std::size_t offset) const {
        return pos_ + offset < in_.size() ? in_[pos_ + offset] : kEnd;
    }
    bool at_end() const { return pos_ >= in_.size(); }

    std::optional<std::string> read_scheme() {
        if (in_.empty() || !is_ascii_alpha(in_[0]))
            return std::nullopt;
        std::size_t i = 1;
        while (i < in_.size() && (is_ascii_alpha(in_[i]) || is_ascii_digit(in_[i]) ||
                                  in_[i] == '+' || in_[i] == '-' || in_[i] == '.')) {
            ++i;
        }
        if (i >= in_.size() || in_[i] != ':')
            return std::nullopt;
        std::string scheme(in_.substr(0, i));
        for (char& c : scheme)
            c = ascii_lower(c);
        pos_ = i + 1;
        return scheme;
    }

    // Credentials, host and port come from the base together; the fragment never does.
    void copy_authority_from_base() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }

    // Against a base of path ["a", "b"] and query "q": "" keeps the base path and query, "?x"
    // keeps the path, "/c" keeps only the authority, "//h" replaces the authority, and "c" gives
    // ["a", "c"] without the query.
    std::expected<Url, UrlError> relative() {
        if (is_slash(at(0))) {
            if (is_slash(at(1))) {
                pos_ += 2;
                return authority();
            }
            copy_authority_from_base();
            ++pos_;
            return path();
        }
        copy_authority_from_base();
        url_.path = base_->path;
        url_.query = base_->query;
        // An empty relative input yields the base without its fragment, since url_.fragment was
        // never set.
        if (at_end())
            return std::move(url_);
        if (at(0) == '?') {
            ++pos_;
            return query();
        }
        if (at(0) == '#') {
            ++pos_;
            return fragment();
        }
        // A plain relative path replaces the base's last segment, so that segment is dropped
        // before path() appends new ones.
        url_.query.reset();
        if (!url_.path.empty())
            url_.path.pop_back();
        return path();
    }

    // The authority runs up to the first slash, '?' or '#'; it is split into credentials, host and
    // port, and what follows is handed to path().
    std::expected<Url, UrlError> authority() {
        while (is_slash(at(0)))
            ++pos_;  // special URLs ignore any number of slashes here
        std::size_t end = pos_;
        while (end < in_.size() && !is_slash(in_[end]) && in_[end] != '?' && in_[end] != '#') {
            ++end;
        }
        std::string_view authority = std::string_view(in_).substr(pos_, end - pos_);
        pos_ = end;

        // The last "@" ends the user info; earlier ones belong to it (and are encoded).
        std::string_view host_and_port = authority;
        // "a:b@c@host" splits at the last '@': username "a", password "b%40c"; the first ':' in
        // the credentials separates username from password.
        if (std::size_t at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
            std::string_view credentials = authority.substr(0, at_sign);
            std::size_t colon = credentials.find(':');
            url_.username = percent_encode(credentials.substr(0, colon), in_userinfo_set);
            if (colon != std::string_view::npos) {
                url_.password =
                    percent_encode<SecretString>(credentials.substr(colon + 1), in_userinfo_set);
            }
            host_and_port = authority.substr(at_sign + 1);
            if (host_and_port.empty())
                return std::unexpected(UrlError::Invalid);
        }

        // A ":" inside brackets belongs to an IPv6 address, not to the port.
        std::size_t colon = std::string_view::npos;
        bool inside_brackets = false;
        // Finds the port separator: in "[::1]:8080" the colons inside the brackets are skipped and
        // the one after ']' is taken.
        for (std::size_t i = 0; i < host_and_port.size(); ++i) {
            char c = host_and_port[i];
            if (c == '[')
                inside_brackets = true;
            if (c == ']')
                inside_brackets = false;
            if (c == ':' && !inside_brackets) {
                colon = i;
                break;
            }
        }
        std::string_view host_text = host_and_port.substr(0, colon);
        if (host_text.empty())
            return std::unexpected(UrlError::Invalid);
        auto host = parse_host(host_text);
        if (!host)
            return std::unexpected(UrlError::Invalid);
        url_.host = std::move(*host);

        // An empty port, as in "h:", is allowed and leaves no port; any non-digit makes the URL
        // invalid.
        if (colon != std::string_view::npos) {
            std::string_view port = host_and_port.substr(colon + 1);
            if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) {
                return std::unexpected(UrlError::Invalid);
            }
            if (!port.empty()) {
                std::uint32_t value = 0;
                for (char c : port) {
                    value = value * 10 + static_cast<std::uint32_t>(c - '0');
                    // Checked digit by digit, so a long digit string fails before value can
                    // overflow.
                    if (value > 65535)
                        return std::unexpected(UrlError::Invalid);
                }
                if (value != default_port(url_.scheme)) {
                    url_.port = static_cast<std::uint16_t>(value);
                }
            }
        }
        // Nothing after the port can make a special URL invalid: every code point of a path,
        // query or fragment is either kept or percent-encoded.
        if (authority_only_) {
            url_.path.emplace_back();
            return std::move(url_);
        }
        // "path start": the first slash opens the path; anything else is its first segment.
        if (is_slash(at(0)))
            ++pos_;
        return path();
    }

    // Each pass reads one segment up to a slash, '?' or '#'; "." and ".." are resolved at once, so
    // the stored path never holds dot segments. An empty remaining input still adds one empty
    // segment, giving the path "/".
    std::expected<Url, UrlError> path() {
        for (;;) {
            std::size_t end = pos_;
            while (end < in_.size() && !is_slash(in_[end]) && in_[end] != '?' && in_[end] != '#') {
                ++end;
            }
            std::string segment;
            percent_encode_append(segment, std::string_view(in_).substr(pos_, end - pos_),
                                  in_path_set);
            pos_ = end;
            const bool slash = is_slash(at(0));
            // ".." removes the previous segment; as the last segment it also adds an empty one so
            // the path ends in "/": "/a/b/.." gives ["a", ""], and ".." above the root stays at
            // [""].
            if (is_double_dot(segment)) {
                if (!url_.path.empty())
                    url_.path.pop_back();
                if (!slash)
                    url_.path.emplace_back();
            } else if (is_single_dot(segment)) {
                // "/a/./b" gives ["a", "b"]; a final "." gives ["a", ""], written "/a/".
                if (!slash)
                    url_.path.emplace_back();
            } else {
                url_.path.push_back(std::move(segment));
            }
            if (!slash)
                break;
            ++pos_;
        }
        if (at(0) == '?') {
            ++pos_;
            return query();
        }
        if (at(0) == '#') {
            ++pos_;
            return fragment();
        }
        return std::move(url_);
    }

    // The query ends at the first '#'; the special-query set also encodes '\''.
    std::expected<Url, UrlError> query() {
        std::size_t end = in_.find('#', pos_);
        if (end == std::string::npos)
            end = in_.size();
        url_.query =
            percent_encode(std::string_view(in_).substr(pos_, end - pos_), in_special_query_set);
        pos_ = end;
        if (!at_end()) {
            ++pos_;
            return fragment();
        }
        return std::move(url_);
    }

    // The fragment takes the rest of the input, including further '#' characters, which its set
    // leaves unencoded.
    std::expected<Url, UrlError> fragment() {
        url_.fragment = percent_encode(std::string_view(in_).substr(pos_), in_fragment_set);
        pos_ = in_.size();
        return std::move(url_);
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    const Url* base_;
    bool base_is_other_;
    bool authority_only_;
    Url url_;
};

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere. The result
// views the input, or storage when something had to be removed from inside it. The storage is
// wiped: the input may carry a password.
std::string_view clean_input(std::string_view input, SecretString& storage) {
    // Covers every byte from 0x00 to 0x20, so NUL and other controls are trimmed as well as
    // spaces.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back()))
        input.remove_suffix(1);
    auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    // The common case needs no copy and returns a narrowed view of the caller's input.
    if (std::none_of(input.begin(), input.end(), is_tab_or_newline))
        return input;
    storage.reserve(input.size());
    for (char c : input) {
        if (!is_tab_or_newline(c))
            storage += c;
    }
    // The view points into storage, so storage must outlive every use of the result; run_parser
    // keeps it alive until parsing has finished.
    return storage.view();
}

std::expected<Url, UrlError> run_parser(std::string_view input, const Url* base, bool base_is_other,
                                        bool authority_only = false) {
    // Ill-formed UTF-8 fails the whole URL before any other processing.
    if (!utf8::is_valid(input))
        return std::unexpected(UrlError::Invalid);
    SecretString storage;
    // The Parser only views the cleaned text; run returns a Url that owns its strings, so nothing
    // refers to storage after it is destroyed.
    return Parser(clean_input(input, storage), base, base_is_other, authority_only).run();
}

}  // namespace

// ---- Hosts ---------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    // Follows the URL Standard's IPv6 parser: pieces are filled left to right, and compress
    // remembers where "::" was so the pieces after it can be moved to the end.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto c = [&](std::size_t offset = 0) {
        return p + offset < input.size() ? input[p + offset] : kEnd;
    };
    // A leading ':' is valid only as "::"; it counts as an empty first piece and marks the
    // compression point after it.
    if (c() == ':') {
        if (c(1) != ':')
            return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (c() != kEnd) {
        if (piece == 8)
            return std::nullopt;
        // A ':' at the top of the loop means a second colon in a row, i.e. "::", which may appear
        // only once.
        if (c() == ':') {
            if (compress)
                return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        // At most four hex digits per piece; "12345" stops after four and fails on the fifth digit
        // below.
        while (length < 4 && is_ascii_hex_digit(c())) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(c()));
            ++p;
            ++length;
        }
        if (c() == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0)
                return std::nullopt;
            // The hex digits just read were the start of an IPv4 address, so the cursor moves back
            // to reread them as decimal.
            p -= length;
            if (piece > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (c() != kEnd) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(c()))
                    return std::nullopt;
                while (is_ascii_digit(c())) {
                    auto number = static_cast<std::uint32_t>(c() - '0');
                    // A number may not have a leading zero: "01" fails, while "0" alone is
                    // accepted.
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255)
                        return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        // A piece must be followed by ':' and something more, or by the end; "1:" fails.
        if (c() == ':') {
            ++p;
            if (c() == kEnd)
                return std::nullopt;
        } else if (c() != kEnd) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // For "::1" compress is 1 and one piece was written, so swaps is 1 and address[7] takes the 1
    // from address[1], leaving zeros before it. Without "::" all eight pieces must be present.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            out += '.';
    }
    return out;
}

// For 2001:db8:0:0:1:0:0:1 both zero runs have length 2; the first wins because only a strictly
// longer run replaces it, giving "2001:db8::1:0:0:1". Leading zeros of each piece are left out,
// but a zero piece keeps its single "0".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of at least two zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 means a lone zero piece is never compressed.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // At the start "::" is written because no earlier piece has supplied the first colon;
            // elsewhere the previous piece's ':' plus this one make "::".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::uint16_t v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (v >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7)
            out += ':';
    }
    return out;
}

// Returns the name's ASCII form or nothing; "Example.COM" becomes "example.com" without ICU.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // An ASCII name is only lower-cased: its punycode labels are taken as they stand, valid or
    // not, as browsers do. Only a name with other characters goes through ICU.
    const bool ascii = std::all_of(domain.begin(), domain.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string lower(domain);
        for (char& c : lower)
            c = ascii_lower(c);
        return lower;
    }
    std::uint32_t errors = 0;
    auto result = run_idna(domain, uidna_nameToASCII_UTF8, &errors);
    // Errors that the URL Standard's settings ignore are masked out; any other error, or an empty
    // result, rejects the host.
    if (!result || (errors & ~kErrorsTheStandardIgnores) != 0 || result->empty()) {
        return std::nullopt;
    }
    return result;
}

// Converts an ASCII name back to Unicode through ICU, accepting the same set of ignored errors as
// domain_to_ascii.
std::optional<std::string> domain_to_unicode(std::string_view ascii_domain) {
    std::uint32_t errors = 0;
    auto result = run_idna(ascii_domain, uidna_nameToUnicodeUTF8, &errors);
    if (!result || (errors & ~kErrorsTheStandardIgnores) != 0)
        return std::nullopt;
    return result;
}

std::optional<Host> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        // "[" alone fails here; "[]" reaches parse_ipv6 with empty text, which fails because no
        // pieces were found.
        if (!input.ends_with(']') || input.size() < 2)
            return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return std::nullopt;
        Host host;
        host.kind = HostKind::Ipv6;
        host.ipv6 = *address;
        return host;
    }
    // UTF-8 decoding turns bad bytes into U+FFFD, which IDNA refuses: refusing them here is the
    // same result.
    std::string decoded;
    std::string_view domain = input;
    // Decoding is skipped when there is no '%', so the usual case parses the input view without a
    // copy.
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        domain = decoded;
        if (!utf8::is_valid(domain))
            return std::nullopt;
    }
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return std::nullopt;
    // Runs on the ASCII form, so forbidden characters that came from percent-decoding or from
    // ICU's mapping are caught as well.
    if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) {
        return std::nullopt;
    }
    // A host ending in a number must be a valid IPv4 address or the URL fails: "example.123" is
    // invalid rather than a domain.
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address)
            return std::nullopt;
        Host host;
        host.kind = HostKind::Ipv4;
        host.ipv4 = *address;
        return host;
    }
    Host host;
    host.domain = std::move(*ascii);
    return host;
}

// ---- Parsing and serialising -----------------------------------------------------------------

std::expected<Url, UrlError> parse_url(std::string_view input) {
    return run_parser(input, nullptr, false);
}

std::expected<Url, UrlError> parse_url_authority(std::string_view input) {
    return run_parser(input, nullptr, false, /*authority_only=*/true);
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url& base) {
    return run_parser(input, &base, false);
}

// A base with an unsupported scheme is remembered only as that fact, so an absolute http or https
// input still parses and anything relative gives OtherScheme; an invalid base fails everything.
std::expected<Url, UrlError> parse_url(std::string_view input, std::string_view base) {
    auto parsed_base = parse_url(base);
    if (!parsed_base) {
        if (parsed_base.error() == UrlError::Invalid)
            return std::unexpected(UrlError::Invalid);
        return run_parser(input, nullptr, true);
    }
    return run_parser(input, &*parsed_base, false);
}

std::string Url::protocol() const {
    return scheme == Scheme::Http ? "http:" : "https:";
}

// IPv6 addresses are written in brackets; domains are stored already serialised.
std::string Url::hostname() const {
    switch (host.kind) {
        case HostKind::Ipv4:
            return serialize_ipv4(host.ipv4);
        case HostKind::Ipv6:
            return "[" + serialize_ipv6(host.ipv6) + "]";
        case HostKind::Domain:
            break;
    }
    return host.domain;
}

// Empty when the port was absent or equal to the scheme's default.
std::string Url::port_text() const {
    return port ? std::to_string(*port) : std::string();
}

std::string Url::host_port() const {
    return port ? hostname() + ":" + port_text() : hostname();
}

// Each segment gets a leading '/': [""] gives "/", ["a", ""] gives "/a/".
std::string Url::pathname() const {
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    return query && !query->empty() ? "?" + *query : std::string();
}

std::string Url::hash() const {
    return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

// Leaves out credentials, path, query and fragment.
std::string Url::origin() const {
    return protocol() + "//" + host_port();
}

// The '@' part appears when either the username or the password is non-empty; the password is read
// through view() into the returned string.
std::string Url::href() const {
    std::string out = protocol() + "//";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) {
            out += ':';
            out += password.view();
        }
        out += '@';
    }
    out += host_port();
    out += pathname();
    // Written whenever a query is set, even an empty one, so the input "?" survives serialisation;
    // fragments behave the same way.
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

}  // namespace quillnest::url
