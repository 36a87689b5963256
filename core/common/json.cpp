#include "common/json.h"

#include <new>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/utf8.h"

// The lexer keeps the raw bytes of the token it is reading (a whole string with its quotes and
// escapes, for its error messages) in a std::vector of its input's character type, whose
// allocator cannot be chosen. Read through an input of characters that wipe themselves when they
// are destroyed, that vector leaves nothing behind: clear() between tokens, growth and the
// lexer's end destroy every character it held.
namespace quillnest::json::wiped {

struct Char {
    unsigned char value = 0;

    Char() = default;
    explicit Char(char c) noexcept : value(static_cast<unsigned char>(c)) {}
    explicit Char(unsigned char c) noexcept : value(c) {}
    Char(const Char&) = default;
    Char& operator=(const Char&) = default;
    // Volatile: a store to an object whose life ends is otherwise dropped as dead.
    ~Char() { *static_cast<volatile unsigned char*>(&value) = 0; }

    explicit operator char() const noexcept { return static_cast<char>(value); }
    explicit operator unsigned char() const noexcept { return value; }
    friend bool operator==(const Char& a, const Char& b) noexcept { return a.value == b.value; }
};

}  // namespace quillnest::json::wiped

template <>
struct std::char_traits<quillnest::json::wiped::Char> {
    using char_type = quillnest::json::wiped::Char;
    using int_type = int;

    static constexpr int_type eof() noexcept { return -1; }
    static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
    static char_type to_char_type(int_type c) noexcept {
        return char_type(static_cast<unsigned char>(c));
    }
    static int_type to_int_type(const char_type& c) noexcept { return c.value; }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
};

namespace quillnest::json {
namespace {

// The text to parse, one byte at a time, as the lexer reads its input.
class WipedInput {
public:
    using char_type = wiped::Char;
    using Traits = std::char_traits<char_type>;

    explicit WipedInput(std::string_view text) noexcept
        : at_(text.data()), end_(text.data() + text.size()) {}

    Traits::int_type get_character() noexcept {
        if (at_ == end_) return Traits::eof();
        return static_cast<unsigned char>(*at_++);
    }

private:
    const char* at_;
    const char* end_;
};

// An object built in place whose bytes are wiped once it is destroyed. The parser and the
// serializer keep text inside themselves, where no allocator sees it: the lexer's short token
// (a password of up to 15 bytes lives in the string object itself) and the serializer's
// 512-byte chunk of output.
template <class T>
class WipedAfterUse {
public:
    template <class... Args>
    explicit WipedAfterUse(Args&&... args) {
        try {
            ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
        } catch (...) {
            secure_wipe(storage_, sizeof storage_);
            throw;
        }
    }
    WipedAfterUse(const WipedAfterUse&) = delete;
    WipedAfterUse& operator=(const WipedAfterUse&) = delete;
    ~WipedAfterUse() {
        get().~T();
        secure_wipe(storage_, sizeof storage_);
    }

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

using WipedParser = nlohmann::detail::parser<Json, WipedInput>;
using WipedSerializer = nlohmann::detail::serializer<Json>;

using String = Json::string_t;
using Members = Json::object_t::Container;

// Builds the value from parser events, refusing duplicate keys and excess depth on the way.
// With a list of duplicates given, a key given twice is listed there instead, and its later
// value skipped.
class StrictBuilder {
public:
    StrictBuilder(Json& root, std::size_t max_depth, std::vector<DuplicateKey>* duplicates = nullptr)
        : root_(root), max_depth_(max_depth), duplicates_(duplicates) {}

    std::optional<ParseFailure> failure() const { return failure_; }
    std::size_t failure_offset() const { return failure_offset_; }

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    // The number's text arrives as the lexer's own string type; it is not needed.
    template <class Text>
    bool number_float(Json::number_float_t v, const Text&) {
        return put(v);
    }
    bool string(String& v) { return put(std::move(v)); }
    bool binary(Json::binary_t&) { return fail(ParseFailure::Syntax); }

