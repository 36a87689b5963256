#pragma once

// How the command layer reads each argument the page sends.
//
// The page calls a command with one JSON object of arguments. The payload text is parsed with the
// strict JSON reader before anything here sees it, so a byte-order mark or text that is not UTF-8
// (a string holding a lone surrogate, which JSON.stringify writes as a \udXXX escape, is refused
// by the parser too) never reaches a reader. A key given twice refuses the argument that holds
// it, with a duplicate-field reason naming the key (Args, command_context.h); the other
// arguments are read as usual. Each reader takes one JSON value and gives the typed value or an
// ArgError.
//
// Reading is strict about types: no value is converted from one JSON type to another (a number in
// a string is not a number, 1 is not true, 3.0 is not a whole number) and no text is trimmed.
// Records (EntryInput, the generator's options, the mapping records) come as an object by key or
// as an array of their values in declared order.
//
// A reason never holds an argument's value, only JSON types, key names and what was expected: a
// mistyped password must never come back in an error line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "common/secret.h"
#include "generator/generator.h"
#include "mapping/mapping.h"

namespace quillnest::commands {

// ---- Refusals ----------------------------------------------------------------------------------

// Why an argument value was refused. reason() is what follows
// "invalid args `<key>` for command `<name>`: ".
struct ArgError {
    enum class Kind : std::uint8_t {
        WrongType,       // found: the JSON type found; expected: what belongs there
        OutOfRange,      // found: the JSON type found; expected: the number's kind (u32, u64)
        WrongLength,     // array form: found: the number of values; expected: the record
        MissingField,    // name: the member
        UnknownField,    // name: the key; expected: the record's keys
        UnknownVariant,  // expected: the allowed texts (the text given is not repeated)
        DuplicateField,  // name: the key given twice
    };

    Kind kind = Kind::WrongType;
    std::string name;
    std::string found;
    std::string expected;

    std::string reason() const;

    friend bool operator==(const ArgError&, const ArgError&) = default;
};

// The mapping module's refusal in the command layer's terms. The text of an unknown variant is
// dropped: it is the page's value.
ArgError arg_error(const MappingJsonError& error);

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);

// The reason for a required key that the payload lacks: "command <command> missing required key
// <key>".
std::string missing_key_reason(std::string_view command, std::string_view key);

// ---- Plain kinds -------------------------------------------------------------------------------

// A string, unchanged (empty allowed). Texts may be passwords, so they arrive in wiping memory.
std::expected<SecretString, ArgError> text_arg(const json::Json& value);
// true or false.
std::expected<bool, ArgError> bool_arg(const json::Json& value);
// A whole number from 0 to 4294967295.
std::expected<std::uint32_t, ArgError> u32_arg(const json::Json& value);
// A whole number from 0 to 18446744073709551615.
std::expected<std::uint64_t, ArgError> u64_arg(const json::Json& value);

// An array whose every element the reader accepts, in order; one bad element refuses the list.
template <class Reader>
auto list_arg(const json::Json& value, Reader&& read)
    -> std::expected<std::vector<typename decltype(read(value))::value_type>, ArgError>;

// ---- Records -----------------------------------------------------------------------------------

// One login as the edit form sends it (save_entry). Members in declared order.
struct EntryInput {
    std::optional<SecretString> id;  // absent (null or missing) for a new login
    SecretString title;
    std::vector<SecretString> websites;  // one per line of the form's box, empty lines included
    SecretString username;
    SecretString password;
    SecretString notes;

    friend bool operator==(const EntryInput&, const EntryInput&) = default;
};

// Object form: id may be missing, every other member is required, other keys are ignored. Array
// form: exactly the six values.
std::expected<EntryInput, ArgError> entry_input_arg(const json::Json& value);

// Object form: every member may be missing and takes its default, other keys are ignored, null
// is refused. Array form: up to all members in declared order, missing trailing ones defaulted.
std::expected<generator::PasswordOptions, ArgError> password_options_arg(const json::Json& value);
std::expected<generator::PasscodeOptions, ArgError> passcode_options_arg(const json::Json& value);

// "password" or "passcode".
std::expected<generator::Kind, ArgError> kind_arg(const json::Json& value);

// The mapping records as the mapping module reads them: every key required, no other key.
std::expected<SheetMapping, ArgError> sheet_mapping_arg(const json::Json& value);
std::expected<std::vector<ColumnMapping>, ArgError> column_mappings_arg(const json::Json& value);

// ---- Payloads ----------------------------------------------------------------------------------
//
// A command reads its arguments by key from the payload object, in a fixed order, and stops at the
// first refusal. The results below carry the whole failure text the page shows.

// The payload's value for key; nullptr when the key is missing (or the payload is no object).
const json::Json* find_arg(const json::Json& payload, std::string_view key);

// A key that must be present. Null is read by the reader like any other value (and refused by
// every reader here).
template <class Reader>
auto required_arg(const json::Json& payload, std::string_view command, std::string_view key,
                  Reader&& read) -> std::expected<typename decltype(read(payload))::value_type,
                                                  std::string>;

// A key that may be missing or null; both mean "not given".
template <class Reader>
auto optional_arg(const json::Json& payload, std::string_view command, std::string_view key,
                  Reader&& read)
    -> std::expected<std::optional<typename decltype(read(payload))::value_type>, std::string>;

// ---- Template definitions ----------------------------------------------------------------------

template <class Reader>
auto list_arg(const json::Json& value, Reader&& read)
    -> std::expected<std::vector<typename decltype(read(value))::value_type>, ArgError> {
    using T = typename decltype(read(value))::value_type;
    if (!value.is_array()) {
        return std::unexpected(
            ArgError{ArgError::Kind::WrongType, {}, json::type_name(value), "a sequence"});
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (const json::Json& element : value) {
        auto item = read(element);
        if (!item)
            return std::unexpected(std::move(item).error());
        out.push_back(std::move(*item));
    }
    return out;
}

template <class Reader>
auto required_arg(const json::Json& payload, std::string_view command, std::string_view key,
                  Reader&& read) -> std::expected<typename decltype(read(payload))::value_type,
                                                  std::string> {
    const json::Json* value = find_arg(payload, key);
    if (value == nullptr)
        return std::unexpected(invalid_args_text(command, key, missing_key_reason(command, key)));
    auto decoded = read(*value);
    if (!decoded)
        return std::unexpected(invalid_args_text(command, key, decoded.error().reason()));
    return std::move(*decoded);
}

template <class Reader>
auto optional_arg(const json::Json& payload, std::string_view command, std::string_view key,
                  Reader&& read)
    -> std::expected<std::optional<typename decltype(read(payload))::value_type>, std::string> {
    using T = typename decltype(read(payload))::value_type;
    const json::Json* value = find_arg(payload, key);
    if (value == nullptr || value->is_null())
        return std::optional<T>();
    auto decoded = read(*value);
    if (!decoded)
        return std::unexpected(invalid_args_text(command, key, decoded.error().reason()));
    return std::optional<T>(std::move(*decoded));
}

}  // namespace quillnest::commands
