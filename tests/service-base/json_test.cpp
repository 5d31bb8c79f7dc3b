#include <tavrel/service_base/json.h>

#include "deep_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tavrel::service_base;
using nlohmann::json;
using tavrel::test::nested_arrays;
using tavrel::test::over_deep_depths;

std::string const too_deep = "JSON value nested deeper than 64 levels";
std::string const byte_order_mark = "a byte-order mark before the JSON value";
// A text that only the parser refuses: its own description, which only has to be there.
std::string const parser_error = "[json.exception.parse_error.101] *";

std::string nested_objects(std::size_t depth)
{
    std::string text;
    for (std::size_t level = 0; level < depth; ++level)
        text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

struct GateRow {
    std::string name;
    std::string text;
    std::string error; // empty when the text is read; a final '*' matches any rest
};

// Every reader of outside JSON turns the same texts away: parse_json with the reason, the answer
// reader as null, the record reader as nothing.
TEST(JsonGate, RefusesOverDeepNestingAndAByteOrderMarkBeforeAnyParsing)
{
    std::vector<GateRow> rows = {
        { "64 arrays", nested_arrays(64), "" },
        { "65 arrays", nested_arrays(65), too_deep },
        { "64 objects", nested_objects(64), "" },
        { "65 objects", nested_objects(65), too_deep },
        { "brackets inside a string", "[\"" + std::string(100, '[') + "\"]", "" },
        { "brackets after an escaped quote", "[\"\\\"" + std::string(100, '{') + "\"]", "" },
        { "brackets after an escaped backslash", "[\"\\\\\"," + nested_arrays(64) + "]", too_deep },
        { "a byte-order mark first", "\xEF\xBB\xBF{}", byte_order_mark },
        { "a byte-order mark after white space", " \xEF\xBB\xBF{}", parser_error },
        { "a byte-order mark after the value", "{} \xEF\xBB\xBF", parser_error },
        { "a byte-order mark inside a string", "\"\xEF\xBB\xBF\"", "" },
    };
    for (auto depth : over_deep_depths) {
        rows.push_back({ std::to_string(depth) + " arrays", nested_arrays(depth), too_deep });
        rows.push_back({ std::to_string(depth) + " arrays in a user event",
            R"({"id":"ev-1","event":"print.receipt","channel":"c","data":)" + nested_arrays(depth) + "}", too_deep });
    }

    for (auto const& row : rows) {
        auto const parsed = parse_json(row.text);
        if (row.error.empty()) {
            ASSERT_TRUE(parsed.has_value()) << row.name << ": " << parsed.error();
            EXPECT_EQ(*parsed, json::parse(row.text)) << row.name;
            EXPECT_EQ(parse_json_or_null(row.text), *parsed) << row.name;
            EXPECT_EQ(parse_json_strict(row.text), *parsed) << row.name;
            continue;
        }
        ASSERT_FALSE(parsed.has_value()) << row.name << " was read";
        if (row.error.ends_with('*'))
            EXPECT_TRUE(parsed.error().starts_with(row.error.substr(0, row.error.size() - 1))) << row.name << ": " << parsed.error();
        else
            EXPECT_EQ(parsed.error(), row.error) << row.name;
        EXPECT_TRUE(parse_json_or_null(row.text).is_null()) << row.name;
        EXPECT_FALSE(parse_json_strict(row.text).has_value()) << row.name;
    }
}

TEST(ParseJsonOrNull, GivesNullForAnythingThatIsNotJson)
{
    for (std::string_view text : { "", "<html>Bad gateway</html>", "{\"a\":", "{\"a\":1} x", "\"\xFF\"" })
        EXPECT_TRUE(parse_json_or_null(text).is_null()) << text;

    EXPECT_EQ(parse_json_or_null(" {\"a\":1,\"a\":2} "), json({ { "a", 2 } })) << "the last repeated key wins";
    EXPECT_EQ(parse_json_or_null("[1,\"x\"]"), json({ 1, "x" }));
}

TEST(ParseJsonStrict, RefusesAnythingButOneJsonValue)
{
    for (std::string_view text : { "", " ", "{\"a\":1} x", "{\"a\":1}{}", "{\"a\":1,}", "{'a':1}", "\"\xC0\xAF\"",
             "{\"a\":\"\xED\xA0\x80\"}", "{\"\xFF\":1}", "/* c */ {}" }) {
        auto parsed = parse_json_strict(text);
        EXPECT_FALSE(parsed.has_value()) << text << " gave " << parsed->dump();
    }
}

TEST(ParseJsonStrict, KeepsCleanValuesWhole)
{
    auto parsed = parse_json_strict("  {\"a\":1,\"b\":[{\"a\":1},{\"a\":2}],\"c\":{\"d\":null}}  ");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, json::parse(R"({"a":1,"b":[{"a":1},{"a":2}],"c":{"d":null}})"));

    for (std::string_view text : { "null", "[]", "\"x\"", "0" })
        EXPECT_EQ(parse_json_strict(text), json::parse(text)) << text;
}

