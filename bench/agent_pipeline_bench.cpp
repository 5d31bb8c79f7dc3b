// The print pipeline of the real program, with its real page as the renderer: the loopback
// service (the local demo's) publishes a print event, the agent's listener starts the job, the
// WebKitGTK page validates, lays out and draws the receipt or ticket, and the private CUPS
// scheduler prints the raster through the socket backend on a receipt-printer emulator. The
// figures are the times from publishing an event to the emulator's receipt of the job's last
// byte and to the service's receipt of the agent's "completed" report, over events sent one after
// the other (p50 and p90).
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
// The summary gives the ratio of each p50 to the sum of the two floors' p50s: what the pipeline
// costs beyond the work it cannot avoid (aims: 1.3 for the last byte, 1.5 for "completed"). Since the three measurements alternate, the
// machine's noise falls on all of them alike and the ratio holds where the times do not. Each
// step starts on an idle queue and an idle agent.
//
// The agent signs in and chooses its organization as in the end-to-end test, by keys pressed on
// its window. Without an X display and a session bus, the program runs itself again inside
// xvfb-run, dbus-run-session and the test session's secret store (scripts/in-test-session). The
// second page's event loop takes the main thread; the benchmarks run on a thread of their own.

#include "desktop_session.h"
#include "floor_page.h"
#include "percentile.h"
#include "signed_in_agent.h"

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
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct World : bench::SignedInAgent {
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
    w.stop();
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
    if (auto started = w.start(TAVREL_AGENT_PATH, printer_name, { .poll_interval = 1s, .introduction_wait = 10s }); !started)
        fail(started.error());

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
    double milliseconds { 0 };           // from publishing to the emulator's last byte
    double received_milliseconds { 0 };  // from publishing to the service's "received" report
    double printing_milliseconds { 0 };  // ... its "printing" report
    double completed_milliseconds { 0 }; // ... its "completed" report
    std::vector<std::uint8_t> bytes;     // what the emulator captured
};

// Publishes one event and waits for its paper, then for the agent's last report of it, so that
// the agent is idle again when the next step starts.
Result<Printed> print_event(std::string const& channel, std::string const& event, nlohmann::json payload,
    Clock::duration limit = event_limit)
{
    auto& service = world->demo->service();
    auto const expected_jobs = world->printer->jobs().size() + 1;
    // Received, printing and completed.
    auto const expected_reports = service.print_status_reports().size() + 3;
    auto const published = Clock::now();
    service.publish_event(channel, event, std::move(payload));
    auto const limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    if (!world->printer->wait_for_jobs(expected_jobs, limit_ms))
        return std::unexpected("an event was not printed in time");
    auto const milliseconds = milliseconds_since(published);
    if (!service.wait_for_print_status_reports(expected_reports, limit_ms))
        return std::unexpected("the agent did not report an event as completed in time");
    auto const reports = service.print_status_reports();
    auto const last = nlohmann::json::parse(reports.back().body).value("data", nlohmann::json());
    if (last.value("status", "") != "completed")
        return std::unexpected("the agent reported the event " + last.value("status", "") + ": " + last.value("error", ""));
    auto const arrived = [&](std::size_t from_end) {
        return std::chrono::duration<double, std::milli>(reports[reports.size() - from_end].arrived - published).count();
    };
    return Printed {
        .milliseconds = milliseconds,
        .received_milliseconds = arrived(3),
        .printing_milliseconds = arrived(2),
        .completed_milliseconds = arrived(1),
        .bytes = world->printer->jobs().back(),
    };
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
        std::vector<double> completions;
        std::vector<double> received;
        std::vector<double> printing;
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
            completions.push_back(printed->completed_milliseconds);
            received.push_back(printed->received_milliseconds);
            printing.push_back(printed->printing_milliseconds);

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
        auto const completed_p50 = percentile(completions, 0.50);
        auto const raw_p50 = percentile(raw_jobs, 0.50);
        auto const render_p50 = percentile(renders, 0.50);
        auto const floors = raw_p50 + render_p50;
        state.counters["events"] = static_cast<double>(latencies.size());
        state.counters["p50_ms"] = p50;
        state.counters["p90_ms"] = percentile(latencies, 0.90);
        state.counters["max_ms"] = percentile(latencies, 1.0);
        state.counters["completed_p50_ms"] = completed_p50;
        state.counters["completed_p90_ms"] = percentile(completions, 0.90);
        state.counters["raw_job_p50_ms"] = raw_p50;
        state.counters["render_p50_ms"] = render_p50;
        state.counters["ratio"] = p50 / floors;
        state.counters["completed_ratio"] = completed_p50 / floors;
        state.counters["same_raster"] = same_rasters;
        std::printf("%s: over %zu events, event to last byte p50 %.0f ms (p90 %.0f), event to \"completed\" p50 %.0f ms "
                    "(p90 %.0f); floors, p50 in the same run: raw job %.0f ms + page render %.0f ms = %.0f ms; "
                    "last byte %.2f times the floors (aim 1.3), \"completed\" %.2f times (aim 1.5)\n",
            event.c_str(), latencies.size(), p50, percentile(latencies, 0.90), completed_p50, percentile(completions, 0.90),
            raw_p50, render_p50, floors, p50 / floors, completed_p50 / floors);
        std::printf("%s: where the time goes, p50 from the event: \"received\" %.0f ms, \"printing\" %.0f ms, "
                    "last byte %.0f ms, \"completed\" %.0f ms\n",
            event.c_str(), percentile(received, 0.50), percentile(printing, 0.50), p50, completed_p50);
    }
}
BENCHMARK_CAPTURE(event_to_paper, receipt, PrintKind::Receipt)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(event_to_paper, ticket, PrintKind::Ticket)->Iterations(1)->Unit(benchmark::kMillisecond);

