#pragma once

// The real program signed in, for the benchmarks that measure it: a private CUPS scheduler with
// one default queue printing to a receipt-printer emulator, the local demo's service, and the
// agent in a private home, signed in and its first organization chosen by keys pressed on its
// window, as in the end-to-end test (tests/e2e/agent_driver.h).

#include "agent_driver.h"

#include <tavrel/demo_service/demo.h>
#include <tavrel/receipt_printer/emulator.h>
#include <tavrel/result/result.h>
#include <tavrel/test_cups/private_cupsd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::bench {

struct SignedInAgent {
    // Started by the benchmark's main thread before any other thread (libcups reads CUPS_SERVER
    // once per thread); the rest by start().
    std::unique_ptr<test_cups::PrivateCupsd> cupsd;
    std::unique_ptr<receipt_printer::Emulator> printer;
    std::unique_ptr<test_service::Demo> demo;
    std::optional<test::AgentHome> home;
    std::optional<test::ChildProcess> agent;

    // Adds the default queue `queue` on the emulator, starts the demo service with `options` (its
    // device-id file and printer name filled in) and the agent at `program`, and signs in.
    Result<void> start(std::filesystem::path const& program, std::string const& queue, test_service::DemoOptions options);

    // Starts the program at `program` again in the agent's home, as a user's second start does.
    test::ChildProcess start_again(std::filesystem::path const& program) const;

    // Ends the agent, the service, the emulator and the scheduler, which would outlive this
    // process, and removes the home.
    void stop();
};

} // namespace tavrel::bench
