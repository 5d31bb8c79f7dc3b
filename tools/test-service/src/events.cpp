// A stream connection runs entirely inside one call of httplib's chunked content provider: the
// provider writes each step as it comes and returns only when the connection is over, so each open
// stream holds one worker of the pool. Every wait on an open stream is cut into short slices that
// check whether the client is still there, so a client that hung up frees its worker soon, and
// every wait ends when the service stops, so that destroying it stays quick.

#include "events.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace tavrel::test_service {

std::string sse_event(std::string_view message)
{
    std::string frame = "data: ";
    frame.append(message);
    frame.append("\n\n");
    return frame;
}

} // namespace tavrel::test_service

namespace tavrel::test_service::detail {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often an open stream looks whether its client hung up while it has nothing to send.
constexpr auto client_check_interval = 20ms;

constexpr std::string_view keep_alive_frame = ": keep-alive\n\n";

std::int64_t now_ms()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::optional<std::int64_t> parse_time_ms(std::string_view text)
{
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool is_success(int status)
{
    return status >= 200 && status <= 299;
}

bool contains(std::vector<std::string> const& texts, std::string const& text)
{
    return std::ranges::find(texts, text) != texts.end();
}

bool write_frame(httplib::DataSink& sink, std::string_view frame)
{
    return sink.write(frame.data(), frame.size());
}

} // namespace

// One connection to the event stream: the steps it was given and the subscription of its query.
class Events::Connection {
public:
    Connection(Events& events, Subscription subscription, std::vector<StreamStep> steps)
        : m_events(events)
        , m_subscription(std::move(subscription))
        , m_steps(std::move(steps))
    {
    }

    // The content provider: true only when the body was ended properly.
    bool run(httplib::DataSink& sink)
    {
        // Every step writes through `body`, which counts the bytes down to a cut once one is set.
        httplib::DataSink body;
        body.write = [&](char const* data, std::size_t size) { return write_until_cut(sink, data, size); };
        body.is_writable = [&] { return !m_cut && sink.is_writable(); };
        body.done = [&] { sink.done(); };

        for (auto const& step : m_steps) {
            switch (step.kind) {
            case StreamStep::Kind::Send:
                // An empty write would tell httplib that the body is complete.
                if (!step.bytes.empty() && !write_frame(body, step.bytes))
                    return false;
                break;
            case StreamStep::Kind::Stall:
                if (m_events.hold(body, step.duration) != Waited::Elapsed)
                    return false;
                break;
            case StreamStep::Kind::Cut:
                m_left_before_cut = step.count;
                if (step.count == 0)
                    return false;
                break;
            case StreamStep::Kind::Close:
                body.done();
                return true;
            case StreamStep::Kind::Drop:
                return false;
            case StreamStep::Kind::Live:
                return m_events.serve_live(m_subscription, body);
            }
        }
        m_events.hold(body, std::nullopt);
        return false;
    }

private:
    // Writes what goes before the cut and fails once the cut is reached, so that the provider
    // returns false and the connection breaks without the last chunk.
    bool write_until_cut(httplib::DataSink& sink, char const* data, std::size_t size)
    {
        if (!m_left_before_cut)
            return sink.write(data, size);
        auto const sent = std::min(size, *m_left_before_cut);
        if (sent > 0 && !sink.write(data, sent))
            return false;
        *m_left_before_cut -= sent;
        m_cut = *m_left_before_cut == 0;
        return !m_cut;
    }

    Events& m_events;
    Subscription const m_subscription;
    std::vector<StreamStep> const m_steps;
    std::optional<std::size_t> m_left_before_cut;
    bool m_cut { false };
};

Events::Events(Accounts const& accounts, StopSignal const& stop)
    : m_accounts(accounts)
    , m_stop(stop)
{
}

std::vector<Route> Events::routes()
{
    return {
        { "GET", "/api/realtime",
            [this](RouteRequest const& request, httplib::Response& response) { open_stream(request, response); } },
    };
}

void Events::script(StreamScript script)
{
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(script));
}

std::string Events::publish(std::string const& channel, std::string const& event, nlohmann::json data)
{
    std::string id;
    {
        std::lock_guard lock(m_mutex);
        id = "ev-" + std::to_string(m_history.size() + 1);
        nlohmann::json const message {
            { "channel", channel },
            { "data", std::move(data) },
            { "event", event },
            { "id", id },
        };
        auto frame = sse_event(message.dump());
        for (auto const& live : m_live) {
            if (contains(live->channels, channel))
                live->outbox.push_back(frame);
        }
        m_history.push_back({ .id = id, .channel = channel, .time_ms = now_ms(), .frame = std::move(frame) });
    }
    m_changed.notify_all();
    return id;
}

std::size_t Events::send_to_live(std::string const& channel, std::string const& message)
{
    auto const frame = sse_event(message);
    std::size_t reached = 0;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& live : m_live) {
            if (contains(live->channels, channel)) {
                live->outbox.push_back(frame);
                ++reached;
            }
        }
    }
    m_changed.notify_all();
    return reached;
}

void Events::set_keep_alive(std::optional<std::chrono::milliseconds> interval)
{
    {
        std::lock_guard lock(m_mutex);
        m_keep_alive = interval;
    }
    m_changed.notify_all();
}

std::size_t Events::live_count(std::string const& channel) const
{
    std::lock_guard lock(m_mutex);
    return count_locked(channel);
}

bool Events::wait_for_live(std::string const& channel, std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return count_locked(channel) == count; });
}

void Events::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
}

