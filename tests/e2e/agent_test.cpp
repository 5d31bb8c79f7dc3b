// The real program from sign-in to paper, driven as a user drives it: under the test's X display
// it presses Sign In and the first organization with the keyboard, a stand-in browser opens the
// verification page and approves, the loopback service (the local demo's, in this process) sends
// a receipt and a kitchen ticket, the agent's page renders them, and the private CUPS scheduler
// prints them on the receipt-printer emulator. The decoded prints are written as PNGs to the
// test's output folder.

#include "agent_driver.h"

#include "cups_environment.h"
#include "deep_json.h"

#include <tavrel/escpos/decoder.h>
#include <tavrel/receipt_printer/emulator.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::test::eventually;
using tavrel::test_service::Demo;
using tavrel::test_service::PrintKind;

std::filesystem::path const agent = TAVREL_AGENT_PATH;
std::filesystem::path const artifacts = TAVREL_TEST_ARTIFACTS;

// The width of every raster the page renders: 80 mm paper at 203 dpi, 8 px margins.
constexpr std::uint32_t paper_width = 576;
constexpr std::uint32_t page_margin = 8;
// Well below the agent's 30 s render wait, so that a page that never answers fails the test
// before the agent gives up on the job.
constexpr auto job_limit = 20s;

// The statuses the service was told for one order, in order, each with the printer it names.
std::vector<std::string> statuses_of(tavrel::test_service::TestService const& service, std::string const& order_id)
{
    std::vector<std::string> statuses;
    for (auto const& report : service.print_status_reports()) {
        auto const data = json::parse(report.body).at("data");
        if (data.value("orderId", "") != order_id)
            continue;
        auto status = data.value("status", "") + "@" + data.value("printerName", "");
        if (data.contains("error"))
            status += ": " + data.value("error", "");
        statuses.push_back(status);
    }
    return statuses;
}

// Rows of the raster that hold ink, grouped into bands of consecutive rows: one band a printed
// line (or rule). Also tells whether any ink fell into the side margins.
struct Ink {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands; // first row, row after the last
    bool in_margins { false };
};

Ink ink_of(tavrel::escpos::DecodedStream const& print)
{
    Ink ink;
    auto const row_bytes = print.width / 8;
    std::optional<std::uint32_t> band_start;
    for (std::uint32_t y = 0; y < print.height; ++y) {
        bool row_has_ink = false;
        for (std::uint32_t x = 0; x < print.width; ++x) {
            if (!(print.raster[y * row_bytes + x / 8] & (0x80 >> (x % 8))))
                continue;
            row_has_ink = true;
            ink.in_margins = ink.in_margins || x < page_margin || x >= print.width - page_margin;
        }
        if (row_has_ink && !band_start)
            band_start = y;
        if (!row_has_ink && band_start) {
            ink.bands.emplace_back(*band_start, y);
            band_start.reset();
        }
    }
    if (band_start)
        ink.bands.emplace_back(*band_start, print.height);
    return ink;
}

// The agent in a private home, started against the local demo's service and a default queue
// "Receipt" on a receipt-printer emulator behind the private scheduler, signed in by keys and its
// first organization chosen.
class SignedInAgent {
public:
    explicit SignedInAgent(std::optional<std::filesystem::path> capture_directory = std::nullopt)
        : printer(tavrel::receipt_printer::Emulator::start({ .capture_directory = capture_directory }))
    {
        auto& cupsd = tavrel::test::private_cupsd();
        cupsd.remove_all_queues();
        cupsd.add_queue("Receipt", { .device_uri = printer->device_uri() });
        cupsd.set_default("Receipt");
    }

    // Starts the demo and the agent and signs in; fails the test with what went wrong.
    void start()
    {
        auto started = Demo::start({
            .poll_interval = 1s,
            .device_id_file = home.device_id_file(),
            .printer_name = "Receipt",
            .introduction_wait = 10s,
            .on_activity = [this](std::string const& line) {
                std::lock_guard lock(m_activity_mutex);
                m_activity += line + "\n";
            },
        });
        ASSERT_TRUE(started.has_value()) << started.error();
        demo = std::move(*started);
        child.emplace(tavrel::test::start_agent(agent, home, demo->base_url(), tavrel::test::private_cupsd().socket_path().string()));
        auto const signed_in = tavrel::test::sign_in_by_keys(*child, *demo);
        ASSERT_TRUE(signed_in.has_value()) << signed_in.error() << "\n" << said();
    }

    void choose_organization()
    {
        auto const chosen = tavrel::test::choose_first_organization_by_keys(*child, *demo);
        ASSERT_TRUE(chosen.has_value()) << chosen.error() << "\n" << said();
    }