    bool start_object(std::size_t) {
        if (open_.size() + skip_depth_ >= max_depth_) return fail(ParseFailure::TooDeep);
        if (skipping()) return skip_into();
        if (!put(Json::object())) return false;
        open_.push_back(Open{current_, {}});
        return true;
    }
    bool key(String& k) {
        if (skip_depth_ > 0) return true;
        Open& object = open_.back();
        if (duplicates_ != nullptr && open_.size() == 1) member_ = std::string(k.begin(), k.end());
        if (!object.keys.insert(k).second) {
            if (duplicates_ == nullptr) return fail(ParseFailure::DuplicateKey);
            duplicates_->push_back(DuplicateKey{open_.size() == 1 ? std::string() : member_,
                                                std::string(k.begin(), k.end())});
            skip_next_ = true;  // the first value stays
            return true;
        }
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        if (skip_depth_ > 0) return skip_out();
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (open_.size() + skip_depth_ >= max_depth_) return fail(ParseFailure::TooDeep);
        if (skipping()) return skip_into();
        if (!put(Json::array())) return false;
        open_.push_back(Open{current_, {}});
        return true;
    }
    bool end_array() {
        if (skip_depth_ > 0) return skip_out();
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (!failure_) {
            failure_ = ParseFailure::Syntax;
            failure_offset_ = position;
        }
        return false;
    }

private:
    struct KeyHash {
        std::size_t operator()(const String& s) const noexcept {
            return std::hash<std::string_view>{}(std::string_view(s));
        }
    };
    struct Open {
        Json* value;
        std::unordered_set<String, KeyHash, std::equal_to<>, ZeroingAllocator<String>> keys;
    };

    // A value of a duplicate key is being passed over.
    bool skipping() const { return skip_next_ || skip_depth_ > 0; }
    bool skip_into() {
        skip_next_ = false;
        ++skip_depth_;
        return true;
    }
    bool skip_out() {
        --skip_depth_;
        return true;
    }

    template <class V>
    bool put(V&& v) {
        if (skipping()) {
            skip_next_ = false;  // a scalar: skipped whole
            return true;
        }
        if (open_.empty()) {
            root_ = Json(std::forward<V>(v));
            current_ = &root_;
        } else if (Json* parent = open_.back().value; parent->is_array()) {
            parent->emplace_back(std::forward<V>(v));
            current_ = &parent->back();
        } else {
            // The key set has already refused duplicates, so append directly: the ordered
            // map's own emplace searches linearly and would make large objects quadratic.
            auto& members = static_cast<Members&>(parent->get_ref<Json::object_t&>());
            current_ = &members.emplace_back(std::move(key_), std::forward<V>(v)).second;
        }
        return true;
    }
    bool fail(ParseFailure kind) {
        failure_ = kind;
        return false;
    }

    Json& root_;
    std::size_t max_depth_;
    std::vector<DuplicateKey>* duplicates_;
    std::string member_;  // the root object's member being read
    bool skip_next_ = false;
    std::size_t skip_depth_ = 0;
    std::vector<Open> open_;
    Json* current_ = nullptr;
    String key_;
    std::optional<ParseFailure> failure_;
    std::size_t failure_offset_ = 0;
};

std::expected<Json, ParseError> parse_with(std::string_view text, std::size_t max_depth,
                                           std::vector<DuplicateKey>* duplicates) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(ParseError{ParseFailure::ByteOrderMark, 0});
    }
    // nlohmann's lexer takes a zero byte for the end of the input and would accept a value
    // followed by one and anything at all after it. JSON allows no raw zero byte anywhere
    // (inside strings it must be escaped), so one is a syntax error wherever it stands.
    if (auto zero = text.find('\0'); zero != std::string_view::npos) {
        return std::unexpected(ParseError{ParseFailure::Syntax, zero});
    }
    Json root;
    StrictBuilder builder(root, max_depth, duplicates);
    bool ok = false;
    try {
        WipedAfterUse<WipedParser> parser(WipedInput(text), nullptr, /*allow_exceptions=*/true,
                                          /*skip_comments=*/false);
        ok = parser.get().sax_parse(&builder, /*strict=*/true);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        return std::unexpected(ParseError{builder.failure().value_or(ParseFailure::Syntax),
                                          builder.failure_offset()});
    }
    return root;
}

}  // namespace

