/*
 * Tests the realtime client. Two pure functions, the stream address builder and the back-off
 * delay, are checked by table. The other tests run a spawned client on a runtime against a local
 * test service. The fixture queues one scripted answer for each connection a test expects, starts
 * the client with a recording handler and a reconnect signal, and then compares the realtime log
 * lines, the handler's statuses and events, and the queries the service received. Timings default
 * to 10 s waits, so only a wait that a test shortens can run out.
 */
#include <tavrel/realtime/client.h>

#include "process.h"
#include "realtime_test_support.h"

#include <tavrel/demo_service/demo.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/test_service/test_service.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace tavrel::realtime::test {
namespace {

using namespace std::chrono_literals;
using test_service::Answer;
using test_service::sse_event;
using test_service::StreamScript;
using test_service::StreamStep;
using tavrel::test::eventually;

using Lines = std::vector<std::string>;
using Statuses = std::vector<ConnectionStatus>;

// Short names, so that the expected status sequences read as plain lists.
constexpr auto Connecting = ConnectionStatus::Connecting;
constexpr auto Connected = ConnectionStatus::Connected;
constexpr auto Disconnected = ConnectionStatus::Disconnected;

std::string const channel = "organization:abc:printer";
// The channel as it appears in a query, with each colon percent-encoded as %3A.
std::string const encoded_channel = "organization%3Aabc%3Aprinter";
std::string const stream_path = "/api/realtime";

// Builds one user event as the stream carries it. The handler records such an event as its id,
// event name, channel and compact data, which is the form the expected event lines use.
std::string user_event(std::string const& id, std::string const& on_channel)
{
    nlohmann::json const event {
        { "id", id },
        { "event", "print.receipt" },
        { "channel", on_channel },
        { "data", { { "orderId", "o-" + id } } },
    };
    return event.dump();
}

// A stream that answers 200 and then stays open and silent.
StreamScript silent_stream()
{
    return {};
}

// A stream answered with only this status, so the attempt fails with that status in its error
// line.
StreamScript refusal(int status)
{
    return { .status = status };
}

// Wall-clock milliseconds since the epoch, the unit of the last_ack time the client sends before
// it has a cursor.
std::uint64_t now_ms()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A query's values by name, as sent (still percent-encoded).
std::multimap<std::string, std::string> query_values(std::string const& query)
{
    std::multimap<std::string, std::string> values;
    std::size_t at = 0;
    // Splits at every '&' up to the end, one pair per piece, and a piece without '=' gets an empty
    // value. "a=1&b" gives a as 1 and b as empty. Because the loop runs while at is at most the
    // size, an empty query gives one entry with an empty name and an empty value.
    while (at <= query.size()) {
        auto const end = std::min(query.find('&', at), query.size());
        auto const pair = query.substr(at, end - at);
        auto const equals = pair.find('=');
        values.emplace(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
        at = end + 1;
    }
    return values;
}

// Each channel is listed as a channel parameter in the given order. Each then gets a last_ack
// parameter holding its cursor if it has one, else the since time. Names and values are
// percent-encoded byte by byte, a base's own query is not merged, cursors of unlisted channels are
// ignored, and the largest 64-bit since is written in full.
TEST(StreamAddress, NamesEveryChannelAndItsCursorOrTheResumeTime)
{
    struct Row {
        char const* name;
        std::string base;
        std::vector<std::string> channels;
        Cursors cursors;
        std::uint64_t since;
        std::string expected;
    } const rows[] = {
        { "a channel without a cursor takes the time", "https://api.example/api/realtime", { "organization:abc:printer" },
            {}, 42,
            "https://api.example/api/realtime?channel=organization%3Aabc%3Aprinter&last_ack_organization%3Aabc%3Aprinter=42" },
        { "a cursor is used over the time and encoded", "http://h/r", { "print" }, { { "print", "ev 1/\xC3\xA9" } }, 42,
            "http://h/r?channel=print&last_ack_print=ev%201%2F%C3%A9" },
        { "an empty cursor gives an empty value", "http://h/r", { "print" }, { { "print", "" } }, 42,
            "http://h/r?channel=print&last_ack_print=" },
        { "two channels in their order, cursors of others unused", "http://h/r", { "b:2", "a" },
            { { "a", "ev-7" }, { "zz", "9" } }, 18446744073709551615u,
            "http://h/r?channel=b%3A2&channel=a&last_ack_b%3A2=18446744073709551615&last_ack_a=ev-7" },
        { "a base with a query gets a second question mark", "http://h/r?x=1", { "print" }, {}, 0,
            "http://h/r?x=1?channel=print&last_ack_print=0" },
        { "an empty base", "", { "print" }, {}, 5, "?channel=print&last_ack_print=5" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(stream_address(row.base, row.channels, row.cursors, row.since), row.expected) << row.name;
}

// The production timings step by 1 s per failure and stop at 30 s: attempt 7 waits 7000 ms, and
// attempt 30 and every later one wait 30000 ms.
TEST(BackoffDelay, GrowsByOneStepPerFailureUpToTheCap)
{
    ClientTimings const production;
    for (std::uint32_t attempt = 1; attempt <= 35; ++attempt) {
        auto const expected = std::chrono::milliseconds(std::min<std::uint32_t>(attempt, 30) * 1000);
        EXPECT_EQ(backoff_delay(attempt, production).count(), expected.count()) << "attempt " << attempt;
    }
    EXPECT_EQ(backoff_delay(4'294'967'295u, production), 30s) << "the largest attempt";

    // Three steps of INT64_MAX/2 milliseconds go past the 64-bit range, and the delay must come
    // out as the cap rather than a wrapped value.
    ClientTimings const huge_step { .backoff_step = std::chrono::milliseconds(INT64_MAX / 2), .backoff_cap = 1h };
    EXPECT_EQ(backoff_delay(3, huge_step), 1h) << "a product past the 64-bit range is the cap";
}

class RealtimeClientTest : public testing::Test {
protected:
    // Collects the client's realtime log lines, prefixes included, which the tests compare.
    RealtimeLog log;
    // Serves the stream path; each test queues its answers on it before calling start.
    std::unique_ptr<test_service::TestService> service = test_service::TestService::start();
    std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::create();
    // Records the client's statuses, events and token requests. A test may replace it before
    // start, because the client gets the pointer held at that moment.
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    // Notifying it makes the running client reconnect at once.
    std::shared_ptr<ReconnectSignal> signal = std::make_shared<ReconnectSignal>();
    // Waits long enough never to end during a test unless a test wants them to.
    ClientTimings timings { .head_timeout = 10s, .idle_timeout = 10s, .backoff_step = 10s, .backoff_cap = 30s };
    // The running client. Tests abort it through this handle, and a new start overwrites it.
    runtime::TaskHandle client;

    // The runtime goes first, so that no client runs while the service and the log go away.
    ~RealtimeClientTest() override { runtime->shutdown(); }

    // Uses the fixture's current handler, signal and timings, so a test must change them before
    // calling this.
    void start(std::vector<std::string> channels = { channel })
    {
        start_at(service->base_url() + stream_path, std::move(channels));
    }

    void start_at(std::string base, std::vector<std::string> channels = { channel })
    {
        client = spawn_realtime_client(runtime, std::move(base), std::move(channels), handler, signal, timings);
    }

    // Each wait goes through eventually until at least count items exist; more than count is
    // allowed.
    bool wait_for_lines(std::size_t count) const
    {
        return eventually([&] { return log.lines().size() >= count; });
    }
    bool wait_for_statuses(std::size_t count) const
    {
        return eventually([&] { return handler->statuses().size() >= count; });
    }
    bool wait_for_requests(std::size_t count) const
    {
        return service->wait_for_requests(stream_path, count, 20s);
    }

    // The first `count` realtime lines and statuses, once that many are there.
    Lines first_lines(std::size_t count) const
    {
        // EXPECT rather than ASSERT, so a shortfall is reported and the test still compares what
        // came. The result is cut to count, so lines that come later do not change the comparison.
        EXPECT_TRUE(wait_for_lines(count)) << "only these lines came: " << testing::PrintToString(log.lines());
        auto lines = log.lines();
        lines.resize(std::min(lines.size(), count));
        return lines;
    }
    Statuses first_statuses(std::size_t count) const
    {
        EXPECT_TRUE(wait_for_statuses(count)) << "only these came: " << testing::PrintToString(handler->statuses());
        auto statuses = handler->statuses();
        statuses.resize(std::min(statuses.size(), count));
        return statuses;
    }

    // The query string of each request the service recorded on the stream path, in the order the
    // service returns them.
    std::vector<std::string> queries() const
    {
        std::vector<std::string> queries;
        for (auto const& request : service->requests(stream_path))
            queries.push_back(request.query);
        return queries;
    }
};

// Logged when a stream's body ends. This counts as a failure and is followed by a scheduled
// back-off.
std::string const stream_ended = "ERROR [realtime] SSE connection error: Realtime stream ended";
std::string const connected_line = "INFO [realtime] SSE stream connected";

// The comment and the ping produce no event, and ev-1 is handed on. ev-2 lacks the blank line that
// ends an event, so it is dropped when the body closes. The close counts as one failure: a
// back-off of one 10 s step.
TEST_F(RealtimeClientTest, ConnectsReadsEventsAndBacksOffWhenTheBodyEnds)
{
    service->script_stream({ .steps = {
                                 StreamStep::send(": hello\n\n" + sse_event(R"({"type":"ping"})")),
                                 StreamStep::send(sse_event(user_event("ev-1", channel))),
                                 StreamStep::send("data: " + user_event("ev-2", channel) + "\n"), // never completed
                                 StreamStep::close(),
                             } });
    auto const before = now_ms();
    start();

    EXPECT_EQ(first_lines(3), (Lines { connected_line, stream_ended, "INFO [realtime] Scheduling reconnect #1 in 10000ms" }));
    EXPECT_EQ(first_statuses(3), (Statuses { Connecting, Connected, Disconnected }));
    EXPECT_EQ(handler->events(), Lines { R"(ev-1 print.receipt organization:abc:printer {"orderId":"o-ev-1"})" });

    auto const requests = service->requests(stream_path);
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "TavrelPrinterClient/0.1.10");
    EXPECT_EQ(request.header("Authorization"), std::nullopt) << "the handler has no token";
    EXPECT_EQ(request.header("Last-Event-ID"), std::nullopt);
    // The token is asked for once per attempt, even when the handler has none.
    EXPECT_EQ(handler->tokens_asked(), 1u);

    // Before any cursor the channel resumes from the time of the first attempt.
    auto const values = query_values(request.query);
    ASSERT_EQ(values.count("channel"), 1u) << request.query;
    EXPECT_EQ(values.find("channel")->second, encoded_channel);
    ASSERT_EQ(values.count("last_ack_" + encoded_channel), 1u) << request.query;
    auto const since = std::stoull(values.find("last_ack_" + encoded_channel)->second);
    // The time must fall between the moment just before start and now.
    EXPECT_GE(since, before);
    EXPECT_LE(since, now_ms());
}

// The 500 fails. The stream that sends a reconnect event succeeds and is left without a failure.
// The 403 fails, and the silent stream stays open. The 403's back-off is #1 again, not #2, because
// the good connection between them reset the count.
TEST_F(RealtimeClientTest, AGoodConnectionStartsTheFailureCountAgain)
{
    timings.backoff_step = 20ms;
    service->script_stream(refusal(500));
    service->script_stream({ .steps = { StreamStep::send(sse_event(R"({"type":"reconnect","timestamp":7})")) } });
    service->script_stream(refusal(403));
    service->script_stream(silent_stream());
    start();

    EXPECT_EQ(first_lines(6),
        (Lines {
            "ERROR [realtime] SSE connection error: Realtime connection failed: HTTP 500 Internal Server Error",
            "INFO [realtime] Scheduling reconnect #1 in 20ms",
            connected_line,
            "ERROR [realtime] SSE connection error: Realtime connection failed: HTTP 403 Forbidden",
            "INFO [realtime] Scheduling reconnect #1 in 20ms",
            connected_line,
        }));
    EXPECT_EQ(first_statuses(8),
        (Statuses { Connecting, Disconnected, Connecting, Connected, Connecting, Disconnected, Connecting, Connected }))
        << "a reconnect event reports no disconnected";
}

TEST_F(RealtimeClientTest, AHeadThatDoesNotComeInTimeIsAFailure)
{
    // The answer is held 10 s, far past the 50 ms head limit, so the attempt fails as timed out
    // and backs off one 10 s step.
    timings.head_timeout = 50ms;
    service->script("GET", stream_path, Answer { .delay = 10s });
    start();

    EXPECT_EQ(first_lines(2),
        (Lines {
            "ERROR [realtime] SSE connection error: connection timed out",
            "INFO [realtime] Scheduling reconnect #1 in 10000ms",
        }));
    EXPECT_EQ(first_statuses(2), (Statuses { Connecting, Disconnected }));
}

TEST_F(RealtimeClientTest, BacksOffLongerAfterEachFailureUpToTheCap)
{
    // A port where nobody listens any more: every attempt is refused at once.
    auto const closed_port = test_service::TestService::start()->port();
    timings.backoff_step = 10ms;
    timings.backoff_cap = 30ms;
    start_at("http://127.0.0.1:" + std::to_string(closed_port) + stream_path);

    // Ten lines make five attempts, each an error line naming the refused address followed by a
    // scheduling line.
    auto const lines = first_lines(10);
    auto const port = std::to_string(closed_port);
    std::regex const refused("ERROR \\[realtime\\] SSE connection error: .*127\\.0\\.0\\.1 port " + port + ".*");
    Lines scheduling;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i % 2 == 0)
            EXPECT_TRUE(std::regex_match(lines[i], refused)) << "line " << i << ": " << lines[i];
        else
            scheduling.push_back(lines[i]);
    }
    // With a 10 ms step and a 30 ms cap, attempt n waits min(10n, 30) ms.
    EXPECT_EQ(scheduling,
        (Lines {
            "INFO [realtime] Scheduling reconnect #1 in 10ms",
            "INFO [realtime] Scheduling reconnect #2 in 20ms",
            "INFO [realtime] Scheduling reconnect #3 in 30ms",
            "INFO [realtime] Scheduling reconnect #4 in 30ms",
            "INFO [realtime] Scheduling reconnect #5 in 30ms",
        }));
}

TEST_F(RealtimeClientTest, AQuietStreamIsLeftAtOnceWithoutCountingAFailure)
{
    // The 1 s limit ends the second, silent stream with a warning, not an error. The next attempt
    // then starts with no Disconnected status and no back-off, and the 500 after it is scheduled
    // as #1, so leaving an idle stream counted no failure.
    timings.idle_timeout = 1s;
    timings.backoff_step = 20ms;
    // Comments every 400 ms keep the first stream alive past the idle time; it then ends. Each
    // gap leaves 600 ms to spare, for a loaded machine.
    service->script_stream({ .steps = {
                                 StreamStep::send(":\n"),
                                 StreamStep::stall(400ms),
                                 StreamStep::send(":\n"),
                                 StreamStep::stall(400ms),
                                 StreamStep::send(":\n"),
                                 StreamStep::stall(400ms),
                                 StreamStep::send(":\n"),
                                 StreamStep::close(),
                             } });
    service->script_stream(silent_stream());
    service->script_stream(refusal(500));
    service->script_stream(silent_stream());
    start();

    EXPECT_EQ(first_lines(7),
        (Lines {
            connected_line,
            stream_ended,
            "INFO [realtime] Scheduling reconnect #1 in 20ms",
            connected_line,
            "WARN [realtime] No data for 1s, reconnecting",
            "ERROR [realtime] SSE connection error: Realtime connection failed: HTTP 500 Internal Server Error",
            "INFO [realtime] Scheduling reconnect #1 in 20ms",
        }));
    EXPECT_EQ(first_statuses(7),
        (Statuses { Connecting, Connected, Disconnected, Connecting, Connected, Connecting, Disconnected }));
}

TEST_F(RealtimeClientTest, AReconnectSignalEndsEveryWaitAndStartsTheCountAgain)
{
    // Each row puts the client in one kind of wait, signals it, and expects the next attempt,
    // refused with 503, to start at once as the first failure in a row.
    enum class Wait { Head, Body, BackOff };
    std::string const refused_503
        = "ERROR [realtime] SSE connection error: Realtime connection failed: HTTP 503 Service Unavailable";
    std::string const first_backoff = "INFO [realtime] Scheduling reconnect #1 in 10000ms";
    struct Row {
        char const* name;
        Wait wait;
        Statuses before_signal;
        Lines lines; // the client's lines, ending with those of the attempt after the signal
    } const rows[] = {
        { "the head", Wait::Head, { Connecting }, { refused_503, first_backoff } },
        { "the body", Wait::Body, { Connecting, Connected }, { connected_line, refused_503, first_backoff } },
        { "the back-off", Wait::BackOff, { Connecting, Disconnected },
            { "ERROR [realtime] SSE connection error: Realtime connection failed: HTTP 500 Internal Server Error",
                first_backoff, refused_503, first_backoff } },
    };
    // The log and the service are shared by all rows, so lines and requests are counted from where
    // each row begins.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh handler for each row, so its statuses hold only this row's; start hands it to
        // the new client.
        handler = std::make_shared<RecordingHandler>();
        auto const lines_before = log.lines().size();
        auto const requests_before = service->requests(stream_path).size();
        if (row.wait == Wait::Head)
            service->script("GET", stream_path, Answer { .delay = 10s });
        else
            service->script_stream(row.wait == Wait::Body ? silent_stream() : refusal(500));
        service->script_stream(refusal(503));
        start();

        ASSERT_EQ(first_statuses(row.before_signal.size()), row.before_signal);
        // The request arriving shows the client is in its head or body wait. In the back-off row,
        // the error and scheduling lines show the back-off has begun, so the signal lands inside
        // it.
        ASSERT_TRUE(wait_for_requests(requests_before + 1));
        if (row.wait == Wait::BackOff) {
            ASSERT_TRUE(wait_for_lines(lines_before + 2));
        }
        signal->notify_one();

        // The next attempt starts at once, without a disconnected report after a head or body
        // wait, and its failure is the first in a row again.
        auto expected = row.before_signal;
        expected.insert(expected.end(), { Connecting, Disconnected });
        EXPECT_EQ(first_statuses(expected.size()), expected);
        auto lines = first_lines(lines_before + row.lines.size());
        EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()), row.lines);

        // Ends this row's client before the next row starts another on the same service.
        client.abort();
        ASSERT_TRUE(eventually([&] { return client.is_finished(); }));
    }
}

