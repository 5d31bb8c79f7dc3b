#include <tavrel/realtime/messages.h>

#include "deep_json.h"
#include "realtime_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::realtime::test {
namespace {

using Lines = std::vector<std::string>;
using Events = std::vector<std::string>;

std::string const org = "organization:abc:printer";
Cursors const start { { org, "5" } }; // the cursors before every message

MessageOutcome const no_reconnect {};
MessageOutcome reconnect_from(std::uint64_t timestamp)
{
    return { .reconnect_requested = true, .timestamp = timestamp };
}
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

std::string const unrecognized = "WARN [realtime] Unrecognized message (neither system nor user event)";
// The parse warning ends in the parser's own text, which only has to be there.
std::string const parse_failure = "WARN [realtime] Failed to parse SSE data as JSON: *";

struct MessageCase {
    char const* name;
    std::string message;
    Cursors cursors; // after the message
    Events events;   // handed to the handler
    MessageOutcome outcome;
    Lines lines;     // of the realtime log
};

void PrintTo(MessageCase const& row, std::ostream* out)
{
    // The over-deep messages run to megabytes; their beginning tells enough.
    constexpr std::size_t shown = 80;
    *out << row.name << ": " << row.message.substr(0, shown) << (row.message.size() > shown ? "..." : "");
}

// `actual` with each line that an expected "prefix*" line covers replaced by that expected line.
Lines matched(Lines actual, Lines const& expected)
{
    for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        auto const& pattern = expected[i];
        if (pattern.ends_with('*') && actual[i].size() >= pattern.size()
            && actual[i].starts_with(std::string_view(pattern).substr(0, pattern.size() - 1)))
            actual[i] = pattern;
    }
    return actual;
}

class MessageTest : public testing::TestWithParam<MessageCase> {
protected:
    RealtimeLog log;
};

TEST_P(MessageTest, UpdatesCursorsHandsOnEventsAndLogsWhatItSkips)
{
    auto const& row = GetParam();
    Cursors cursors = start;
    RecordingHandler handler;

    EXPECT_EQ(handle_sse_message(row.message, cursors, handler), row.outcome);
    EXPECT_EQ(cursors, row.cursors);
    EXPECT_EQ(handler.events(), row.events);
    EXPECT_EQ(matched(log.new_lines(), row.lines), row.lines);
}

Cursors with(std::string channel, std::string cursor)
{
    auto cursors = start;
    cursors.insert_or_assign(std::move(channel), std::move(cursor));
    return cursors;
}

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

// A print event whose payload nests `depth` arrays: with the event object, `depth` + 1 levels.
std::string print_event_nesting(std::size_t depth)
{
    return R"({"id":"ev-9","event":"print.receipt","channel":"organization:abc:printer","data":)"
        + tavrel::test::nested_arrays(depth) + "}";
}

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
        MessageCase { "a payload of 100000 levels", print_event_nesting(tavrel::test::over_deep_depths[0]), start, {},
            no_reconnect, { too_deep } },
        MessageCase { "a payload of 1000000 levels", print_event_nesting(tavrel::test::over_deep_depths[1]), start, {},
            no_reconnect, { too_deep } },
        MessageCase { "a bare array of 1000000 levels", tavrel::test::nested_arrays(tavrel::test::over_deep_depths[1]),
            start, {}, no_reconnect, { too_deep } }),
    [](auto const& info) { return parameter_name(info.param.name); });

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
        EXPECT_EQ(static_cast<int>(row.status), row.number) << row.wire;
        EXPECT_EQ(wire_text(row.status), row.wire) << row.number;
        EXPECT_EQ(log_text(row.status), row.log) << row.number;
    }
}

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
    for (auto const& row : rows)
        EXPECT_EQ(timestamp_millis(row.timestamp), row.expected) << "timestamp " << row.timestamp;
}

} // namespace
} // namespace tavrel::realtime::test
