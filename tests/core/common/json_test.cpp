/*
 * Checks the JSON layer through its public calls. parse refuses what a lenient reader would take.
 * parse_keeping_first keeps the first of each repeated key and reports the rest. Both readers
 * bound nesting at kMaxDepth. read_record and read_uint check shapes and numbers, and dump_pretty
 * and dump_compact fix the written layout. Most tests walk a table of rows and tag each failure
 * with the row's text or name. The last test runs the writer under testing::StackAfterCalls and
 * passes its input and output through globals, because the scanned call takes no arguments.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <string_view>

#include "support/stack_scan.h"

namespace quillnest::json {
namespace {

// A row with no failure must parse. Any other row must be refused with exactly the kind given, so
// a refusal for the wrong reason also fails.
TEST(JsonParse, RefusesWhatTheLenientReaderAccepts) {
    struct Row {
        std::string text;
        std::optional<ParseFailure> failure;
    };
    // The two rows built from a pointer and a length keep their zero byte, which the plain literal
    // form would stop at. Each is seven characters of object, the zero, then more text: ten and
    // eleven characters in all.
    const std::vector<Row> rows = {
        {R"({"a":1})", std::nullopt},
        {"{\"a\":1}   \n\t", std::nullopt},  // trailing blanks are fine (padded payloads)
        {"\xEF\xBB\xBF{\"a\":1}", ParseFailure::ByteOrderMark},
        {R"({"a":1,"a":2})", ParseFailure::DuplicateKey},
        {R"({"a":{"b":1,"b":1}})", ParseFailure::DuplicateKey},
        {R"([{"a":1},{"a":1}])", std::nullopt},  // same key in sibling objects
        {R"({"a":1} x)", ParseFailure::Syntax},
        {R"({"a":1}{})", ParseFailure::Syntax},
        {"", ParseFailure::Syntax},
        {R"({"a":"\ud800"})", ParseFailure::Syntax},  // lone surrogate
        {"{\"a\":\"\xC3\"}", ParseFailure::Syntax},  // truncated UTF-8
        {R"({"a":1,})", ParseFailure::Syntax},
        {"[1] // comment", ParseFailure::Syntax},
        {std::string("{\"a\":1}\0 x", 10), ParseFailure::Syntax},  // the lexer's end marker
        {std::string("{\"a\":1}   \0", 11), ParseFailure::Syntax},
        {R"({"a":"\u0000"})", std::nullopt},  // an escaped zero is a character like any other
    };
    for (const auto& row : rows) {
        auto parsed = parse(row.text);
        if (row.failure) {
            // ASSERT rather than EXPECT, so error() is never read from a successful result.
            ASSERT_FALSE(parsed) << row.text;
            EXPECT_EQ(parsed.error().kind, *row.failure) << row.text;
        } else {
            EXPECT_TRUE(parsed) << row.text;
        }
    }
}

TEST(JsonParse, BoundsNestingWithoutRecursing) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // nested(kMaxDepth) is exactly kMaxDepth arrays, the deepest text accepted; one more level is
    // refused as TooDeep.
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    auto too_deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind, ParseFailure::TooDeep);

    // Hundreds of thousands of levels are refused cleanly, also when unbalanced.
    auto hostile = parse(std::string(500000, '['));
    // Half a million openers with no closers must come back as TooDeep, not as a syntax error at
    // the end. So the depth check fires while reading, long before the text runs out.
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().kind, ParseFailure::TooDeep);
}

// `depth` arrays or objects, each holding the next; the innermost one is empty.
std::string nested(char open, std::size_t depth) {
    const bool array = open == '[';
    std::string text;
    // Opens depth - 1 levels, writes the innermost empty one, then closes the depth - 1 opened.
    // For example, nested('{', 3) gives {"k":{"k":{}}}. Callers pass a depth of at least 1.
    for (std::size_t i = 1; i < depth; ++i)
        text += array ? "[" : R"({"k":)";
    text += array ? "[]" : "{}";
    text += std::string(depth - 1, array ? ']' : '}');
    return text;
}

// Rows cover arrays and objects alike: at and beyond the limit, inside the later value of a
// repeated key that parse_keeping_first passes over, and half a million levels never closed. Every
// row goes through both readers, so a skipped value must count its depth the same as a value that
// is read.
TEST(JsonParse, BoundsObjectsAsArraysAlsoInsideASkippedDuplicate) {
    struct Row {
        std::string what;
        std::string text;
        bool too_deep;
        bool duplicate;  // parse() refuses it for the duplicate before any depth
    };
    std::vector<Row> rows;
    for (const char open : {'[', '{'}) {
        const std::string kind = open == '[' ? "arrays" : "objects";
        rows.push_back({kind + " at the limit", nested(open, kMaxDepth), false, false});
        rows.push_back({kind + " beyond it", nested(open, kMaxDepth + 1), true, false});
        // The root object is the first level; the value passed over nests below it.
        const auto skipped = [&](std::size_t depth) {
            // The root object adds one level, so skipped(kMaxDepth - 1) reaches kMaxDepth levels
            // in all and skipped(kMaxDepth) one too many.
            return R"({"a":1,"a":)" + nested(open, depth) + R"(,"b":2})";
        };
        rows.push_back({kind + " skipped, at the limit", skipped(kMaxDepth - 1), false, true});
        rows.push_back({kind + " skipped, beyond it", skipped(kMaxDepth), true, true});
        // Far beyond, and never closed.
        std::string hostile;
        for (int i = 0; i < 500000; ++i)
            hostile += open == '[' ? "[" : R"({"k":)";
        rows.push_back({kind + " without end", hostile, true, false});
        // Here the endless value belongs to the repeated key, so the reader is in its skipping
        // path when the depth runs out.
        rows.push_back({kind + " without end, skipped", R"({"a":1,"a":)" + hostile, true, true});
    }
    // What a parse gave, as a text: the value read (compact), or why it was refused.
    const auto outcome = [](const std::expected<Json, ParseError>& parsed) -> std::string {
        // A success becomes its compact dump and a refusal one of three labels, so the results of
        // both readers compare as plain strings.
        if (parsed) {
            const auto text = dump_compact(*parsed);
            return std::string(text->data(), text->size());
        }
        switch (parsed.error().kind) {
            case ParseFailure::TooDeep:
                return "too deep";
            case ParseFailure::DuplicateKey:
                return "duplicate key";
            default:
                return "other refusal";
        }
    };
    for (const auto& row : rows) {
        auto read = parse_keeping_first(row.text);
        // Drops the duplicates list and rewraps the value in the type parse returns, so outcome
        // accepts both results.
        const auto kept = read ? std::expected<Json, ParseError>(std::move(read->value))
                               : std::unexpected(read.error());
        const auto strict = parse(row.text);
        // For parse_keeping_first, being too deep outranks everything. A row that only repeats a
        // key keeps the first "a" and the later "b". Any other row must read exactly as parse
        // reads it.
        if (row.too_deep) {
            EXPECT_EQ(outcome(kept), "too deep") << row.what;
        } else if (row.duplicate) {
            EXPECT_EQ(outcome(kept), R"({"a":1,"b":2})") << row.what;
        } else {
            EXPECT_EQ(outcome(kept), outcome(strict)) << row.what;
        }
        // parse() refuses a key given twice before it reads any deeper.
        if (row.duplicate) {
            EXPECT_EQ(outcome(strict), "duplicate key") << row.what;
        } else {
            // nested writes no blanks, so a row read in full dumps back to its own text.
            EXPECT_EQ(outcome(strict), row.too_deep ? "too deep" : row.text) << row.what;
        }
    }
}

// Each DuplicateKey pairs the root object's member that the repeated key sits under (empty when
// the key is in the root itself) with the repeated key. So c inside b inside a is listed under a.
// Duplicates come in reading order, which is why the root's own repeat of d, met last, is listed
// last.
TEST(JsonParse, KeepingFirstListsEachKeyGivenTwiceWithTheMemberThatHoldsIt) {
    struct Row {
        std::string text;
        std::string kept;  // the value read, compact
        std::vector<DuplicateKey> duplicates;
    };
    const std::vector<Row> rows = {
        {R"({"a":1,"b":[2]})", R"({"a":1,"b":[2]})", {}},
        {R"({"a":1,"a":2})", R"({"a":1})", {{"", "a"}}},
        {R"({"kind":"password","password":{"length":1,"length":2}})",
         R"({"kind":"password","password":{"length":1}})", {{"password", "length"}}},
        // A later value is passed over whole, however deep; what follows it is read.
        {R"({"p":{"x":1,"x":{"y":[{"y":1,"y":2}],"z":{}}},"q":true})",
         R"({"p":{"x":1},"q":true})", {{"p", "x"}}},
        {R"({"a":{"b":{"c":1,"c":2}},"d":[{"e":1,"e":2}],"d":0})",
         R"({"a":{"b":{"c":1}},"d":[{"e":1}]})", {{"a", "c"}, {"d", "e"}, {"", "d"}}},
        // A later value that is a container without a scalar anywhere in it: the members after
        // it are read all the same.
        {R"({"a":1,"a":{},"b":2})", R"({"a":1,"b":2})", {{"", "a"}}},
        {R"({"a":1,"a":[],"b":2})", R"({"a":1,"b":2})", {{"", "a"}}},
        {R"({"a":1,"a":[[]],"b":2})", R"({"a":1,"b":2})", {{"", "a"}}},
        {R"({"a":1,"a":[{},{"x":[]}],"b":2,"c":[3]})", R"({"a":1,"b":2,"c":[3]})", {{"", "a"}}},
        {R"({"p":{"x":1,"x":{},"y":2},"q":3})", R"({"p":{"x":1,"y":2},"q":3})", {{"p", "x"}}},
        // A key inside the value passed over is no key of the object around it: a later member
        // of that name is read, and is no duplicate.
        {R"({"a":1,"a":{"b":0},"b":2})", R"({"a":1,"b":2})", {{"", "a"}}},
        {R"({"p":{"x":1,"x":{"y":0},"y":2},"q":3})", R"({"p":{"x":1,"y":2},"q":3})",
         {{"p", "x"}}},
        {R"({"a":1,"a":[{"b":0}],"b":2})", R"({"a":1,"b":2})", {{"", "a"}}},
        {R"([{"a":1,"a":[[]],"b":2},4])", R"([{"a":1,"b":2},4])", {{"", "a"}}},
    };
    for (const auto& row : rows) {
        auto parsed = parse_keeping_first(row.text);
        ASSERT_TRUE(parsed) << row.text;
        const auto kept = dump_compact(parsed->value);
        EXPECT_EQ(std::string(kept->data(), kept->size()), row.kept) << row.text;
        EXPECT_EQ(parsed->duplicates, row.duplicates) << row.text;
    }
    // Everything else parse() refuses is refused alike, depth included.
    for (const std::string text : {R"({"a":1,"a":2)", "\xEF\xBB\xBF{}", R"({"a":1} x)"})
        EXPECT_FALSE(parse_keeping_first(text)) << text;
    // The skipped value holds kMaxDepth arrays below the root object, one level beyond the limit,
    // so even a value that is thrown away is refused as TooDeep.
    const std::string deep = R"({"a":1,"a":)" + std::string(kMaxDepth, '[') +
                             std::string(kMaxDepth, ']') + "}";
    ASSERT_FALSE(parse_keeping_first(deep));
    EXPECT_EQ(parse_keeping_first(deep).error().kind, ParseFailure::TooDeep);
}

TEST(JsonParse, KeepsMemberOrder) {
    // Members come back in the order written; a sorted map would give amz instead of zam.
    auto parsed = parse(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(parsed);
    std::string keys;
    for (const auto& [key, value] : parsed->items()) keys += key;
    EXPECT_EQ(keys, "zam");
}

// Two hundred thousand distinct keys must still parse in test time. A repeat check that compared
// each new key with every earlier one would take about 2 × 10^10 comparisons here.
TEST(JsonParse, LargeObjectsStayLinear) {
    std::string text = "{";
    for (int i = 0; i < 200000; ++i) {
        if (i) text += ',';
        text += "\"k" + std::to_string(i) + "\":0";
    }
    text += "}";
    auto parsed = parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 200000u);
}

// id and name are required and note is optional. In array form, values match these fields by
// position, so [1,"n","x"] fills all three.
constexpr std::array<Field, 3> kFields = {{{"id", true}, {"name", true}, {"note", false}}};

// The record reader takes an object whose names are all in kFields, in any order, or an array of
// at most three values whose first two are required. Anything that is neither an object nor an
// array is NotARecord.
TEST(JsonRecord, ObjectAndArrayForms) {
    struct Row {
        std::string text;
        std::optional<RecordFailure> failure;
        bool note_present = false;
    };
    const std::vector<Row> rows = {
        {R"({"id":1,"name":"n"})", std::nullopt},
        {R"({"name":"n","id":1,"note":"x"})", std::nullopt, true},
        {R"({"id":1})", RecordFailure::MissingField},
        {R"({"id":1,"name":"n","extra":0})", RecordFailure::UnknownField},
        {R"([1,"n"])", std::nullopt},
        {R"([1,"n","x"])", std::nullopt, true},
        {R"([1])", RecordFailure::MissingField},
        {R"([1,"n","x",4])", RecordFailure::TooManyValues},
        {R"("text")", RecordFailure::NotARecord},
        {R"(7)", RecordFailure::NotARecord},
    };
    for (const auto& row : rows) {
        auto value = parse(row.text);
        ASSERT_TRUE(value) << row.text;
        auto fields = read_record(*value, kFields);
        if (row.failure) {
            ASSERT_FALSE(fields) << row.text;
            EXPECT_EQ(fields.error().kind, *row.failure) << row.text;
        } else {
            ASSERT_TRUE(fields) << row.text;
            // The result is indexed like kFields: slot 0 is id, set on every success, and slot 2
            // is null when the optional note is absent.
            EXPECT_NE((*fields)[0], nullptr);
            EXPECT_EQ((*fields)[2] != nullptr, row.note_present) << row.text;
        }
    }
}

TEST(JsonRecord, NamesTheOffendingField) {
    // The error names the required field that is missing, or the key that is not in kFields.
    auto missing = read_record(*parse(R"({"id":1})"), kFields);
    EXPECT_EQ(missing.error().field, "name");
    auto unknown = read_record(*parse(R"({"id":1,"name":"","colour":2})"), kFields);
    EXPECT_EQ(unknown.error().field, "colour");
}

// read_uint takes only a non-negative integer written without fraction, exponent or sign, up to
// the given max. 1.0 and -0 are refused although their values are whole, and 18446744073709551616
// is one past UINT64_MAX.
TEST(JsonValue, WholeNumbersWithinWidth) {
    struct Row {
        std::string text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    const std::vector<Row> rows = {
        {"0", 65535, 0},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"1.0", 65535, std::nullopt},
        {"1.5", 65535, std::nullopt},
        {"1e2", 65535, std::nullopt},
        {"-1", 65535, std::nullopt},
        {"-0", 65535, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"\"1\"", 65535, std::nullopt},
        {"true", 65535, std::nullopt},
    };
    for (const auto& row : rows) {
        auto value = parse(row.text);
        ASSERT_TRUE(value) << row.text;
        auto number = read_uint(*value, row.max);
        EXPECT_EQ(number.has_value(), row.value.has_value()) << row.text;
        if (number && row.value) {
            EXPECT_EQ(*number, *row.value) << row.text;
        }
    }
}

// Pretty output indents two spaces a level, writes a colon and a space after each key, puts each
// array element on its own line, keeps an empty array as [] and ends with a line feed. Compact
// output has no blanks at all. Both keep members in insertion order, write é as raw UTF-8 and
// escape only the quote and the line feed.
TEST(JsonWrite, PrettyAndCompactLayouts) {
    Json value = Json::object();
    value["format"] = "x";
    value["n"] = 1;
    value["inner"] = Json::object();
    value["inner"]["list"] = Json::array({1, 2});
    value["inner"]["empty"] = Json::array();
    value["text"] = "é\"\n";

    EXPECT_EQ(*dump_pretty(value),
              "{\n"
              "  \"format\": \"x\",\n"
              "  \"n\": 1,\n"
              "  \"inner\": {\n"
              "    \"list\": [\n"
              "      1,\n"
              "      2\n"
              "    ],\n"
              "    \"empty\": []\n"
              "  },\n"
              "  \"text\": \"é\\\"\\n\"\n"
              "}\n");
    EXPECT_EQ(*dump_compact(value),
              "{\"format\":\"x\",\"n\":1,\"inner\":{\"list\":[1,2],\"empty\":[]},\"text\":\"é\\\"\\n\"}");
}

TEST(JsonWrite, InvalidUtf8IsAnErrorNotAnException) {
    Json value = Json::object();
    // 0xFF starts no UTF-8 sequence, so writing must return InvalidUtf8 instead of throwing.
    value["bad"] = "\xFF";
    EXPECT_EQ(dump_compact(value).error(), WriteFailure::InvalidUtf8);
}

// Short enough that its JSON text fits the buffer inside a string object.
constexpr std::string_view kShortSecret = "Tq9$wL2!";

using Written = std::expected<ZeroingString, WriteFailure>;

// What the call on the scanned thread writes, and where: the text it returns is the caller's,
// so it is built in place outside that stack, and only the writer's own copies can be there.
const Json* g_value = nullptr;
// g_written is raw storage for the writer's result, so the returned text lands in static memory
// rather than on the scanned stack. Each row constructs it with placement new in write_value and
// destroys it by hand afterwards.
bool g_pretty = false;
alignas(Written) unsigned char g_written[sizeof(Written)];

void write_value() {
    ::new (static_cast<void*>(g_written)) Written(g_pretty ? dump_pretty(*g_value)
                                                           : dump_compact(*g_value));
}

// A copy left by a deeper call, which the scan must see.
[[gnu::noinline, gnu::no_sanitize_address]] void leave_copy() {
    // The secret goes eight bytes into a zeroed 64-byte array. The function is kept out of
    // inlining and sanitizer instrumentation, so the array is on the real stack, and the empty asm
    // statement makes the stores count as used.
    volatile char copy[64] = {};
    for (std::size_t i = 0; i < kShortSecret.size(); ++i)
        copy[i + 8] = kShortSecret[i];
    asm volatile("" : : "r"(copy) : "memory");
}

TEST(JsonWrite, LeavesNoCopyOfAShortSecretOnTheStack) {
    {
        testing::StackAfterCalls copied(&leave_copy);
        // Exactly one copy must be found after leave_copy. Otherwise a zero count for the writer
        // below would only show that the scan sees nothing.
        ASSERT_EQ(copied.occurrences_below(kStackWipeBytes, kShortSecret), 1u);
    }
    struct Row {
        std::string what;
        Json value;
        bool pretty;
        std::string written;
    };
    const std::string secret(kShortSecret);
    // A string alone and a string inside an object, compact and pretty; pretty output of a bare
    // string still ends with a line feed.
    const std::vector<Row> rows = {
        {"a string, compact", Json(secret), false, "\"" + secret + "\""},
        {"a string, pretty", Json(secret), true, "\"" + secret + "\"\n"},
        {"in an object", Json::object({{"password", secret}}), false,
         R"({"password":")" + secret + "\"}"},
    };
    for (const auto& row : rows) {
        g_value = &row.value;
        g_pretty = row.pretty;
        testing::StackAfterCalls wrote(&write_value);
        // std::launder is needed because the object was created by placement new inside a byte
        // array.
        auto& written = *std::launder(reinterpret_cast<Written*>(g_written));
        ASSERT_TRUE(written) << row.what;
        EXPECT_EQ(std::string_view(*written), row.written) << row.what;
        // Any copies of the secret the writer made on its own frames must be gone within
        // kStackWipeBytes once it returns.
        EXPECT_EQ(wrote.occurrences_below(kStackWipeBytes, kShortSecret), 0u) << row.what;
        // Placement new means no automatic destructor runs; the next row builds over the same
        // storage.
        written.~Written();
    }
}

}  // namespace
}  // namespace quillnest::json
