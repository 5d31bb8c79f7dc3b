#pragma once

// The events model: the event stream at "GET /api/realtime", served as scripted connections
// (TestService::script_stream) or as live ones that carry the events published on their channels.

#include "accounts.h"
#include "model.h"

#include <tavrel/test_service/test_service.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::test_service::detail {

class Events {
public:
    // Requests are authorised against the tokens of `accounts`; stalls end early on `stop`. Both
    // must outlive this model.
    Events(Accounts const& accounts, StopSignal const& stop);

    // The route of the event stream; its handler refers to this object, which must outlive it.
    std::vector<Route> routes();

    void script(StreamScript script);
    std::string publish(std::string const& channel, std::string const& event, nlohmann::json data);
    std::size_t send_to_live(std::string const& channel, std::string const& message);
    void set_keep_alive(std::optional<std::chrono::milliseconds> interval);
    std::size_t live_count(std::string const& channel) const;
    bool wait_for_live(std::string const& channel, std::size_t count, std::chrono::milliseconds limit) const;

    // Ends every live connection and every later wait of one; called once the service is stopping.
    void stop();

private:
    // What a connection asked for in its query: its channels (each once, in order) and the
    // last_ack value of each channel that has one.
    struct Subscription {
        std::vector<std::string> channels;
        std::map<std::string, std::string, std::less<>> last_acks;
    };
    struct Published {
        std::string id;
        std::string channel;
        std::int64_t time_ms { 0 }; // milliseconds since the epoch, of the system clock
        std::string frame;          // the event as it goes out on the stream
    };
    // One live connection: its channels, and the frames published to it that it has not written yet.
    struct Live {
        std::vector<std::string> channels;
        std::deque<std::string> outbox;
    };
    // How a wait on an open stream ended.
    enum class Waited {
        Elapsed,
        Stopping,
        ClientGone,
    };
    class Connection;

    void open_stream(RouteRequest const& request, httplib::Response& response);
    std::optional<StreamScript> take_script();

    // Serves `sink` as a live connection until the client goes away or the service stops; false
    // then, so that the connection is closed without the last chunk.
    bool serve_live(Subscription const& subscription, httplib::DataSink& sink);
    // Waits for `duration` (for ever when nullopt) while checking that the client is still there.
    Waited hold(httplib::DataSink& sink, std::optional<std::chrono::milliseconds> duration) const;

    // Registers a live connection with its connected events and replay queued, in one step with
    // respect to publishing, so that it neither misses nor repeats an event.
    std::shared_ptr<Live> join(Subscription const& subscription);
    void leave(Live const* live);
    // What a client whose last_ack is `last_ack` has not seen of `channel`: the frames of those
    // events, and the resume cursor, the id of the channel's newest event before the first of them
    // (of its newest event when there are none; none when the channel has no such event).
    struct Unseen {
        std::vector<std::string> frames;
        std::optional<std::string> cursor;
    };
    Unseen unseen_locked(std::string const& channel, std::optional<std::string> const& last_ack) const;
    std::size_t count_locked(std::string const& channel) const;

    Accounts const& m_accounts;
    StopSignal const& m_stop;

    // Guards all the data below; m_changed tells waiters about new frames, connections and stopping.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<StreamScript> m_scripts;
    std::vector<Published> m_history;
    std::vector<std::shared_ptr<Live>> m_live;
    std::optional<std::chrono::milliseconds> m_keep_alive;
    bool m_stopping { false };
};

} // namespace tavrel::test_service::detail
