/*
 * Publishes print events through the loopback service's live stream and checks, on real parts,
 * which status reports the service records, which renders the page is asked for, what fallback
 * notice goes out and which raster each emulated printer decodes. Pipeline starts two
 * receipt-printer emulators, points the private scheduler's Kitchen and Front queues at them and
 * makes Front the default. A test sets the page's answer first, then calls connect(), and only
 * after that publishes. FailedReceipt reruns one single-target event under three setups that each
 * end in a failed report, and puts the shared scheduler back before any assertion can stop the
 * test.
 */
#include <tavrel/jobs/print_events.h>

#include <tavrel/auth/device_id.h>
#include <tavrel/service_base/base64.h>
#include <tavrel/escpos/decoder.h>
#include <tavrel/identity/identity.h>
#include <tavrel/receipt_printer/emulator.h>

#include "cups_environment.h"
#include "deep_json.h"
#include "jobs_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// The road of a print event on real parts: the loopback service publishes it on the live stream,
// the agent's listener turns it into a job, the page stand-in renders, the private scheduler
// prints through the socket backend on receipt-printer emulators, and the service records every
// status report.

namespace tavrel::jobs::test {
namespace {

using namespace std::chrono_literals;
using tavrel::test::private_cupsd;

// Upper bound for every wait in this file: for the live stream, for the service's reports and for
// a printer's job.
constexpr auto limit = 20s;
// Pixels per raster row. With one bit per pixel a row is 576 / 8 = 72 bytes, and printed_raster
// checks the decoded width against this value.
constexpr std::uint32_t width = 576;
// Rows per raster, so a whole raster is 72 × 40 = 2880 bytes.
constexpr std::uint32_t height = 40;
// The channel the listener subscribes to and the tests publish on; org-1 is the organization that
// sign_in() selects by default.
constexpr char const* channel = "organization:org-1:printer";

// Gives the same bytes for the same seed, because std::mt19937 is fully determined by its seed.
// Renders made with different seeds therefore differ, and each printer's capture can be matched to
// the render that produced it.
std::vector<std::uint8_t> random_raster(unsigned seed)
{
    std::mt19937 generator(seed);
    // Sized as width / 8 bytes per row times height rows, the layout the decoder's width and
    // height checks expect.
    std::vector<std::uint8_t> bytes(width / 8 * height);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Two emulators behind the private scheduler, which is shared by the whole process. Each test must
// reach a live stream through connect() before it publishes anything.
class Pipeline : public JobsTest {
protected:
    // Members are initialised before the constructor body runs, so both emulators are already
    // listening when their device URIs are given to the scheduler.
    std::unique_ptr<receipt_printer::Emulator> kitchen = receipt_printer::Emulator::start();
    std::unique_ptr<receipt_printer::Emulator> front = receipt_printer::Emulator::start();
    std::string device_id;

    // Removing every queue first stops queues left by earlier tests from being resolved. Front is
    // the default, so a target whose name has no queue falls back to it, as Patio does below.
    Pipeline()
    {
        auto& cupsd = private_cupsd();
        cupsd.remove_all_queues();
        cupsd.add_queue("Kitchen", { .device_uri = kitchen->device_uri() });
        cupsd.add_queue("Front", { .device_uri = front->device_uri() });
        cupsd.set_default("Front");
    }

    // Signed in with org-1 selected and the listener connected to the organization's channel.
    void connect()
    {
        // The stream is held for the whole test: an event sent to the live connection alone is
        // not replayed, so no idle reconnect on a loaded machine may come between.
        auto settings = short_waits();
        settings.realtime_timings.head_timeout = 5s;
        settings.realtime_timings.idle_timeout = 60s;
        // The address is left empty, so the account service talks to the loopback service.
        make_services(std::nullopt, std::move(settings));
        sign_in();
        // Read after sign-in, from the same data directory the agent uses. The targets and
        // report_body() then carry the id the agent compares against and reports.
        device_id = auth::get_or_create_device_id(data_dir);
        // The restart only starts the listener. Whether it actually connected is checked
        // separately by the wait below.
        run(restart_listener(print));
        // A publish made before this stream exists would be lost, because a live-only event is not
        // replayed.
        ASSERT_TRUE(service->wait_for_live_streams(channel, 1, limit)) << "the listener did not connect";
    }

    // Builds the exact body the service should record, with keys in sorted order. The error member
    // goes between deviceId and orderId only when it is non-empty. For example, ("Kitchen",
    // "failed", "x") gives
    // …"deviceId":"<id>","error":"x","orderId":"A-17","printerName":"Kitchen","status":"failed"….
    std::string report_body(std::string_view printer, std::string_view status, std::string_view error = {}) const
    {
        auto const error_member = error.empty() ? std::string() : fmt::format(R"("error":"{}",)", error);
        return fmt::format(
            R"({{"channel":"default","data":{{"deviceId":"{}",{}"orderId":"A-17","printerName":"{}","status":"{}"}},"event":"print.status"}})",
            device_id, error_member, printer, status);
    }

    // Bodies in the order the service recorded them. Each report must have been posted under
    // org-1.
    std::vector<std::string> report_bodies() const
    {
        std::vector<std::string> bodies;
        for (auto const& record : service->print_status_reports()) {
            EXPECT_EQ(record.organization_id, "org-1");
            bodies.push_back(record.body);
        }
        return bodies;
    }

    // The raster a printer was sent, decoded from its only job.
    std::vector<std::uint8_t> printed_raster(receipt_printer::Emulator const& printer, std::string_view name) const
    {
        EXPECT_TRUE(printer.wait_for_jobs(1, limit)) << name << " received no job";
        auto const jobs = printer.jobs();
        EXPECT_EQ(jobs.size(), 1u) << name;
        if (jobs.empty())
            return {};
        auto decoded = escpos::decode(jobs.front());
        EXPECT_TRUE(decoded) << name << ": " << decoded.error();
        if (!decoded)
            return {};
        EXPECT_EQ(decoded->width, width) << name;
        EXPECT_EQ(decoded->height, height) << name;
        return decoded->raster;
    }
};

// Three targets are sent: Kitchen on this device, Patio on this device under a "::till-2" suffix,
// and Kitchen on another device. Patio has no queue and falls back to Front, and the other
// device's target is skipped. That gives one received report plus a printing and a completed
// report for each of the two prints, five in all.
TEST_F(Pipeline, PublishedEventPrintsOnThisDevicesPrintersAndReportsEachStep)
{
    // Each render gets a raster of its own, so that every printer's capture shows which render
    // it printed.
    std::mutex mutex;
    // Guarded by the mutex, because renders and fallback notices may be delivered on runtime
    // threads.
    std::vector<std::vector<std::uint8_t>> rendered;
    page.set_answer([&](nlohmann::json const& request) -> std::optional<RenderResult> {
        std::lock_guard lock(mutex);
        // The seed is the render's position counted from 1. The first render uses seed 1 and the
        // second seed 2, so the two rasters differ.
        rendered.push_back(random_raster(static_cast<unsigned>(rendered.size() + 1)));
        return RenderRaster { request.at("jobId").get<std::string>(), service_base::encode_base64(rendered.back()), width, height };
    });
    std::vector<std::string> fallbacks;
    application->listen("printerFallback", [&](std::string const& payload) {
        std::lock_guard lock(mutex);
        fallbacks.push_back(payload);
    });
    connect();

    nlohmann::json const payload {
        { "organizationId", "org-1" },
        { "orderId", "A-17" },
        { "targetPrinters", {
            { { "deviceId", device_id }, { "name", "Kitchen" } },
            { { "deviceId", device_id + "::till-2" }, { "name", "Patio" } },
            { { "deviceId", "other-device" }, { "name", "Kitchen" } },
        } },
        { "items", { { { "name", "Num pang" }, { "quantity", 2 } } } },
    };
    // Published only after connect() has confirmed the live stream, so the event reaches the
    // listener.
    service->publish_event(channel, "print.receipt", payload);

    // Waits for the five reports worked out above.
    ASSERT_TRUE(service->wait_for_print_status_reports(5, limit)) << "reports: " << service->print_status_reports().size();
    auto const data_of = [](std::string const& body) { return nlohmann::json::parse(body).value("data", nlohmann::json()); };
    // The two prints run side by side, so their reports may interleave. in_print_order pairs each
    // printing report with its own final report before the comparison.
    EXPECT_EQ(in_print_order(report_bodies(), data_of), (std::vector<std::string> {
                                   report_body("", "received"),
                                   report_body("Kitchen", "printing"),
                                   report_body("Kitchen", "completed"),
                                   report_body("Front", "printing"),
                                   report_body("Front", "completed"),
                               }));

    // One render per resolved printer. The other device's target asks for none, and each request
    // carries the event's kind and the whole payload.
    auto const requests = page.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (auto const& request : requests) {
        EXPECT_EQ(request.value("event", ""), "receipt");
        EXPECT_EQ(request.value("data", nlohmann::json()), payload);
    }
    {
        std::lock_guard lock(mutex);
        // The fallback notice names both the queue used and the name that was asked for, as
        // compact JSON with sorted keys.
        EXPECT_EQ(fallbacks, std::vector<std::string> { R"({"fallbackName":"Front","requestedName":"Patio"})" });
        ASSERT_EQ(rendered.size(), 2u);
    }
    // Kitchen is expected to get the first render and Front the second, which follows the order of
    // the targets.
    EXPECT_EQ(printed_raster(*kitchen, "Kitchen"), rendered[0]) << "Kitchen did not print the first render";
    EXPECT_EQ(printed_raster(*front, "Front"), rendered[1]) << "Front did not print the second render";
}

// A print event for this device nested far deeper than any receipt, or with a byte-order mark in
// front of its JSON, is refused on its way in with the parse warning: the listener lives on and
// prints the next event.
TEST_F(Pipeline, OverDeepOrMarkedEventsAreRefusedAndTheNextOnePrints)
{
    // Every render is answered with the same seed-1 raster; only the valid event should ever get
    // this far.
    page.set_answer([&](nlohmann::json const& request) -> std::optional<RenderResult> {
        return RenderRaster { request.at("jobId").get<std::string>(), service_base::encode_base64(random_raster(1)), width, height };
    });
    connect();
    // The JSON object is left unclosed on purpose. event() can then append an items member before
    // closing both data and the envelope with "}}".
    auto const targets = fmt::format(R"({{"organizationId":"org-1","orderId":"A-17","targetPrinters":[{{"deviceId":"{}","name":"Kitchen"}}])",
        device_id);
    // For example, event("ev-bom", "") gives
    // {"id":"ev-bom","event":"print.receipt","channel":…,"data":{…targetPrinters…}}.
    auto const event = [&](std::string const& id, std::string const& extra) {
        return fmt::format(R"({{"id":"{}","event":"print.receipt","channel":"{}","data":{}{}}}}})", id, channel, targets, extra);
    };
    // The byte-order mark goes in front of the whole envelope, so the very first thing the stream
    // parser reads is not JSON.
    std::vector<std::string> refused { "\xEF\xBB\xBF" + event("ev-bom", "") };
    // One message per depth in over_deep_depths, each carrying an items member nested that deep.
    for (auto depth : tavrel::test::over_deep_depths)
        refused.push_back(event("ev-" + std::to_string(depth), R"(,"items":)" + tavrel::test::nested_arrays(depth)));
    // Each raw message must reach exactly the one live stream that connect() waited for.
    for (auto const& message : refused)
        EXPECT_EQ(service->send_to_live(channel, message), 1u);
    // Appending "}" closes the object, which gives a valid payload with no items; it is published
    // as an ordinary event.
    service->publish_event(channel, "print.receipt", nlohmann::json::parse(targets + "}"));

    // Only the valid event produces reports, three of them.
    ASSERT_TRUE(service->wait_for_print_status_reports(3, limit)) << "reports: " << service->print_status_reports().size();
    EXPECT_EQ(report_bodies(), (std::vector<std::string> {
                                   report_body("", "received"),
                                   report_body("Kitchen", "printing"),
                                   report_body("Kitchen", "completed"),
                               }));
    // A refused message must never reach rendering.
    EXPECT_EQ(page.requests().size(), 1u) << "a refused event was rendered";
    // The warnings come from the realtime target, not from jobs, so new_lines is asked for that
    // target.
    std::string const prefix = "[WARN][tavrel_printer_client_lib::realtime] [realtime] Failed to parse SSE data as JSON: ";
    std::vector<std::string> warnings;
    std::ranges::copy_if(new_lines(identity::log_target::realtime), std::back_inserter(warnings),
        [&](auto const& line) { return line.starts_with(prefix); });
    // The warnings come in the order the messages were sent: the byte-order mark first, then one
    // deep-nesting warning per depth.
    EXPECT_EQ(warnings, (std::vector<std::string> {
                            prefix + "a byte-order mark before the JSON value",
                            prefix + "JSON value nested deeper than 64 levels",
                            prefix + "JSON value nested deeper than 64 levels",
                        }));
    // Called only for its checks: exactly one job reached Kitchen, and it decodes at the expected
    // size.
    printed_raster(*kitchen, "Kitchen");
}

// A receipt for this device's Kitchen that cannot print: the service hears received, printing and
// failed with the reason, the log has the failure, nothing is left pending and nothing printed.
struct FailedReceiptCase {
    // The test name and the label PrintTo shows.
    std::string name;
    // When false, the render request is recorded but never answered, so the job's render_wait runs
    // out.
    bool page_answers { true };
    // Pauses Kitchen before connecting, so the print reaches a stopped printer.
    bool printer_paused { false };
    // Stops the scheduler after connecting, so the printer lookup itself fails.
    bool no_scheduler { false };
    // The start of the failed report's error. The rest may vary, such as the scheduler's address.
    std::string error_start;
};

// Lets gtest print a row by its name alone in failure messages.
void PrintTo(FailedReceiptCase const& row, std::ostream* out)
{
    *out << row.name;
}

// Each row of the table below runs as its own test of this suite.
class FailedReceipt : public Pipeline, public ::testing::WithParamInterface<FailedReceiptCase> { };

TEST_P(FailedReceipt, IsReportedAndLoggedWithItsReason)
{
    auto const& row = GetParam();
    // Answers with the seed-9 raster. Without this branch the page stays silent, and the 300 ms
    // render wait from short_waits ends the job.
    if (row.page_answers) {
        page.set_answer([](nlohmann::json const& request) -> std::optional<RenderResult> {
            return RenderRaster { request.at("jobId").get<std::string>(), service_base::encode_base64(random_raster(9)), width, height };
        });
    }
    if (row.printer_paused)
        private_cupsd().pause("Kitchen");
    connect();
    if (row.no_scheduler)
        private_cupsd().stop();
    nlohmann::json const payload {
        { "organizationId", "org-1" },
        { "orderId", "A-17" },
        { "targetPrinters", { { { "deviceId", device_id }, { "name", "Kitchen" } } } },
    };
    service->publish_event(channel, "print.receipt", payload);

    // The result is kept and not asserted yet, so that the scheduler is restarted and Kitchen
    // resumed before an assertion can return early. Later tests need the shared scheduler running
    // with no paused queue.
    auto const reported = service->wait_for_print_status_reports(3, limit);
    private_cupsd().restart();
    private_cupsd().resume("Kitchen");
    ASSERT_TRUE(reported) << "reports: " << service->print_status_reports().size();
    auto const bodies = report_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], report_body("", "received"));
    EXPECT_EQ(bodies[1], report_body("Kitchen", "printing"));
    // The error is taken from the failed body, and then the whole body is compared with one built
    // from that error. Everything except the error's tail must therefore match exactly.
    auto const failed = nlohmann::json::parse(bodies[2]);
    auto const error = failed["data"].value("error", "");
    EXPECT_TRUE(error.starts_with(row.error_start)) << bodies[2];
    EXPECT_EQ(bodies[2], report_body("Kitchen", "failed", error));

