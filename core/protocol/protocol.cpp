/*
 * Implements the browser-extension protocol: length-prefixed frames over a file descriptor, JSON
 * replies, and strict readers for requests and for the envelope that carries a request together
 * with its caller. A frame is a four-byte little-endian body length followed by the body, and
 * read_frame and write_frame drive poll-based loops under one deadline per call. parse_request
 * checks a request step by step, so a refusal carries the request id once a valid one has been
 * read. parse_pipe_envelope wraps it with size, JSON, version and caller checks. Objects are built
 * through sorted_object, so their members are inserted in key order.
 */
#include "protocol/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "protocol/allowed_extensions.h"  // generated from the build's cache variables
#include "site/site.h"

namespace quillnest::protocol {
namespace {

using Clock = std::chrono::steady_clock;
using String = json::Json::string_t;

// Builds the JSON string from data and size, since a string_view need not end in a null byte.
json::Json text(std::string_view s) {
    return json::Json(String(s.data(), s.size()));
}

// ---- File descriptor I/O -----------------------------------------------------------------

// Waits until fd is ready for events or the deadline passes.
std::expected<void, FrameError> wait_ready(int fd, short events,
                                           std::optional<Clock::time_point> deadline) {
    // Each pass recomputes the time left, so a poll cut short by a signal or by the cap below
    // waits only for what remains.
    for (;;) {
        // -1 makes poll wait with no time limit when there is no deadline.
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                return std::unexpected(FrameError{FrameFailure::TimedOut});
            // poll takes an int, so the wait is capped at 60 seconds and the loop polls again:
            // with 90 s left it waits 60 s, then at most 30 s more.
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, wait_ms);
        // Any returned event counts, including an error or a hang-up; the read or write that
        // follows then reports it.
        if (ready > 0)
            return {};
        // A return of 0 means the poll time ran out; the loop then finds no time left and reports
        // TimedOut, or polls again after a capped wait.
        if (ready < 0 && errno != EINTR) {
            return std::unexpected(FrameError{FrameFailure::Io, errno});
        }
    }
}

// Reads until size bytes are in or the stream ends; gives the count read.
std::expected<std::size_t, FrameError> read_fully(int fd, char* out, std::size_t size,
                                                  std::optional<Clock::time_point> deadline) {
    std::size_t done = 0;
    while (done < size) {
        // With a deadline the wait comes before every read, so a blocking descriptor cannot keep
        // read waiting past it.
        if (deadline) {
            if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) {
                return std::unexpected(ready.error());
            }
        }
        ssize_t n = ::read(fd, out + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // End of stream stops the loop and the short count goes back; read_frame tells a clean
            // close from a cut-off body by how many bytes came.
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor with nothing to read waits here; without a deadline,
            // wait_ready waits as long as it takes.
            if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) {
                return std::unexpected(ready.error());
            }
        } else if (errno != EINTR) {
            return std::unexpected(FrameError{FrameFailure::Io, errno});
        }
    }
    return done;
}

std::expected<void, FrameError> write_fully(int fd, std::string_view bytes,
                                            std::optional<Clock::time_point> deadline) {
    bool socket = true;  // send() keeps a closed peer from raising SIGPIPE; pipes need write()
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (deadline) {
            if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) {
                return std::unexpected(ready.error());
            }
        }
        const char* from = bytes.data() + done;
        const std::size_t left = bytes.size() - done;
        ssize_t n = socket ? ::send(fd, from, left, MSG_NOSIGNAL) : ::write(fd, from, left);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (socket && errno == ENOTSOCK) {
            // After ENOTSOCK the loop switches to write() and retries the same bytes, since done
            // did not move.
            socket = false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) {
                return std::unexpected(ready.error());
            }
        } else if (errno != EINTR) {
            return std::unexpected(FrameError{FrameFailure::Io, errno});
        }
    }
    return {};
}

// No timeout means no deadline, so the frame functions then wait without limit.
std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout)
        return std::nullopt;
    return Clock::now() + *timeout;
}

// ---- Request kinds -----------------------------------------------------------------------

