#include "common/json.h"

#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace quillnest::json {
namespace {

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
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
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

std::expected<ZeroingString, WriteFailure> dump(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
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