TEST_F(RealtimeClientTest, SignalsWhileTheClientIsBusyCountOnce)
{
    // The handler holds the client inside on_event until the test lets it go.
    std::promise<void> release;
    // Until release is set, the client is blocked inside on_event for ev-1, so both notifications
    // arrive while it cannot act on them.
    handler->hold_events(release.get_future().share());
    service->script_stream({ .steps = { StreamStep::send(sse_event(user_event("ev-1", channel))) } });
    // The stall holds ev-2 back, so a second pending reconnect would leave this stream before the
    // event and show up as a third request.
    service->script_stream({ .steps = { StreamStep::stall(100ms), StreamStep::send(sse_event(user_event("ev-2", channel))) } });
    start();

    ASSERT_TRUE(eventually([&] { return handler->events().size() == 1; }));
    signal->notify_one();
    signal->notify_one();
    release.set_value();

    // One reconnect: the second connection lives long enough to hand on its event.
    ASSERT_TRUE(eventually([&] { return handler->events().size() == 2; }));
    EXPECT_EQ(queries().size(), 2u);
    EXPECT_EQ(handler->statuses(), (Statuses { Connecting, Connected, Connecting, Connected }));
}

TEST_F(RealtimeClientTest, ResumesFromCursorsAndFromTheTimeOfAReconnectEvent)
{
    timings.backoff_step = 20ms;
    std::vector<std::string> const channels { channel, "print", "kitchen:1" };
    // The connected event gives the organization channel cursor 17, and the print events give
    // print the cursor ev-7. The reconnect event, sent in the same chunk as ev-9, ends the stream
    // before ev-9 is handled. kitchen:1 has no cursor, so it resumes from the timestamp truncated
    // to whole milliseconds, 1234.
    service->script_stream({ .steps = {
                                 StreamStep::send(sse_event(R"({"type":"connected","channel":"organization:abc:printer","cursor":"17"})")),
                                 StreamStep::send(sse_event(user_event("ev-5", "print"))),
                                 StreamStep::send(sse_event(user_event("ev-7", "print")) + sse_event(R"({"type":"reconnect","timestamp":1234.9})")
                                     + sse_event(user_event("ev-9", "kitchen:1"))),
                             } });
    // This stream closes at once, so the third request shows which resume values survive a failed
    // stream.
    service->script_stream({ .steps = { StreamStep::close() } });
    service->script_stream(silent_stream());
    start(channels);

    ASSERT_TRUE(wait_for_requests(3));
    EXPECT_EQ(handler->events(),
        (Lines {
            R"(ev-5 print.receipt print {"orderId":"o-ev-5"})",
            R"(ev-7 print.receipt print {"orderId":"o-ev-7"})",
        }))
        << "the message after the reconnect event is not handled";
    auto const all = queries();
    std::string const after_reconnect = "channel=organization%3Aabc%3Aprinter&channel=print&channel=kitchen%3A1"
                                        "&last_ack_organization%3Aabc%3Aprinter=17&last_ack_print=ev-7&last_ack_kitchen%3A1=1234";
    EXPECT_EQ(all[1], after_reconnect);
    EXPECT_EQ(all[2], after_reconnect) << "the event's time stays the resume point";
    EXPECT_EQ(first_statuses(6), (Statuses { Connecting, Connected, Connecting, Connected, Disconnected, Connecting }));
}

