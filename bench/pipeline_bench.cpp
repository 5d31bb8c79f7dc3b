// The whole road of a print event: the loopback service publishes it on the live stream, the
// agent's listener starts a job, a stand-in for the page answers the render at once, and the
// private CUPS scheduler prints it through the socket backend on a receipt-printer emulator.
//
// Two figures: the time from publishing one event to the last byte at the printer, over events
// sent one after the other (p50 and p95), and a burst of events published at once, where what
// counts is that every one of them prints exactly once. Each printed raster carries its event's
// number, so the captures tell which event they are.

#include "percentile.h"

#include <tavrel/auth/auth_service.h>
#include <tavrel/auth/device_id.h>
#include <tavrel/service_base/base64.h>
#include <tavrel/escpos/decoder.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/jobs/render.h>
#include <tavrel/log/log.h>
#include <tavrel/receipt_printer/emulator.h>
#include <tavrel/result/result.h>
#include <tavrel/session/application.h>
#include <tavrel/shell/app.h>
#include <tavrel/test_cups/private_cupsd.h>
#include <tavrel/test_service/test_service.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t raster_width = 576;
constexpr std::uint32_t raster_height = 200;
constexpr std::size_t raster_bytes = raster_width / 8 * raster_height;
constexpr int sequential_events = 50;
constexpr int burst_events = 200;
constexpr int burst_first_number = 1001;
constexpr auto event_limit = 10s;
constexpr auto burst_limit = 30s;
constexpr char const* channel = "organization:org-1:printer";
constexpr char const* printer_name = "Receipt";

// The page stand-in's raster for event `number`: blank but for its first three bytes, which hold
// the number, so that each capture tells which event it printed.
std::string raster_base64(std::uint32_t number)
{
    std::vector<std::uint8_t> raster(raster_bytes, 0);
    raster[0] = static_cast<std::uint8_t>(number >> 16);
    raster[1] = static_cast<std::uint8_t>(number >> 8);
    raster[2] = static_cast<std::uint8_t>(number);
    return service_base::encode_base64(raster);
}

// The event number a captured job printed, or none when it does not decode.
std::optional<std::uint32_t> printed_number(std::vector<std::uint8_t> const& capture)
{
    auto decoded = escpos::decode(capture);
    if (!decoded || decoded->raster.size() < 3)
        return std::nullopt;
    auto const& raster = decoded->raster;
    return (std::uint32_t(raster[0]) << 16) | (std::uint32_t(raster[1]) << 8) | std::uint32_t(raster[2]);
}

class MemoryKeyStore final : public auth::SecretStoreEntry {
public:
    Result<std::optional<std::string>> get() override { return m_text; }
    Result<void> set(std::string const& text) override
    {
        m_text = text;
        return {};
    }

private:
    std::optional<std::string> m_text;
};

// The moments at which the emulator finished its jobs, in job order.
class Arrivals {
public:
    void add(Clock::time_point when)
    {
        {
            std::lock_guard lock(m_mutex);
            m_times.push_back(when);
        }
        m_changed.notify_all();
    }

    // Waits until `count` jobs have arrived; their times, or none when `limit` passed first.
    std::optional<std::vector<Clock::time_point>> wait_for(std::size_t count, Clock::duration limit)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return m_times.size() >= count; }))
            return std::nullopt;
        return m_times;
    }

    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_times.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_times;
};

// Everything around the agent and the agent's print side itself, set up once for the program.
struct World {
    std::filesystem::path folder;
    std::unique_ptr<test_cups::PrivateCupsd> cupsd;
    Arrivals arrivals;
    std::unique_ptr<receipt_printer::Emulator> printer;
    std::unique_ptr<test_service::TestService> service;
    std::optional<shell::App> app;
    std::shared_ptr<auth::AuthService> auth;
    std::shared_ptr<jobs::PrintService> print;
    std::string device_id;
};

World* world = nullptr;

void fail(std::string const& message)
{
    std::fprintf(stderr, "bench_pipeline: %s\n", message.c_str());
    std::exit(1);
}

nlohmann::json event_payload(std::uint32_t number)
{
    return {
        { "organizationId", "org-1" },
        { "orderId", "B-" + std::to_string(number) },
        { "targetPrinters", { { { "deviceId", world->device_id }, { "name", printer_name } } } },
    };
}

// The page: every render request is answered at once with the raster of its event's number.
void answer_renders(shell::AppHandle const& handle)
{
    handle.listen("printRender", [](std::string const& json) {
        auto const request = nlohmann::json::parse(json);
        auto const order = request.at("data").at("orderId").get<std::string>();
        auto const number = static_cast<std::uint32_t>(std::stoul(order.substr(2)));
        jobs::RenderRaster raster;
        raster.job_id = request.at("jobId").get<std::string>();
        raster.bitmap_base64 = raster_base64(number);
        raster.width = raster_width;
        raster.height = raster_height;
        jobs::complete_render(*world->print, std::move(raster));
    });
}

