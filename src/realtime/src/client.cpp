/*
 * Runs the realtime client as one RealtimeClient whose loop repeats connection attempts. Each
 * attempt builds its request from the channels, the cursors and the resume time, waits for the
 * answer's head, then feeds body pieces through an SseFramer into handle_sse_message, which keeps
 * the cursors current across attempts. The ConnectionEnd of each attempt decides whether the loop
 * backs off, resumes from a server timestamp or retries at once. stream_address and backoff_delay
 * hold the address and delay arithmetic outside the task.
 */
#include <tavrel/realtime/client.h>

#include <tavrel/service_base/url.h>
#include <tavrel/http/client.h>
#include <tavrel/http/status.h>
#include <tavrel/http/stream.h>
#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>
#include <tavrel/realtime/framing.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

// The client is one task that loops over connection attempts. Each wait of a connection (the
// answer's head, every body piece, the back-off) is a race against the reconnect signal, so that
// a manual reconnect ends whichever wait is current. The task catches nothing: an abort unwinds
// it from its current wait, and it reports nothing after that.

namespace tavrel::realtime {

namespace {

using namespace runtime::operators;

constexpr auto target = identity::log_target::realtime;

// How one connection ended, and so what the next attempt waits for.
class ConnectionEnd {
public:
    // Only Failure carries a text and only ReconnectEvent a timestamp; the other fields keep their
    // defaults.
    enum class Kind {
        Failure,        // back off first
        ReconnectEvent, // the server asked for it: at once, resuming from `timestamp`
        Quiet,          // no data for the idle time: at once
        Signal,         // a manual reconnect: at once, with the failure count reset
    };

    explicit ConnectionEnd(Kind kind)
        : m_kind(kind)
    {
    }

    static ConnectionEnd failure(std::string text)
    {
        ConnectionEnd end(Kind::Failure);
        end.m_failure = std::move(text);
        return end;
    }

    static ConnectionEnd reconnect_event(std::uint64_t timestamp)
    {
        ConnectionEnd end(Kind::ReconnectEvent);
        end.m_timestamp = timestamp;
        return end;
    }

