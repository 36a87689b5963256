#pragma once

// Strict JSON reading and the two layouts the system writes.
//
// nlohmann-json accepts duplicate keys, unbounded nesting, a leading byte-order mark and, since
// it takes a zero byte for the end of the text, anything after one; the reader here refuses
// all four. Every value is held in memory that is wiped when released, because JSON here
// carries passwords (vault payloads, browser replies).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "common/secret.h"

namespace quillnest::json {

// Objects keep their members in the order they were read or inserted.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, ZeroingString, bool,
                                  std::int64_t, std::uint64_t, double, ZeroingAllocator>;

// Deeper nesting than any of our formats uses; bounds the work a hostile text can cause.
inline constexpr std::size_t kMaxDepth = 128;

enum class ParseFailure {
    Syntax,         // not one JSON value (trailing blanks are allowed)
    ByteOrderMark,  // the text starts with a UTF-8 byte-order mark
    DuplicateKey,   // an object names one key twice
    TooDeep,        // arrays and objects nested deeper than the limit
};

struct ParseError {
    ParseFailure kind;
    std::size_t offset;  // byte offset where the parse stopped
};

std::expected<Json, ParseError> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// A key given twice, as parse_keeping_first finds it. Key names only, never a value.
struct DuplicateKey {
    // The root object's member whose value holds the object naming the key twice; empty when
    // the root object itself does (or the root is an array).
    std::string member;
    std::string key;     // the key given twice

    friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

struct ParsedKeepingFirst {
    Json value;
    std::vector<DuplicateKey> duplicates;  // in the order found; empty when parse() accepts it
};

// parse() except for keys given twice: each keeps its first value, and is listed. So a reader
// of the root object's members can refuse the member that holds a duplicate and still read the
// others (the command layer's arguments). Every other refusal is parse()'s.
std::expected<ParsedKeepingFirst, ParseError> parse_keeping_first(
    std::string_view text, std::size_t max_depth = kMaxDepth);

// ---- Records -------------------------------------------------------------------------------
//
// A record is a JSON object with a fixed set of keys, or an array that lists the values in the
// declared order. In the array form every value up to the last required one must be present and
// nothing may follow the last declared field.

struct Field {
    std::string_view name;
    bool required;
};

enum class RecordFailure {
    NotARecord,     // neither an object nor an array
    UnknownField,   // an object key the record does not declare
    MissingField,   // a required field is absent
    TooManyValues,  // an array with more values than declared fields
};

struct RecordError {
    RecordFailure kind;
    std::string field;  // the key concerned, where there is one
};

// Fills out[i] with the value of fields[i], or nullptr when that optional field is absent.
std::expected<void, RecordError> read_record(const Json& value, std::span<const Field> fields,
                                             std::span<const Json*> out);

template <std::size_t N>
std::expected<std::array<const Json*, N>, RecordError> read_record(
    const Json& value, const std::array<Field, N>& fields) {
    std::array<const Json*, N> out{};
    if (auto read = read_record(value, std::span<const Field>(fields), std::span(out)); !read) {
        return std::unexpected(read.error());
    }
    return out;
}

// ---- Values --------------------------------------------------------------------------------

enum class ValueFailure {
    WrongType,   // e.g. a string where a number belongs
    OutOfRange,  // a whole number above the field's width
};

// A whole, non-negative number no larger than max. Fractions (also 1.0), negative numbers and
// numbers beyond 64 bits are refused.
std::expected<std::uint64_t, ValueFailure> read_uint(const Json& value, std::uint64_t max);

// The text of a JSON string.
std::expected<std::string_view, ValueFailure> read_string(const Json& value);

// The JSON type of a value as refusals name it, never the value itself: "null", "boolean",
// "integer", "negative integer", "floating-point number", "string", "sequence", "map".
std::string type_name(const Json& value);

// A text as a JSON string value; bytes that are not UTF-8 become U+FFFD, so the strict writers
// never refuse it.
Json lossy_string(std::string_view text);

// ---- Writing -------------------------------------------------------------------------------

enum class WriteFailure {
    InvalidUtf8,  // a string is not valid UTF-8
};

// Two spaces per level, one member per line, ": " between key and value, final line feed.
std::expected<ZeroingString, WriteFailure> dump_pretty(const Json& value);

// No blanks or line breaks between tokens.
std::expected<ZeroingString, WriteFailure> dump_compact(const Json& value);

}  // namespace quillnest::json
