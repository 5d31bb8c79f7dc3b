// The printing side's own costs: encoding a long receipt as ESC/POS, and one enumeration and one
// lookup by name against a private CUPS scheduler with a handful of queues.

#include <tavrel/gdi/raster.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/test_cups/private_cupsd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tavrel;

void encode_escpos_raster(benchmark::State& state)
{
    // At one bit per dot, 576 dots make 72 bytes a row, and 2400 rows make 172,800 bytes of
    // raster.
    constexpr std::uint32_t width = 576;
    constexpr std::uint32_t height = 2400;
    std::vector<std::uint8_t> raster(width / 8 * height);
    // A fixed seed fills the raster with the same bytes on every run; the fill sits outside the
    // timed loop.
    std::mt19937 generator(7);
    for (auto& byte : raster)
        byte = static_cast<std::uint8_t>(generator());

    for (auto _ : state) {
        auto stream = gdi::encode_escpos_raster({ raster, width, height });
        // Passing the stream's data to DoNotOptimize keeps the encode from being dropped as
        // unused.
        benchmark::DoNotOptimize(stream->data());
    }
    // The rate counts raster bytes taken in per iteration, not the size of the encoded stream.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raster.size()));
}
BENCHMARK(encode_escpos_raster);

void list_local_printers(benchmark::State& state)
{
    for (auto _ : state) {
        auto printers = printer_access::list_local_printers();
        // Receipt, Kitchen-1 to Kitchen-4 and Office, added by main, make the six.
        if (printers.size() != 6)
            state.SkipWithError("the scheduler did not list the six queues");
        benchmark::DoNotOptimize(printers.data());
    }
}
BENCHMARK(list_local_printers)->Unit(benchmark::kMillisecond);

void get_printer_by_name(benchmark::State& state)
{
    for (auto _ : state) {
        // Kitchen-3 is one of the four kitchen queues added in main's loop.
        auto printer = printer_access::get_printer_by_name("Kitchen-3");
        if (!printer)
            state.SkipWithError("the lookup found nothing");
        benchmark::DoNotOptimize(printer);
    }
}
BENCHMARK(get_printer_by_name)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The scheduler comes first, before any thread of the benchmark library.
    auto cupsd = test_cups::PrivateCupsd::start();
    cupsd->add_queue("Receipt", { .device_uri = "socket://127.0.0.1:9" });
    // The loop runs for i from 1 to 4; with Receipt and Office that makes the six queues
    // list_local_printers expects.
    for (int i = 1; i <= 4; ++i)
        cupsd->add_queue("Kitchen-" + std::to_string(i), { .device_uri = "socket://127.0.0.1:9" });
    cupsd->add_queue("Office", { .device_uri = "socket://127.0.0.1:9" });
    cupsd->set_default("Receipt");

    benchmark::Initialize(&argc, argv);
    // Arguments the benchmark library does not know end the program with status 1 before any
    // benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
