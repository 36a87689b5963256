#pragma once

// The browser request protocol, spoken by the companion extension, the native host and the
// desktop program.
//
// Both programs link this module and read every request with the same rules, so a request the
// native host has accepted means the same to the desktop. The host relays the JSON value it
// parsed (re-written compactly), never the raw bytes it received.
//
// Frames: a 4-byte little-endian length, then that many bytes of UTF-8 JSON. The readers and
// writers below work on any file descriptor (standard input and output, a Unix socket) and on
// byte buffers, so the two programs share one implementation.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/secret.h"

namespace quillnest::protocol {

// The value of "v" in every request, envelope and reply.
inline constexpr std::uint64_t PROTOCOL_VERSION = 1;

// ---- Frames and their limits -------------------------------------------------------------

inline constexpr std::size_t kFrameHeaderBytes = 4;
// Largest bodies each reader accepts, by link and direction.
inline constexpr std::size_t kMaxBrowserRequestBytes = 8192;  // browser -> native host (stdin)
inline constexpr std::size_t kMaxBrowserReplyBytes = 65536;   // native host -> browser (stdout)
inline constexpr std::size_t kMaxPipeEnvelopeBytes = 9216;    // native host -> desktop (socket)
inline constexpr std::size_t kMaxPipeReplyBytes = 65536;      // desktop -> native host (socket)
// What the length prefix can express; a writer refuses anything longer.
inline constexpr std::uint64_t kMaxFrameBodyBytes = 0xFFFFFFFFu;

// The internal texts of frame failures; they never reach the browser.
inline constexpr std::string_view kMessageTooLargeText = "message too large";  // native host
inline constexpr std::string_view kTooLargeText = "too large";                 // desktop

enum class FrameFailure : std::uint8_t {
    EndOfStream,  // the stream ended before or inside the length prefix
    TooLarge,     // the prefix announces more than the reader's limit (or the writer's body
                  // does not fit the prefix)
    Truncated,    // the stream ended inside the body
    TimedOut,     // the deadline passed first
    Io,           // a system call failed (see error_number)
};

struct FrameError {
    FrameFailure kind;
    int error_number = 0;  // errno for Io

    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The length prefix of a body, or TooLarge when it does not fit 32 bits.
std::expected<std::array<std::uint8_t, kFrameHeaderBytes>, FrameError> frame_prefix(
    std::size_t body_size);

// The body length a prefix announces.
std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> prefix);

// Prefix and body in one buffer (which is wiped when released: replies carry passwords).
std::expected<ZeroingString, FrameError> encode_frame(std::string_view body);

// Reads one frame's body from fd. The length is checked against max_body before a single body
// byte is read. With a timeout, the whole frame must arrive within it.
std::expected<ZeroingString, FrameError> read_frame(
    int fd, std::size_t max_body, std::optional<std::chrono::milliseconds> timeout = {});

// Writes one frame to fd (a socket is written without raising SIGPIPE). With a timeout, the
// whole frame must be written within it.
std::expected<void, FrameError> write_frame(int fd, std::string_view body,
                                            std::optional<std::chrono::milliseconds> timeout = {});

// ---- Requests ------------------------------------------------------------------------------

// Request texts: an id chosen by the extension, a login id from a list_matches result and the
// page's origin.
inline constexpr std::size_t kMaxRequestIdBytes = 64;
inline constexpr std::size_t kMaxEntryIdBytes = 128;
inline constexpr std::size_t kMaxOriginBytes = 2048;
inline constexpr std::string_view kEntryIdExtraCharacters = ":.";

enum class CopyField : std::uint8_t { Username = 0, Password = 1 };

struct StatusRequest {
    friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};
struct ListMatchesRequest {
    std::string origin;  // exactly as sent; parse_page_origin accepts it
    friend bool operator==(const ListMatchesRequest&, const ListMatchesRequest&) = default;
};
struct GetFillRequest {
    std::string entry_id;
    std::string origin;
    bool allow_related = false;
    friend bool operator==(const GetFillRequest&, const GetFillRequest&) = default;
};
struct CopyRequest {
    std::string entry_id;
    CopyField field = CopyField::Username;
    std::string origin;
    bool allow_related = false;
    friend bool operator==(const CopyRequest&, const CopyRequest&) = default;
};
struct OpenAppRequest {
    friend bool operator==(const OpenAppRequest&, const OpenAppRequest&) = default;
};

// What is asked. The alternatives' indexes are the kinds' tags: status 0, list_matches 1,
// get_fill 2, copy 3, open_app 4.
using RequestKind =
    std::variant<StatusRequest, ListMatchesRequest, GetFillRequest, CopyRequest, OpenAppRequest>;

// The "type" text of a kind.
std::string_view request_type_name(const RequestKind& kind);

struct BrowserRequest {
    std::string id;  // 1 to 64 ASCII letters, digits, "-" and "_"
    RequestKind kind;
    friend bool operator==(const BrowserRequest&, const BrowserRequest&) = default;
};

// ---- Callers -------------------------------------------------------------------------------

inline constexpr std::size_t kMaxCallerExtensionBytes = 128;

enum class CallerBrowser : std::uint8_t { Chrome = 0, Firefox = 1 };  // Chrome covers Edge

// "chrome" or "firefox".
std::string_view caller_browser_name(CallerBrowser browser);

struct Caller {
    CallerBrowser browser = CallerBrowser::Chrome;
    // chrome: the extension's origin, "chrome-extension://<id>/"; firefox: the add-on id.
    std::string extension;
    friend bool operator==(const Caller&, const Caller&) = default;
};

struct PipeEnvelope {
    Caller caller;
    BrowserRequest request;
    friend bool operator==(const PipeEnvelope&, const PipeEnvelope&) = default;
};

// The only extensions that may use the system. The product's values are fixed at build time
// (ALLOWED_CHROMIUM_EXTENSION_IDS, ALLOWED_FIREFOX_EXTENSION); a test passes its own.
struct AllowedExtensions {
    std::vector<std::string> chromium_ids;  // store ids, 32 lower-case letters each
    std::string firefox_extension;          // the add-on id, in e-mail form
};

// The values this build was made with.
const AllowedExtensions& built_in_allowed_extensions();

// "chrome-extension://" + id + "/" for each Chromium id, in order.
std::vector<std::string> allowed_extension_origins();
std::vector<std::string> allowed_extension_origins(const AllowedExtensions& allowed);

// Exact, byte-for-byte comparison: case and the final "/" count.
bool is_allowed_caller(const Caller& caller);
bool is_allowed_caller(const Caller& caller, const AllowedExtensions& allowed);

// ---- Errors and replies ----------------------------------------------------------------------

enum class ErrorCode : std::uint8_t {
    BadRequest = 0,
    UnsupportedVersion = 1,
    NotAllowed = 2,
    AppNotRunning = 3,
    Locked = 4,
    SetupRequired = 5,
    NoMatch = 6,
    EntryChanged = 7,
    RateLimited = 8,
    Internal = 9,
};

// The name written in replies ("bad_request", ...).
std::string_view error_code_name(ErrorCode code);

// The message a reply carries when none is given.
std::string_view default_message(ErrorCode code);

// The two replies that carry a message of their own.
inline constexpr std::string_view kIntegrationOffMessage =
    "Browser filling is turned off in Quillnest Settings.";  // not_allowed
inline constexpr std::string_view kAppLaunchFailedMessage =
    "Couldn't open the Quillnest app. Open it from your Applications or Start menu.";  // internal

// A refused request. The id is present only when the request's id passed the id rule.
struct ProtocolError {
    std::optional<std::string> id;
    ErrorCode code = ErrorCode::BadRequest;
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

// Every reply is a JSON object with its keys in byte order:
//   {"id":…,"ok":true,"result":…,"v":1}
//   {"error":{"code":…,"message":…},"id":…|null,"ok":false,"v":1}
using ProtocolReply = json::Json;

ProtocolReply ok_reply(std::string_view id, json::Json result);
ProtocolReply error_reply(std::optional<std::string_view> id, ErrorCode code,
                          std::optional<std::string_view> message = std::nullopt);
// The reply for a refusal: its id (or null) and its code's default message.
ProtocolReply error_reply(const ProtocolError& error);

// A JSON object whose members are written in ascending byte order of their keys, whatever the
// order they are given in. Replies and results are built with it.
json::Json sorted_object(std::vector<std::pair<std::string_view, json::Json>> members);

// {"browser":…,"extension":…}
json::Json caller_to_json(const Caller& caller);

// {"caller":…,"request":…,"v":1}. The request is the JSON value the native host parsed from
// the browser's frame and parse_request accepted.
json::Json envelope_to_json(const Caller& caller, const json::Json& request);

// ---- Reading requests ------------------------------------------------------------------------

// The version rule of "v": a whole number written without fraction or exponent and not
// negative (1.0, 1e0, "1", -1 and numbers past 64 bits are not). Also the check a reply from the
// desktop must pass before the native host relays it.
std::optional<std::uint64_t> read_protocol_version(const json::Json& value);

// Non-empty, at most max_bytes, and only ASCII letters, digits, "-", "_" and the extra
// characters.
bool is_valid_request_text(std::string_view text, std::size_t max_bytes,
                           std::string_view extra_characters = {});

// Every key of the object is in the list.
bool has_only_keys(const json::Json& object, std::span<const std::string_view> keys);

// The members of a request object; none when missing, of the wrong type or outside their rule.
std::optional<std::string> read_origin(const json::Json& request);
std::optional<std::string> read_entry_id(const json::Json& request);
std::optional<bool> read_allow_related(const json::Json& request);  // absent reads as false

// Checks an untrusted JSON value and turns it into a request. The checks run in a fixed order
// and the first failure decides the reply.
std::expected<BrowserRequest, ProtocolError> parse_request(const json::Json& value);

// {"browser":"chrome"|"firefox","extension":<text of at most 128 bytes>}, nothing else.
std::optional<Caller> parse_caller(const json::Json& value);

// The body of one frame from the native host: size, JSON, keys, version, caller, request, and
// last the allow list.
std::expected<PipeEnvelope, ProtocolError> parse_pipe_envelope(std::string_view frame);
std::expected<PipeEnvelope, ProtocolError> parse_pipe_envelope(std::string_view frame,
                                                               const AllowedExtensions& allowed);

}  // namespace quillnest::protocol
