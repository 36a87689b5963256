#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::json {
namespace {

TEST(JsonParse, RefusesWhatTheLenientReaderAccepts) {
    struct Row {
        std::string text;
        std::optional<ParseFailure> failure;
    };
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
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    auto too_deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind, ParseFailure::TooDeep);

    // Hundreds of thousands of levels are refused cleanly, also when unbalanced.
    auto hostile = parse(std::string(500000, '['));
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().kind, ParseFailure::TooDeep);
}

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
    const std::string deep = R"({"a":1,"a":)" + std::string(kMaxDepth, '[') +
                             std::string(kMaxDepth, ']') + "}";
    ASSERT_FALSE(parse_keeping_first(deep));
    EXPECT_EQ(parse_keeping_first(deep).error().kind, ParseFailure::TooDeep);
}

TEST(JsonParse, KeepsMemberOrder) {
    auto parsed = parse(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(parsed);
    std::string keys;
    for (const auto& [key, value] : parsed->items()) keys += key;
    EXPECT_EQ(keys, "zam");
}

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

constexpr std::array<Field, 3> kFields = {{{"id", true}, {"name", true}, {"note", false}}};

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
            EXPECT_NE((*fields)[0], nullptr);
            EXPECT_EQ((*fields)[2] != nullptr, row.note_present) << row.text;
        }
    }
}

TEST(JsonRecord, NamesTheOffendingField) {
    auto missing = read_record(*parse(R"({"id":1})"), kFields);
    EXPECT_EQ(missing.error().field, "name");
    auto unknown = read_record(*parse(R"({"id":1,"name":"","colour":2})"), kFields);
    EXPECT_EQ(unknown.error().field, "colour");
}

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
    value["bad"] = "\xFF";
    EXPECT_EQ(dump_compact(value).error(), WriteFailure::InvalidUtf8);
}

}  // namespace
}  // namespace quillnest::json