TEST_F(RealtimeClientTest, ResumesALiveStreamAfterTheLastEventSeen)
{
    auto const token = service->add_user({ "u1", "Dara", "dara@example.com" });
    handler->set_token(token);
    service->publish_event(channel, "print.receipt", { { "orderId", "o-1" } });
    // The client's resume time must come after that event, which it is not to see.
    auto const published_at = now_ms();
    // Waiting for a later millisecond keeps the since value, taken at start, from being equal to
    // the publish time.
    ASSERT_TRUE(eventually([&] { return now_ms() > published_at; }));
    start();

    ASSERT_TRUE(service->wait_for_live_streams(channel, 1, 20s));
    auto const second = service->publish_event(channel, "print.ticket", { { "orderId", "o-2" } });
    ASSERT_TRUE(eventually([&] { return handler->events().size() == 1; }));
    EXPECT_EQ(handler->events()[0], second + R"( print.ticket organization:abc:printer {"orderId":"o-2"})");

    // A reconnect with timestamp 0 forces a new stream; its query must carry the last event id as
    // the cursor, not the time.
    ASSERT_EQ(service->send_to_live(channel, R"({"type":"reconnect","timestamp":0})"), 1u);
    ASSERT_TRUE(wait_for_requests(2));
    EXPECT_EQ(query_values(queries()[1]).find("last_ack_" + encoded_channel)->second, second);

    // The second stream gives the next event once, live or replayed, and replays nothing seen.
    auto const third = service->publish_event(channel, "print.bill", { { "orderId", "o-3" } });
    ASSERT_TRUE(eventually([&] { return handler->events().size() >= 2; }));
    EXPECT_EQ(handler->events(),
        (Lines {
            second + R"( print.ticket organization:abc:printer {"orderId":"o-2"})",
            third + R"( print.bill organization:abc:printer {"orderId":"o-3"})",
        }));
    EXPECT_EQ(first_statuses(4), (Statuses { Connecting, Connected, Connecting, Connected }));
}