void Events::open_stream(RouteRequest const& request, httplib::Response& response)
{
    auto script = take_script();
    if (!script) {
        if (!m_accounts.authenticated_user(request.recorded))
            return send_unauthorized(response);
        script = StreamScript { .steps = { StreamStep::live() } };
    }

    response.status = script->status;
    if (!is_success(script->status))
        return response.set_content(script->body, "application/json");

    Subscription subscription;
    auto const [first, last] = request.http.params.equal_range("channel");
    for (auto each = first; each != last; ++each) {
        if (!contains(subscription.channels, each->second))
            subscription.channels.push_back(each->second);
    }
    // httplib decodes the names of query parameters as well as their values, so the client's
    // percent-encoded "last_ack_organization%3Aabc" is found under the channel's plain name.
    for (auto const& channel : subscription.channels) {
        auto const name = "last_ack_" + channel;
        if (request.http.has_param(name))
            subscription.last_acks.emplace(channel, request.http.get_param_value(name));
    }

    auto connection = std::make_shared<Connection>(*this, std::move(subscription), std::move(script->steps));
    response.set_chunked_content_provider("text/event-stream",
        [connection](std::size_t, httplib::DataSink& sink) { return connection->run(sink); });
}

std::optional<StreamScript> Events::take_script()
{
    std::lock_guard lock(m_mutex);
    if (m_scripts.empty())
        return std::nullopt;
    auto script = std::move(m_scripts.front());
    m_scripts.pop_front();
    return script;
}

bool Events::serve_live(Subscription const& subscription, httplib::DataSink& sink)
{
    auto const live = join(subscription);
    // The connection counts as live exactly as long as this call runs, however it ends.
    auto const leave_on_return = [this](Live const* member) { leave(member); };
    std::unique_ptr<Live, decltype(leave_on_return)> const membership(live.get(), leave_on_return);

    auto last_keep_alive = Clock::now();
    while (true) {
        std::deque<std::string> frames;
        {
            std::unique_lock lock(m_mutex);
            auto wake = Clock::now() + client_check_interval;
            if (m_keep_alive)
                wake = std::min(wake, last_keep_alive + *m_keep_alive);
            m_changed.wait_until(lock, wake, [&] { return m_stopping || !live->outbox.empty(); });
            if (m_stopping)
                return false;
            frames.swap(live->outbox);
            if (m_keep_alive && Clock::now() >= last_keep_alive + *m_keep_alive) {
                frames.emplace_back(keep_alive_frame);
                last_keep_alive = Clock::now();
            }
        }
        for (auto const& frame : frames) {
            if (!write_frame(sink, frame))
                return false;
        }
        if (!sink.is_writable())
            return false;
    }
}

Events::Waited Events::hold(httplib::DataSink& sink, std::optional<std::chrono::milliseconds> duration) const
{
    auto const deadline = duration ? std::optional(Clock::now() + *duration) : std::nullopt;
    while (true) {
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(client_check_interval);
        if (deadline) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left <= 0ms)
                return Waited::Elapsed;
            slice = std::min(slice, left);
        }
        if (!sink.is_writable())
            return Waited::ClientGone;
        if (!m_stop.wait_for(slice))
            return Waited::Stopping;
    }
}

std::shared_ptr<Events::Live> Events::join(Subscription const& subscription)
{
    auto live = std::make_shared<Live>();
    live->channels = subscription.channels;
    {
        std::lock_guard lock(m_mutex);
        // The connected events go first, then the replays. A client keeps a connected event's
        // cursor at once, so each cursor is the point its channel's replay resumes from: a
        // connection that breaks before the replay is through must not skip the rest of it.
        std::vector<std::string> replay;
        for (auto const& channel : subscription.channels) {
            auto const last_ack = subscription.last_acks.find(channel);
            auto const unseen = unseen_locked(channel,
                last_ack == subscription.last_acks.end() ? std::nullopt : std::optional(last_ack->second));
            nlohmann::json const connected {
                { "channel", channel },
                { "cursor", unseen.cursor ? nlohmann::json(*unseen.cursor) : nlohmann::json() },
                { "type", "connected" },
            };
            live->outbox.push_back(sse_event(connected.dump()));
            std::ranges::move(unseen.frames, std::back_inserter(replay));
        }
        std::ranges::move(replay, std::back_inserter(live->outbox));
        m_live.push_back(live);
    }
    m_changed.notify_all();
    return live;
}

void Events::leave(Live const* live)
{
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_live, [&](auto const& each) { return each.get() == live; });
    }
    m_changed.notify_all();
}

Events::Unseen Events::unseen_locked(std::string const& channel, std::optional<std::string> const& last_ack) const
{
    // A known event id resumes after that event; a time resumes at the events published at or
    // after it; any other value, or none, replays nothing.
    auto const acknowledged = last_ack ? std::ranges::find(m_history, *last_ack, &Published::id) : m_history.end();
    auto const since = last_ack && acknowledged == m_history.end() ? parse_time_ms(*last_ack) : std::nullopt;
    auto const replays = acknowledged != m_history.end() || since;

    Unseen unseen;
    auto const first = acknowledged == m_history.end() ? m_history.begin() : std::next(acknowledged);
    for (auto each = m_history.begin(); each != m_history.end(); ++each) {
        if (each->channel != channel)
            continue;
        if (replays && each >= first && (!since || each->time_ms >= *since))
            unseen.frames.push_back(each->frame);
        else if (unseen.frames.empty())
            unseen.cursor = each->id;
    }
    return unseen;
}

std::size_t Events::count_locked(std::string const& channel) const
{
    return static_cast<std::size_t>(std::ranges::count_if(m_live, [&](auto const& live) {
        return contains(live->channels, channel);
    }));
}

} // namespace tavrel::test_service::detail