    Kind kind() const { return m_kind; }
    std::string const& failure_text() const { return m_failure; }
    std::uint64_t timestamp() const { return m_timestamp; }

private:
    Kind m_kind;
    std::string m_failure;
    std::uint64_t m_timestamp { 0 };
};

// A clock set before the epoch gives 0 rather than wrapping to a huge unsigned value.
std::uint64_t milliseconds_since_epoch()
{
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    auto const count = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

class RealtimeClient {
public:
    RealtimeClient(std::shared_ptr<http::Client> http, std::string base_address, std::vector<std::string> channels,
        std::shared_ptr<RealtimeHandler> handler, std::shared_ptr<ReconnectSignal> reconnect_signal,
        ClientTimings timings)
        : m_http(std::move(http))
        , m_base_address(std::move(base_address))
        , m_channels(std::move(channels))
        , m_handler(std::move(handler))
        , m_signal(std::move(reconnect_signal))
        , m_timings(timings)
    {
    }

    // Connecting is reported before every attempt. Quiet needs no count reset, since it only
    // follows a 2xx head, which already set m_attempt to 0.
    runtime::Task<void> run()
    {
        while (true) {
            m_handler->on_status(ConnectionStatus::Connecting);
            auto const end = co_await connect();
            switch (end.kind()) {
            case ConnectionEnd::Kind::Failure:
                co_await back_off(end.failure_text());
                break;
            case ConnectionEnd::Kind::ReconnectEvent:
                m_reconnect_since = end.timestamp();
                break;
            case ConnectionEnd::Kind::Quiet:
                break;
            case ConnectionEnd::Kind::Signal:
                m_attempt = 0;
                break;
            }
        }
    }

private:
    // The request of the next attempt. A reconnect event's timestamp replaces `since` once;
    // otherwise `since` stays the time of the first attempt.
    http::Request next_request()
    {
        // Example: a first attempt at 1000 ms fixes since at 1000 for every later attempt, until a
        // reconnect event with 5000 makes it 5000 from then on. Channels with a cursor send that
        // cursor instead.
        if (m_reconnect_since)
            m_since = *std::exchange(m_reconnect_since, std::nullopt);
        else if (!m_since)
            m_since = milliseconds_since_epoch();

        http::Request request;
        request.url = stream_address(m_base_address, m_channels, m_cursors, *m_since);
        // The token is asked for on every attempt, so a renewed token takes effect on the next
        // connection; with none, no Authorization header is sent.
        if (auto token = m_handler->access_token())
            request.headers.push_back({ "Authorization", fmt::format("Bearer {}", *token) });
        return request;
    }

    // One connection: its request, the answer's head and then its body.
    runtime::Task<ConnectionEnd> connect()
    {
        auto stream = m_http->open_stream(next_request());
        auto head_wait = runtime::timeout(m_timings.head_timeout, stream.head());
        // Index 1 of the race result is the signal. Otherwise the outer value is empty when the
        // head timeout passed, and the inner one holds the HTTP error or the head.
        auto head = co_await (std::move(head_wait) || m_signal->wait());
        if (head.index() == 1)
            co_return ConnectionEnd(ConnectionEnd::Kind::Signal);
        auto& answer = std::get<0>(head);
        if (!answer)
            co_return ConnectionEnd::failure("connection timed out");
        if (!*answer)
            co_return ConnectionEnd::failure(std::move(answer->error()));
        auto const status = (*answer)->status;
        if (status < 200 || status > 299) {
            auto text = fmt::format("Realtime connection failed: HTTP {}", http::status_text(status));
            co_return ConnectionEnd::failure(std::move(text));
        }

        // The failure count resets only after a 2xx head, so attempts that fail before that keep
        // lengthening the back-off.
        m_attempt = 0;
        m_handler->on_status(ConnectionStatus::Connected);
        log::info(target, "[realtime] SSE stream connected");
        // The stream lives in this frame, so the reference passed to read_body stays valid for the
        // whole body.
        co_return co_await read_body(stream);
    }

    // Reads pieces until the body ends, breaks or stays quiet for the idle time, a message asks
    // for a reconnect, or the signal comes. The idle time runs anew before every piece.
    runtime::Task<ConnectionEnd> read_body(http::Stream& stream)
    {
        // A fresh framer per connection, so a partial line from a broken stream never joins the
        // next one.
        SseFramer framer;
        std::vector<std::string> messages;
        while (true) {
            auto piece_wait = runtime::timeout(m_timings.idle_timeout, stream.next_piece());
            auto next = co_await (std::move(piece_wait) || m_signal->wait());
            if (next.index() == 1)
                co_return ConnectionEnd(ConnectionEnd::Kind::Signal);
            auto& in_time = std::get<0>(next);
            if (!in_time) {
                auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(m_timings.idle_timeout);
                log::warn(target, "[realtime] No data for {}s, reconnecting", seconds.count());
                co_return ConnectionEnd(ConnectionEnd::Kind::Quiet);
            }
            auto& piece = *in_time;
            if (!piece)
                co_return ConnectionEnd::failure(std::move(piece.error()));
            // An empty piece marks the end of the body; the server closing the stream counts as a
            // failure and is followed by a back-off.
            if (!*piece)
                co_return ConnectionEnd::failure("Realtime stream ended");

            // Cleared rather than recreated, so its storage is reused from piece to piece.
            messages.clear();
            framer.feed(**piece, messages);
            for (auto const& message : messages) {
                // Messages are handled in stream order. A reconnect request ends the connection at
                // once, and the messages after it in the same piece are not handled.
                auto const outcome = handle_sse_message(message, m_cursors, *m_handler);
                if (outcome.reconnect_requested)
                    co_return ConnectionEnd::reconnect_event(outcome.timestamp);
            }
        }
    }

    runtime::Task<void> back_off(std::string const& failure)
    {
        log::error(target, "[realtime] SSE connection error: {}", failure);
        m_handler->on_status(ConnectionStatus::Disconnected);
        // The count saturates instead of wrapping back to 0, which would shorten the delay.
        if (m_attempt < std::numeric_limits<std::uint32_t>::max())
            ++m_attempt;
        auto const delay = backoff_delay(m_attempt, m_timings);
        log::info(target, "[realtime] Scheduling reconnect #{} in {}ms", m_attempt, delay.count());
        // A manual reconnect during the sleep ends it early and resets the count, so the next
        // failure waits a single step again.
        auto const woken = co_await (runtime::sleep_for(delay) || m_signal->wait());
        if (woken.index() == 1)
            m_attempt = 0;
    }

    std::shared_ptr<http::Client> m_http;
    std::string m_base_address;
    std::vector<std::string> m_channels;
    std::shared_ptr<RealtimeHandler> m_handler;
    std::shared_ptr<ReconnectSignal> m_signal;
    ClientTimings m_timings;

    // Set on the first attempt and kept for all later ones.
    std::optional<std::uint64_t> m_since;
    // Filled by a reconnect event and consumed by the next next_request.
    std::optional<std::uint64_t> m_reconnect_since;
    // Kept for the client's whole life, so each new attempt resumes every channel where the last
    // one stopped.
    Cursors m_cursors;
    std::uint32_t m_attempt { 0 };
};

} // namespace

// Example: channels a and b, a cursor e7 for a and since 1000 give
// base?channel=a&channel=b&last_ack_a=e7&last_ack_b=1000. With no channels the result is base?&.
std::string stream_address(std::string_view base, std::vector<std::string> const& channels, Cursors const& cursors,
    std::uint64_t since)
{
    std::string channel_part;
    std::string cursor_part;
    for (auto const& channel : channels) {
        auto const name = service_base::percent_encode(channel);
        auto const cursor = cursors.find(channel);
        auto const value = cursor != cursors.end() ? service_base::percent_encode(cursor->second) : fmt::format("{}", since);
        auto const separator = channel_part.empty() ? "" : "&";
        fmt::format_to(std::back_inserter(channel_part), "{}channel={}", separator, name);
        fmt::format_to(std::back_inserter(cursor_part), "{}last_ack_{}={}", separator, name, value);
    }
    return fmt::format("{}?{}&{}", base, channel_part, cursor_part);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, ClientTimings const& timings)
{
    // Counted without overflow for any step: a product above the cap is the cap.
    auto const step = timings.backoff_step.count();
    auto const cap = timings.backoff_cap.count();
    // The division test avoids the product: with a 1000 ms step and a 30000 ms cap, attempt 31
    // exceeds 30 and gives the cap, while attempt 5 gives 5000 ms. A step of 0 always gives 0.
    if (step > 0 && static_cast<std::int64_t>(attempt) > cap / step)
        return timings.backoff_cap;
    return std::chrono::milliseconds(std::min(static_cast<std::int64_t>(attempt) * step, cap));
}

runtime::TaskHandle spawn_realtime_client(std::shared_ptr<runtime::Runtime> runtime, std::string base_address,
    std::vector<std::string> channels, std::shared_ptr<RealtimeHandler> handler,
    std::shared_ptr<ReconnectSignal> reconnect_signal, ClientTimings timings)
{
    // The reference is taken first because `runtime` is moved into the call's arguments, and
    // calling spawn through the moved pointer could dereference it after the move.
    auto& owner = *runtime;
    return owner.spawn(run_realtime_client(std::move(runtime), std::move(base_address), std::move(channels),
        std::move(handler), std::move(reconnect_signal), timings));
}

runtime::Task<void> run_realtime_client(std::shared_ptr<runtime::Runtime> runtime, std::string base_address,
    std::vector<std::string> channels, std::shared_ptr<RealtimeHandler> handler,
    std::shared_ptr<ReconnectSignal> reconnect_signal, ClientTimings timings)
{
    http::ClientOptions options { .user_agent = std::string(identity::user_agent) };
    auto http = http::Client::create(std::move(runtime), std::move(options));
    if (!http) {
        log::error(target, "[realtime] Failed to build HTTP client: {}", http.error());
        // The only way the task ends on its own: Error is reported once and nothing follows.
        handler->on_status(ConnectionStatus::Error);
        co_return;
    }
    RealtimeClient client(std::move(*http), std::move(base_address), std::move(channels), std::move(handler),
        std::move(reconnect_signal), timings);
    // run never returns, so the task lasts until it is aborted.
    co_await client.run();
}

} // namespace tavrel::realtime
