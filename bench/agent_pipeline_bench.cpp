// The print pipeline of the real program, with its real page as the renderer: the loopback
// service (the local demo's) publishes a print event, the agent's listener starts the job, the
// WebKitGTK page validates, lays out and draws the receipt or ticket, and the private CUPS
// scheduler prints the raster through the socket backend on a receipt-printer emulator. The
// figure is the time from publishing an event to the emulator's receipt of the job's last byte,
// over events sent one after the other (p50 and p90; the aim is a p50 under 300 ms).
//
// The agent signs in and chooses its organization as in the end-to-end test, by keys pressed on
// its window. Without an X display and a session bus, the program runs itself again inside
// xvfb-run, dbus-run-session and the test session's secret store (scripts/in-test-session).

#include "percentile.h"

#include "agent_driver.h"

#include <tavrel/receipt_printer/emulator.h>
#include <tavrel/test_cups/private_cupsd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_service::PrintKind;

constexpr int events_per_kind = 20;
// Well below the agent's 30 s render wait: a page that does not answer ends the run first.
constexpr auto event_limit = 20s;
constexpr char const* printer_name = "Receipt";
constexpr char const* session_marker = "TAVREL_BENCH_IN_SESSION";

struct World {
    std::unique_ptr<test_cups::PrivateCupsd> cupsd;
    std::unique_ptr<receipt_printer::Emulator> printer;
    std::unique_ptr<test_service::Demo> demo;
    std::optional<test::AgentHome> home;
    std::optional<test::ChildProcess> agent;
    nlohmann::json targets;
};

World* world = nullptr;

[[noreturn]] void fail(std::string const& message)
{
    std::fprintf(stderr, "bench_agent_pipeline: %s\n", message.c_str());
    std::exit(1);
}

// Runs this program again inside a virtual display, a private session bus and its secret store.
[[noreturn]] void run_again_in_session(int argc, char** argv)
{
    if (std::getenv(session_marker))
        fail("no X display or session bus even inside xvfb-run and dbus-run-session");
    ::setenv(session_marker, "1", 1);
    auto const self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char const*> command { "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
        TAVREL_IN_TEST_SESSION, self.c_str() };
    for (int i = 1; i < argc; ++i)
        command.push_back(argv[i]);
    command.push_back(nullptr);
    ::execvp(command[0], const_cast<char* const*>(command.data()));
    fail("cannot run xvfb-run: " + std::string(std::strerror(errno)));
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
    w.agent.reset();
    w.demo.reset();
    w.printer.reset();
}

using bench::percentile;

void event_to_paper(benchmark::State& state, PrintKind kind)
{
    auto const& organization = world->demo->organizations().front();
    auto const channel = test_service::Demo::printer_channel(organization);
    auto const build = kind == PrintKind::Receipt ? test_service::demo_receipt_payload : test_service::demo_ticket_payload;
    std::string const event = kind == PrintKind::Receipt ? "print.receipt" : "print.ticket";

    for (auto _ : state) {
        std::vector<double> latencies;
        for (int i = 1; i <= events_per_kind; ++i) {
            auto const order = "bench-" + event + "-" + std::to_string(i);
            auto payload = build(organization, order, std::to_string(9000 + i), world->targets, utc_now_iso());
            auto const expected_jobs = world->printer->jobs().size() + 1;
            auto const published = Clock::now();
            world->demo->service().publish_event(channel, event, std::move(payload));
            if (!world->printer->wait_for_jobs(expected_jobs, event_limit)) {
                state.SkipWithError("an event was not printed in time");
                return;
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - published).count());
        }
        state.counters["events"] = static_cast<double>(latencies.size());
        state.counters["p50_ms"] = percentile(latencies, 0.50);
        state.counters["p90_ms"] = percentile(latencies, 0.90);
        state.counters["max_ms"] = percentile(latencies, 1.0);
        std::printf("%s: p50 %.0f ms, p90 %.0f ms over %zu events (aim: p50 under 300 ms)\n", event.c_str(),
            percentile(latencies, 0.50), percentile(latencies, 0.90), latencies.size());
    }
}
BENCHMARK_CAPTURE(event_to_paper, receipt, PrintKind::Receipt)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(event_to_paper, ticket, PrintKind::Ticket)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        run_again_in_session(argc, argv);

    World w;
    // The scheduler comes first, before any thread of the benchmark library or the service.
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