    // What the service saw, for a failure's message.
    std::string said() const
    {
        std::lock_guard lock(m_activity_mutex);
        return "the service saw:\n" + m_activity;
    }

    // SIGTERM ends the agent at once and cleanly.
    void stop()
    {
        child->signal(SIGTERM);
        auto const ended = child->wait_for(20s);
        ASSERT_TRUE(ended.has_value()) << "the agent still runs after SIGTERM";
        EXPECT_TRUE(ended->exited && ended->code == 0) << "stderr:\n" << child->standard_error();
    }

    std::unique_ptr<tavrel::receipt_printer::Emulator> printer;
    tavrel::test::AgentHome home;
    std::unique_ptr<Demo> demo;
    std::optional<tavrel::test::ChildProcess> child;

private:
    mutable std::mutex m_activity_mutex;
    std::string m_activity;
};

TEST(EndToEnd, SignsInChoosesAnOrganizationAndPrintsAReceiptAndAKitchenTicket)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X display (xvfb-run)";
    auto const output = artifacts / "e2e";
    std::filesystem::remove_all(output);
    std::filesystem::create_directories(output);

    SignedInAgent world(output);
    ASSERT_NO_FATAL_FAILURE(world.start());
    auto& demo = *world.demo;
    auto& service = demo.service();
    auto& printer = world.printer;
    auto& home = world.home;
    auto const said = [&] { return world.said(); };
    auto const user_code = service.device_authorizations().front().user_code;
    EXPECT_EQ(tavrel::test::read_file(home.browser_visits()),
        demo.base_url() + "/device?user_code=" + user_code + "&redirect_uri=tavrelptc%3A%2F%2Fauth%2Fcallback\n")
        << "the browser was not opened once on the verification page";
    ASSERT_NO_FATAL_FAILURE(world.choose_organization());

    // The first event finds no device known yet: the demo learns it from the agent's report of
    // an event without target printers, which prints nothing.
    auto const receipt = demo.send_print(PrintKind::Receipt);
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    ASSERT_TRUE(printer->wait_for_jobs(1, job_limit)) << "the receipt was not printed; " << said();

    // A print event for the chosen organization nested far deeper than any receipt, and one with
    // a byte-order mark before its JSON, are refused with the parse warning; the agent lives on
    // and prints the ticket that follows.
    auto const this_device = tavrel::test::read_file(home.device_id_file());
    std::size_t reached = 0;
    for (auto const& organization : demo.organizations()) {
        auto const channel = Demo::printer_channel(organization);
        auto const event = [&](std::string const& id, std::string const& items) {
            return R"({"id":")" + id + R"(","event":"print.receipt","channel":")" + channel + R"(","data":{"organizationId":")"
                + organization.id + R"(","orderId":"deep","targetPrinters":[{"deviceId":")" + this_device
                + R"(","name":"Receipt"}],"items":)" + items + "}}";
        };
        for (auto depth : tavrel::test::over_deep_depths)
            reached += service.send_to_live(channel, event("ev-deep-" + std::to_string(depth), tavrel::test::nested_arrays(depth)));
        reached += service.send_to_live(channel, "\xEF\xBB\xBF" + event("ev-marked", "[]"));
    }
    EXPECT_EQ(reached, 3u) << "the agent listens on one organization's channel";
    std::string const warning = "[WARN][tavrel_printer_client_lib::realtime] [realtime] Failed to parse SSE data as JSON: ";
    auto const warned = [&](std::string const& reason) {
        return tavrel::test::read_file(home.log_file()).find(warning + reason) != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return warned("JSON value nested deeper than 64 levels"); }, 10s)) << said();
    EXPECT_TRUE(eventually([&] { return warned("a byte-order mark before the JSON value"); }, 10s)) << said();

    auto const ticket = demo.send_print(PrintKind::Ticket);
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    ASSERT_TRUE(printer->wait_for_jobs(2, job_limit)) << "the ticket was not printed; " << said();

    auto const device_id = tavrel::test::read_file(home.device_id_file());
    EXPECT_EQ(receipt->payload.at("targetPrinters"), json::array({ { { "deviceId", device_id }, { "name", "Receipt" } } }));
    std::vector<std::string> const job_statuses { "received@", "printing@Receipt", "completed@Receipt" };
    for (auto const* sent : { &*receipt, &*ticket }) {
        EXPECT_TRUE(eventually([&] { return statuses_of(service, sent->order_id).size() >= 3; }, 5s));
        EXPECT_EQ(statuses_of(service, sent->order_id), job_statuses) << sent->event << "; " << said();
    }
    EXPECT_EQ(statuses_of(service, receipt->order_id + "-hello"), std::vector<std::string> { "received@" })
        << "the event without target printers is only received";
    EXPECT_TRUE(statuses_of(service, "deep").empty()) << "a refused event was handled";

    // What the printer got: one raster each, as wide as the paper, with its lines of text (and
    // rules) inside the margins from the top to the bottom, a heading in large type first; the
    // receipt (about 34 lines) has many more than the ticket (about 20).
    struct Expected {
        char const* name;
        std::size_t least_lines;
        std::size_t most_lines;
    };
    Expected const expected[] = { { "receipt", 28, 42 }, { "ticket", 15, 26 } };
    constexpr std::uint32_t large_type_height = 20;
    auto const jobs = printer->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        auto const decoded = tavrel::escpos::decode(jobs[i]);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        auto const png = output / (std::string(expected[i].name) + ".png");
        ASSERT_TRUE(tavrel::escpos::write_png(png, decoded->raster, decoded->width, decoded->height).has_value());
        EXPECT_EQ(decoded->width, paper_width) << png;
        auto const ink = ink_of(*decoded);
        EXPECT_FALSE(ink.in_margins) << "ink in the side margins of " << png;
        EXPECT_GE(ink.bands.size(), expected[i].least_lines) << png;
        EXPECT_LE(ink.bands.size(), expected[i].most_lines) << png;
        ASSERT_FALSE(ink.bands.empty());
        EXPECT_LT(ink.bands.front().first, 4 * page_margin) << "the first line starts below the top margin in " << png;
        EXPECT_GE(ink.bands.front().second - ink.bands.front().first, large_type_height) << "the heading is not in large type in " << png;
        EXPECT_GT(ink.bands.back().second, decoded->height - 8 * page_margin) << "the last line ends far above the bottom in " << png;
    }

    world.stop();
}