    // All three rows ask the page once, so the render is requested before the printer is reached.
    EXPECT_EQ(page.requests().size(), 1u);
    // A failure must be logged as an ERROR line, and there must be no success line.
    auto const lines = new_lines();
    EXPECT_NE(std::ranges::find(lines, "[ERROR][tavrel_printer_client_lib::jobs] [print-jobs] Failed to print receipt on Kitchen: " + error), lines.end())
        << "the failure was not logged";
    EXPECT_EQ(std::ranges::count_if(lines, [](auto const& line) { return line.find("printed successfully") != std::string::npos; }), 0);
    // No render may be left pending, including in the row whose render was never answered.
    EXPECT_TRUE(print->pending_renders.with([](auto const& pending) { return pending.empty(); })) << "a render is still pending";
    // Nothing may reach the emulator in any of the failure cases.
    EXPECT_TRUE(kitchen->jobs().empty()) << "the receipt was printed";
}

// Each row becomes its own test, named after its name field.
INSTANTIATE_TEST_SUITE_P(Pipeline, FailedReceipt,
    ::testing::Values(
        FailedReceiptCase { .name = "RenderNeverAnswered", .page_answers = false, .error_start = "Renderer did not respond in time" },
        FailedReceiptCase { .name = "PrinterPaused", .printer_paused = true, .error_start = "The printer is stopped (paused)" },
        // Without a scheduler no printer can be looked up; the target still ends with a report.
        FailedReceiptCase { .name = "NoScheduler", .no_scheduler = true, .error_start = "CUPS is not reachable at " }),
    [](auto const& info) { return info.param.name; });

} // namespace
} // namespace tavrel::jobs::test