// Spins on every core while it lives, at the same priority as the agent, in child processes that
// end with this one: the agent renders and prints on a machine with no core to spare.
class BusyCores {
public:
    BusyCores()
    {
        for (unsigned core = 0; core < std::max(1u, std::thread::hardware_concurrency()); ++core) {
            pid_t const child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (volatile std::uint64_t spin = 0;; spin = spin + 1) { }
            }
            if (child > 0)
                m_children.push_back(child);
        }
    }
    ~BusyCores()
    {
        for (auto child : m_children)
            ::kill(child, SIGKILL);
        for (auto child : m_children)
            ::waitpid(child, nullptr, 0);
    }
    BusyCores(BusyCores const&) = delete;
    BusyCores& operator=(BusyCores const&) = delete;

private:
    std::vector<pid_t> m_children;
};

enum class Load { Quiet, EveryCoreBusy };

// A rush: `events_per_burst` receipts published at once. Every one must print exactly once and
// none may fail, however long the page takes to work through them; the figures are how long the
// last one took and how many a second came out.
void burst(benchmark::State& state, Load load)
{
    constexpr int events_per_burst = 200;
    constexpr auto burst_limit = 10min;
    auto const& organization = world->demo->organizations().front();
    auto const channel = test_service::Demo::printer_channel(organization);
    auto& service = world->demo->service();
    static int bursts = 0;

    for (auto _ : state) {
        if (!wait_for_idle_queue()) {
            state.SkipWithError("the queue did not become idle");
            return;
        }
        ++bursts;
        std::vector<nlohmann::json> payloads;
        for (int i = 1; i <= events_per_burst; ++i) {
            auto const order = "burst-" + std::to_string(bursts) + "-" + std::to_string(i);
            payloads.push_back(test_service::demo_receipt_payload(organization, order, std::to_string(i), world->targets, utc_now_iso()));
        }
        std::optional<BusyCores> busy;
        if (load == Load::EveryCoreBusy)
            busy.emplace();
        auto const reports_before = service.print_status_reports().size();
        auto const jobs_before = world->printer->jobs().size();
        auto const published = Clock::now();
        for (auto& payload : payloads)
            service.publish_event(channel, "print.receipt", std::move(payload));
        // Each event ends with three reports: received, printing, and completed or failed.
        bool const reported = service.wait_for_print_status_reports(reports_before + 3 * events_per_burst, burst_limit);
        auto const seconds = milliseconds_since(published) / 1000.0;
        busy.reset();

        auto const reports = service.print_status_reports();
        std::map<std::string, int> completed;
        int failed = 0;
        std::string first_failure;
        for (auto record = reports.begin() + static_cast<std::ptrdiff_t>(reports_before); record != reports.end(); ++record) {
            auto const data = nlohmann::json::parse(record->body).value("data", nlohmann::json());
            auto const status = data.value("status", "");
            if (status == "completed")
                ++completed[data.value("orderId", "")];
            if (status == "failed" && failed++ == 0)
                first_failure = data.value("error", "");
        }
        auto const once = std::ranges::count_if(completed, [](auto const& entry) { return entry.second == 1; });
        auto const printed = world->printer->jobs().size() - jobs_before;
        state.counters["events"] = events_per_burst;
        state.counters["printed"] = static_cast<double>(printed);
        state.counters["completed_once"] = static_cast<double>(once);
        state.counters["failed"] = failed;
        state.counters["seconds"] = seconds;
        state.counters["per_second"] = static_cast<double>(printed) / seconds;
        std::printf("burst of %d receipts at once, %s: %zu printed, %td reported completed exactly once, %d failed%s%s, "
                    "in %.1f s (%.1f a second)\n",
            events_per_burst, load == Load::Quiet ? "quiet machine" : "every core busy", printed, once, failed,
            failed ? ", the first with: " : "", first_failure.c_str(), seconds, static_cast<double>(printed) / seconds);
        if (!reported) {
            state.SkipWithError("the agent did not report every event of the burst");
            return;
        }
    }
}
BENCHMARK_CAPTURE(burst, quiet, Load::Quiet)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(burst, every_core_busy, Load::EveryCoreBusy)->Iterations(1)->Unit(benchmark::kMillisecond);

