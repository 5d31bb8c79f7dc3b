// The print pipeline of the real program, with its real page as the renderer: the loopback
// service (the local demo's) publishes a print event, the agent's listener starts the job, the
// WebKitGTK page validates, lays out and draws the receipt or ticket, and the private CUPS
// scheduler prints the raster through the socket backend on a receipt-printer emulator. The
// figure is the time from publishing an event to the emulator's receipt of the job's last byte,
// over events sent one after the other (p50 and p90; the aim is a p50 under 300 ms).
//
// An absolute time says little on a shared or loaded machine, so every event is followed by the
// two steps of its road that no agent can skip, each timed alone in the same run:
//   - the raw job: the very bytes the emulator captured for the event, submitted again through
//     the agent's own raw printing code to the same scheduler, queue and emulator, from the
//     submission to the last byte;
//   - the render: the same payload drawn by the same page (the agent's embedded build, context
//     and bridge) in a window of this process, asked as the agent asks its page (printRender)
//     and timed to its answer (submit_render_result). A second page is the honest way to see
//     the render alone: from outside, the agent's own render has a start (its "printing"
//     report) but no end, since the next thing the agent does is print. The counter
//     same_raster counts the floor renders whose raster encodes to the very bytes the agent
//     printed: the floor page did the same work.
// The summary gives the ratio of the event's p50 to the sum of the two floors' p50s: what the
// pipeline costs beyond the work it cannot avoid. Since the three measurements alternate, the
// machine's noise falls on all of them alike and the ratio holds where the times do not. Each
// step starts on an idle queue and an idle agent.
//
// The agent signs in and chooses its organization as in the end-to-end test, by keys pressed on
// its window. Without an X display and a session bus, the program runs itself again inside
// xvfb-run, dbus-run-session and the test session's secret store (scripts/in-test-session). The
// second page's event loop takes the main thread; the benchmarks run on a thread of their own.

#include "floor_page.h"
#include "percentile.h"

#include "agent_driver.h"

#include <tavrel/service_base/base64.h>
#include <tavrel/gdi/raster.h>
#include <tavrel/jobs/render.h>
#include <tavrel/lib/app_context.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/receipt_printer/emulator.h>
#include <tavrel/result/result.h>
#include <tavrel/session/application.h>
#include <tavrel/shell/app.h>
#include <tavrel/test_cups/private_cupsd.h>

#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_service::PrintKind;
using bench::FloorPage;

constexpr int events_per_kind = 20;
// Well below the agent's 30 s render wait: a page that does not answer ends the run first.
constexpr auto event_limit = 20s;
constexpr char const* printer_name = "Receipt";

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct World {
    std::unique_ptr<test_cups::PrivateCupsd> cupsd;
    std::unique_ptr<receipt_printer::Emulator> printer;
    std::unique_ptr<test_service::Demo> demo;
    std::optional<test::AgentHome> home;
    std::optional<test::ChildProcess> agent;
    // The data, configuration and cache folders of the floor page.
    std::optional<test::TemporaryFolder> page_home;
    FloorPage* page = nullptr;
    nlohmann::json targets;
};

World* world = nullptr;

// Ends the agent and the scheduler, which would outlive this process, and removes the folders.
// The process ends inside the shell's event loop, so nothing here is left to destructors.
void clean_up(World& w)
{
    w.agent.reset();
    w.demo.reset();
    w.printer.reset();
    w.cupsd.reset();
    w.home.reset();
    w.page_home.reset();
}

