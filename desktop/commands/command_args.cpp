/*
 * Turns single JSON values from a command payload into typed arguments, reporting every refusal as
 * an ArgError whose fields hold only JSON type names, key names, counts and expected descriptions.
 * Plain readers check one value's JSON type and range. Record readers first use read_members to
 * map an object or array onto a fixed member list, then feed each present member to a plain reader
 * through read_into, so absent members keep the record's defaults. The mapping records are parsed
 * by the mapping module, and only their errors are translated here. find_arg is the lookup that
 * the header's required_arg and optional_arg build on.
 */
#include "commands/command_args.h"

#include <array>
#include <limits>
#include <utility>

namespace quillnest::commands {

namespace {

// These are the expected-texts placed into reasons; they describe the wanted type, never the value
// that was given.
constexpr std::string_view kTextExpected = "a string";
constexpr std::string_view kBoolExpected = "a boolean";
constexpr std::string_view kU32Expected = "u32";
constexpr std::string_view kU64Expected = "u64";
constexpr std::string_view kKindExpected = "enum Kind";
// Written in the same backticked form as the two texts that kind_arg accepts.
constexpr std::string_view kKindNames = "`password`, `passcode`";
constexpr std::string_view kEntryInputRecord = "struct EntryInput";
constexpr std::string_view kPasswordOptionsRecord = "struct PasswordOptions";
constexpr std::string_view kPasscodeOptionsRecord = "struct PasscodeOptions";

// found is the value's JSON type name from json::type_name, never the value itself, so a mistyped
// secret is not echoed back.
ArgError wrong_type(const json::Json& value, std::string_view expected) {
    return {ArgError::Kind::WrongType, {}, json::type_name(value), std::string(expected)};
}

// One entry of a record's member list; the list's order is both the order of the array form and
// the order of the returned pointers.
struct Member {
    std::string_view name;
    bool required;
};

// Which array lengths a record takes besides the full one.
enum class ShortArray { Refused, Defaulted };

// The values of a record's members, nullptr where an optional member is absent. The object form
// ignores keys the record does not have; these records are read leniently on purpose.
template <std::size_t N>
std::expected<std::array<const json::Json*, N>, ArgError> read_members(
    const json::Json& value, const std::array<Member, N>& members, std::string_view record,
    ShortArray short_array) {
    // Value-initialised, so every slot starts as nullptr and stays so for any member that was not
    // given.
    std::array<const json::Json*, N> out{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            // Lookup goes by member name only; keys that no member names are never visited, which
            // is how extra keys are ignored.
            auto found = value.find(members[i].name);
            if (found != value.end()) {
                out[i] = &*found;
            } else if (members[i].required) {
                // The first missing required member in declared order is the one reported, and
                // lookup stops there.
                return std::unexpected(ArgError{
                    ArgError::Kind::MissingField, std::string(members[i].name), {}, {}});
            }
        }
        return out;
    }
    if (value.is_array()) {
        const std::size_t count = value.size();
        // For EntryInput (N = 6, Refused), an array of 5 or 7 values is refused with found "5" or
        // "7". For PasswordOptions (N = 8, Defaulted), an array of 3 fills the first three slots
        // and leaves the other five nullptr, while 9 is still refused.
        if (count > N || (count < N && short_array == ShortArray::Refused)) {
            return std::unexpected(
                ArgError{ArgError::Kind::WrongLength,
                         {},
                         std::to_string(count),
                         std::string(record) + " with " + std::to_string(N) + " elements"});
        }
        // Array elements are taken by position without a required check; in Refused mode the
        // length check has already ensured that all N are present.
        for (std::size_t i = 0; i < count; ++i)
            out[i] = &value[i];
        return out;
    }
    // Anything else, null included, is a wrong type with the record's name as the expectation.
    return std::unexpected(wrong_type(value, record));
}

// Reads a member into place when it was given; a missing one keeps the default already there.
template <class T, class Reader>
std::expected<void, ArgError> read_into(const json::Json* value, T& target, Reader read) {
    // nullptr means the member was absent, so the target keeps the default it was constructed
    // with.
    if (value == nullptr)
        return {};
    auto decoded = read(*value);
    if (!decoded)
        return std::unexpected(std::move(decoded).error());
    // The target is written only after a successful read, so a refused member leaves it untouched.
    target = std::move(*decoded);
    return {};
}

std::expected<std::uint64_t, ArgError> read_unsigned(const json::Json& value, std::uint64_t max,
                                                     std::string_view expected) {
    // read_uint is given the bound, so a number above max is reported as OutOfRange; any other
    // failure, such as a string or a fractional number, is reported as a wrong type.
    auto number = json::read_uint(value, max);
    if (number)
        return *number;
    // found is again the JSON type name rather than the number, which keeps the value out of the
    // reason.
    if (number.error() == json::ValueFailure::OutOfRange)
        return std::unexpected(ArgError{
            ArgError::Kind::OutOfRange, {}, json::type_name(value), std::string(expected)});
    return std::unexpected(wrong_type(value, expected));
}

}  // namespace