// A tall receipt: 3,000 items, about 45 m of paper and a raster of 26 MB, from the event to the
// emulator's last byte and to the "completed" report. The page must draw it within its render
// wait, with every core busy too.
void tall_receipt(benchmark::State& state, Load load)
{
    constexpr int items = 3000;
    auto const& organization = world->demo->organizations().front();
    auto const channel = test_service::Demo::printer_channel(organization);
    static int talls = 0;
    for (auto _ : state) {
        if (!wait_for_idle_queue()) {
            state.SkipWithError("the queue did not become idle");
            return;
        }
        auto const order = "tall-" + std::to_string(++talls);
        auto payload = test_service::demo_receipt_payload_with_items(organization, order, order, world->targets, utc_now_iso(), items);
        std::optional<BusyCores> busy;
        if (load == Load::EveryCoreBusy)
            busy.emplace();
        auto const printed = print_event(channel, "print.receipt", std::move(payload), 2min);
        busy.reset();
        if (!printed) {
            state.SkipWithError(printed.error().c_str());
            return;
        }
        state.counters["items"] = items;
        state.counters["last_byte_s"] = printed->milliseconds / 1000.0;
        state.counters["completed_s"] = printed->completed_milliseconds / 1000.0;
        std::printf("a receipt of %d items, %s: last byte %.1f s and \"completed\" %.1f s after the event (its render "
                    "wait is 30 s)\n",
            items, load == Load::Quiet ? "quiet machine" : "every core busy", printed->milliseconds / 1000.0,
            printed->completed_milliseconds / 1000.0);
    }
}
BENCHMARK_CAPTURE(tall_receipt, quiet, Load::Quiet)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tall_receipt, every_core_busy, Load::EveryCoreBusy)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!bench::in_desktop_session())
        bench::run_again_in_session(argc, argv);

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
