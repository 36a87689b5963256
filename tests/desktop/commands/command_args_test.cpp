/*
 * Checks the readers that turn one parsed JSON value into a typed command argument, and the
 * required_arg and optional_arg helpers that pull one key out of a command payload and name the
 * key and command in any refusal. Each test parses JSON text, hands it to a reader and compares
 * either the value read or the refusal's reason string word for word. Records are accepted both as
 * objects with named keys and as positional arrays, so the tables pair each form with the record
 * it must produce. One test checks that no refusal reason repeats the value it was given.
 */
#include "commands/command_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::commands {
namespace {

// A malformed literal fails the test and shows its text; a default-constructed Json is returned so
// the caller can still hand something to a reader.
json::Json parse(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Json();
}

// The reason a reader gives, or "ok".
template <class Reader>
std::string outcome(Reader read, std::string_view text) {
    // Reader is any callable taking a Json and returning a result that tests true on success and
    // carries error().reason() on refusal; a lambda can wrap a reader that needs more arguments.
    auto value = read(parse(text));
    return value ? "ok" : value.error().reason();
}

// The rows pin the type rules: no coercion between strings, numbers and booleans, so "true" and 1
// are not booleans and "7" is not a u32; a number written with a decimal point or exponent counts
// as floating-point even when whole, as 3.0 and 1e2 show; and a negative integer gets its own
// reason before the range is checked, so -1 and 4294967296 give different u32 reasons.
TEST(CommandArgs, PlainKindsAreStrictAboutTypes) {
    struct Row {
        std::string_view kind;
        std::string_view json;
        std::string_view expected;
    };
    // One past the u64 maximum is reported as a floating-point number, not as an out-of-range
    // integer the way 4294967296 is for u32.
    const std::vector<Row> rows = {
        {"text", R"("")", "ok"},
        {"text", R"("  spaced  ")", "ok"},
        {"text", "null", "invalid type: null, expected a string"},
        {"text", "12", "invalid type: integer, expected a string"},
        {"bool", "true", "ok"},
        {"bool", "1", "invalid type: integer, expected a boolean"},
        {"bool", R"("true")", "invalid type: string, expected a boolean"},
        {"u32", "4294967295", "ok"},
        {"u32", "4294967296", "invalid value: integer, expected u32"},
        {"u32", "-1", "invalid value: negative integer, expected u32"},
        {"u32", "3.0", "invalid type: floating-point number, expected u32"},
        {"u32", "2.5", "invalid type: floating-point number, expected u32"},
        {"u32", "1e2", "invalid type: floating-point number, expected u32"},
        {"u32", R"("7")", "invalid type: string, expected u32"},
        {"u64", "18446744073709551615", "ok"},
        {"u64", "18446744073709551616", "invalid type: floating-point number, expected u64"},
        {"u64", "-5", "invalid value: negative integer, expected u64"},
        {"u64", "null", "invalid type: null, expected u64"},
        {"list", R"(["a", ""])", "ok"},
        {"list", R"(["a", 1])", "invalid type: integer, expected a string"},
        {"list", R"({"0": "a"})", "invalid type: map, expected a sequence"},
        {"kind", R"("password")", "ok"},
        {"kind", R"("passcode")", "ok"},
        {"kind", R"("Password")", "unknown variant, expected one of `password`, `passcode`"},
        {"kind", "0", "invalid type: integer, expected enum Kind"},
    };
    // Each row matches exactly one tag, so got is set once; a tag that matched none would leave
    // got empty and fail the row.
    for (const Row& row : rows) {
        std::string got;
        if (row.kind == "text") got = outcome(text_arg, row.json);
        if (row.kind == "bool") got = outcome(bool_arg, row.json);
        if (row.kind == "u32") got = outcome(u32_arg, row.json);
        if (row.kind == "u64") got = outcome(u64_arg, row.json);
        if (row.kind == "kind") got = outcome(kind_arg, row.json);
        // list_arg takes the element reader as a second argument, so the lambda binds text_arg to
        // give outcome a one-argument reader; one element of the wrong type refuses the whole list
        // with that element's reason.
        if (row.kind == "list")
            got = outcome([](const json::Json& v) { return list_arg(v, text_arg); }, row.json);
        EXPECT_EQ(got, row.expected) << row.kind << " " << row.json;
    }
    // The table checks only success or refusal; these two check the values: the u32 maximum comes
    // through unchanged and text keeps its outer spaces, so no reader trims.
    EXPECT_EQ(*u32_arg(parse("4294967295")), 4294967295u);
    EXPECT_EQ(text_arg(parse(R"("  spaced  ")"))->view(), "  spaced  ");
}

// EntryInput reads from an object with named keys or from a six-element array in the order id,
// title, websites, username, password, notes. id may be null or absent and then matches a record
// with a default id; an unknown key such as email is ignored, every other field is required, and a
// wrong type, null included, refuses.
TEST(CommandArgs, EntryInputForms) {
    // The record expected from an entry with every field empty: one empty website and a default
    // id.
    EntryInput empty_new;
    empty_new.websites = {SecretString("")};
    EntryInput full;
    full.id = SecretString("e1");
    full.title = "Bank";
    full.websites = {SecretString("bank.example"), SecretString("")};
    full.username = " me ";
    full.password = "pw";
    full.notes = "n";

    struct Row {
        std::string_view json;
        std::string_view expected;  // "ok" or the reason
        // Null for rows that must fail; only successful reads are compared with a record.
        const EntryInput* value;
    };
    const std::vector<Row> rows = {
        {R"({"id":null,"title":"","websites":[""],"username":"","password":"","notes":""})",
         "ok", &empty_new},
        {R"({"title":"","websites":[""],"username":"","password":"","notes":"","email":"x"})",
         "ok", &empty_new},
        {R"({"id":"e1","title":"Bank","websites":["bank.example",""],"username":" me ",)"
         R"("password":"pw","notes":"n"})",
         "ok", &full},
        {R"(["e1","Bank",["bank.example",""]," me ","pw","n"])", "ok", &full},
        {R"([null,"",[""],"","",""])", "ok", &empty_new},
        {R"([null,"",[""],"",""])", "invalid length 5, expected struct EntryInput with 6 elements",
         nullptr},
        {R"([null,"",[""],"","","",""])",
         "invalid length 7, expected struct EntryInput with 6 elements", nullptr},
        {R"({"title":"","websites":[],"username":"","password":""})", "missing field `notes`",
         nullptr},
        {R"({"title":"","websites":[],"username":"","password":null,"notes":""})",
         "invalid type: null, expected a string", nullptr},
        {R"({"id":5,"title":"","websites":[],"username":"","password":"","notes":""})",
         "invalid type: integer, expected a string", nullptr},
        {R"({"title":"","websites":"a.example","username":"","password":"","notes":""})",
         "invalid type: string, expected a sequence", nullptr},
        {R"("entry")", "invalid type: string, expected struct EntryInput", nullptr},
        {"null", "invalid type: null, expected struct EntryInput", nullptr},
    };
    for (const Row& row : rows) {
        auto entry = entry_input_arg(parse(row.json));
        EXPECT_EQ(entry ? "ok" : entry.error().reason(), row.expected) << row.json;
        // A successful read is compared whole with the expected record, which relies on
        // EntryInput's equality operator.
        if (entry && row.value != nullptr) {
            EXPECT_EQ(*entry, *row.value) << row.json;
        }
    }
}

// Fields that are absent keep the default-constructed value, so {} and [] both give the defaults
// and [8,false] fills only the first two positions, length then uppercase. An unknown key such as
// lengthx is ignored, but a present key of the wrong type, null included, refuses, and an array
// longer than the field count refuses with its length.
TEST(CommandArgs, GeneratorOptionsDefaultWhatIsNotGiven) {
    struct Row {
        std::string_view json;
        std::string_view expected;
        // Failing rows carry the defaults only to fill the struct; value is compared just when the
        // read succeeds.
        generator::PasswordOptions value;
    };
    generator::PasswordOptions defaults;
    generator::PasswordOptions long32 = defaults;
    long32.length = 32;
    generator::PasswordOptions plain = defaults;
    plain.avoidAmbiguous = false;
    generator::PasswordOptions two = defaults;
    two.length = 8;
    two.uppercase = false;
    const std::vector<Row> rows = {
        {"{}", "ok", defaults},
        {"[]", "ok", defaults},
        {R"({"length":32})", "ok", long32},
        {R"({"avoidAmbiguous":false,"lengthx":9})", "ok", plain},
        {"[8,false]", "ok", two},
        {R"({"length":"32"})", "invalid type: string, expected u64", defaults},
        {R"({"length":-1})", "invalid value: negative integer, expected u64", defaults},
        {R"({"length":2.5})", "invalid type: floating-point number, expected u64", defaults},
        {R"({"uppercase":null})", "invalid type: null, expected a boolean", defaults},
        {"[20,true,true,true,true,1,1,true,true]",
         "invalid length 9, expected struct PasswordOptions with 8 elements", defaults},
        {"true", "invalid type: boolean, expected struct PasswordOptions", defaults},
    };
    for (const Row& row : rows) {
        auto options = password_options_arg(parse(row.json));
        EXPECT_EQ(options ? "ok" : options.error().reason(), row.expected) << row.json;
        // These four fields are enough to tell the expected records of the successful rows apart.
        if (options) {
            EXPECT_EQ(options->length, row.value.length) << row.json;
            EXPECT_EQ(options->uppercase, row.value.uppercase) << row.json;
            EXPECT_EQ(options->minNumbers, row.value.minNumbers) << row.json;
            EXPECT_EQ(options->avoidAmbiguous, row.value.avoidAmbiguous) << row.json;
        }
    }

    // PasscodeOptions follow the same rules with three positions: [5] sets words and leaves number
    // and symbol at their defaults, shown here to be true, and a fourth element refuses.
    auto five = passcode_options_arg(parse("[5]"));
    ASSERT_TRUE(five);
    EXPECT_EQ(five->words, 5u);
    EXPECT_TRUE(five->number);
    EXPECT_TRUE(five->symbol);
    EXPECT_EQ(outcome(passcode_options_arg, R"({"number":1})"),
              "invalid type: integer, expected a boolean");
    EXPECT_EQ(outcome(passcode_options_arg, "[3,true,true,1]"),
              "invalid length 4, expected struct PasscodeOptions with 3 elements");
}

// Mappings are strict where EntryInput is lenient: an unknown key refuses with a reason listing
// the accepted keys, and field must be one of the listed lowercase variants. header_row must be an
// integer even when 3.0 is whole, and a missing key or a two-element array refuses.
TEST(CommandArgs, MappingsAreStrict) {
    // The same column list is spliced into both the object and the array form, so one column is
    // checked in each shape.
    const std::string columns = R"([{"column":0,"header":"Site","field":"website"}])";
    struct Row {
        std::string json;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {R"({"sheet":"S","header_row":0,"columns":)" + columns + "}", "ok"},
        {R"(["S",0,)" + columns + "]", "ok"},
        {R"({"sheet":"S","header_row":0,"columns":[],"extra":1})",
         "unknown field `extra`, expected one of `sheet`, `header_row`, `columns`"},
        {R"({"sheet":"S","header_row":0,"columns":[{"column":0,"header":"","field":"notes",)"
         R"("x":1}]})",
         "unknown field `x`, expected one of `column`, `header`, `field`"},
        {R"({"sheet":"S","header_row":0,"columns":[{"column":0,"header":"",)"
         R"("field":"Password"}]})",
         "unknown variant, expected one of `title`, `website`, `username`, `email`, "
         "`password`, `notes`, `extra`, `ignore`"},
        {R"({"sheet":"S","header_row":3.0,"columns":[]})",
         "invalid type: floating-point number, expected u64"},
        {R"({"sheet":"S","columns":[]})", "missing field `header_row`"},
        {R"(["S",0])", "invalid length 2, expected struct SheetMapping with 3 elements"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(outcome(sheet_mapping_arg, row.json), row.expected) << row.json;
    // column_mappings_arg reads the bare array; an object, even an empty one, is refused as a map.
    EXPECT_EQ(outcome(column_mappings_arg, columns), "ok");
    EXPECT_EQ(outcome(column_mappings_arg, "{}"), "invalid type: map, expected a sequence");
}

// A refusal names types, keys and what was expected, never the value the page sent.
TEST(CommandArgs, ReasonsNeverHoldTheValue) {
    // The marker appears as a string, inside a list, as a number field's value and as a mapping
    // variant; only its prefix is searched for, so a reason that echoed even the start of the
    // value would fail.
    const std::string secret = "hunter2-Secret";
    const std::vector<std::string> payloads = {
        R"({"title":"","websites":[],"username":"","password":["hunter2-Secret"],"notes":""})",
        R"({"title":"","websites":[],"username":"","password":"hunter2-Secret"})",
        R"({"length":"hunter2-Secret"})",
        R"("hunter2-Secret")",
        R"({"sheet":"S","header_row":0,"columns":[{"column":0,"header":"",)"
        R"("field":"hunter2-Secret"}]})",
    };
    for (const std::string& payload : payloads) {
        const json::Json value = parse(payload);
        std::vector<std::string> reasons;
        if (auto r = entry_input_arg(value); !r) reasons.push_back(r.error().reason());
        if (auto r = password_options_arg(value); !r) reasons.push_back(r.error().reason());
        if (auto r = kind_arg(value); !r) reasons.push_back(r.error().reason());
        if (auto r = u64_arg(value); !r) reasons.push_back(r.error().reason());
        if (auto r = sheet_mapping_arg(value); !r) reasons.push_back(r.error().reason());
        // Guards against an empty pass: a payload that every reader accepted would leave no reason
        // to search.
        EXPECT_FALSE(reasons.empty()) << payload;
        for (const std::string& reason : reasons)
            EXPECT_EQ(reason.find("hunter2"), std::string::npos) << reason;
    }
}

// Both helpers take the payload, the command name, the key and a reader. A missing key and a
// reader's refusal are wrapped alike as invalid args `key` for command `name`: plus the reason;
// optional_arg treats a null or absent key as not given, so headerRow null and the missing columns
// both succeed empty, and the unknown key x is ignored.
TEST(CommandArgs, PayloadKeys) {
    const json::Json payload = parse(R"({"query":"bank","headerRow":null,"idle":7,"x":1})");
    auto query = required_arg(payload, "list_entries", "query", text_arg);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->view(), "bank");

    auto kind = required_arg(payload, "generate_password", "kind", kind_arg);
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error(),
              "invalid args `kind` for command `generate_password`: command generate_password "
              "missing required key kind");

    auto header_row = optional_arg(payload, "preview_mapping", "headerRow", u64_arg);
    ASSERT_TRUE(header_row);
    EXPECT_FALSE(header_row->has_value());
    auto columns = optional_arg(payload, "preview_mapping", "columns", column_mappings_arg);
    ASSERT_TRUE(columns);
    EXPECT_FALSE(columns->has_value());

    // Read here, refused later by the state as an unsupported idle time.
    auto idle = optional_arg(payload, "set_preferences", "idle", u32_arg);
    ASSERT_TRUE(idle);
    // Two layers: the outer result says the read succeeded, the inner optional that the key was
    // given, so 7 needs two dereferences.
    EXPECT_EQ(**idle, 7u);
    // A value out of range is not treated as absent: it refuses with the u32 reason under the
    // command's prefix.
    auto huge = optional_arg(parse(R"({"idle":4294967296})"), "set_preferences", "idle", u32_arg);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(),
              "invalid args `idle` for command `set_preferences`: invalid value: integer, "
              "expected u32");
}

}  // namespace
}  // namespace quillnest::commands