TEST_F(RealtimeClientTest, AStreamCutDuringItsReplayLosesNoEvent)
{
    auto const token = service->add_user({ "u1", "Dara", "dara@example.com" });
    handler->set_token(token);
    // The handler line expected for one long event, with its fields in the same order as the
    // published data.
    auto const event_line = [](std::string const& id, std::string const& order) {
        return id + " print.receipt organization:abc:printer {\"orderId\":\"" + order + "\",\"text\":\""
            + std::string(300, 'x') + "\"}";
    };
    // Long events, so that the cut falls inside the first one that is replayed.
    auto const publish = [&](std::string const& order) {
        return service->publish_event(channel, "print.receipt", { { "orderId", order }, { "text", std::string(300, 'x') } });
    };
    start();

    ASSERT_TRUE(service->wait_for_live_streams(channel, 1, 20s));
    auto const seen = publish("o-1");
    ASSERT_TRUE(eventually([&] { return handler->events().size() == 1; }));

    // The agent is away (its next attempt is refused, and it backs off) while two events come.
    service->script_stream(refusal(503));
    ASSERT_EQ(service->send_to_live(channel, R"({"type":"reconnect","timestamp":0})"), 1u);
    ASSERT_EQ(first_statuses(4), (Statuses { Connecting, Connected, Connecting, Disconnected }));
    auto const missed_first = publish("o-2");
    auto const missed_second = publish("o-3");

    // The resumed stream breaks 200 bytes into the first replayed event, after its connected event.
    nlohmann::json const connected { { "channel", channel }, { "cursor", seen }, { "type", "connected" } };
    // The first replayed event holds a 300-character text, so a cut 200 bytes after the connected
    // event falls inside it.
    auto const cut = sse_event(connected.dump()).size() + 200;
    service->script_stream({ .steps = { StreamStep::cut_after(cut), StreamStep::live() } });
    // Ends the back-off. The cut stream connects and then fails, so the statuses end with
    // Connected followed by Disconnected.
    signal->notify_one();
    ASSERT_EQ(first_statuses(7), (Statuses { Connecting, Connected, Connecting, Disconnected, Connecting, Connected, Disconnected }));
    EXPECT_EQ(handler->events().size(), 1u) << "the cut event was handled";

    // The next stream resumes after the last event handled and replays both before a live one.
    signal->notify_one();
    ASSERT_TRUE(service->wait_for_live_streams(channel, 1, 20s));
    auto const live = publish("o-4");
    // Waits until the live event is the last one, since the replayed pair arrives before it.
    ASSERT_TRUE(eventually([&] { return handler->events().size() >= 2 && handler->events().back() == event_line(live, "o-4"); }))
        << testing::PrintToString(handler->events());
    EXPECT_EQ(handler->events(),
        (Lines { event_line(seen, "o-1"), event_line(missed_first, "o-2"), event_line(missed_second, "o-3"), event_line(live, "o-4") }));
    auto const all = queries();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(query_values(all[2]).find("last_ack_" + encoded_channel)->second, seen);
    EXPECT_EQ(query_values(all[3]).find("last_ack_" + encoded_channel)->second, seen)
        << "the cursor moved past events that were not handled";
}

