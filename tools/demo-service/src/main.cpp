// tavrel-demo-service [--port N] [--approve-at-once] [--token-file PATH] [--device-id-file PATH]
//                     [--printer NAME]
//
// Plays the service for a local demo of the agent (see tavrel/demo_service/demo.h) until SIGTERM
// or SIGINT. Point the agent at it with API_URL=http://127.0.0.1:<port>. It tells on standard
// output what happens, one line each, starting with the address it listens on. Exits 0 when
// stopped by a signal, 1 when it cannot listen, 2 on a usage error.

#include <tavrel/demo_service/demo.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string_view>

namespace {

constexpr std::uint16_t default_port = 8787;
constexpr int exit_cannot_listen = 1;
constexpr int exit_usage = 2;

std::optional<tavrel::test_service::DemoOptions> parse_arguments(int argc, char** argv)
{
    tavrel::test_service::DemoOptions options;
    options.port = default_port;
    for (int index = 1; index < argc; ++index) {
        std::string_view const argument = argv[index];
        bool const has_value = index + 1 < argc;
        if (argument == "--port" && has_value) {
            std::string_view const value = argv[++index];
            auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.port);
            if (error != std::errc {} || end != value.data() + value.size())
                return std::nullopt;
        } else if (argument == "--approve-at-once") {
            options.approve_at_once = true;
        } else if (argument == "--token-file" && has_value) {
            options.user_token_file = argv[++index];
        } else if (argument == "--device-id-file" && has_value) {
            options.device_id_file = argv[++index];
        } else if (argument == "--printer" && has_value) {
            options.printer_name = argv[++index];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    auto options = parse_arguments(argc, argv);
    if (!options) {
        std::fputs("usage: tavrel-demo-service [--port N] [--approve-at-once] [--token-file PATH] [--device-id-file PATH] [--printer NAME]\n", stderr);
        return exit_usage;
    }

    // The signals are taken by sigwait() below; blocked before the service's threads exist, they
    // stay blocked there too and always reach this thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::mutex output;
    options->on_activity = [&output](std::string const& line) {
        std::lock_guard lock(output);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    };
    bool const approve_at_once = options->approve_at_once;

    auto demo = tavrel::test_service::Demo::start(std::move(*options));
    if (!demo) {
        std::fprintf(stderr, "tavrel-demo-service: %s\n", demo.error().c_str());
        return exit_cannot_listen;
    }
    {
        std::lock_guard lock(output);
        auto const& url = (*demo)->base_url();
        std::fprintf(stdout, "listening on %s: the control page is %s/\n", url.c_str(), url.c_str());
        std::fprintf(stdout, "sign-in codes are %s\n",
            approve_at_once ? "approved as soon as the agent asks for one" : "approved on the page the agent opens in the browser, or on the control page");
        std::fprintf(stdout, "send a print with: curl -d '' %s/demo/print/receipt (or ticket)\n", url.c_str());
        std::fflush(stdout);
    }

    int received = 0;
    sigwait(&stop_signals, &received);
    demo->reset();
    return 0;
}
