// tavrel-receipt-printer [--port N] [--capture-dir DIR] [--png]
//
// Runs the receipt-printer emulator until SIGTERM or SIGINT. Its first line on standard output is
// "port <n>" once it listens; then one line for each finished job. Exits 0 when stopped by a
// signal, 1 when it cannot listen, 2 on a usage error.

#include <tavrel/receipt_printer/emulator.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string_view>

namespace {

constexpr int exit_cannot_listen = 1;
constexpr int exit_usage = 2;

std::optional<tavrel::receipt_printer::EmulatorOptions> parse_arguments(int argc, char** argv)
{
    tavrel::receipt_printer::EmulatorOptions options;
    for (int index = 1; index < argc; ++index) {
        std::string_view const argument = argv[index];
        bool const has_value = index + 1 < argc;
        if (argument == "--port" && has_value) {
            std::string_view const value = argv[++index];
            auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.port);
            if (error != std::errc {} || end != value.data() + value.size())
                return std::nullopt;
        } else if (argument == "--capture-dir" && has_value)
            options.capture_directory = argv[++index];
        else if (argument == "--png")
            options.write_png = true;
        else
            return std::nullopt;
    }
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    auto options = parse_arguments(argc, argv);
    if (!options) {
        std::fputs("usage: tavrel-receipt-printer [--port N] [--capture-dir DIR] [--png]\n", stderr);
        return exit_usage;
    }

    // The signals are taken by sigwait() below; blocked before the emulator's thread exists, they
    // stay blocked there too and always reach this thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Held until the port line is out, so that a job that ends at once cannot print before it.
    std::mutex output;
    std::unique_lock port_line(output);
    options->on_job = [&output](tavrel::receipt_printer::FinishedJob const& job) {
        std::lock_guard lock(output);
        if (job.capture_file)
            std::fprintf(stdout, "job %zu: %zu bytes -> %s\n", job.number, job.size, job.capture_file->c_str());
        else
            std::fprintf(stdout, "job %zu: %zu bytes\n", job.number, job.size);
        std::fflush(stdout);
        if (job.problem)
            std::fprintf(stderr, "job %zu: %s\n", job.number, job.problem->c_str());
    };

    auto emulator = tavrel::receipt_printer::Emulator::create(std::move(*options));
    if (!emulator) {
        std::fprintf(stderr, "%s\n", emulator.error().c_str());
        return exit_cannot_listen;
    }
    std::fprintf(stdout, "port %u\n", static_cast<unsigned>((*emulator)->port()));
    std::fflush(stdout);
    port_line.unlock();

    int received = 0;
    sigwait(&stop_signals, &received);
    emulator->reset();
    return 0;
}
