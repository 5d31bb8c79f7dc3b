// The event stream's framing and message handling (nlohmann's parser, through service_base::parse_json)
// on one core: a synthetic stream of print events, cut into pieces of 1 to 16 KiB as a network
// read gives them.

#include <tavrel/realtime/framing.h>
#include <tavrel/realtime/messages.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tavrel::realtime;

// Gives no access token and ignores status changes; it only counts the events delivered to it.
class CountingHandler final : public RealtimeHandler {
public:
    std::optional<std::string> access_token() override { return std::nullopt; }
    void on_status(ConnectionStatus) override { }
    void on_event(UserEvent event) override
    {
        // The count runs across every iteration; BM_FramingAndMessages reports it as a rate.
        ++events;
        benchmark::DoNotOptimize(event.data);
    }
    std::size_t events { 0 };
};

// About 300 bytes of JSON per event, with an id, a comment line now and then and a ping.
std::string print_event_stream(std::size_t total_bytes)
{
    std::string stream;
    // The size is checked before each event, so the stream can end up to one event past
    // total_bytes.
    for (std::size_t i = 0; stream.size() < total_bytes; ++i) {
        nlohmann::json data {
            { "organizationId", "org-4f1c2a" },
            { "orderId", "order-" + std::to_string(100000 + i) },
            { "targetPrinters",
                { { { "deviceId", "3b2f0d6e-8c1a-4e7b-9a55-0f6c2d1e7a90::usb" }, { "name", "Kitchen" } } } },
            { "items", { { { "name", "Noodle soup" }, { "qty", 2 }, { "price", 4.5 } } } },
            { "total", 9.0 },
        };
        nlohmann::json event {
            { "id", "ev-" + std::to_string(i) },
            { "event", "print.receipt" },
            { "channel", "organization:org-4f1c2a:printer" },
            { "data", std::move(data) },
        };
        // Each event is one message: an id line, a data line holding the JSON, and a blank line
        // that ends it.
        stream += "id: ev-" + std::to_string(i) + "\ndata: " + event.dump() + "\n\n";
        // The check is true at i = 0, so the first event is followed by a comment and a ping, and
        // every 50th one after it.
        if (i % 50 == 0)
            stream += ": keep-alive\n\ndata: {\"type\":\"ping\"}\n\n";
    }
    return stream;
}

// The stream cut at random points 1 to 16 KiB apart (the same cuts every run).
std::vector<std::string_view> pieces_of(std::string_view stream)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> size(1024, 16 * 1024);
    std::vector<std::string_view> pieces;
    while (!stream.empty()) {
        // substr clamps to what is left, so the last piece can be shorter than 1 KiB.
        auto const piece = stream.substr(0, size(random));
        pieces.push_back(piece);
        stream.remove_prefix(piece.size());
    }
    return pieces;
}

std::string const& stream()
{
    // Built once, on the first call, and shared by both benchmarks; pieces_of calls it before the
    // timed loop, so the 8 MiB build is never timed.
    static std::string const text = print_event_stream(8 * 1024 * 1024);
    return text;
}

void BM_Framing(benchmark::State& state)
{
    auto const pieces = pieces_of(stream());
    std::vector<std::string> messages;
    std::size_t count = 0;
    for (auto _ : state) {
        // A new framer for each pass, so no partial message carries over from the previous pass.
        SseFramer framer;
        for (auto piece : pieces) {
            // Cleared before each feed, so the count adds only what this piece yielded.
            messages.clear();
            framer.feed(piece, messages);
            count += messages.size();
        }
    }
    benchmark::DoNotOptimize(count);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}
BENCHMARK(BM_Framing)->Unit(benchmark::kMillisecond);

void BM_FramingAndMessages(benchmark::State& state)
{
    auto const pieces = pieces_of(stream());
    std::vector<std::string> messages;
    CountingHandler handler;
    for (auto _ : state) {
        SseFramer framer;
        // Fresh cursors for each pass, as with the framer, so each pass handles the stream from
        // its start.
        Cursors cursors;
        for (auto piece : pieces) {
            messages.clear();
            framer.feed(piece, messages);
            for (auto const& message : messages)
                benchmark::DoNotOptimize(handle_sse_message(message, cursors, handler));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
    // kIsRate divides the accumulated event count by the run's time, giving events per second.
    state.counters["events"] = benchmark::Counter(static_cast<double>(handler.events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramingAndMessages)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