TEST_F(RealtimeClientTest, TheHeadLimitDoesNotCoverTheBody)
{
    // The head must come within the limit on a busy machine under the sanitizers; each piece
    // comes well after it, counted from the request.
    timings.head_timeout = 3s;
    // Each event comes 3.5 s after the previous piece, so the second arrives about 7 s after the
    // request, past any limit counted from the request. Only a limit that covers the head alone
    // lets both events through.
    service->script_stream({ .steps = {
                                 StreamStep::stall(3500ms),
                                 StreamStep::send(sse_event(user_event("ev-1", channel))),
                                 StreamStep::stall(3500ms),
                                 StreamStep::send(sse_event(user_event("ev-2", channel))),
                             } });
    // A second connection would be refused, so that a reconnect shows at once.
    service->script_stream(refusal(503));
    start();

    // Stops at the two events or at any status after Connected, which would mean the stream was
    // left.
    ASSERT_TRUE(eventually([&] { return handler->events().size() == 2 || handler->statuses().size() > 2; }));
    EXPECT_EQ(handler->events().size(), 2u) << "only these events came: " << testing::PrintToString(handler->events());
    EXPECT_EQ(handler->statuses(), (Statuses { Connecting, Connected }));
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_EQ(log.lines(), Lines { connected_line });
}

