#pragma once

// The realtime client: one long-lived event stream to the service, kept open on one task.
//
// Every attempt asks for the stream with the subscribed channels and, per channel, the last event
// id seen on it (or the client's resume time), so the server can replay what was missed. A
// failure leads to a new attempt after a back-off (1 s, 2 s, ... up to 30 s); a reconnect event,
// a connection quiet for too long and the reconnect signal lead to a new attempt at once. The
// client reports its state through the handler and never gives up once its HTTP client exists;
// aborting its task is the only way to stop it, after which it reports nothing more.

#include <tavrel/realtime/messages.h>
#include <tavrel/runtime/notify.h>
#include <tavrel/runtime/runtime.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::realtime {

using namespace std::chrono_literals;

// The client's waits. Production uses these values; tests pass short ones.
struct ClientTimings {
    std::chrono::milliseconds head_timeout { 30s };  // request ready until status line and headers
    std::chrono::milliseconds idle_timeout { 75s };  // the longest quiet time of an open stream
    std::chrono::milliseconds backoff_step { 1s };   // the delay grows by this per failure in a row
    std::chrono::milliseconds backoff_cap { 30s };   // and stays here
};

// The manual reconnect: a wake-up with one stored permit, shared by the listener and its client.
using ReconnectSignal = runtime::Notify;

// The stream's address: "{base}?{channel part}&{cursor part}" with each channel as
// "channel={}" and "last_ack_{}={}" (the channel's cursor, else `since`), every component
// percent-encoded. The base is used unchanged.
std::string stream_address(std::string_view base, std::vector<std::string> const& channels,
    Cursors const& cursors, std::uint64_t since);

// The delay after the `attempt`-th failure in a row (attempt >= 1): attempt × step, at most cap.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, ClientTimings const& timings);

// Starts run_realtime_client as a task of `runtime` and returns its handle at once.
runtime::TaskHandle spawn_realtime_client(std::shared_ptr<runtime::Runtime> runtime, std::string base_address,
    std::vector<std::string> channels, std::shared_ptr<RealtimeHandler> handler,
    std::shared_ptr<ReconnectSignal> reconnect_signal, ClientTimings timings = {});

// The task body. Ends by itself only when its HTTP client cannot be built.
runtime::Task<void> run_realtime_client(std::shared_ptr<runtime::Runtime> runtime, std::string base_address,
    std::vector<std::string> channels, std::shared_ptr<RealtimeHandler> handler,
    std::shared_ptr<ReconnectSignal> reconnect_signal, ClientTimings timings);

} // namespace tavrel::realtime
