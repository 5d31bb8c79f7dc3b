// The render queue with the agent's own page in WebKitGTK: a receipt far too long to draw within
// its render wait is given up and cancelled on the page, and the receipt behind it prints at
// once. The page runs in a child with the real command surface, a print service whose render
// wait is short and a receipt-printer emulator of its own, behind the test's scheduler.

#include <tavrel/commands/commands.h>
#include <tavrel/demo_service/demo.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/jobs/render.h>
#include <tavrel/lib/app_context.h>
#include <tavrel/receipt_printer/emulator.h>
#include <tavrel/result/result.h>

#include "app_child.h"
#include "cups_environment.h"
#include "page_services.h"
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Far too long to draw within the render wait (the page draws about two thousand items a second
// on a quiet machine), so that a page that went on drawing it would make the next receipt miss
// its own wait by many seconds.
constexpr int tall_items = 40'000;
constexpr auto render_wait = 5s;

std::shared_ptr<jobs::PrintService>& print_service()
{
    static std::shared_ptr<jobs::PrintService> print;
    return print;
}

// The child's own receipt printer: a thread of the test program would not run in the child.
std::unique_ptr<receipt_printer::Emulator>& child_printer()
{
    static std::unique_ptr<receipt_printer::Emulator> printer;
    return printer;
}

std::string outcome_of(Result<void> const& printed)
{
    return printed ? "printed" : printed.error();
}

// In the child, once the page's renderer listens: an ordinary receipt first, so that the page has
// loaded its fonts and the wait measures drawing alone; then the tall receipt, and once the page
// has it, the ordinary one behind it.
void drive(shell::AppHandle app)
{
    auto const& print = print_service();
    test_service::OrganizationRecord const organization { "org-1", "Noodle Bar", "noodle-bar" };
    auto const created = "2024-05-01T10:00:00.000Z";
    auto const tall = test_service::demo_receipt_payload_with_items(organization, "tall", "1", nlohmann::json::array(), created, tall_items);
    auto const next = test_service::demo_receipt_payload(organization, "next", "2", nlohmann::json::array(), created);
    auto render = [&](nlohmann::json const& payload) {
        return std::async(std::launch::async, [&app, &print, payload] {
            return app.runtime().block_on(jobs::render_and_print(print, "receipt", payload, "Receipt"));
        });
    };

    auto const warmed = render(next).get();
    if (!warmed) {
        test::write_report("the first receipt did not print: " + warmed.error() + "\n");
        app.exit(1);
        return;
    }
    auto tall_render = render(tall);
    bool const asked = test::eventually([&] { return print->pending_renders.with([](auto const& pending) { return pending.size() == 1; }); });
    auto next_render = render(next);
    auto const tall_printed = tall_render.get();
    auto const next_printed = next_render.get();
    test::write_report(std::string("tall asked: ") + (asked ? "yes" : "no") + "\ntall: " + outcome_of(tall_printed)
        + "\nnext: " + outcome_of(next_printed) + "\n");

    // What reached the paper: the first receipt and the one behind the tall one, the same.
    auto& printer = child_printer();
    bool const both = printer->wait_for_jobs(2, std::chrono::milliseconds(20s));
    auto const jobs = printer->jobs();
    test::write_report("printed: " + std::to_string(jobs.size()) + (both && jobs.front() == jobs.back() ? ", the same twice\n" : "\n"));
    printer.reset();
    app.exit(0);
}

TEST(PageQueue, ARenderGivenUpAtItsWaitStopsOnThePageAndTheNextPrints)
{
    auto& cupsd = test::private_cupsd();
    cupsd.remove_all_queues();
    test::TemporaryFolder folder;

    auto const outcome = test::run_in_child([&] {
        static std::atomic<bool> started { false };
        shell::Builder builder;
        builder.invoke_handler([](shell::InvokeCall& call) {
            // The page asks for the session once its renderer listens for render requests.
            if (call.command == "get_session" && !started.exchange(true))
                std::thread(drive, call.handle()).detach();
            return commands::invoke_handler(call);
        });
        builder.setup([&](shell::AppHandle const& app) -> Result<void> {
            test::arm_loop_time_limit(app);
            child_printer() = receipt_printer::Emulator::start();
            test::private_cupsd().add_queue("Receipt", { .device_uri = child_printer()->device_uri() });
            jobs::PrintServiceSettings settings;
            settings.render_wait = render_wait;
            auto print = test::manage_page_services(app, folder.path() / "data", std::move(settings));
            if (!print)
                return forward_error(print);
            print_service() = *print;
            return {};
        });
        test::build_and_run(builder, lib::build_app_context());
    }, (folder.path() / "xdg-data").string());

    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report,
        "tall asked: yes\ntall: Renderer did not respond in time\nnext: printed\n"
        "printed: 2, the same twice\n")
        << outcome.describe();
}

} // namespace
} // namespace tavrel