TEST_F(RealtimeClientTest, AsksForTheTokenAtEveryAttempt)
{
    // The two refusals leave two back-offs in which to change the token; the third stream stays
    // open.
    service->script_stream(refusal(401));
    service->script_stream(refusal(401));
    service->script_stream(silent_stream());
    std::string const token = "secret-token-1";
    handler->set_token(token);
    start();

    // The token goes while the client backs off; the signal cuts each back-off short.
    ASSERT_TRUE(wait_for_lines(2));
    handler->set_token(std::nullopt);
    signal->notify_one();
    ASSERT_TRUE(wait_for_lines(4));
    signal->notify_one();
    ASSERT_TRUE(wait_for_requests(3));
    auto const requests = service->requests(stream_path);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
    // Three attempts and three token requests: the client does not reuse a token from an earlier
    // attempt.
    EXPECT_EQ(handler->tokens_asked(), 3u);
    EXPECT_EQ(log.whole().find(token), std::string::npos) << "the token must not be logged";
}

TEST_F(RealtimeClientTest, AnAbortedClientReportsNothingMore)
{
    auto const token = service->add_user({ "u1", "Dara", "dara@example.com" });
    handler->set_token(token);
    start();
    ASSERT_TRUE(service->wait_for_live_streams(channel, 1, 20s));
    ASSERT_EQ(first_statuses(2), (Statuses { Connecting, Connected }));

    client.abort();
    ASSERT_TRUE(eventually([&] { return client.is_finished(); }));
    EXPECT_TRUE(service->wait_for_live_streams(channel, 0, 20s)) << "the stream is closed";
    // Neither a signal nor a new event may reach the aborted client, so its statuses, events and
    // requests stay as they were.
    signal->notify_one();
    service->publish_event(channel, "print.receipt", { { "orderId", "o-1" } });
    EXPECT_EQ(handler->statuses(), (Statuses { Connecting, Connected }));
    EXPECT_EQ(handler->events(), Lines {});
    EXPECT_EQ(queries().size(), 1u);
}