// A rush: 200 receipts published at once. The page draws one at a time, and each render's wait
// starts only once the page has it, so every receipt prints once and none fails for waiting its
// turn, however long the page takes for all of them.
TEST(EndToEnd, ARushOfReceiptsPrintsEachOnceAndNoneFails)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X display (xvfb-run)";
    constexpr int rush = 200;
    SignedInAgent world;
    ASSERT_NO_FATAL_FAILURE(world.start());
    ASSERT_NO_FATAL_FAILURE(world.choose_organization());
    auto& demo = *world.demo;
    auto& service = demo.service();

    // The first receipt lets the demo learn this device and gives the targets of the rest.
    auto const first = demo.send_print(PrintKind::Receipt);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(world.printer->wait_for_jobs(1, job_limit)) << "the first receipt was not printed; " << world.said();
    auto const& organization = demo.organizations().front();
    auto const targets = first->payload.at("targetPrinters");
    // Its last report may still be on its way; the rush's reports are counted after it.
    ASSERT_TRUE(eventually([&] { return statuses_of(service, first->order_id).size() == 3; }, job_limit)) << world.said();

    auto const reports_before = service.print_status_reports().size();
    for (int i = 1; i <= rush; ++i) {
        auto const order = "rush-" + std::to_string(i);
        service.publish_event(Demo::printer_channel(organization), "print.receipt",
            tavrel::test_service::demo_receipt_payload(organization, order, std::to_string(i), targets, "2024-05-01T10:00:00.000Z"));
    }
    // Three reports for each: received, printing, and completed or failed. The limit only ends a
    // stalled agent; the page takes a fraction of it for the whole rush.
    ASSERT_TRUE(service.wait_for_print_status_reports(reports_before + 3 * rush, 10min))
        << service.print_status_reports().size() - reports_before << " of " << 3 * rush << " reports; " << world.said();

    std::map<std::string, std::vector<std::string>> failures;
    int completed_once = 0;
    for (int i = 1; i <= rush; ++i) {
        auto const statuses = statuses_of(service, "rush-" + std::to_string(i));
        if (statuses == std::vector<std::string> { "received@", "printing@Receipt", "completed@Receipt" })
            ++completed_once;
        else
            failures.emplace("rush-" + std::to_string(i), statuses);
    }
    EXPECT_EQ(completed_once, rush) << ::testing::PrintToString(failures);
    EXPECT_TRUE(world.printer->wait_for_jobs(1 + rush, job_limit));
    EXPECT_EQ(world.printer->jobs().size(), 1u + rush) << "a receipt printed more than once";
    world.stop();
}

} // namespace
