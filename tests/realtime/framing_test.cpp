/*
 * Tests SseFramer, which turns the bytes of a server-sent event stream into the data messages of
 * its events, appending them to a caller-owned vector across feed calls. A parameterized suite
 * runs each stream through fresh framers in three ways: fed whole, cut into two pieces at every
 * byte position, and fed one byte at a time. Every way must give the same messages. Two further
 * tests check that unfinished lines and events wait across feeds, and that a large line or event
 * does not leave its storage held in the framer once it is complete.
 */
#include <tavrel/realtime/framing.h>

#include "realtime_test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::realtime::test {
namespace {

using Messages = std::vector<std::string>;

// One row of the suite: name labels the test and its output, stream is the raw bytes to feed, and
// messages are the expected data of each completed event, in order.
struct FramingCase {
    char const* name;
    std::string stream;
    Messages messages;
};

// gtest finds this overload by argument-dependent lookup and uses it when it prints a parameter,
// so a failing row is shown by its name rather than by its bytes.
void PrintTo(FramingCase const& row, std::ostream* out)
{
    *out << row.name;
}

// The messages of `pieces` fed one after the other to one framer.
Messages frame(std::vector<std::string_view> const& pieces)
{
    // A new framer for each call, so no partial line or event left by one way of splitting can
    // leak into the next.
    SseFramer framer;
    Messages messages;
    for (auto piece : pieces)
        framer.feed(piece, messages);
    return messages;
}

class FramingTest : public testing::TestWithParam<FramingCase> { };

TEST_P(FramingTest, GivesTheSameMessagesHoweverTheStreamIsSplit)
{
    auto const& row = GetParam();
    std::string_view const stream = row.stream;
    EXPECT_EQ(frame({ stream }), row.messages) << "fed whole";
    // The split runs up to and including the stream size, so an empty first piece and an empty
    // last piece are both fed. For a three-byte stream, splits 0 to 3 give ("", "abc"), ("a",
    // "bc"), ("ab", "c") and ("abc", "").
    for (std::size_t split = 0; split <= stream.size(); ++split)
        EXPECT_EQ(frame({ stream.substr(0, split), stream.substr(split) }), row.messages) << "split at byte " << split;

    // The one-byte views point into row.stream, which belongs to the test parameter and outlives
    // the frame call.
    std::vector<std::string_view> bytes;
    for (std::size_t at = 0; at < stream.size(); ++at)
        bytes.push_back(stream.substr(at, 1));
    EXPECT_EQ(frame(bytes), row.messages) << "fed byte by byte";
}

// Each row's name, passed through parameter_name, becomes the suffix of its instantiated test's
// name.
INSTANTIATE_TEST_SUITE_P(Streams, FramingTest,
    testing::Values(
        FramingCase { "line feeds", "data: {\"a\":1}\n\n", { "{\"a\":1}" } },
        FramingCase { "carriage return and line feed", "data: one\r\n\r\ndata: two\r\n\r\n", { "one", "two" } },
        FramingCase { "only the carriage return before the line feed goes", "data: x\r\r\n\n", { "x\r" } },
        FramingCase { "a lone carriage return ends no line", "data: a\rdata: b\r\rc\n\n", { "a\rdata: b\r\rc" } },
        FramingCase { "one space after the colon is dropped, more are kept", "data:   x\n\n", { "  x" } },
        FramingCase { "a tab after the space is kept", "data: \tx\n\n", { "\tx" } },
        FramingCase { "without a space all leading white space goes", "data:\t \t x y \n\n", { "x y " } },
        FramingCase { "Unicode white space counts too", "data:\xC2\xA0\xE3\x80\x80\xE2\x80\x83x\n\n", { "x" } },
        FramingCase { "a, b and c with one leading space", "data: a\ndata:b\ndata:  c\n\n", { "a\nb\n c" } },
        FramingCase { "an empty data line is part of the message", "data:\ndata: x\ndata:\n\n", { "\nx\n" } },
        FramingCase { "an event of one empty data line", "data:\n\n", { "" } },
        FramingCase { "two empty lines after an event give one message", "data: x\n\n\n", { "x" } },
        FramingCase { "empty lines without data give nothing", "\n\r\n\n", {} },
        FramingCase { "an empty line before the data", "\ndata: y\n\n", { "y" } },
        FramingCase { "JSON over several data lines",
            "data: {\ndata:   \"orderId\": \"o-1\",\ndata: \"n\": 2\ndata: }\n\n",
            { "{\n  \"orderId\": \"o-1\",\n\"n\": 2\n}" } },
        FramingCase { "other fields and comments are ignored",
            ": keep-alive\nevent: print\nid: 7\nretry: 100\ndata: x\nevent: other\n\n", { "x" } },
        FramingCase { "the field name is lower case only", "Data: a\nDATA:b\ndata : c\ndata: d\n\n", { "d" } },
        FramingCase { "a line of only the field name is ignored", "data\n\n", {} },
        FramingCase { "an event without its empty line is never complete", "data: a\n\ndata: b\n", { "a" } },
        FramingCase { "a line without its line feed is never complete", "data: a\n\ndata: b\n\r", { "a" } },
        FramingCase { "multi-byte UTF-8 survives every split", "data: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n\n",
            { "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80" } },
        FramingCase { "an invalid byte becomes U+FFFD", "data: a\xFF" "b\n\n", { "a\xEF\xBF\xBD" "b" } },
        FramingCase { "a cut sequence is one U+FFFD", "data: \xE2\x82 x\n\n", { "\xEF\xBF\xBD x" } },
        FramingCase { "a surrogate is replaced", "data:\xED\xA0\x80\n\n", { "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" } },
        FramingCase { "events follow each other", "data: 1\n\ndata: 2\n\n:c\n\ndata: 3\n\n", { "1", "2", "3" } }),
    [](auto const& info) { return parameter_name(info.param.name); });

TEST(Framing, DataLinesWaitAcrossPiecesAndMessagesComeInStreamOrder)
{
    SseFramer framer;
    Messages messages;
    framer.feed("data: first\n\ndata: sec", messages);
    EXPECT_EQ(messages, Messages { "first" });
    // "ond\n" completes the line "data: second" but not its event, so nothing new appears until
    // the empty line in the next feed. That line then joins "second" and "line two" with a line
    // feed.
    framer.feed("ond\n", messages);
    EXPECT_EQ(messages, Messages { "first" }) << "the event is open until its empty line";
    framer.feed("data: line two\n\ndata: third\n\n", messages);
    EXPECT_EQ(messages, (Messages { "first", "second\nline two", "third" }));
}

// One large event must not keep its size in the framer for the rest of the connection: after it,
// the framer holds no more than it would for ordinary events, whichever buffer the event filled.
TEST(Framing, GivesUpTheStorageOfALargeLineOrEventOnceItIsComplete)
{
    constexpr std::size_t large = 16 * 1024 * 1024;
    constexpr std::size_t modest = 256 * 1024; // well above what ordinary events need
    constexpr std::size_t piece_size = 16 * 1024;
    std::string const payload(large, 'x');
    std::string many_lines;
    for (std::size_t line = 0; line < large / 1024; ++line)
        many_lines += "data: " + std::string(1024, 'y') + "\n";
    // For "many data lines", 16 MiB / 1024 = 16384 lines of 1024 bytes are joined by 16383 line
    // feeds, giving a message of 16 MiB + 16383 bytes.
    struct Row {
        char const* name;
        std::string stream;
        std::size_t message_size; // of the one message, 0 for none
    } const rows[] = {
        { "one large data line", "data: " + payload + "\n\n", large },
        { "many data lines", many_lines + "\n", large + large / 1024 - 1 },
        { "one large comment line", ":" + payload + "\n\n", 0 },
    };
    for (auto const& row : rows) {
        SseFramer framer;
        Messages messages;
        std::string_view const stream = row.stream;
        // 16 KiB pieces make the line or event buffer grow over about a thousand feeds; the last
        // piece may be shorter.
        for (std::size_t at = 0; at < stream.size(); at += piece_size)
            framer.feed(stream.substr(at, piece_size), messages);
        if (row.message_size == 0) {
            EXPECT_TRUE(messages.empty()) << row.name;
        } else {
            ASSERT_EQ(messages.size(), 1u) << row.name;
            EXPECT_EQ(messages[0].size(), row.message_size) << row.name;
        }
        // The three rows fill different storage: one huge line, one event built from many lines,
        // and a huge comment line that yields no message at all. The held capacity must drop to
        // 256 KiB or less in each case.
        EXPECT_LE(framer.held_capacity(), modest) << row.name << ": the framer keeps the large buffer";

        // And it goes on framing as before.
        messages.clear();
        // After its storage has shrunk, the framer must still frame an ordinary event correctly.
        framer.feed("data: next\n\n", messages);
        EXPECT_EQ(messages, Messages { "next" }) << row.name;
        EXPECT_LE(framer.held_capacity(), modest) << row.name;
    }
}

} // namespace
} // namespace tavrel::realtime::test