TEST_F(RealtimeClientTest, TheDemosKeepAliveCommentsHoldTheStreamOpenPastTheIdleTime)
{
    // The demo's own interval stays well inside the agent's idle time.
    ASSERT_TRUE(test_service::DemoOptions {}.keep_alive_interval.has_value());
    EXPECT_LE(*test_service::DemoOptions {}.keep_alive_interval * 3, ClientTimings {}.idle_timeout);

    timings.idle_timeout = 1s;
    // A 20 ms interval against a 1 s idle limit.
    auto demo = test_service::Demo::start({ .keep_alive_interval = 20ms });
    ASSERT_TRUE(demo.has_value()) << demo.error();
    auto& demo_service = (*demo)->service();
    handler->set_token(demo_service.add_user({ "u1", "Dara", "dara@example.com" }));
    start_at((*demo)->base_url() + stream_path);
    ASSERT_TRUE(demo_service.wait_for_live_streams(channel, 1, 20s));

    // Four idle times of comments only: the first stream stays.
    EXPECT_FALSE(demo_service.wait_for_requests(stream_path, 2, 4 * timings.idle_timeout))
        << testing::PrintToString(log.lines());
    EXPECT_EQ(handler->statuses(), (Statuses { Connecting, Connected }));

    // Without them the same stream is left after one idle time.
    demo_service.set_stream_keep_alive(std::nullopt);
    ASSERT_TRUE(demo_service.wait_for_requests(stream_path, 2, 20s));
    EXPECT_TRUE(eventually([&] {
        return std::ranges::count(log.lines(), std::string("WARN [realtime] No data for 1s, reconnecting")) == 1;
    })) << testing::PrintToString(log.lines());
    client.abort();
    EXPECT_TRUE(eventually([&] { return client.is_finished(); }));
}

} // namespace
} // namespace tavrel::realtime::test