constexpr std::string_view kKeysStatus[] = {"v", "id", "type"};
// Each kind's list repeats v, id and type, because has_only_keys checks the whole request object
// against it.
constexpr std::string_view kKeysListMatches[] = {"v", "id", "type", "origin"};
constexpr std::string_view kKeysGetFill[] = {"v",        "id",     "type",
                                             "entry_id", "origin", "allow_related"};
constexpr std::string_view kKeysCopy[] = {"v",     "id",     "type",         "entry_id",
                                          "field", "origin", "allow_related"};
constexpr std::string_view kKeysOpenApp[] = {"v", "id", "type"};

// Ties a type name to the only keys a request of that type may hold.
struct KindRule {
    std::string_view type;
    std::span<const std::string_view> keys;
};

// In tag order: the index is the RequestKind alternative.
constexpr std::array<KindRule, 5> kKinds = {{
    {"status", kKeysStatus},
    {"list_matches", kKeysListMatches},
    {"get_fill", kKeysGetFill},
    {"copy", kKeysCopy},
    {"open_app", kKeysOpenApp},
}};

// The only keys a pipe envelope may hold: the version, the caller and the nested request.
constexpr std::string_view kEnvelopeKeys[] = {"v", "caller", "request"};

// Gives a pointer to the object's own member, which stays valid while the object lives, or null
// when the key is absent.
const json::Json* member(const json::Json& object, std::string_view key) {
    auto it = object.find(String(key.data(), key.size()));
    return it == object.end() ? nullptr : &*it;
}

// A member that is present but not a string gives none, as an absent one does; the view points
// into the JSON value.
std::optional<std::string_view> string_member(const json::Json& object, std::string_view key) {
    const json::Json* value = member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return std::string_view(value->get_ref<const String&>());
}

// An absent member gives none, the same as a value that is not a usable version.
std::optional<std::uint64_t> read_version(const json::Json* value) {
    return value == nullptr ? std::nullopt : read_protocol_version(*value);
}

std::unexpected<ProtocolError> refuse(std::optional<std::string> id, ErrorCode code) {
    return std::unexpected(ProtocolError{std::move(id), code});
}

}  // namespace

// ---- Frames --------------------------------------------------------------------------------