[[noreturn]] void fail(std::string const& message)
{
    std::fprintf(stderr, "bench_agent_pipeline: %s\n", message.c_str());
    if (world)
        clean_up(*world);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

std::string utc_now_iso()
{
    auto const now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts {};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return text;
}

void set_up(World& w)
{
    w.printer = receipt_printer::Emulator::start();
    w.cupsd->add_queue(printer_name, { .device_uri = w.printer->device_uri() });
    w.cupsd->set_default(printer_name);
    w.home.emplace();
    auto demo = test_service::Demo::start({
        .poll_interval = 1s,
        .device_id_file = w.home->device_id_file(),
        .printer_name = printer_name,
        .introduction_wait = 10s,
    });
    if (!demo)
        fail(demo.error());
    w.demo = std::move(*demo);

    w.agent.emplace(test::start_agent(TAVREL_AGENT_PATH, *w.home, w.demo->base_url(), w.cupsd->socket_path().string()));
    if (auto signed_in = test::sign_in_by_keys(*w.agent, *w.demo); !signed_in)
        fail(signed_in.error());
    if (auto chosen = test::choose_first_organization_by_keys(*w.agent, *w.demo); !chosen)
        fail(chosen.error());

    // The first event also lets the demo learn this device; it is not measured.
    auto const first = w.demo->send_print(PrintKind::Receipt);
    if (!first)
        fail(first.error());
    if (!w.printer->wait_for_jobs(1, event_limit))
        fail("the first receipt was not printed");
    w.targets = first->payload.at("targetPrinters");
}

void tear_down(World& w)
{
    w.agent->signal(SIGTERM);
    if (!w.agent->wait_for(20s))
        std::fprintf(stderr, "bench_agent_pipeline: the agent did not end after SIGTERM\n");
    clean_up(w);
}

using bench::percentile;

// Waits until the scheduler holds no unfinished job, so that every timed step starts on an
// idle queue rather than behind the end of the step before.
bool wait_for_idle_queue()
{
    auto const deadline = Clock::now() + event_limit;
    do {
        cups_job_t* jobs = nullptr;
        int const active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer_name, 0, CUPS_WHICHJOBS_ACTIVE);
        cupsFreeJobs(std::max(active, 0), jobs);
        if (active == 0)
            return true;
        std::this_thread::sleep_for(2ms);
    } while (Clock::now() < deadline);
    return false;
}

struct Printed {
    double milliseconds { 0 };
    std::vector<std::uint8_t> bytes; // what the emulator captured
};

// Publishes one event and waits for its paper, then for the agent's last report of it, so that
// the agent is idle again when the next step starts.
Result<Printed> print_event(std::string const& channel, std::string const& event, nlohmann::json payload)
{
    auto& service = world->demo->service();
    auto const expected_jobs = world->printer->jobs().size() + 1;
    // Received, printing and completed.
    auto const expected_reports = service.print_status_reports().size() + 3;
    auto const published = Clock::now();
    service.publish_event(channel, event, std::move(payload));
    if (!world->printer->wait_for_jobs(expected_jobs, event_limit))
        return std::unexpected("an event was not printed in time");
    auto const milliseconds = milliseconds_since(published);
    if (!service.wait_for_print_status_reports(expected_reports, event_limit))
        return std::unexpected("the agent did not report an event as completed in time");
    return Printed { milliseconds, world->printer->jobs().back() };
}

// The raw-job floor: `bytes` as one raw document through the agent's printing code, from the
// submission to the emulator's last byte.
Result<double> print_raw(std::vector<std::uint8_t> const& bytes, std::string const& kind)
{
    auto const expected_jobs = world->printer->jobs().size() + 1;
    auto const submitted = Clock::now();
    if (auto job = printer_access::print_raw_document(printer_name, bytes, jobs::document_name(kind)); !job)
        return std::unexpected("the raw job failed: " + job.error().message);
    if (!world->printer->wait_for_jobs(expected_jobs, event_limit))
        return std::unexpected("the raw job was not printed in time");
    return milliseconds_since(submitted);
}