// ---- Refusals ----------------------------------------------------------------------------------

std::string ArgError::reason() const {
    // Each case builds the text that follows the command prefix, inserting only a key name, a type
    // name, a count or an expected description.
    switch (kind) {
        case Kind::WrongType:
            return "invalid type: " + found + ", expected " + expected;
        case Kind::OutOfRange:
            return "invalid value: " + found + ", expected " + expected;
        case Kind::WrongLength:
            return "invalid length " + found + ", expected " + expected;
        case Kind::MissingField:
            return "missing field `" + name + "`";
        case Kind::UnknownField:
            return "unknown field `" + name + "`, expected one of " + expected;
        case Kind::UnknownVariant:
            return "unknown variant, expected one of " + expected;
        case Kind::DuplicateField:
            return "duplicate field `" + name + "`";
    }
    // Returns an empty reason when kind matches none of the cases above.
    return {};
}

// Maps six kinds field for field, so DuplicateField never comes out of this translation; a kind
// matching no case ends as WrongType with found and expected kept.
ArgError arg_error(const MappingJsonError& error) {
    using From = MappingJsonError::Kind;
    using To = ArgError::Kind;
    switch (error.kind) {
        case From::WrongType:
            return {To::WrongType, {}, error.found, error.expected};
        case From::OutOfRange:
            return {To::OutOfRange, {}, error.found, error.expected};
        case From::WrongLength:
            return {To::WrongLength, {}, error.found, error.expected};
        case From::MissingField:
            return {To::MissingField, error.name, {}, {}};
        case From::UnknownField:
            return {To::UnknownField, error.name, {}, error.expected};
        case From::UnknownVariant:
            return {To::UnknownVariant, {}, {}, error.expected};
    }
    return {To::WrongType, {}, error.found, error.expected};
}

// For example, ("save_entry", "entry", "missing field `title`") gives "invalid args `entry` for
// command `save_entry`: missing field `title`".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    std::string text = "command ";
    text += command;
    text += " missing required key ";
    text += key;
    return text;
}

// ---- Plain kinds -------------------------------------------------------------------------------

std::expected<SecretString, ArgError> text_arg(const json::Json& value) {
    // Any value that read_string rejects is reported only by its JSON type.
    auto text = json::read_string(value);
    if (!text)
        return std::unexpected(wrong_type(value, kTextExpected));
    return SecretString(*text);
}

std::expected<bool, ArgError> bool_arg(const json::Json& value) {
    // Only JSON true and false pass; 0, 1 or "true" are wrong types.
    if (!value.is_boolean())
        return std::unexpected(wrong_type(value, kBoolExpected));
    return value.get<bool>();
}

std::expected<std::uint32_t, ArgError> u32_arg(const json::Json& value) {
    // Reuses the u64 reader with a tighter bound, so 4294967296 is OutOfRange and the narrowing
    // cast below cannot lose bits.
    auto number = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), kU32Expected);
    if (!number)
        return std::unexpected(std::move(number).error());
    return static_cast<std::uint32_t>(*number);
}

std::expected<std::uint64_t, ArgError> u64_arg(const json::Json& value) {
    return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), kU64Expected);
}

// ---- Records -----------------------------------------------------------------------------------

std::expected<EntryInput, ArgError> entry_input_arg(const json::Json& value) {
    // Only id is optional. The array form is Refused, so it must still carry six values with id
    // first, which may be null.
    static constexpr std::array<Member, 6> kMembers = {{
        {"id", false},
        {"title", true},
        {"websites", true},
        {"username", true},
        {"password", true},
        {"notes", true},
    }};
    const auto members = read_members(value, kMembers, kEntryInputRecord, ShortArray::Refused);
    if (!members)
        return std::unexpected(members.error());
    // The binding names follow kMembers' order; reordering one without the other would silently
    // swap fields.
    const auto& [id, title, websites, username, password, notes] = *members;

    EntryInput entry;
    // Both a missing id and a JSON null leave entry.id empty, which marks a new login.
    if (id != nullptr && !id->is_null()) {
        auto text = text_arg(*id);
        if (!text)
            return std::unexpected(std::move(text).error());
        entry.id = std::move(*text);
    }
    // Websites must be an array of strings; one non-string element refuses the whole entry.
    auto list = [](const json::Json& v) { return list_arg(v, text_arg); };
    // All five reads run while the initializer list is built, left to right, before any result is
    // checked, so the reported error is the first failure in member order.
    for (auto read : {read_into(title, entry.title, text_arg),
                      read_into(websites, entry.websites, list),
                      read_into(username, entry.username, text_arg),
                      read_into(password, entry.password, text_arg),
                      read_into(notes, entry.notes, text_arg)}) {
        if (!read)
            return std::unexpected(read.error());
    }
    return entry;
}

