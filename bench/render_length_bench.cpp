// Render time against the length of a receipt, in the agent's own page in WebKitGTK, the web
// view the agent prints with: the page hosted in a window of this program and asked to render as
// the agent asks it (floor_page.h), timed from the request to its answer.
//
//   render_length/N       a receipt of N items (the demo receipt's items in turn: 3, 30, 300 and
//                         3,000), with the time per item; the agent waits at most 30 s for a render
//   next_after_cancel     a 3,000-item render given up half a second in, as the agent gives one up
//                         at its limit, then a 3-item receipt requested at once: from the cancel to
//                         that receipt's answer. The page must not answer the render it gave up.
//
// Without an X display and a session bus, the program runs itself again inside xvfb-run and
// dbus-run-session. The page's event loop takes the main thread; the benchmarks run on a thread
// of their own.

#include "desktop_session.h"
#include "floor_page.h"

#include "process.h"

#include <tavrel/demo_service/demo.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using bench::FloorPage;

// Long enough to time the longest receipt however slow the page is: these figures are to show
// how far a render is from the agent's limit, not to stop at it.
constexpr auto render_limit = 180s;
constexpr int long_receipt_items = 3000;

FloorPage* page = nullptr;

nlohmann::json receipt(int items)
{
    test_service::OrganizationRecord const organization { "org-bench", "Angkor Café", "angkor-cafe" };
    return test_service::demo_receipt_payload_with_items(organization, "order-bench", "1001", nlohmann::json::array(),
        "2024-05-01T10:00:00.000Z", items);
}

void render_length(benchmark::State& state)
{
    auto const items = static_cast<int>(state.range(0));
    auto const payload = receipt(items);
    double total_ms = 0;
    std::uint32_t height = 0;
    for (auto _ : state) {
        auto rendered = page->render("receipt", payload, render_limit);
        if (!rendered) {
            state.SkipWithError(rendered.error().c_str());
            return;
        }
        state.SetIterationTime(rendered->milliseconds / 1000);
        total_ms += rendered->milliseconds;
        height = rendered->height;
    }
    state.counters["height_px"] = height;
    state.counters["ms_per_item"] = total_ms / static_cast<double>(state.iterations()) / items;
}
BENCHMARK(render_length)->Arg(3)->Arg(30)->Arg(300)->Arg(long_receipt_items)->UseManualTime()->Unit(benchmark::kMillisecond);

void next_after_cancel(benchmark::State& state)
{
    auto const long_receipt = receipt(long_receipt_items);
    auto const next = receipt(3);
    for (auto _ : state) {
        auto const given_up = page->request("receipt", long_receipt);
        // By then the page is laying the long receipt out or drawing it.
        std::this_thread::sleep_for(500ms);
        auto const cancelled = FloorPage::Clock::now();
        page->cancel(given_up);
        auto const job = page->request("receipt", next);
        auto answer = page->wait_for_render(job, cancelled, render_limit);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return;
        }
        // The page answers in the order of the requests, so an answer to the render given up
        // would have come first.
        if (page->answered(given_up)) {
            state.SkipWithError("the page answered a render that was given up");
            return;
        }
        state.SetIterationTime(answer->milliseconds / 1000);
        std::printf("next receipt answered %.0f ms after the cancel of a %d-item render\n", answer->milliseconds,
            long_receipt_items);
    }
}
BENCHMARK(next_after_cancel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!bench::in_desktop_session())
        bench::run_again_in_session(argc, argv);
    // The page keeps its web data in folders of its own, never in those of the user's agent.
    std::optional<test::TemporaryFolder> page_home;
    page_home.emplace();
    for (auto const& [variable, folder] : { std::pair { "XDG_DATA_HOME", "data" }, { "XDG_CONFIG_HOME", "config" },
             { "XDG_CACHE_HOME", "cache" } })
        ::setenv(variable, (page_home->path() / folder).c_str(), 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The process ends inside the page's event loop, so the folders go before it does.
    FloorPage::run([&page_home](FloorPage& floor) {
        page = &floor;
        int status = 0;
        if (floor.wait_until_answering("receipt", receipt(3), 60s)) {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        } else {
            std::fprintf(stderr, "bench_render_length: the page answered no render\n");
            status = 1;
        }
        page_home.reset();
        return status;
    });
}