std::expected<std::array<std::uint8_t, kFrameHeaderBytes>, FrameError> frame_prefix(
    std::size_t body_size) {
    // The cap is checked on the full 64-bit size, before the narrowing below.
    if (static_cast<std::uint64_t>(body_size) > kMaxFrameBodyBytes) {
        return std::unexpected(FrameError{FrameFailure::TooLarge});
    }
    const auto length = static_cast<std::uint32_t>(body_size);
    // Least significant byte first: a 300-byte body gives 0x2C, 0x01, 0x00, 0x00.
    return std::array<std::uint8_t, kFrameHeaderBytes>{
        static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> prefix) {
    // Reassembles the prefix in the same little-endian order: 0x2C, 0x01, 0, 0 gives 300.
    return static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
           static_cast<std::uint32_t>(prefix[2]) << 16 |
           static_cast<std::uint32_t>(prefix[3]) << 24;
}

std::expected<ZeroingString, FrameError> encode_frame(std::string_view body) {
    auto prefix = frame_prefix(body.size());
    if (!prefix)
        return std::unexpected(prefix.error());
    ZeroingString frame;
    // Reserving the whole frame first keeps the two appends from moving the bytes into a new
    // buffer.
    frame.reserve(kFrameHeaderBytes + body.size());
    frame.append(reinterpret_cast<const char*>(prefix->data()), prefix->size());
    frame.append(body.data(), body.size());
    return frame;
}

std::expected<ZeroingString, FrameError> read_frame(
    int fd, std::size_t max_body, std::optional<std::chrono::milliseconds> timeout) {
    // One deadline covers both the prefix and the body, so the timeout bounds the whole frame, not
    // each read.
    const auto deadline = deadline_after(timeout);
    std::array<std::uint8_t, kFrameHeaderBytes> prefix{};
    auto got = read_fully(fd, reinterpret_cast<char*>(prefix.data()), prefix.size(), deadline);
    if (!got)
        return std::unexpected(got.error());
    // Fewer than four prefix bytes is the end of the stream, including none at all when the peer
    // closed between frames.
    if (*got < prefix.size())
        return std::unexpected(FrameError{FrameFailure::EndOfStream});

    const std::uint32_t length = frame_length(prefix);
    // The length is checked against the caller's limit before anything is allocated for the body.
    if (length > max_body)
        return std::unexpected(FrameError{FrameFailure::TooLarge});

    // A zero length gives an empty body, and read_fully then returns 0 at once.
    ZeroingString body(length, '\0');
    got = read_fully(fd, body.data(), body.size(), deadline);
    if (!got)
        return std::unexpected(got.error());
    // A stream that ends inside the body is Truncated, not EndOfStream, because a frame had
    // already begun.
    if (*got < body.size())
        return std::unexpected(FrameError{FrameFailure::Truncated});
    return body;
}

std::expected<void, FrameError> write_frame(int fd, std::string_view body,
                                            std::optional<std::chrono::milliseconds> timeout) {
    auto frame = encode_frame(body);
    if (!frame)
        return std::unexpected(frame.error());
    // The whole frame goes out in one write_fully call, so the prefix and the body share the
    // deadline.
    return write_fully(fd, *frame, deadline_after(timeout));
}

// ---- Names and messages ----------------------------------------------------------------------

std::string_view request_type_name(const RequestKind& kind) {
    // The variant's index selects the kKinds row, so kKinds must stay in the order of
    // RequestKind's alternatives.
    return kKinds[kind.index()].type;
}

std::string_view caller_browser_name(CallerBrowser browser) {
    // Every browser other than Firefox is named chrome.
    return browser == CallerBrowser::Firefox ? "firefox" : "chrome";
}

std::string_view error_code_name(ErrorCode code) {
    // Internal, and any value outside the listed codes, falls through to internal after the
    // switch.
    switch (code) {
        case ErrorCode::BadRequest:
            return "bad_request";
        case ErrorCode::UnsupportedVersion:
            return "unsupported_version";
        case ErrorCode::NotAllowed:
            return "not_allowed";
        case ErrorCode::AppNotRunning:
            return "app_not_running";
        case ErrorCode::Locked:
            return "locked";
        case ErrorCode::SetupRequired:
            return "setup_required";
        case ErrorCode::NoMatch:
            return "no_match";
        case ErrorCode::EntryChanged:
            return "entry_changed";
        case ErrorCode::RateLimited:
            return "rate_limited";
        case ErrorCode::Internal:
            break;
    }
    return "internal";
}

// As with the code names, Internal and any unlisted value reach the general message after the
// switch.
std::string_view default_message(ErrorCode code) {
    switch (code) {
        case ErrorCode::BadRequest:
            return "The request was not valid.";
        case ErrorCode::UnsupportedVersion:
            return "The Quillnest app and extension versions don't match. Please update both.";
        case ErrorCode::NotAllowed:
            return "This extension isn't allowed to use Quillnest.";
        case ErrorCode::AppNotRunning:
            return "The Quillnest app isn't open.";
        case ErrorCode::Locked:
            return "Quillnest is locked. Unlock it in the Quillnest app.";
        case ErrorCode::SetupRequired:
            return "Finish setting up the Quillnest app first.";
        case ErrorCode::NoMatch:
            return "That login isn't saved for this website.";
        case ErrorCode::EntryChanged:
            return "That login changed. Please open Quillnest in the toolbar again.";
        case ErrorCode::RateLimited:
            return "Too many requests. Wait a minute and try again.";
        case ErrorCode::Internal:
            break;
    }
    return "Something went wrong in Quillnest.";
}

// ---- Allowed extensions ----------------------------------------------------------------------

const AllowedExtensions& built_in_allowed_extensions() {
    // Built once, on the first call, from the two Chromium ids and the one Firefox id in the
    // generated build constants.
    static const AllowedExtensions allowed{{std::string(build::ALLOWED_CHROMIUM_EXTENSION_IDS[0]),
                                            std::string(build::ALLOWED_CHROMIUM_EXTENSION_IDS[1])},
                                           std::string(build::ALLOWED_FIREFOX_EXTENSION)};
    return allowed;
}

std::vector<std::string> allowed_extension_origins() {
    return allowed_extension_origins(built_in_allowed_extensions());
}

std::vector<std::string> allowed_extension_origins(const AllowedExtensions& allowed) {
    std::vector<std::string> origins;
    // Only the Chromium ids become origins; the Firefox extension is matched as a bare value in
    // is_allowed_caller.
    for (const auto& id : allowed.chromium_ids)
        origins.push_back("chrome-extension://" + id + "/");
    return origins;
}

bool is_allowed_caller(const Caller& caller) {
    return is_allowed_caller(caller, built_in_allowed_extensions());
}

bool is_allowed_caller(const Caller& caller, const AllowedExtensions& allowed) {
    if (caller.browser == CallerBrowser::Firefox) {
        return caller.extension == allowed.firefox_extension;
    }
    const auto origins = allowed_extension_origins(allowed);
    return std::find(origins.begin(), origins.end(), caller.extension) != origins.end();
}

// ---- Replies -------------------------------------------------------------------------------

json::Json sorted_object(std::vector<std::pair<std::string_view, json::Json>> members) {
    // stable_sort keeps keys that compare equal in their given order, so with a repeated key the
    // later assignment below wins.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Json object = json::Json::object();
    for (auto& [key, value] : members) {
        // Members are inserted in sorted order, so ok_reply's keys go in as id, ok, result, v.
        object[String(key.data(), key.size())] = std::move(value);
    }
    return object;
}

ProtocolReply ok_reply(std::string_view id, json::Json result) {
    return sorted_object(
        {{"v", PROTOCOL_VERSION}, {"id", text(id)}, {"ok", true}, {"result", std::move(result)}});
}

ProtocolReply error_reply(std::optional<std::string_view> id, ErrorCode code,
                          std::optional<std::string_view> message) {
    json::Json error = sorted_object({{"code", text(error_code_name(code))},
                                      {"message", text(message.value_or(default_message(code)))}});
    // With no id, the reply carries an explicit JSON null rather than leaving the key out.
    return sorted_object({{"v", PROTOCOL_VERSION},
                          {"id", id ? text(*id) : json::Json(nullptr)},
                          {"ok", false},
                          {"error", std::move(error)}});
}

ProtocolReply error_reply(const ProtocolError& error) {
    // A ProtocolError carries no message, so the reply uses the code's default text.
    return error_reply(error.id ? std::optional<std::string_view>(*error.id) : std::nullopt,
                       error.code);
}

json::Json caller_to_json(const Caller& caller) {
    return sorted_object({{"browser", text(caller_browser_name(caller.browser))},
                          {"extension", text(caller.extension)}});
}

json::Json envelope_to_json(const Caller& caller, const json::Json& request) {
    // The request object is embedded as given; only the caller is rebuilt from its parsed form.
    return sorted_object(
        {{"v", PROTOCOL_VERSION}, {"caller", caller_to_json(caller)}, {"request", request}});
}

// ---- Reading requests ------------------------------------------------------------------------

// nlohmann keeps a number written as a whole number as an integer, and everything else (1.0,
// 1e0, numbers past 64 bits) as a float. The reader makes every integer written without a minus
// sign unsigned, so a signed zero was written "-0": a negative number, refused like -1. Values
// built in code may be signed.
std::optional<std::uint64_t> read_protocol_version(const json::Json& value) {
    // Floats, strings, booleans and every other non-integer give none, so 1.0 is refused even
    // though it equals 1.
    if (!value.is_number_integer())
        return std::nullopt;
    // An unsigned value, zero included, is returned as it stands.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    const auto signed_value = value.get<std::int64_t>();
    // A signed value must be at least 1: -1 and -0 are refused, while a 5 built in code gives 5.
    if (signed_value <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
}

bool is_valid_request_text(std::string_view value, std::size_t max_bytes,
                           std::string_view extra_characters) {
    // Empty text, and text over max_bytes, is refused before any character is looked at.
    if (value.empty() || value.size() > max_bytes)
        return false;
    // Each byte must be an ASCII letter, a digit, '-', '_' or one of extra_characters; with no
    // extras, a.b is refused for its dot.
    return std::all_of(value.begin(), value.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || extra_characters.find(c) != std::string_view::npos;
    });
}

// Keys in the list are allowed, not required: an empty object passes, and whether a key is present
// is left to the member readers.
bool has_only_keys(const json::Json& object, std::span<const std::string_view> keys) {
    if (!object.is_object())
        return false;
    for (const auto& [key, value] : object.items()) {
        if (std::find(keys.begin(), keys.end(), std::string_view(key)) == keys.end()) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> read_origin(const json::Json& request) {
    auto origin = string_member(request, "origin");
    // Absent, non-string, empty and over-long origins are refused before the site parser sees
    // them.
    if (!origin || origin->empty() || origin->size() > kMaxOriginBytes)
        return std::nullopt;
    if (!site::parse_page_origin(*origin))
        return std::nullopt;
    // The result of parse_page_origin is used only as a yes or no; the text goes back as the
    // request wrote it.
    return std::string(*origin);
}

std::optional<std::string> read_entry_id(const json::Json& request) {
    auto entry_id = string_member(request, "entry_id");
    // A missing or non-string entry_id reaches this check as none and is refused the same way as
    // an invalid one.
    if (!entry_id || !is_valid_request_text(*entry_id, kMaxEntryIdBytes, kEntryIdExtraCharacters)) {
        return std::nullopt;
    }
    return std::string(*entry_id);
}

std::optional<bool> read_allow_related(const json::Json& request) {
    const json::Json* value = member(request, "allow_related");
    // An absent allow_related means false; only a present value that is not a boolean is refused.
    if (value == nullptr)
        return false;
    if (!value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

namespace {

std::optional<CopyField> read_field(const json::Json& request) {
    auto field = string_member(request, "field");
    // A missing or non-string field compares unequal to both names and gives none.
    if (field == "username")
        return CopyField::Username;
    if (field == "password")
        return CopyField::Password;
    return std::nullopt;
}

// The members of each kind, read in the order they are listed.
std::optional<RequestKind> read_members(std::size_t tag, const json::Json& request) {
    // The tag is the row of kKinds that the type matched, so 4, open_app, is the default case.
    switch (tag) {
        case 0:
            // Status carries nothing beyond v, id and type.
            return StatusRequest{};
        case 1: {
            auto origin = read_origin(request);
            if (!origin)
                return std::nullopt;
            return ListMatchesRequest{std::move(*origin)};
        }
        case 2: {
            auto entry_id = read_entry_id(request);
            if (!entry_id)
                return std::nullopt;
            auto origin = read_origin(request);
            if (!origin)
                return std::nullopt;
            auto allow_related = read_allow_related(request);
            if (!allow_related)
                return std::nullopt;
            return GetFillRequest{std::move(*entry_id), std::move(*origin), *allow_related};
        }
        case 3: {
            auto entry_id = read_entry_id(request);
            if (!entry_id)
                return std::nullopt;
            auto field = read_field(request);
            if (!field)
                return std::nullopt;
            auto origin = read_origin(request);
            if (!origin)
                return std::nullopt;
            auto allow_related = read_allow_related(request);
            if (!allow_related)
                return std::nullopt;
            return CopyRequest{std::move(*entry_id), *field, std::move(*origin), *allow_related};
        }
        default:
            return OpenAppRequest{};
    }
}

}  // namespace

std::expected<BrowserRequest, ProtocolError> parse_request(const json::Json& value) {
    // 1. An object.
    if (!value.is_object())
        return refuse(std::nullopt, ErrorCode::BadRequest);

    // 2. The id, when there is a valid one; its absence is not yet an error.
    std::optional<std::string> id;
    // An id that is missing, not text, or not valid text is dropped here rather than refused, so a
    // version error can still be reported first.
    if (auto text = string_member(value, "id");
        text && is_valid_request_text(*text, kMaxRequestIdBytes)) {
        id = std::string(*text);
    }

    // 3. The version: not a whole number is malformed, another whole number is a mismatch.
    auto version = read_version(member(value, "v"));
    // A malformed version is refused with whatever id was read, which may be none.
    if (!version)
        return refuse(id, ErrorCode::BadRequest);
    if (*version != PROTOCOL_VERSION)
        return refuse(id, ErrorCode::UnsupportedVersion);

    // 4. From here on every refusal carries the id, so there must be one.
    if (!id)
        return refuse(std::nullopt, ErrorCode::BadRequest);

    // 5. The type, as text.
    auto type = string_member(value, "type");
    if (!type)
        return refuse(id, ErrorCode::BadRequest);

    // 6. A known type, compared byte for byte, and no key outside that kind's list.
    auto rule = std::find_if(kKinds.begin(), kKinds.end(),
                             [&](const KindRule& k) { return k.type == *type; });
    // Type matching is exact, so Status is unknown; a known type with any extra key is refused the
    // same way.
    if (rule == kKinds.end() || !has_only_keys(value, rule->keys)) {
        return refuse(id, ErrorCode::BadRequest);
    }

    // 7. The kind's members.
    auto kind = read_members(static_cast<std::size_t>(rule - kKinds.begin()), value);
    // The tag is the matched row's distance from the start of kKinds, and any failed member read
    // is a bad request carrying the id.
    if (!kind)
        return refuse(id, ErrorCode::BadRequest);

    // 8. Accepted.
    return BrowserRequest{std::move(*id), std::move(*kind)};
}

std::optional<Caller> parse_caller(const json::Json& value) {
    // Exactly two members are allowed, so an extra key is refused even when browser and extension
    // are both right.
    if (!value.is_object() || value.size() != 2)
        return std::nullopt;
    auto browser = string_member(value, "browser");
    auto extension = string_member(value, "extension");
    // The extension's length is capped, but its content is not checked here.
    if (!browser || !extension || extension->size() > kMaxCallerExtensionBytes) {
        return std::nullopt;
    }
    // Browser names are matched exactly, and anything other than chrome or firefox gives none.
    if (*browser == "chrome")
        return Caller{CallerBrowser::Chrome, std::string(*extension)};
    if (*browser == "firefox")
        return Caller{CallerBrowser::Firefox, std::string(*extension)};
    return std::nullopt;
}

std::expected<PipeEnvelope, ProtocolError> parse_pipe_envelope(std::string_view frame) {
    return parse_pipe_envelope(frame, built_in_allowed_extensions());
}

std::expected<PipeEnvelope, ProtocolError> parse_pipe_envelope(std::string_view frame,
                                                               const AllowedExtensions& allowed) {
    // 1. Size.
    if (frame.size() > kMaxPipeEnvelopeBytes)
        return refuse(std::nullopt, ErrorCode::BadRequest);
    // 2. JSON (strict: duplicate keys, deep nesting and a byte-order mark are refused).
    auto value = json::parse(frame);
    // Any text that json::parse refuses, its strict rules included, is a bad request with no id.
    if (!value)
        return refuse(std::nullopt, ErrorCode::BadRequest);
    // 3. An object.
    if (!value->is_object())
        return refuse(std::nullopt, ErrorCode::BadRequest);
    // 4. Only the envelope's keys.
    if (!has_only_keys(*value, kEnvelopeKeys))
        return refuse(std::nullopt, ErrorCode::BadRequest);
    // 5. The version.
    if (read_version(member(*value, "v")) != PROTOCOL_VERSION) {
        // Unlike in parse_request, a missing or non-integer v also compares unequal here, and so
        // gives UnsupportedVersion rather than BadRequest.
        return refuse(std::nullopt, ErrorCode::UnsupportedVersion);
    }
    // 6. The caller.
    const json::Json* caller_value = member(*value, "caller");
    // A missing caller member reads as none and is refused along with the malformed ones.
    auto caller = caller_value ? parse_caller(*caller_value) : std::nullopt;
    if (!caller)
        return refuse(std::nullopt, ErrorCode::BadRequest);
    // 7. The request, under the same rules the native host applied.
    const json::Json* request_value = member(*value, "request");
    // A missing request is parsed as JSON null, which parse_request refuses at its first step with
    // no id.
    auto request = parse_request(request_value ? *request_value : json::Json(nullptr));
    // A request refusal passes through with its own id, and the allowed-list check comes after it,
    // so a refused caller's reply still carries the request id.
    if (!request)
        return std::unexpected(request.error());
    // 8. The caller must be one of ours.
    if (!is_allowed_caller(*caller, allowed))
        return refuse(request->id, ErrorCode::NotAllowed);
    // 9. Accepted.
    return PipeEnvelope{std::move(*caller), std::move(*request)};
}

}  // namespace quillnest::protocol
