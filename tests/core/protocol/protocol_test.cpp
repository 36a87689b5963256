/*
 * Tests the protocol layer between the browser extension and the app: parsing browser requests and
 * pipe envelopes, reading versions, checking caller shape and the allow list, building replies,
 * and reading and writing length-prefixed frames. Most tests are tables of input text and expected
 * result. outcome() turns each parse result into one comparable string, so a row reads as its
 * request and "ok <type>" or "<code> <id>". parse_json flags any test text that fails to parse.
 * Frame tests write bytes into one end of a connected Unix socket pair and read them from the
 * other end.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quillnest::protocol {
namespace {

// The allow list these tests use; the product's own values are a build setting.
const AllowedExtensions kAllowed{
    {"abcdefghijklmnopabcdefghijklmnop", "ponmlkjihgfedcbaponmlkjihgfedcba"},
    "test-extension@example.org"};
// The first Chromium id in kAllowed, written as an extension origin with scheme and trailing
// slash; IsAllowedCaller shows that only this exact form matches.
const std::string kChromeOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// Returns the compact JSON text, or a marker text when dump_compact fails, so an EXPECT_EQ reports
// a readable mismatch instead of dereferencing an empty result.
std::string compact(const json::Json& value) {
    auto text = json::dump_compact(value);
    return text ? std::string(text->data(), text->size()) : "<invalid utf-8>";
}

// EXPECT_TRUE records a failure but lets the test go on; the default Json returned on failure is
// then refused by the parser under test, so one bad row does not hide the others.
json::Json parse_json(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Json();
}

// The outcome as one comparable text: "ok <type>" or "<code> <id or null>".
std::string outcome(const std::expected<BrowserRequest, ProtocolError>& parsed) {
    // On refusal the id part is the id the parser chose to report, or "null" when it reported
    // none; for example {"v":2,"id":"r1"} gives "unsupported_version r1".
    if (parsed)
        return "ok " + std::string(request_type_name(parsed->kind));
    return std::string(error_code_name(parsed.error().code)) + " " +
           parsed.error().id.value_or("null");
}

// Same string form for envelopes, naming the kind of the inner request on success.
std::string outcome(const std::expected<PipeEnvelope, ProtocolError>& parsed) {
    if (parsed)
        return "ok " + std::string(request_type_name(parsed->request.kind));
    return std::string(error_code_name(parsed.error().code)) + " " +
           parsed.error().id.value_or("null");
}

// The rows pin down the order of checks: object first, then version, then id, then type, then the
// members of each type, with unknown members refused. The first check that fails decides the code,
// and the id is reported only once it is known to be valid.
TEST(ParseRequest, ChecksInOrder) {
    struct Row {
        std::string request;
        std::string expected;
    };
    // 64 characters is the longest accepted id; the 65-character one is refused with a null id
    // because an invalid id is never echoed back.
    const std::string id65(65, 'a');
    const std::string id64(64, 'a');
    const std::string origin2049 = "https://" + std::string(2049 - 8, 'a');
    const std::string origin2048 = "https://" + std::string(2048 - 8, 'a');
    // Note the contrast: {"v":2,"id":"bad id"} gives unsupported_version with a null id, so the
    // version check runs before the id check but still withholds an id that fails validation.
    const std::vector<Row> rows = {
        {R"({"v":1,"id":"r1","type":"status"})", "ok status"},
        {R"({"type":"status","id":"r1","v":1})", "ok status"},  // key order is free
        {R"({"v":1,"id":"r1","type":"status","origin":"https://a.com"})", "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"open_app"})", "ok open_app"},
        // Not an object.
        {R"([1])", "bad_request null"},
        {R"("status")", "bad_request null"},
        {R"(null)", "bad_request null"},
        // The version, before the id is required.
        {R"({"v":2,"id":"r1","type":"status"})", "unsupported_version r1"},
        {R"({"v":0,"id":"r1","type":"status"})", "unsupported_version r1"},
        {R"({"v":2})", "unsupported_version null"},
        {R"({"v":18446744073709551615,"id":"r1"})", "unsupported_version r1"},
        {R"({"v":18446744073709551616,"id":"r1"})", "bad_request r1"},  // past 64 bits
        {R"({"v":"1","id":"r1","type":"status"})", "bad_request r1"},
        {R"({"v":1.0,"id":"r1","type":"status"})", "bad_request r1"},
        {R"({"v":1e0,"id":"r1","type":"status"})", "bad_request r1"},
        {R"({"v":-1,"id":"r1","type":"status"})", "bad_request r1"},
        {R"({"v":-0,"id":"r1","type":"status"})", "bad_request r1"},
        {R"({"v":true,"id":"r1","type":"status"})", "bad_request r1"},
        {R"({"id":"r1","type":"status"})", "bad_request r1"},
        {R"({"v":2,"id":"bad id","type":"status"})", "unsupported_version null"},
        // The id.
        {R"({"v":1,"id":")" + id64 + R"(","type":"status"})", "ok status"},
        {R"({"v":1,"id":")" + id65 + R"(","type":"status"})", "bad_request null"},
        {R"({"v":1,"id":"","type":"status"})", "bad_request null"},
        {R"({"v":1,"id":"a b","type":"status"})", "bad_request null"},
        {R"({"v":1,"id":"é","type":"status"})", "bad_request null"},
        {R"({"v":1,"id":"a.b","type":"status"})", "bad_request null"},
        {R"({"v":1,"id":7,"type":"status"})", "bad_request null"},
        {R"({"v":1,"type":"status"})", "bad_request null"},
        {R"({"v":1,"id":"A-z_09","type":"status"})", "ok status"},
        // The type, exactly.
        {R"({"v":1,"id":"r1"})", "bad_request r1"},
        {R"({"v":1,"id":"r1","type":1})", "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"Status"})", "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"status "})", "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"unknown"})", "bad_request r1"},
        // list_matches and its origin.
        {R"({"v":1,"id":"r1","type":"list_matches","origin":"https://example.com"})",
         "ok list_matches"},
        {R"({"v":1,"id":"r1","type":"list_matches"})", "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"list_matches","origin":""})", "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"list_matches","origin":7})", "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"list_matches","origin":"https://example.com/x"})",
         "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"list_matches","origin":")" + origin2048 + R"("})",
         "ok list_matches"},
        {R"({"v":1,"id":"r1","type":"list_matches","origin":")" + origin2049 + R"("})",
         "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"list_matches","origin":"https://a.com","entry_id":"e"})",
         "bad_request r1"},
        // get_fill: entry ids and allow_related.
        {R"({"v":1,"id":"r1","type":"get_fill","entry_id":"vault:1.2","origin":"https://a.com"})",
         "ok get_fill"},
        {R"({"v":1,"id":"r1","type":"get_fill","entry_id":"a/b","origin":"https://a.com"})",
         "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"get_fill","entry_id":")" + std::string(128, 'e') +
             R"(","origin":"https://a.com"})",
         "ok get_fill"},
        {R"({"v":1,"id":"r1","type":"get_fill","entry_id":")" + std::string(129, 'e') +
             R"(","origin":"https://a.com"})",
         "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"get_fill","origin":"https://a.com"})", "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"get_fill","entry_id":"e","origin":"https://a.com","allow_related":true})",
         "ok get_fill"},
        {R"({"v":1,"id":"r1","type":"get_fill","entry_id":"e","origin":"https://a.com","allow_related":null})",
         "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"get_fill","entry_id":"e","origin":"https://a.com","allow_related":1})",
         "bad_request r1"},
        // copy and its field.
        {R"({"v":1,"id":"r1","type":"copy","entry_id":"e","field":"password","origin":"https://a.com"})",
         "ok copy"},
        {R"({"v":1,"id":"r1","type":"copy","entry_id":"e","field":"Password","origin":"https://a.com"})",
         "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"copy","entry_id":"e","field":"notes","origin":"https://a.com"})",
         "bad_request r1"},
        {R"({"v":1,"id":"r1","type":"copy","entry_id":"e","origin":"https://a.com"})",
         "bad_request r1"},
    };
    // substr keeps failure messages short for the long-origin and long-entry-id rows.
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(parse_request(parse_json(row.request))), row.expected)
            << row.request.substr(0, 120);
    }
}

// Checks that the parsed values keep what was sent. The origin keeps its trailing slash as given,
// while a path such as "/x" is refused in ChecksInOrder.
TEST(ParseRequest, KeepsTheMembers) {
    auto copy = parse_request(
        parse_json(R"({"v":1,"id":"r9","type":"copy","entry_id":"x:1","field":"username",)"
                   R"("origin":"https://example.com/","allow_related":true})"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->id, "r9");
    // std::get throws if kind holds another request type, so this also checks that "copy" was
    // mapped to CopyRequest.
    EXPECT_EQ(std::get<CopyRequest>(copy->kind),
              (CopyRequest{"x:1", CopyField::Username, "https://example.com/", true}));
    auto fill = parse_request(
        parse_json(R"({"v":1,"id":"r9","type":"get_fill","entry_id":"x","origin":"http://a.b"})"));
    ASSERT_TRUE(fill);
    // allow_related is optional; absent means false, while an explicit null is refused in
    // ChecksInOrder.
    EXPECT_FALSE(std::get<GetFillRequest>(fill->kind).allow_related);
}

// read_protocol_version accepts any whole number that fits in 64 bits, including 0 and 2. Deciding
// which versions are supported is up to its callers. Integral-looking floats (1.0, 1e0), -0,
// strings, booleans and values past 2^64-1 give nullopt.
TEST(ReadProtocolVersion, WholeNumbersOnly) {
    struct Row {
        std::string value;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Row> rows = {
        {"1", 1},
        {"0", 0},
        {"2", 2},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"1.0", std::nullopt},
        {"1e0", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"\"1\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(read_protocol_version(parse_json(row.value)), row.expected) << row.value;
    }
}

// A caller must be an object with exactly the keys browser and extension. browser must be "chrome"
// or "firefox" with that case, and extension must be a string of at most 128 bytes. An empty
// extension passes here and is refused only by the allow list.
TEST(ParseCaller, ExactShape) {
    struct Row {
        std::string caller;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {R"({"browser":"chrome","extension":"chrome-extension://x/"})", true},
        {R"({"browser":"firefox","extension":"a@b"})", true},
        {R"({"browser":"firefox","extension":""})", true},  // refused later by the allow list
        {R"({"browser":"chrome","extension":")" + std::string(128, 'x') + R"("})", true},
        {R"({"browser":"chrome","extension":")" + std::string(129, 'x') + R"("})", false},
        {R"({"browser":"edge","extension":"x"})", false},
        {R"({"browser":"Chrome","extension":"x"})", false},
        {R"({"browser":"chrome"})", false},
        {R"({"browser":"chrome","extension":"x","extra":1})", false},
        {R"({"browser":"chrome","other":"x"})", false},
        {R"({"browser":"chrome","extension":1})", false},
        {R"(["chrome","x"])", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse_caller(parse_json(row.caller)).has_value(), row.accepted) << row.caller;
    }
}

TEST(IsAllowedCaller, ExactComparison) {
    EXPECT_TRUE(is_allowed_caller({CallerBrowser::Chrome, kChromeOrigin}, kAllowed));
    EXPECT_TRUE(is_allowed_caller(
        {CallerBrowser::Chrome, "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"}, kAllowed));
    EXPECT_FALSE(is_allowed_caller(
        {CallerBrowser::Chrome, "chrome-extension://abcdefghijklmnopabcdefghijklmnop"}, kAllowed));
    EXPECT_FALSE(is_allowed_caller(
        {CallerBrowser::Chrome, "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"}, kAllowed));
    EXPECT_FALSE(
        is_allowed_caller({CallerBrowser::Chrome, "test-extension@example.org"}, kAllowed));
    EXPECT_TRUE(
        is_allowed_caller({CallerBrowser::Firefox, "test-extension@example.org"}, kAllowed));
    EXPECT_FALSE(is_allowed_caller({CallerBrowser::Firefox, kChromeOrigin}, kAllowed));
    EXPECT_FALSE(is_allowed_caller({CallerBrowser::Firefox, ""}, kAllowed));
}

// The built-in list comes from build definitions. allowed_extension_origins turns the Chromium
// ids, in their order, into origins. The one-argument is_allowed_caller checks against this
// built-in list.
TEST(AllowedExtensions, BuiltInValuesComeFromTheBuild) {
    const auto& built_in = built_in_allowed_extensions();
    EXPECT_EQ(built_in.chromium_ids, (std::vector<std::string>{QUILLNEST_TEST_CHROMIUM_ID_0,
                                                               QUILLNEST_TEST_CHROMIUM_ID_1}));
    EXPECT_EQ(built_in.firefox_extension, QUILLNEST_TEST_FIREFOX_EXTENSION);
    EXPECT_EQ(allowed_extension_origins(),
              (std::vector<std::string>{
                  "chrome-extension://" + std::string(QUILLNEST_TEST_CHROMIUM_ID_0) + "/",
                  "chrome-extension://" + std::string(QUILLNEST_TEST_CHROMIUM_ID_1) + "/"}));
    EXPECT_TRUE(is_allowed_caller({CallerBrowser::Firefox, QUILLNEST_TEST_FIREFOX_EXTENSION}));
}

// Caller and request are spliced in as raw JSON text, and "v" comes first; the tests that need
// another key order build the frame by hand.
std::string envelope(const std::string& caller, const std::string& request) {
    return R"({"v":1,"caller":)" + caller + R"(,"request":)" + request + "}";
}

// The text followed by blanks up to the given size (blanks after a JSON value are allowed).
std::string padded(std::string text, std::size_t size) {
    // Pads with spaces only when size is larger than the text; a smaller size would cut the text
    // short.
    text.resize(size, ' ');
    return text;
}

// Envelope checks run in this order: size, strict JSON (a byte-order mark or a duplicate key is
// refused), exact keys, version, caller, the request, and the allow list last. Everything before
// the request is parsed reports a null id. not_allowed reports the request's id because the
// request is already known to be valid by then.
TEST(ParsePipeEnvelope, ChecksInOrder) {
    const std::string chrome = R"({"browser":"chrome","extension":")" + kChromeOrigin + R"("})";
    const std::string firefox = R"({"browser":"firefox","extension":"test-extension@example.org"})";
    const std::string status = R"({"v":1,"id":"r1","type":"status"})";
    struct Row {
        std::string frame;
        std::string expected;
    };
    // Unlike inside a request, any envelope "v" other than the whole number 1, including a missing
    // or string one, is unsupported_version. The last row shows that an invalid request outranks a
    // caller off the allow list.
    const std::vector<Row> rows = {
        {envelope(chrome, status), "ok status"},
        {envelope(firefox, status), "ok status"},
        {R"({"caller":)" + chrome + R"(,"request":)" + status + R"(,"v":1})", "ok status"},
        // Size, JSON, shape: a whole frame of 9216 bytes is read, one byte more is not.
        {padded(envelope(chrome, status), kMaxPipeEnvelopeBytes), "ok status"},
        {padded(envelope(chrome, status), kMaxPipeEnvelopeBytes + 1), "bad_request null"},
        {std::string(9217, ' '), "bad_request null"},
        {"", "bad_request null"},
        {"{", "bad_request null"},
        {"\xEF\xBB\xBF" + envelope(chrome, status), "bad_request null"},  // byte-order mark
        {R"({"v":1,"v":1,"caller":)" + chrome + R"(,"request":)" + status + "}",
         "bad_request null"},  // duplicate key
        {"[1]", "bad_request null"},
        {R"({"v":1,"caller":)" + chrome + R"(,"request":)" + status + R"(,"x":0})",
         "bad_request null"},
        // Version: anything but the whole number 1 is a version mismatch here.
        {R"({"caller":)" + chrome + R"(,"request":)" + status + "}", "unsupported_version null"},
        {R"({"v":2,"caller":)" + chrome + R"(,"request":)" + status + "}",
         "unsupported_version null"},
        {R"({"v":"1","caller":)" + chrome + R"(,"request":)" + status + "}",
         "unsupported_version null"},
        {R"({"v":1.0,"caller":)" + chrome + R"(,"request":)" + status + "}",
         "unsupported_version null"},
        // Caller, before the request is looked at.
        {R"({"v":1,"request":)" + status + "}", "bad_request null"},
        {envelope(R"({"browser":"chrome","extension":"x","more":1})", status), "bad_request null"},
        {envelope(R"({"browser":"opera","extension":"x"})", status), "bad_request null"},
        {envelope(R"({"browser":"chrome","extension":")" + std::string(129, 'x') + R"("})", status),
         "bad_request null"},
        // Request refusals come back unchanged.
        {R"({"v":1,"caller":)" + chrome + "}", "bad_request null"},  // missing: null
        {envelope(chrome, R"({"v":2,"id":"r1","type":"status"})"), "unsupported_version r1"},
        {envelope(chrome, R"({"v":1,"id":"r1","type":"nope"})"), "bad_request r1"},
        {envelope(chrome, R"({"v":1,"id":"r 1","type":"status"})"), "bad_request null"},
        // Allow list last, with the request's id.
        {envelope(
             R"({"browser":"chrome","extension":"chrome-extension://abcdefghijklmnopabcdefghijklmnop"})",
             status),
         "not_allowed r1"},
        {envelope(R"({"browser":"chrome","extension":""})", status), "not_allowed r1"},
        {envelope(R"({"browser":"firefox","extension":"other@example.org"})", status),
         "not_allowed r1"},
        {envelope(R"({"browser":"chrome","extension":")" + std::string(128, 'x') + R"("})", status),
         "not_allowed r1"},
        {envelope(R"({"browser":"firefox","extension":"other@example.org"})",
                  R"({"v":1,"type":"status"})"),
         "bad_request null"},
    };
    // The frame is passed as text with kAllowed, so the envelope parser itself decodes the JSON
    // and these rows can exercise byte-level cases.
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(parse_pipe_envelope(row.frame, kAllowed)), row.expected)
            << row.frame.substr(0, 160);
    }
}

// Every frame here stays under the size limit (checked by ASSERT_LE), so each refusal comes from
// the nesting depth and not from size. Even 129 nested arrays, plus the enclosing objects, are
// refused.
TEST(ParsePipeEnvelope, DeepNestingIsRefusedCleanly) {
    const std::string chrome = R"({"browser":"chrome","extension":")" + kChromeOrigin + R"("})";
    // 4000 pairs of brackets take 8000 bytes, which still fits within the envelope limit together
    // with the surrounding text.
    for (std::size_t depth : {129u, 1000u, 4000u}) {
        const std::string nested = std::string(depth, '[') + std::string(depth, ']');
        const std::string request = R"({"v":1,"id":"r1","type":"status","x":)" + nested + "}";
        const std::string frame = envelope(chrome, request);
        ASSERT_LE(frame.size(), kMaxPipeEnvelopeBytes);
        EXPECT_EQ(outcome(parse_pipe_envelope(frame, kAllowed)), "bad_request null") << depth;
    }
    // Unbalanced, as a hostile sender would write it.
    EXPECT_EQ(outcome(parse_pipe_envelope(std::string(9000, '['), kAllowed)), "bad_request null");
    // A value nested far deeper than any reader allows, built in memory, is refused without
    // being walked.
    json::Json deep = json::Json::array();
    // Each step moves the previous tree into a new outer array, so the tree is built in time
    // linear in the depth without copying.
    for (int i = 0; i < 100000; ++i) {
        json::Json outer = json::Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    // origin must be a string, so putting the deep array there is refused as bad_request. The id
    // r1 is kept because the id was valid.
    json::Json request = parse_json(R"({"v":1,"id":"r1","type":"list_matches"})");
    request["origin"] = std::move(deep);
    EXPECT_EQ(outcome(parse_request(request)), "bad_request r1");
}

// Reply objects are written with keys in byte order whatever the insertion order. For example,
// "app" sorts before "app_version" because it is a prefix of it, and "error" before "id" before
// "ok" before "v".
TEST(Replies, KeysInByteOrder) {
    EXPECT_EQ(compact(ok_reply("r1", sorted_object({{"launched", true}}))),
              R"({"id":"r1","ok":true,"result":{"launched":true},"v":1})");
    EXPECT_EQ(
        compact(error_reply("r1", ErrorCode::NoMatch)),
        R"({"error":{"code":"no_match","message":"That login isn't saved for this website."},"id":"r1","ok":false,"v":1})");
    EXPECT_EQ(
        compact(error_reply(std::nullopt, ErrorCode::BadRequest)),
        R"({"error":{"code":"bad_request","message":"The request was not valid."},"id":null,"ok":false,"v":1})");
    EXPECT_EQ(
        compact(error_reply("r2", ErrorCode::NotAllowed, kIntegrationOffMessage)),
        R"({"error":{"code":"not_allowed","message":"Browser filling is turned off in Quillnest Settings."},"id":"r2","ok":false,"v":1})");
    EXPECT_EQ(
        compact(error_reply(ProtocolError{"r3", ErrorCode::UnsupportedVersion})),
        R"({"error":{"code":"unsupported_version","message":"The Quillnest app and extension versions don't match. Please update both."},"id":"r3","ok":false,"v":1})");
    EXPECT_EQ(compact(sorted_object({{"state", "locked"},
                                     {"app", "running"},
                                     {"mode", "vault"},
                                     {"app_version", "0.1.5"}})),
              R"({"app":"running","app_version":"0.1.5","mode":"vault","state":"locked"})");
}

// The loop casts each index to ErrorCode, so the table must follow the enum's numeric order
// starting at 0. Inserting a code in the middle of the enum means inserting its row at the same
// place.
TEST(Replies, EveryCodeHasItsNameAndMessage) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"bad_request", "The request was not valid."},
        {"unsupported_version",
         "The Quillnest app and extension versions don't match. Please update both."},
        {"not_allowed", "This extension isn't allowed to use Quillnest."},
        {"app_not_running", "The Quillnest app isn't open."},
        {"locked", "Quillnest is locked. Unlock it in the Quillnest app."},
        {"setup_required", "Finish setting up the Quillnest app first."},
        {"no_match", "That login isn't saved for this website."},
        {"entry_changed", "That login changed. Please open Quillnest in the toolbar again."},
        {"rate_limited", "Too many requests. Wait a minute and try again."},
        {"internal", "Something went wrong in Quillnest."},
    };
    // Both the wire name and the default user-facing message are checked for each code.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(error_code_name(code), expected[i].first);
        EXPECT_EQ(default_message(code), expected[i].second);
    }
    EXPECT_EQ(kAppLaunchFailedMessage,
              "Couldn't open the Quillnest app. Open it from your Applications or Start menu.");
}

TEST(Envelope, WhatTheHostWritesTheDesktopReadsAlike) {
    const Caller caller{CallerBrowser::Chrome, kChromeOrigin};
    // Escapes and spacing in the browser's text do not survive: the host relays the value.
    auto request = parse_json(
        R"({ "type" : "get_fill", "v" : 1, "id" : "r\u0031", "entry_id" : "e:1",
             "origin" : "https://example.com", "allow_related" : false })");
    ASSERT_TRUE(parse_request(request));
    // This frame is what travels over the pipe to the desktop side.
    const std::string frame = compact(envelope_to_json(caller, request));
    EXPECT_EQ(frame, R"({"caller":{"browser":"chrome","extension":")" + kChromeOrigin +
                         R"("},"request":{"type":"get_fill","v":1,"id":"r1","entry_id":"e:1",)"
                         R"("origin":"https://example.com","allow_related":false},"v":1})");
    auto parsed = parse_pipe_envelope(frame, kAllowed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->caller, caller);
    // Comparing with a fresh parse of the original value shows the trip through the envelope
    // changes nothing in the parsed request.
    EXPECT_EQ(parsed->request, *parse_request(request));
}

// ---- Frames ------------------------------------------------------------------------------

struct SocketPair {
    // Tests write into a and read from b; -1 marks an end already closed.
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        // EXPECT rather than ASSERT, since GoogleTest fatal assertions cannot be used in a
        // constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    // Closes only the ends still open, so ends closed by close_writer or by a test are not closed
    // twice.
    ~SocketPair() {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
    void write_raw(const std::string& bytes) const {
        // A fatal assertion inside this helper returns only from the helper, not from the calling
        // test; the test then goes on and fails at its own checks.
        ASSERT_EQ(::write(a, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Closing the writing end is what gives the reader end-of-stream; resetting a to -1 keeps the
    // destructor from closing it again.
    void close_writer() {
        ::close(a);
        a = -1;
    }
};

// The result is used without a check. A uint32_t length can never exceed 0xFFFFFFFF, the largest
// value frame_prefix accepts in LittleEndianLengthThenBody.
std::string prefix(std::uint32_t length) {
    auto p = frame_prefix(length);
    return std::string(reinterpret_cast<const char*>(p->data()), p->size());
}

// A frame is a 4-byte little-endian body length followed by the body, so "{}" becomes the bytes 02
// 00 00 00 followed by the two body bytes.
TEST(Frames, LittleEndianLengthThenBody) {
    auto frame = encode_frame("{}");
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::string(frame->data(), frame->size()), std::string("\x02\0\0\0{}", 6));
    const std::array<std::uint8_t, 4> p = {0x01, 0x02, 0x03, 0x04};
    // Bytes 01 02 03 04 read least significant first give 0x04030201.
    EXPECT_EQ(frame_length(p), 0x04030201u);
    EXPECT_EQ(frame_prefix(std::size_t{0xFFFFFFFF}).has_value(), true);
    // 2^32 needs more than 4 bytes, so it is refused as TooLarge rather than wrapping to 0.
    EXPECT_EQ(frame_prefix(std::size_t{0x100000000}).error().kind, FrameFailure::TooLarge);
}

// A body exactly at the limit is read in full. The length is judged from the prefix alone, so an
// oversized frame fails before any body is awaited. A zero-length frame is valid framing.
TEST(Frames, ReadingStopsAtTheLimitBeforeTheBody) {
    {
        SocketPair pair;
        ASSERT_TRUE(write_frame(pair.a, std::string(kMaxBrowserRequestBytes, 'x')));
        auto body = read_frame(pair.b, kMaxBrowserRequestBytes);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), kMaxBrowserRequestBytes);
    }
    {
        SocketPair pair;
        // Only the prefix is written and the writer stays open. If the reader waited for the body
        // it would end with a timeout, so getting TooLarge shows the limit is checked first.
        pair.write_raw(prefix(kMaxPipeEnvelopeBytes + 1));  // no body follows: it is never read
        auto body = read_frame(pair.b, kMaxPipeEnvelopeBytes, std::chrono::milliseconds(2000));
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind, FrameFailure::TooLarge);
    }
    {
        SocketPair pair;
        pair.write_raw(prefix(0));
        auto body = read_frame(pair.b, kMaxBrowserRequestBytes);
        ASSERT_TRUE(body);  // valid framing; the empty body then fails as JSON
        EXPECT_TRUE(body->empty());
    }
}

// With the writer closed, running out before any prefix byte, or part-way through the 4-byte
// prefix, is EndOfStream. Running out inside a body whose length is known is Truncated. A writer
// that stays open but silent ends in TimedOut.
TEST(Frames, EndsAndTimeouts) {
    struct Row {
        std::string bytes;
        FrameFailure failure;
    };
    const std::vector<Row> rows = {
        {"", FrameFailure::EndOfStream},
        {std::string("\x05\0", 2), FrameFailure::EndOfStream},
        {prefix(5) + "abc", FrameFailure::Truncated},
    };
    for (const auto& row : rows) {
        SocketPair pair;
        pair.write_raw(row.bytes);
        pair.close_writer();
        auto body = read_frame(pair.b, kMaxPipeReplyBytes);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind, row.failure) << row.bytes.size();
    }
    // This writer is never closed, so the reader sees neither end-of-stream nor enough bytes and
    // must hit its 50 ms timeout.
    SocketPair silent;
    silent.write_raw(prefix(5) + "ab");
    auto body = read_frame(silent.b, kMaxPipeReplyBytes, std::chrono::milliseconds(50));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, FrameFailure::TimedOut);
}

// By default, writing to a socket whose peer is closed raises SIGPIPE, which would end the test
// process. Reaching the checks at all is part of the test: the failure must come back as an Io
// error with EPIPE.
TEST(Frames, WritingToAClosedPeerIsAnErrorNotASignal) {
    SocketPair pair;
    ::close(pair.b);
    // Marked closed so the destructor does not close b a second time.
    pair.b = -1;
    auto written = write_frame(pair.a, std::string(100000, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, FrameFailure::Io);
    EXPECT_EQ(written.error().error_number, EPIPE);
}

}  // namespace
}  // namespace quillnest::protocol