std::expected<Json, ParseError> parse(std::string_view text, std::size_t max_depth) {
    return parse_with(text, max_depth, nullptr);
}

std::expected<ParsedKeepingFirst, ParseError> parse_keeping_first(std::string_view text,
                                                                  std::size_t max_depth) {
    ParsedKeepingFirst parsed;
    auto value = parse_with(text, max_depth, &parsed.duplicates);
    if (!value) {
        return std::unexpected(value.error());
    }
    parsed.value = std::move(*value);
    return parsed;
}

std::expected<void, RecordError> read_record(const Json& value, std::span<const Field> fields,
                                             std::span<const Json*> out) {
    std::fill(out.begin(), out.end(), nullptr);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != std::string_view(key)) ++i;
            if (i == fields.size()) {
                return std::unexpected(RecordError{RecordFailure::UnknownField, std::string(key)});
            }
            out[i] = &member;
        }
    } else if (value.is_array()) {
        if (value.size() > fields.size()) {
            return std::unexpected(RecordError{RecordFailure::TooManyValues, {}});
        }
        for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    } else {
        return std::unexpected(RecordError{RecordFailure::NotARecord, {}});
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && out[i] == nullptr) {
            return std::unexpected(
                RecordError{RecordFailure::MissingField, std::string(fields[i].name)});
        }
    }
    return {};
}

std::expected<std::uint64_t, ValueFailure> read_uint(const Json& value, std::uint64_t max) {
    if (!value.is_number_unsigned()) {
        // A negative whole number is a value of the wrong sign, not of the wrong kind, but
        // either way the field cannot hold it.
        return std::unexpected(value.is_number_integer() ? ValueFailure::OutOfRange
                                                         : ValueFailure::WrongType);
    }
    auto number = value.get<std::uint64_t>();
    if (number > max) return std::unexpected(ValueFailure::OutOfRange);
    return number;
}

std::expected<std::string_view, ValueFailure> read_string(const Json& value) {
    if (!value.is_string()) return std::unexpected(ValueFailure::WrongType);
    const auto& text = value.get_ref<const String&>();
    return std::string_view(text);
}

std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() < 0 ? "negative integer" : "integer";
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "floating-point number";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Json lossy_string(std::string_view text) {
    if (utf8::is_valid(text))
        return String(text.data(), text.size());
    String mended;
    utf8::append_lossy(mended,
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return mended;
}

namespace {

// Json::dump, with the serializer in wiped storage.
std::expected<ZeroingString, WriteFailure> dump(const Json& value, int indent) {
    try {
        // A secret type: a short text lives in the string object itself, on this frame, and
        // moving it out leaves those bytes behind.
        SecretString text;
        {
            WipedAfterUse<WipedSerializer> serializer(
                nlohmann::detail::output_adapter<char, ZeroingString>(text), ' ',
                nlohmann::detail::error_handler_t::strict);
            serializer.get().dump(value, indent >= 0, /*ensure_ascii=*/false,
                                  static_cast<unsigned int>(indent >= 0 ? indent : 0));
        }
        return text;
    } catch (const nlohmann::json::type_error&) {
        return std::unexpected(WriteFailure::InvalidUtf8);
    }
}

}  // namespace

std::expected<ZeroingString, WriteFailure> dump_pretty(const Json& value) {
    auto text = dump(value, 2);
    if (text) text->push_back('\n');
    return text;
}

std::expected<ZeroingString, WriteFailure> dump_compact(const Json& value) {
    return dump(value, -1);
}

}  // namespace quillnest::json