void set_up(World& w)
{
    auto folder_template = (std::filesystem::temp_directory_path() / "tavrel-pipeline-bench.XXXXXX").string();
    if (!mkdtemp(folder_template.data()))
        fail("cannot make a temporary folder");
    w.folder = folder_template;

    log::Settings log_settings;
    log_settings.directory = w.folder / "logs";
    log_settings.file_name = "bench.log";
    log_settings.to_stdout = false;
    if (auto logging = log::init(log_settings); !logging)
        fail("cannot open the log: " + logging.error());

    w.printer = receipt_printer::Emulator::start({ .on_job = [&w](receipt_printer::FinishedJob const&) { w.arrivals.add(Clock::now()); } });
    w.cupsd->add_queue(printer_name, { .device_uri = w.printer->device_uri() });
    w.cupsd->set_default(printer_name);
    w.service = test_service::TestService::start();

    shell::Builder builder;
    auto built = builder.build(shell::Context {});
    if (!built)
        fail("the application was not built: " + built.error());
    w.app.emplace(std::move(*built));
    auto const handle = w.app->handle();

    auth::AuthSettings auth_settings;
    auth_settings.data_dir = w.folder / "data";
    auth_settings.configured_address = w.service->base_url();
    auth_settings.key_store = std::make_unique<MemoryKeyStore>();
    auth_settings.runtime = handle.shared_runtime();
    auto auth = auth::AuthService::create(std::move(auth_settings));
    if (!auth)
        fail(auth.error());
    w.auth = *auth;
    auto print = jobs::PrintService::create(session::print_application(handle), w.auth);
    if (!print)
        fail(print.error());
    w.print = *print;
    handle.manage(w.print);
    answer_renders(handle);

    auth::UserInfo const user { "u1", "Dara", "dara@example.com" };
    auto const token = w.service->add_user({ user.id, user.name, user.email });
    if (!w.auth->persist_session({ token, user }) || !w.auth->save_selected_organization({ "org-1", "Noodle Bar", "noodle-bar" }))
        fail("cannot store the session");
    w.device_id = auth::get_or_create_device_id(w.auth->data_dir());

    handle.runtime().block_on(jobs::restart_listener(w.print));
    if (!w.service->wait_for_live_streams(channel, 1, event_limit))
        fail("the listener did not connect to the event stream");
}

void tear_down(World& w)
{
    w.print->listener.set(std::nullopt);
    w.print.reset();
    w.auth.reset();
    w.app->handle().runtime().shutdown();
    w.app.reset();
    w.service.reset();
    w.printer.reset();
    log::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(w.folder, ignored);
}

using bench::percentile;

void sequential_event_latency(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<double> latencies;
        for (int i = 1; i <= sequential_events; ++i) {
            auto const expected_jobs = world->arrivals.count() + 1;
            auto const published = Clock::now();
            world->service->publish_event(channel, "print.receipt", event_payload(static_cast<std::uint32_t>(i)));
            auto const times = world->arrivals.wait_for(expected_jobs, event_limit);
            if (!times) {
                state.SkipWithError("an event was not printed in time");
                return;
            }
            auto const jobs = world->printer->jobs();
            if (printed_number(jobs.back()) != static_cast<std::uint32_t>(i)) {
                state.SkipWithError("the printer printed another event than the one published");
                return;
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(times->back() - published).count());
        }
        state.counters["events"] = static_cast<double>(latencies.size());
        state.counters["p50_ms"] = percentile(latencies, 0.50);
        state.counters["p95_ms"] = percentile(latencies, 0.95);
        state.counters["max_ms"] = percentile(latencies, 1.0);
    }
}
BENCHMARK(sequential_event_latency)->Iterations(1)->Unit(benchmark::kMillisecond);

void burst_of_events(benchmark::State& state)
{
    for (auto _ : state) {
        auto const jobs_before = world->arrivals.count();
        auto const published = Clock::now();
        for (int i = 0; i < burst_events; ++i)
            world->service->publish_event(channel, "print.receipt", event_payload(static_cast<std::uint32_t>(burst_first_number + i)));
        auto const times = world->arrivals.wait_for(jobs_before + burst_events, burst_limit);

        // Whatever arrived within the limit counts: each event number once, none twice, no stranger.
        auto const jobs = world->printer->jobs();
        std::map<std::uint32_t, int> prints;
        for (std::size_t j = jobs_before; j < jobs.size(); ++j)
            if (auto number = printed_number(jobs[j]))
                ++prints[*number];
        int delivered = 0;
        bool exactly_once = true;
        for (auto const& [number, count] : prints) {
            bool const ours = number >= burst_first_number && number < burst_first_number + burst_events;
            exactly_once = exactly_once && ours && count == 1;
            delivered += ours ? 1 : 0;
        }
        exactly_once = exactly_once && delivered == burst_events;

        state.counters["published"] = burst_events;
        state.counters["delivered"] = delivered;
        state.counters["exactly_once"] = exactly_once ? 1 : 0;
        if (times)
            state.counters["all_printed_ms"] = std::chrono::duration<double, std::milli>(times->back() - published).count();
        std::printf("burst: %d of %d events printed, %s\n", delivered, burst_events,
            exactly_once ? "each exactly once" : "NOT each exactly once");
    }
}
BENCHMARK(burst_of_events)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    World w;
    // The scheduler comes first, before any thread of the agent or the benchmark library.
    w.cupsd = test_cups::PrivateCupsd::start();
    world = &w;
    set_up(w);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    tear_down(w);
    world = nullptr;
    return 0;
}