void event_to_paper(benchmark::State& state, PrintKind kind)
{
    auto const& organization = world->demo->organizations().front();
    auto const channel = test_service::Demo::printer_channel(organization);
    auto const build = kind == PrintKind::Receipt ? test_service::demo_receipt_payload : test_service::demo_ticket_payload;
    std::string const event = kind == PrintKind::Receipt ? "print.receipt" : "print.ticket";
    std::string const kind_name = event.substr(event.find('.') + 1);

    for (auto _ : state) {
        std::vector<double> latencies;
        std::vector<double> raw_jobs;
        std::vector<double> renders;
        int same_rasters = 0;
        for (int i = 1; i <= events_per_kind; ++i) {
            auto const order = "bench-" + event + "-" + std::to_string(i);
            auto const payload = build(organization, order, std::to_string(9000 + i), world->targets, utc_now_iso());

            if (!wait_for_idle_queue()) {
                state.SkipWithError("the queue did not become idle");
                return;
            }
            auto printed = print_event(channel, event, payload);
            if (!printed) {
                state.SkipWithError(printed.error().c_str());
                return;
            }
            latencies.push_back(printed->milliseconds);

            if (!wait_for_idle_queue()) {
                state.SkipWithError("the queue did not become idle");
                return;
            }
            auto const raw = print_raw(printed->bytes, kind_name);
            if (!raw) {
                state.SkipWithError(raw.error().c_str());
                return;
            }
            raw_jobs.push_back(*raw);

            auto const render = world->page->render(kind_name, payload);
            if (!render) {
                state.SkipWithError(render.error().c_str());
                return;
            }
            renders.push_back(render->milliseconds);
            // The floor page drew the same work when its raster prints as the agent's did.
            auto const stream = gdi::encode_escpos_raster({ render->bitmap, render->width, render->height });
            same_rasters += stream && *stream == printed->bytes;
        }
        auto const p50 = percentile(latencies, 0.50);
        auto const raw_p50 = percentile(raw_jobs, 0.50);
        auto const render_p50 = percentile(renders, 0.50);
        auto const ratio = p50 / (raw_p50 + render_p50);
        state.counters["events"] = static_cast<double>(latencies.size());
        state.counters["p50_ms"] = p50;
        state.counters["p90_ms"] = percentile(latencies, 0.90);
        state.counters["max_ms"] = percentile(latencies, 1.0);
        state.counters["raw_job_p50_ms"] = raw_p50;
        state.counters["render_p50_ms"] = render_p50;
        state.counters["ratio"] = ratio;
        state.counters["same_raster"] = same_rasters;
        std::printf("%s: p50 %.0f ms, p90 %.0f ms over %zu events (aim: p50 under 300 ms); floors, p50 in the same run: "
                    "raw job %.0f ms + page render %.0f ms = %.0f ms; event to paper is %.2f times its floors\n",
            event.c_str(), p50, percentile(latencies, 0.90), latencies.size(), raw_p50, render_p50, raw_p50 + render_p50,
            ratio);
    }
}
BENCHMARK_CAPTURE(event_to_paper, receipt, PrintKind::Receipt)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(event_to_paper, ticket, PrintKind::Ticket)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    bench::run_in_display_session(argc, argv);

    World w;
    // The scheduler comes first, before any thread of the benchmark library or the service.
    w.cupsd = test_cups::PrivateCupsd::start();
    // The floor page keeps its web data in folders of its own, never in those of the user's agent.
    w.page_home.emplace();
    for (auto const& [variable, folder] : { std::pair { "XDG_DATA_HOME", "data" }, { "XDG_CONFIG_HOME", "config" },
             { "XDG_CACHE_HOME", "cache" } })
        ::setenv(variable, (w.page_home->path() / folder).c_str(), 1);
    world = &w;
    set_up(w);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        fail("unknown arguments");
    FloorPage::run([&w](FloorPage& page) {
        w.page = &page;
        auto const& organization = w.demo->organizations().front();
        auto const warm_up = test_service::demo_receipt_payload(organization, "bench-warm-up", "8999", w.targets, utc_now_iso());
        if (!page.wait_until_answering("receipt", warm_up, event_limit))
            fail("the floor page answered no render");
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        tear_down(w);
        world = nullptr;
        return 0;
    });
}