TEST(ParseJsonStrict, MarksRepeatedKeysDiscardedAtTheirOwnLevel)
{
    struct Row {
        std::string_view text;
        std::vector<json::json_pointer> discarded;
        json others; // the record without the discarded members
    };
    Row const rows[] = {
        { R"({"a":1,"a":2})", { json::json_pointer("/a") }, json::object() },
        { R"({"a":1,"b":"c","a":2,"a":3})", { json::json_pointer("/a") }, { { "b", "c" } } },
        { R"({"x":{"a":1,"a":2},"b":"c"})", { json::json_pointer("/x/a") }, { { "x", json::object() }, { "b", "c" } } },
        { R"({"l":[{"a":1,"a":{"z":1}},{"a":2}],"a":0})", { json::json_pointer("/l/0/a") },
            json::parse(R"({"l":[{},{"a":2}],"a":0})") },
        // A repeated pair whose value is an object is skipped whole, deeper repeats included;
        // the objects after it are checked as before.
        { R"({"a":{"k":1},"a":{"k":1,"k":2},"b":{"k":1},"c":{"k":1,"k":2}})",
            { json::json_pointer("/a"), json::json_pointer("/c/k") }, json::parse(R"({"b":{"k":1},"c":{}})") },
        { R"({"a":{"a":1},"b":{"a":1}})", {}, json::parse(R"({"a":{"a":1},"b":{"a":1}})") },
        { R"([{"a":1},{"a":2}])", {}, json::parse(R"([{"a":1},{"a":2}])") },
    };
    for (auto const& row : rows) {
        auto parsed = parse_json_strict(row.text);
        ASSERT_TRUE(parsed.has_value()) << row.text;
        ASSERT_FALSE(parsed->is_discarded()) << row.text;
        json rest = *parsed;
        for (auto const& pointer : row.discarded) {
            ASSERT_TRUE(parsed->contains(pointer)) << row.text << " lacks " << pointer;
            EXPECT_TRUE(parsed->at(pointer).is_discarded()) << row.text << " at " << pointer << ": " << parsed->at(pointer).dump();
            rest.at(pointer.parent_pointer()).erase(pointer.back());
        }
        EXPECT_EQ(rest, row.others) << row.text << " gave " << parsed->dump();
    }
}

TEST(StringMember, GivesOnlyStringMembersOfObjects)
{
    auto value = json::parse(R"({"s":"text","n":1,"z":null,"e":""})");
    EXPECT_EQ(string_member(value, "s"), "text");
    EXPECT_EQ(string_member(value, "e"), "");
    EXPECT_EQ(string_member(value, "n"), std::nullopt);
    EXPECT_EQ(string_member(value, "z"), std::nullopt);
    EXPECT_EQ(string_member(value, "missing"), std::nullopt);
    EXPECT_EQ(string_member(json::parse(R"(["s"])"), "s"), std::nullopt);
    EXPECT_EQ(string_member(json("s"), "s"), std::nullopt);

    auto repeated = parse_json_strict(R"({"s":"a","s":"b"})");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(string_member(*repeated, "s"), std::nullopt) << "a repeated key holds no string";
}

} // namespace
