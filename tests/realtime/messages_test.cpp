/*
 * Tests handle_sse_message, which takes the text of one SSE data field, updates the per-channel
 * cursors, hands user events to a handler, and returns whether the server asked for a reconnect.
 * Each MessageTest row starts from the `start` cursors and runs one message. It then compares the
 * outcome, the cursors, the events recorded by RecordingHandler and the new realtime log lines;
 * expected lines ending in "*" are matched through `matched`. The payload tests compare what the
 * handler receives with nlohmann's own reading, first on fixed texts and then on random values and
 * one-byte corruptions of them. The last tests pin the ConnectionStatus texts and
 * timestamp_millis.
 */
#include <tavrel/realtime/messages.h>

#include "deep_json.h"
#include "realtime_test_support.h"

#include <tavrel/result/result.h>
#include <tavrel/text/unicode.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::realtime::test {
namespace {

using Lines = std::vector<std::string>;
using Events = std::vector<std::string>;

// The one channel that `start` holds a cursor for, so rows on it replace its "5", while rows on
// any other channel add a second entry.
std::string const org = "organization:abc:printer";
Cursors const start { { org, "5" } }; // the cursors before every message

// A value-initialized outcome compared whole by EXPECT_EQ, so every row that expects no reconnect
// also expects the timestamp to keep that same default.
MessageOutcome const no_reconnect {};
// Builds the expected outcome of a reconnect row; designated initializers must follow the member
// order of MessageOutcome.
MessageOutcome reconnect_from(std::uint64_t timestamp)
{
    return { .reconnect_requested = true, .timestamp = timestamp };
}
// The saturated value that reconnect rows and timestamp_millis rows expect for times beyond the
// range of std::uint64_t.
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// Lines are compared in the "<LEVEL> <message>" form that RealtimeLog produces, so this text must
// match the log line exactly.
std::string const unrecognized = "WARN [realtime] Unrecognized message (neither system nor user event)";
// The parse warning ends in the parser's own text, which only has to be there.
std::string const parse_failure = "WARN [realtime] Failed to parse SSE data as JSON: *";

// One row of MessageTest. `name` serves both as the GoogleTest parameter name, after
// parameter_name replaces every non-alphanumeric character with "_", and as the label PrintTo
// shows on failure.
struct MessageCase {
    char const* name;
    std::string message;
    Cursors cursors; // after the message
    Events events;   // handed to the handler
    MessageOutcome outcome;
    Lines lines;     // of the realtime log
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a failing row.
// A 200-byte message shows its first 80 bytes followed by "...", while a 50-byte message shows
// whole.
void PrintTo(MessageCase const& row, std::ostream* out)
{
    // The over-deep messages run to megabytes; their beginning tells enough.
    constexpr std::size_t shown = 80;
    *out << row.name << ": " << row.message.substr(0, shown) << (row.message.size() > shown ? "..." : "");
}

// `actual` with each line that an expected "prefix*" line covers replaced by that expected line.
Lines matched(Lines actual, Lines const& expected)
{
    // The loop stops at the shorter list, so a missing or extra line is left untouched and still
    // fails the size comparison in EXPECT_EQ.
    for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        auto const& pattern = expected[i];
        // The size test requires at least one character after the prefix. With parse_failure,
        // "…JSON: parse error at 1" is replaced by the pattern, but a line that ends right after
        // "JSON: " is not, so the parser's text has to be present.
        if (pattern.ends_with('*') && actual[i].size() >= pattern.size()
            && actual[i].starts_with(std::string_view(pattern).substr(0, pattern.size() - 1)))
            actual[i] = pattern;
    }
    // Returns the actual lines rather than a boolean, so a failed EXPECT_EQ prints the real log
    // lines wherever they differ from the expectation.
    return actual;
}

class MessageTest : public testing::TestWithParam<MessageCase> {
protected:
    // Constructed afresh for each row, so every row logs into its own temporary file and new_lines
    // returns only that row's lines.
    RealtimeLog log;
};

TEST_P(MessageTest, UpdatesCursorsHandsOnEventsAndLogsWhatItSkips)
{
    auto const& row = GetParam();
    // A copy, so a row's changes never reach `start` or the rows after it.
    Cursors cursors = start;
    RecordingHandler handler;

    // The message is handled once; the following checks read the state it left behind.
    EXPECT_EQ(handle_sse_message(row.message, cursors, handler), row.outcome);
    EXPECT_EQ(cursors, row.cursors);
    EXPECT_EQ(handler.events(), row.events);
    // Wildcard lines are first folded into their patterns, so one comparison checks both exact
    // lines and lines that only need their prefix.
    EXPECT_EQ(matched(log.new_lines(), row.lines), row.lines);
}

// Returns `start` with one channel set. For example, with("other", "x 1") yields two entries,
// while with(org, "17") replaces the "5".
Cursors with(std::string channel, std::string cursor)
{
    auto cursors = start;
    cursors.insert_or_assign(std::move(channel), std::move(cursor));
    return cursors;
}

// A "connected" message sets the channel's cursor only from a string, even for a channel that has
// no cursor yet. An absent or null cursor leaves the cursors unchanged without a log line, while a
// number cursor or a missing channel makes the message unrecognized.
INSTANTIATE_TEST_SUITE_P(Connected, MessageTest,
    testing::Values(
        MessageCase { "with a cursor", R"({"type":"connected","channel":"organization:abc:printer","cursor":"17"})",
            with(org, "17"), {}, no_reconnect, {} },
        MessageCase { "for a channel not subscribed", R"({"type":"connected","channel":"other","cursor":"x 1"})",
            with("other", "x 1"), {}, no_reconnect, {} },
        MessageCase { "other keys are ignored",
            R"({"extra":[1],"type":"connected","cursor":"17","channel":"organization:abc:printer"})", with(org, "17"), {},
            no_reconnect, {} },
        MessageCase { "without a cursor", R"({"type":"connected","channel":"organization:abc:printer"})", start, {},
            no_reconnect, {} },
        MessageCase { "with a null cursor", R"({"type":"connected","channel":"organization:abc:printer","cursor":null})",
            start, {}, no_reconnect, {} },
        MessageCase { "with a number cursor", R"({"type":"connected","channel":"organization:abc:printer","cursor":17})",
            start, {}, no_reconnect, { unrecognized } },
        MessageCase { "without a channel", R"({"type":"connected","cursor":"17"})", start, {}, no_reconnect,
            { unrecognized } }),
    [](auto const& info) { return parameter_name(info.param.name); });

// A numeric timestamp becomes whole milliseconds: 1.9 gives 1, -5 gives 0, and 1e30 or 2^64 gives
// `largest`. A string or an absent timestamp is no reconnect at all.
INSTANTIATE_TEST_SUITE_P(Reconnect, MessageTest,
    testing::Values(
        MessageCase { "a fraction is cut off", R"({"type":"reconnect","timestamp":1.9})", start, {}, reconnect_from(1), {} },
        MessageCase { "a negative time is zero", R"({"type":"reconnect","timestamp":-5})", start, {}, reconnect_from(0), {} },
        MessageCase { "a huge time is the largest", R"({"type":"reconnect","timestamp":1e30})", start, {},
            reconnect_from(largest), {} },
        MessageCase { "a time in milliseconds", R"({"timestamp":1700000000123,"type":"reconnect"})", start, {},
            reconnect_from(1700000000123), {} },
        MessageCase { "an integer past 64 bits is the largest", R"({"type":"reconnect","timestamp":18446744073709551616})",
            start, {}, reconnect_from(largest), {} },
        MessageCase { "a time as a string", R"({"type":"reconnect","timestamp":"42"})", start, {}, no_reconnect,
            { unrecognized } },
        MessageCase { "without a time", R"({"type":"reconnect"})", start, {}, no_reconnect, { unrecognized } }),
    [](auto const& info) { return parameter_name(info.param.name); });

// System types are compared case-sensitively, so "Ping" is unrecognized. A message typed "ping"
// stays a ping even when it also carries every field of a user event.
INSTANTIATE_TEST_SUITE_P(OtherSystemEvents, MessageTest,
    testing::Values(
        MessageCase { "an error is logged once", R"({"type":"error","error":"rate limited"})", start, {}, no_reconnect,
            { "WARN [realtime] Server error event: rate limited" } },
        MessageCase { "an error without its text", R"({"type":"error"})", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "disconnected", R"({"type":"disconnected"})", start, {}, no_reconnect, {} },
        MessageCase { "ping", R"({"type":"ping"})", start, {}, no_reconnect, {} },
        MessageCase { "Ping with a capital", R"({"type":"Ping"})", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "a user event typed ping is a ping",
            R"({"type":"ping","id":"ev-9","event":"print.receipt","channel":"organization:abc:printer","data":{}})", start,
            {}, no_reconnect, {} }),
    [](auto const& info) { return parameter_name(info.param.name); });

// An object with string id, event and channel whose type names no system event is handed on as a
// user event, and the cursor of its channel becomes its id. A missing data field is handed on as
// null. The expected payload shows keys in sorted order and the escaped é as UTF-8.
INSTANTIATE_TEST_SUITE_P(UserEvents, MessageTest,
    testing::Values(
        MessageCase { "a type naming no variant",
            R"({"type":"print","id":"ev-9","event":"print.receipt","channel":"organization:abc:printer","data":{"orderId":"o-1","total":12.5,"big":18446744073709551615,"note":"caf\u00e9"}})",
            with(org, "ev-9"),
            { R"(ev-9 print.receipt organization:abc:printer {"big":18446744073709551615,"note":"café","orderId":"o-1","total":12.5})" },
            no_reconnect, {} },
        MessageCase { "without data",
            R"({"id":"ev-9","event":"print.receipt","channel":"organization:abc:printer"})", with(org, "ev-9"),
            { "ev-9 print.receipt organization:abc:printer null" }, no_reconnect, {} },
        MessageCase { "on a channel not subscribed", R"({"id":"ev-3","event":"e","channel":"organization:xyz:printer","data":1})",
            with("organization:xyz:printer", "ev-3"), { "ev-3 e organization:xyz:printer 1" }, no_reconnect, {} },
        MessageCase { "without a channel", R"({"id":"ev-9","event":"print.receipt","data":{}})", start, {}, no_reconnect,
            { unrecognized } },
        MessageCase { "with a number id", R"({"id":9,"event":"print.receipt","channel":"organization:abc:printer"})", start,
            {}, no_reconnect, { unrecognized } }),
    [](auto const& info) { return parameter_name(info.param.name); });

// Valid JSON that is neither a known object nor a known array is logged as unrecognized, while
// text that fails to parse logs parse_failure. 1e400 is refused at parsing, unlike 1e30, which
// parses and saturates.
INSTANTIATE_TEST_SUITE_P(OtherTexts, MessageTest,
    testing::Values(
        MessageCase { "null", "null", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "a number", "5", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "a string", R"("connected")", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "an empty object", "{}", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "JSON white space around the value", " \t\r\n{\"type\":\"ping\"}\n\r\t ", start, {}, no_reconnect, {} },
        MessageCase { "escapes in keys and texts", R"({"t\u0079pe":"pin\u0067"})", start, {}, no_reconnect, {} },
        MessageCase { "a number too large for a double", R"({"type":"reconnect","timestamp":1e400})", start, {},
            no_reconnect, { parse_failure } },
        MessageCase { "two objects", "{}{}", start, {}, no_reconnect, { parse_failure } },
        MessageCase { "text after the value", R"({"type":"ping"} x)", start, {}, no_reconnect, { parse_failure } },
        MessageCase { "an empty message", "", start, {}, no_reconnect, { parse_failure } },
        MessageCase { "not JSON", "print please", start, {}, no_reconnect, { parse_failure } }),
    [](auto const& info) { return parameter_name(info.param.name); });

// A print event on the subscribed channel whose payload is the JSON text `data`.
std::string print_event_with(std::string const& data)
{
    // `data` is pasted in raw, so it may be invalid JSON. The corruption test relies on this to
    // confine its changed bytes to the payload.
    return R"({"id":"ev-9","event":"print.receipt","channel":"organization:abc:printer","data":)" + data + "}";
}

// How the handler sees that event, before its payload written by nlohmann.
std::string const handed = "ev-9 print.receipt organization:abc:printer ";

// The payload reaches the handler as nlohmann reads it: numbers, escapes and UTF-8 included.
INSTANTIATE_TEST_SUITE_P(Payloads, MessageTest,
    testing::Values(
        MessageCase { "numbers in every form",
            print_event_with(" \t\r\n[1,-1,0,-0,1.5,-0.0,1e2,1E-2,2.5e+3,0.1,5e-324,1.7976931348623157e308] \n"),
            with(org, "ev-9"),
            { handed + "[1,-1,0,0,1.5,-0.0,100.0,0.01,2500.0,0.1,5e-324,1.7976931348623157e+308]" }, no_reconnect, {} },
        MessageCase { "the largest unsigned integer", print_event_with("18446744073709551615"), with(org, "ev-9"),
            { handed + "18446744073709551615" }, no_reconnect, {} },
        MessageCase { "the smallest signed integer", print_event_with("-9223372036854775808"), with(org, "ev-9"),
            { handed + "-9223372036854775808" }, no_reconnect, {} },
        MessageCase { "an integer past 64 bits is a double", print_event_with("18446744073709551616"), with(org, "ev-9"),
            { handed + "1.8446744073709552e+19" }, no_reconnect, {} },
        MessageCase { "a negative integer past 64 bits is a double", print_event_with("-9223372036854775809"),
            with(org, "ev-9"), { handed + "-9.223372036854776e+18" }, no_reconnect, {} },
        MessageCase { "every escape", print_event_with(R"("caf\u00e9 \ud83d\ude00 \u0000 \"\\\/\b\f\n\r\t")"),
            with(org, "ev-9"), { handed + "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \\u0000 \\\"\\\\/\\b\\f\\n\\r\\t\"" },
            no_reconnect, {} },
        MessageCase { "UTF-8 of two to four bytes", print_event_with("\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""),
            with(org, "ev-9"), { handed + "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"" }, no_reconnect, {} },
        MessageCase { "a repeated key keeps its last value", print_event_with(R"({"k":1,"k":{"a":2},"b":[],"a":{}})"),
            with(org, "ev-9"), { handed + R"({"a":{},"b":[],"k":{"a":2}})" }, no_reconnect, {} },
        MessageCase { "literals and empty values", print_event_with(R"([true,false,null,[],{},""])"), with(org, "ev-9"),
            { handed + R"([true,false,null,[],{},""])" }, no_reconnect, {} }),
    [](auto const& info) { return parameter_name(info.param.name); });

// A row for text refused at parsing: the cursors stay at `start`, no event reaches the handler,
// and exactly one parse warning is logged.
MessageCase not_json(char const* name, std::string message)
{
    return { name, std::move(message), start, {}, no_reconnect, { parse_failure } };
}

// Texts that are no JSON, or JSON with a fault inside a string, are refused whole.
INSTANTIATE_TEST_SUITE_P(NotJson, MessageTest,
    testing::Values(not_json("only white space", " "), not_json("an open object", "{"),
        not_json("a closing brace", "}"), not_json("a comma ending an array", "[1,]"),
        not_json("a comma ending an object", R"({"a":1,})"), not_json("a key without its colon", R"({"a" 1})"),
        not_json("a number as a key", "{1:2}"), not_json("elements without a comma", "[1 2]"),
        not_json("a letter after an array", "[1]x"), not_json("a comment", "/* c */ 1"),
        not_json("a leading zero", "01"), not_json("a negative leading zero", "-01"),
        not_json("a point without digits", "1."), not_json("a fraction without its integer", ".5"),
        not_json("a plus sign", "+1"), not_json("a lone minus", "-"), not_json("an exponent without digits", "1e"),
        not_json("an exponent sign without digits", "1e+"), not_json("a double too large", "1e400"),
        not_json("a double too large below zero", "-1e400"), not_json("NaN", "NaN"),
        not_json("Infinity", "Infinity"), not_json("minus Infinity", "-Infinity"),
        not_json("a cut true", "tru"), not_json("a cut null", "nul"), not_json("True with a capital", "True"),
        not_json("single quotes", "'a'"), not_json("an unclosed string", "\"abc"),
        not_json("an unknown escape", R"("\x")"), not_json("a short unicode escape", R"("\u12")"),
        not_json("a lone high surrogate", R"("\ud800")"), not_json("a lone low surrogate", R"("\udc00")"),
        not_json("a high surrogate before a letter escape", R"("\ud800\u0041")"),
        not_json("a high surrogate before a letter", R"("\ud800x")"),
        not_json("a control character in a string", "\"a\x01" "b\""), not_json("a line break in a string", "\"a\nb\""),
        not_json("a byte that is no UTF-8", "\"\xFF\""), not_json("a surrogate in UTF-8", "\"\xED\xA0\x80\""),
        not_json("an overlong UTF-8 form", "\"\xC0\x80\""), not_json("UTF-8 past U 10FFFF", "\"\xF4\x90\x80\x80\""),
        not_json("a cut UTF-8 sequence", "\"\xE2\x82\""),
        not_json("a print event with a lone surrogate in its payload", print_event_with(R"({"note":"\udc00"})")),
        not_json("a print event with a byte that is no UTF-8 in its payload", print_event_with("{\"note\":\"\xFF\"}"))),
    [](auto const& info) { return parameter_name(info.param.name); });

// A print event whose payload nests `depth` arrays: with the event object, `depth` + 1 levels.
std::string print_event_nesting(std::size_t depth)
{
    // The event object counts as one level, so a depth of 63 makes 64 levels and a depth of 64
    // makes 65.
    return print_event_with(tavrel::test::nested_arrays(depth));
}

// Spelled out in full so that the limit of 64 levels is pinned exactly. The boundary rows show 64
// levels accepted and 65 refused, both inside an event and as a bare array.
std::string const too_deep = "WARN [realtime] Failed to parse SSE data as JSON: JSON value nested deeper than 64 levels";

// Only JSON white space may surround the value, and no message may nest deeper than the agent
// can copy and write: both are refused as texts that do not parse, before any value is built.
INSTANTIATE_TEST_SUITE_P(RefusedBeforeParsing, MessageTest,
    testing::Values(
        MessageCase { "a byte-order mark before an event", "\xEF\xBB\xBF" + print_event_nesting(0), start, {}, no_reconnect,
            { "WARN [realtime] Failed to parse SSE data as JSON: a byte-order mark before the JSON value" } },
        MessageCase { "a byte-order mark after white space", " \xEF\xBB\xBF{\"type\":\"ping\"}", start, {}, no_reconnect,
            { parse_failure } },
        MessageCase { "a payload of 63 levels in an event of 64", print_event_nesting(63), with(org, "ev-9"),
            { "ev-9 print.receipt organization:abc:printer " + tavrel::test::nested_arrays(63) }, no_reconnect, {} },
        MessageCase { "a payload of 64 levels in an event of 65", print_event_nesting(64), start, {}, no_reconnect,
            { too_deep } },
        MessageCase { "a bare array of 64 levels", tavrel::test::nested_arrays(64), start, {}, no_reconnect,
            { unrecognized } },
        MessageCase { "a bare array of 65 levels", tavrel::test::nested_arrays(65), start, {}, no_reconnect,
            { too_deep } },
        MessageCase { "a payload of 100000 levels", print_event_nesting(tavrel::test::over_deep_depths[0]), start, {},
            no_reconnect, { too_deep } },
        MessageCase { "a payload of 1000000 levels", print_event_nesting(tavrel::test::over_deep_depths[1]), start, {},
            no_reconnect, { too_deep } },
        MessageCase { "a bare array of 1000000 levels", tavrel::test::nested_arrays(tavrel::test::over_deep_depths[1]),
            start, {}, no_reconnect, { too_deep } }),
    [](auto const& info) { return parameter_name(info.param.name); });

// As in nlohmann's object reading, a repeated key keeps its last value. That is why a "ping"
// followed by "print" is no longer a ping but a user event with a null payload.
INSTANTIATE_TEST_SUITE_P(RepeatedKeys, MessageTest,
    testing::Values(
        MessageCase { "the last cursor wins",
            R"({"type":"connected","channel":"organization:abc:printer","cursor":"1","cursor":"2"})", with(org, "2"), {},
            no_reconnect, {} },
        MessageCase { "the last type wins",
            R"({"type":"ping","id":"ev-9","event":"e","channel":"organization:abc:printer","type":"print"})",
            with(org, "ev-9"), { "ev-9 e organization:abc:printer null" }, no_reconnect, {} },
        MessageCase { "the last id wins", R"({"id":"ev-1","event":"e","channel":"organization:abc:printer","id":"ev-2"})",
            with(org, "ev-2"), { "ev-2 e organization:abc:printer null" }, no_reconnect, {} }),
    [](auto const& info) { return parameter_name(info.param.name); });

// In the array form the first element selects a system type with a fixed length: three elements
// for connected, two for reconnect and error, one for disconnected and ping. Any other
// four-element array is a user event ordered id, data, event, channel. So ["connected", org, "17",
// "x"] becomes id "connected", data org, event "17", channel "x".
INSTANTIATE_TEST_SUITE_P(Arrays, MessageTest,
    testing::Values(
        MessageCase { "connected", R"(["connected","organization:abc:printer","17"])", with(org, "17"), {}, no_reconnect, {} },
        MessageCase { "connected with a null cursor", R"(["connected","organization:abc:printer",null])", start, {},
            no_reconnect, {} },
        MessageCase { "connected without its cursor", R"(["connected","organization:abc:printer"])", start, {},
            no_reconnect, { unrecognized } },
        MessageCase { "connected with one more is four texts: a user event",
            R"(["connected","organization:abc:printer","17","x"])", with("x", "connected"),
            { R"(connected 17 x "organization:abc:printer")" }, no_reconnect, {} },
        MessageCase { "reconnect", R"(["reconnect",1.9])", start, {}, reconnect_from(1), {} },
        MessageCase { "reconnect without its time", R"(["reconnect"])", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "reconnect with one more", R"(["reconnect",1,2])", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "reconnect with a string time", R"(["reconnect","1"])", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "error", R"(["error","boom"])", start, {}, no_reconnect, { "WARN [realtime] Server error event: boom" } },
        MessageCase { "error without its text", R"(["error"])", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "disconnected", R"(["disconnected"])", start, {}, no_reconnect, {} },
        MessageCase { "ping", R"(["ping"])", start, {}, no_reconnect, {} },
        MessageCase { "ping with one more", R"(["ping",1])", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "Ping with a capital", R"(["Ping"])", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "a user event", R"(["ev-4",{"orderId":"o-2"},"print.ticket","organization:abc:printer"])",
            with(org, "ev-4"), { R"(ev-4 print.ticket organization:abc:printer {"orderId":"o-2"})" }, no_reconnect, {} },
        MessageCase { "a user event with null data", R"(["ev-4",null,"print.ticket","organization:abc:printer"])",
            with(org, "ev-4"), { "ev-4 print.ticket organization:abc:printer null" }, no_reconnect, {} },
        MessageCase { "a user event of three", R"(["ev-4",{},"print.ticket"])", start, {}, no_reconnect, { unrecognized } },
        MessageCase { "a user event of five", R"(["ev-4",{},"print.ticket","organization:abc:printer",1])", start, {},
            no_reconnect, { unrecognized } },
        MessageCase { "a user event with a number id", R"([4,{},"print.ticket","organization:abc:printer"])", start, {},
            no_reconnect, { unrecognized } },
        MessageCase { "empty", "[]", start, {}, no_reconnect, { unrecognized } }),
    [](auto const& info) { return parameter_name(info.param.name); });

using nlohmann::json;

// Keeps every payload as the handler got it, number types included.
class PayloadHandler final : public RealtimeHandler {
public:
    // handle_sse_message is expected to report only through on_event, so the other overrides do
    // nothing.
    std::optional<std::string> access_token() override { return std::nullopt; }
    void on_status(ConnectionStatus) override { }
    // Keeps the json value itself rather than its dump, so that type_tree can tell 1, 1u and 1.0
    // apart.
    void on_event(UserEvent event) override { payloads.push_back(std::move(event.data)); }

    std::vector<json> payloads;
};

// The value's types in reading order ("o{s,u,i,f}"), so that 1, 1u and 1.0 count as different.
std::string type_tree(json const& value)
{
    // For example, [1,-1,1.0] gives "a[u,i,f,]", with a comma after every element and after every
    // object member.
    switch (value.type()) {
    case json::value_t::object: {
        std::string tree = "o{";
        // Keys are left out and only the member types are recorded, in the order nlohmann iterates
        // the object.
        for (auto const& [key, member] : value.items())
            tree += type_tree(member) + ",";
        return tree + "}";
    }
    case json::value_t::array: {
        std::string tree = "a[";
        for (auto const& element : value)
            tree += type_tree(element) + ",";
        return tree + "]";
    }
    case json::value_t::string:
        return "s";
    case json::value_t::number_integer:
        return "i";
    case json::value_t::number_unsigned:
        return "u";
    case json::value_t::number_float:
        return "f";
    case json::value_t::boolean:
        return "b";
    // Covers null and any other value_t, all written as "n".
    default:
        return "n";
    }
}

// nlohmann reads a non-negative integer as unsigned, a negative one (and -0) as signed, and
// anything with a fraction or exponent as a double. This fixes the expected tree for
// [1,-1,-0,1.0,1e2,…].
TEST(MessagePayloads, KeepTheNumberTypesOfNlohmannsReading)
{
    RealtimeLog log;
    // Starts with no cursors at all; a user event is still handed on for a channel that has no
    // entry.
    Cursors cursors;
    PayloadHandler handler;
    handle_sse_message(print_event_with("[1,-1,-0,1.0,1e2,18446744073709551615,-9223372036854775808]"), cursors, handler);
    ASSERT_EQ(handler.payloads.size(), 1u);
    EXPECT_EQ(type_tree(handler.payloads[0]), "a[u,i,i,f,f,u,i,]");
    // A valid payload must pass without a single realtime log line.
    EXPECT_EQ(log.new_lines(), Lines {});
}

// Random values written the ways a server writes JSON, then the same texts with one byte changed.
class RandomJson {
public:
    json value(int depth = 0)
    {
        // Below depth 4, cases 7 and 8 add arrays and objects; from depth 4 only scalars are
        // drawn. Values therefore nest at most five levels, six with the event object, well under
        // the limit of 64.
        switch (pick(depth < 4 ? 9 : 7)) {
        case 0:
            return nullptr;
        case 1:
            return pick(2) == 1;
        case 2:
            // The raw 64-bit draw reinterpreted as signed, so about half of these values are
            // negative.
            return static_cast<std::int64_t>(m_random());
        case 3:
            return static_cast<std::uint64_t>(m_random());
        case 4: {
            // Random bits cover subnormals, huge exponents and both zeros. NaN and infinity cannot
            // appear in JSON, so they become -0.0, which also tests that the sign of zero
            // survives.
            auto const number = std::bit_cast<double>(static_cast<std::uint64_t>(m_random()));
            return std::isfinite(number) ? number : -0.0;
        }
        case 5:
        case 6:
            return text();
        case 7: {
            auto array = json::array();
            // Draws 0 to 3 elements, so empty arrays occur too.
            for (auto n = pick(4); n > 0; --n)
                array.push_back(value(depth + 1));
            return array;
        }
        default: {
            auto object = json::object();
            for (auto n = pick(4); n > 0; --n)
                object[text()] = value(depth + 1);
            return object;
        }
        }
    }

    std::string text()
    {
        // Mixes characters that need JSON escapes, control characters, DEL, and code points of
        // two, three and four UTF-8 bytes up to 0x10FFFF. The four-byte ones make the ensure_ascii
        // writing produce surrogate pairs.
        static constexpr char32_t characters[] = { 'a', 'Z', '0', ' ', '"', '\\', '/', '\n', '\t', 0x01, 0x1F, 0x7F,
            0xE9, 0x20AC, 0x1780, 0xFFFD, 0x1F600, 0x10FFFF };
        std::string out;
        // 0 to 7 code points, so empty strings occur too.
        for (auto n = pick(8); n > 0; --n) {
            text::append_utf8(out, characters[pick(std::size(characters))]);
        }
        return out;
    }

    // Uniform in [0, count - 1]; count must be above zero, which the edit loop keeps by skipping
    // empty texts.
    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(m_random); }
    unsigned char byte() { return static_cast<unsigned char>(pick(256)); }

private:
    // A fixed seed, so every run draws the same values and a failure repeats.
    std::mt19937_64 m_random { 20240611 };
};

// nlohmann's own reading of a whole message, or its error text.
Result<json> nlohmann_reading(std::string const& message)
{
    try {
        // json::parse throws on any refused text; the caught exception's what() text becomes the
        // error.
        return json::parse(message);
    } catch (json::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// Each expected refusal line is this prefix followed by nlohmann's own what() text.
std::string const parse_warning = "WARN [realtime] Failed to parse SSE data as JSON: ";

// A print event's payload reaches the handler as nlohmann reads it, and a message that nlohmann
// refuses is refused with nlohmann's text.
void expect_nlohmanns_reading(std::string const& message, Lines& parse_warnings)
{
    auto const reference = nlohmann_reading(message);
    Cursors cursors;
    PayloadHandler handler;
    // A changed byte inside the payload is expected never to turn the message into a reconnect.
    EXPECT_EQ(handle_sse_message(message, cursors, handler), no_reconnect) << message;
    // When nlohmann refuses the message, the handler must get nothing and one warning line must
    // follow, in the order these refusals occur.
    if (!reference) {
        EXPECT_EQ(handler.payloads.size(), 0u) << message;
        parse_warnings.push_back(parse_warning + reference.error());
        return;
    }
    // A change can still parse yet leave something other than a user event; this check covers only
    // messages that are still handed on.
    if (handler.payloads.empty())
        return; // no longer a user event
    ASSERT_EQ(handler.payloads.size(), 1u) << message;
    auto const& payload = handler.payloads[0];
    // Chooses the expected payload by the reading's shape: an object's "data" member or null, or
    // element 1, the data slot of the array form.
    json const expected = reference->is_object() ? reference->value("data", json()) : (*reference)[1];
    // Equal dumps alone would let 1 and 1u pass as the same, since both write "1", so the type
    // trees are compared as well.
    EXPECT_EQ(payload.dump(), expected.dump()) << message;
    EXPECT_EQ(type_tree(payload), type_tree(expected)) << message;
}

TEST(MessagePayloads, AreNlohmannsReadingOfRandomTextsAndTheirCorruptions)
{
    RealtimeLog log;
    Lines parse_warnings;
    RandomJson random;
    // 1500 values, each written three ways, each writing followed by up to four single-byte
    // changes.
    for (int round = 0; round < 1500; ++round) {
        auto const value = random.value();
        std::string const writings[] = {
            value.dump(),
            value.dump(2),
            value.dump(-1, ' ', true), // non-ASCII as \u escapes, surrogate pairs included
        };
        for (auto const& text : writings) {
            Cursors cursors;
            PayloadHandler handler;
            handle_sse_message(print_event_with(text), cursors, handler);
            // ASSERT ends the test at the first unchanged writing that is not handed on, so later
            // rounds do not repeat that failure.
            ASSERT_EQ(handler.payloads.size(), 1u) << "not handed on: " << text;
            // Compared with the original value rather than the text, so the payload must
            // round-trip exactly; -0.0 must come back as -0.0.
            EXPECT_EQ(handler.payloads[0].dump(), value.dump()) << text;
            // The types come from reading the text again, not from `value`. A positive
            // std::int64_t such as 5 is written "5" and read back as unsigned, so `value` would
            // give "i" where the reading gives "u".
            EXPECT_EQ(type_tree(handler.payloads[0]), type_tree(json::parse(text))) << text;
            for (int edit = 0; edit < 4 && !text.empty(); ++edit) {
                auto changed = text;
                auto const at = random.pick(changed.size());
                // Replaces, deletes or inserts one byte. The byte can be any of 256, so invalid
                // UTF-8 and control characters appear.
                switch (random.pick(3)) {
                case 0:
                    changed[at] = static_cast<char>(random.byte());
                    break;
                case 1:
                    changed.erase(at, 1);
                    break;
                default:
                    changed.insert(at, 1, static_cast<char>(random.byte()));
                    break;
                }
                // The changed payload is wrapped in the same event, so only the payload is
                // damaged.
                expect_nlohmanns_reading(print_event_with(changed), parse_warnings);
            }
        }
    }
    // Makes sure the random changes did produce refusals, so the comparison below checked
    // something.
    EXPECT_FALSE(parse_warnings.empty()) << "no changed text was refused";
    Lines logged;
    // Only parse warnings are kept. Other lines, such as unrecognized messages after a change, are
    // not compared.
    for (auto const& line : log.new_lines()) {
        if (line.starts_with(parse_warning))
            logged.push_back(line);
    }
    // Each refused message must be logged exactly once, in order, ending in nlohmann's own error
    // text.
    EXPECT_EQ(logged, parse_warnings);
}

TEST(ConnectionStatusTexts, NameEachStatusOnTheWireAndInTheLog)
{
    struct Row {
        ConnectionStatus status;
        int number;
        std::string_view wire;
        std::string_view log;
    } const rows[] = {
        { ConnectionStatus::Connected, 0, "connected", "Connected" },
        { ConnectionStatus::Connecting, 1, "connecting", "Connecting" },
        { ConnectionStatus::Disconnected, 2, "disconnected", "Disconnected" },
        { ConnectionStatus::Error, 3, "error", "Error" },
    };
    for (auto const& row : rows) {
        // The cast pins the numeric values 0 to 3, separately from the two text forms.
        EXPECT_EQ(static_cast<int>(row.status), row.number) << row.wire;
        EXPECT_EQ(wire_text(row.status), row.wire) << row.number;
        EXPECT_EQ(log_text(row.status), row.log) << row.number;
    }
}

// Rows cover the zeros, fractions cut toward zero, negatives clamped to 0, exact large doubles,
// and values at or past 2^64 saturating to `largest`.
TEST(TimestampMillis, CutsTowardZeroAndSaturates)
{
    struct Row {
        double timestamp;
        std::uint64_t expected;
    } const rows[] = {
        { 0.0, 0 },
        { -0.0, 0 },
        { 0.999, 0 },
        { -0.5, 0 },
        { -1e300, 0 },
        { 9007199254740993.0, 9007199254740992 }, // 2^53 + 1 reads as 2^53
        { 18446744073709549568.0, 18446744073709549568u }, // the largest double below 2^64
        { 18446744073709551616.0, largest },                // 2^64
        { 1e300, largest },
        { std::numeric_limits<double>::infinity(), largest },
    };
    // The first row's 9007199254740993.0 is already rounded to 2^53 by the literal itself, so that
    // row checks that an exact 2^53 passes unchanged.
    for (auto const& row : rows)
        EXPECT_EQ(timestamp_millis(row.timestamp), row.expected) << "timestamp " << row.timestamp;
}

} // namespace
} // namespace tavrel::realtime::test