std::expected<generator::PasswordOptions, ArgError> password_options_arg(const json::Json& value) {
    // Every member is optional, so an empty object or an empty array yields a default
    // PasswordOptions.
    static constexpr std::array<Member, 8> kMembers = {{
        {"length", false},
        {"uppercase", false},
        {"lowercase", false},
        {"numbers", false},
        {"symbols", false},
        {"minNumbers", false},
        {"minSymbols", false},
        {"avoidAmbiguous", false},
    }};
    const auto members =
        read_members(value, kMembers, kPasswordOptionsRecord, ShortArray::Defaulted);
    if (!members)
        return std::unexpected(members.error());
    // The indices of m follow kMembers, so m[5] is minNumbers and m[7] is avoidAmbiguous; the list
    // below must keep that pairing.
    const auto& m = *members;
    generator::PasswordOptions options;
    for (auto read : {read_into(m[0], options.length, u64_arg),
                      read_into(m[1], options.uppercase, bool_arg),
                      read_into(m[2], options.lowercase, bool_arg),
                      read_into(m[3], options.numbers, bool_arg),
                      read_into(m[4], options.symbols, bool_arg),
                      read_into(m[5], options.minNumbers, u64_arg),
                      read_into(m[6], options.minSymbols, u64_arg),
                      read_into(m[7], options.avoidAmbiguous, bool_arg)}) {
        if (!read)
            return std::unexpected(read.error());
    }
    return options;
}

std::expected<generator::PasscodeOptions, ArgError> passcode_options_arg(const json::Json& value) {
    static constexpr std::array<Member, 3> kMembers = {{
        {"words", false},
        {"number", false},
        {"symbol", false},
    }};
    const auto members =
        read_members(value, kMembers, kPasscodeOptionsRecord, ShortArray::Defaulted);
    if (!members)
        return std::unexpected(members.error());
    const auto& [words, number, symbol] = *members;
    generator::PasscodeOptions options;
    // As with the other records, all three reads run before any check, and the first failure in
    // member order is returned.
    for (auto read : {read_into(words, options.words, u64_arg),
                      read_into(number, options.number, bool_arg),
                      read_into(symbol, options.symbol, bool_arg)}) {
        if (!read)
            return std::unexpected(read.error());
    }
    return options;
}

std::expected<generator::Kind, ArgError> kind_arg(const json::Json& value) {
    auto text = json::read_string(value);
    if (!text)
        return std::unexpected(wrong_type(value, kKindExpected));
    // Matching is exact and case-sensitive with no trimming: "Password" or " password" is an
    // unknown variant.
    if (*text == "password")
        return generator::Kind::password;
    if (*text == "passcode")
        return generator::Kind::passcode;
    // Only the allowed names go into the error, never the text the page sent.
    return std::unexpected(ArgError{ArgError::Kind::UnknownVariant, {}, {}, std::string(kKindNames)});
}

std::expected<SheetMapping, ArgError> sheet_mapping_arg(const json::Json& value) {
    // The mapping module reads the whole record; only its error is converted into an ArgError.
    auto mapping = read_sheet_mapping(value);
    if (!mapping)
        return std::unexpected(arg_error(mapping.error()));
    return std::move(*mapping);
}

std::expected<std::vector<ColumnMapping>, ArgError> column_mappings_arg(const json::Json& value) {
    auto columns = read_column_mappings(value);
    if (!columns)
        return std::unexpected(arg_error(columns.error()));
    return std::move(*columns);
}

// ---- Payloads ----------------------------------------------------------------------------------

const json::Json* find_arg(const json::Json& payload, std::string_view key) {
    // A payload that is not an object, such as an array, answers nullptr for every key, so
    // required_arg reports each key as missing.
    if (!payload.is_object())
        return nullptr;
    auto found = payload.find(key);
    return found == payload.end() ? nullptr : &*found;
}

}  // namespace quillnest::commands
