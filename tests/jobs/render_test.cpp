#include <tavrel/jobs/render.h>

#include <tavrel/service_base/base64.h>
#include <tavrel/escpos/decoder.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/receipt_printer/emulator.h>

#include <tavrel/printer_access/cups.h>
#include <tavrel/result/result.h>
#include <tavrel/test_cups/private_cupsd.h>

#include <cups/cups.h>

#include "cups_environment.h"
#include "jobs_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <mutex>
#include <deque>
#include <condition_variable>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::jobs::test {
namespace {

using tavrel::test::eventually;
using tavrel::test::private_cupsd;

// Upper bound on waiting for the emulated printer to receive its jobs.
constexpr auto job_limit = 20s;

// Each row holds one bit per column, so a row is width / 8 bytes. For example, 576 by 120 gives 72
// * 120 = 8640 bytes. The seed makes each picture repeatable.
std::vector<std::uint8_t> random_raster(std::uint32_t width, std::uint32_t height, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(width / 8 * height);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Builds the expected jobs log line at warning level, for comparison with new_records.
std::string warning(std::string_view message)
{
    return jobs_line(log::Level::Warn, message);
}

// The title of the newest job the scheduler knows, finished ones included.
std::optional<std::string> newest_job_title()
{
    cups_job_t* jobs = nullptr;
    // CUPS_WHICHJOBS_ALL includes completed and cancelled jobs, so a job the scheduler has already
    // finished is still found.
    int const count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    std::optional<std::string> title;
    int newest = 0;
    // The highest id is taken as the newest. A job without a title gives an empty string, and no
    // jobs at all gives an empty optional.
    for (int i = 0; i < count; ++i) {
        if (jobs[i].id > newest) {
            newest = jobs[i].id;
            title = jobs[i].title ? jobs[i].title : "";
        }
    }
    // The array returned by cupsGetJobs2 is freed here, after the title has been copied out.
    cupsFreeJobs(count, jobs);
    return title;
}

// The identifier of the newest job the scheduler knows, finished ones included.
std::optional<std::uint32_t> newest_job_id()
{
    cups_job_t* jobs = nullptr;
    int const count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    std::optional<std::uint32_t> newest;
    for (int i = 0; i < count; ++i) {
        // An empty result means the scheduler knows no job. Tests compare the value before and
        // after a print to tell whether a job was made.
        if (!newest || static_cast<std::uint32_t>(jobs[i].id) > *newest)
            newest = static_cast<std::uint32_t>(jobs[i].id);
    }
    cupsFreeJobs(count, jobs);
    return newest;
}

// Yields "<no job>" when there is no id or the scheduler does not know the id, so failure messages
// still read sensibly.
std::string job_state(std::optional<std::uint32_t> id)
{
    auto const job = id ? private_cupsd().job(*id) : std::nullopt;
    return job ? job->state : "<no job>";
}

// A width of 576 means 72 bytes per row, and raster must hold height rows of that size.
struct Picture {
    std::vector<std::uint8_t> raster;
    std::uint32_t width { 576 };
    std::uint32_t height { 0 };
};

// The answer repeats the request's jobId so the service can match it to its pending render. at()
// throws if the request has no jobId.
RenderRaster raster_answer(nlohmann::json const& request, Picture const& picture)
{
    return { request.at("jobId").get<std::string>(), service_base::encode_base64(picture.raster), picture.width, picture.height };
}

// Two renders asked for at once, as two jobs would: each a kind and the printer it prints on.
struct KindAndPrinter {
    std::string kind;
    std::string printer;
};
// Both renders are awaited together through operator&& from runtime::operators. Both results are
// returned, so one render's failure does not hide the other's outcome.
runtime::Task<std::pair<Result<void>, Result<void>>> render_two(
    std::shared_ptr<PrintService> service, KindAndPrinter first, KindAndPrinter second, nlohmann::json payload)
{
    using namespace runtime::operators;
    auto results = co_await (render_and_print(service, first.kind, payload, first.printer)
        && render_and_print(service, second.kind, payload, second.printer));
    co_return std::pair(std::get<0>(results), std::get<1>(results));
}

// A receipt printer behind the private scheduler, made afresh for every test, and the services
// with a render wait chosen by the test.
class Render : public JobsTest {
protected:
    // Removing every queue first keeps queues made by earlier tests out of this one. No default
    // printer is set here, which TestPrintWithoutDefaultPrinterEmitsNothing depends on.
    void SetUp() override
    {
        private_cupsd().remove_all_queues();
        receipt = receipt_printer::Emulator::start();
        private_cupsd().add_queue("Receipt", { .device_uri = receipt->device_uri() });
    }

    // The short test waits are kept except for render_wait, which is how long a render waits for
    // the page's answer once the request has gone out.
    void start(std::chrono::milliseconds render_wait = 300ms)
    {
        auto settings = short_waits();
        settings.render_wait = render_wait;
        make_services(std::nullopt, settings);
    }

    // The page answers every request with this picture, echoing the request's job id.
    void answer_with(Picture picture)
    {
        page.set_answer([picture = std::move(picture)](nlohmann::json const& request) -> std::optional<RenderResult> {
            return raster_answer(request, picture);
        });
    }

    // The page answers every request with a RenderFailed carrying this text and the request's job
    // id.
    void answer_with_failure(std::string error)
    {
        page.set_answer([error = std::move(error)](nlohmann::json const& request) -> std::optional<RenderResult> {
            return RenderFailed { request.at("jobId").get<std::string>(), error };
        });
    }

    // The new lines of the jobs target above debug level; the printer layer's debug line about
    // the spooler's job is not the render's.
    std::vector<std::string> new_records()
    {
        // Lines at DEBUG level are dropped, so tests expect only warnings and errors.
        auto lines = new_lines();
        std::erase_if(lines, [](std::string const& line) { return line.starts_with("[DEBUG]"); });
        return lines;
    }

    std::size_t pending_count() const
    {
        // The count is read through the guarded pending_renders. Tests expect 0 after each render,
        // which shows the entry was removed on success, failure and timeout alike.
        return print->pending_renders.with([](auto const& pending) { return pending.size(); });
    }

    // The only job `printer` received, decoded; it must match `picture`.
    void expect_printed(receipt_printer::Emulator const& printer, Picture const& picture)
    {
        // The scheduler hands the job to the printer asynchronously, so the test waits for it
        // before reading jobs.
        ASSERT_TRUE(printer.wait_for_jobs(1, job_limit)) << "the printer received no job";
        auto const jobs = printer.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        auto decoded = escpos::decode(jobs.front());
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->width, picture.width);
        EXPECT_EQ(decoded->height, picture.height);
        // Comparing with == inside EXPECT_TRUE makes a mismatch print only the message, not both
        // byte vectors.
        EXPECT_TRUE(decoded->raster == picture.raster) << "the printed raster differs from the page's answer";
    }

    std::unique_ptr<receipt_printer::Emulator> receipt;
    // Sent to the page unchanged as the request's "data" field.
    nlohmann::json const payload = {
        { "organizationId", "org-1" },
        { "orderId", "A-17" },
        { "items", nlohmann::json::array({ "Pho", "Jasmine tea" }) },
    };
};

TEST_F(Render, RasterAnswerPrintsOneDocumentOnThePrinter)
{
    start();
    Picture const picture { random_raster(576, 120, 1), 576, 120 };
    answer_with(picture);

    // run drives the coroutine to completion on the test's runtime.
    auto result = run(render_and_print(print, "receipt", payload, "Receipt"));
    ASSERT_TRUE(result) << result.error();
    // Done means the scheduler has finished the job, not merely taken it.
    EXPECT_EQ(job_state(newest_job_id()), "completed");

    auto const requests = page.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests.front();
    // The request carries exactly three keys: event, data and jobId.
    EXPECT_EQ(request.size(), 3u) << request.dump();
    EXPECT_EQ(request.value("event", ""), "receipt");
    EXPECT_EQ(request.value("data", nlohmann::json()), payload);
    // The job id must have the lowercase version-4 UUID form: the version digit is 4 and the
    // variant digit is one of 8, 9, a or b.
    static std::regex const uuid_v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    auto const job_id = request.value("jobId", "");
    EXPECT_TRUE(std::regex_match(job_id, uuid_v4)) << "job id " << job_id;

    expect_printed(*receipt, picture);
    // The scheduler's job title is built from the render kind "receipt".
    EXPECT_EQ(newest_job_title(), "Tavrel receipt");
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(new_records(), std::vector<std::string> {});
}

TEST_F(Render, FailedAnswerIsTheJobsError)
{
    start();
    answer_with_failure("Render returned no data");

    auto result = run(render_and_print(print, "bill", payload, "Receipt"));
    ASSERT_FALSE(result);
    // The page's failure text becomes the render's error unchanged, and nothing reaches the
    // printer.
    EXPECT_EQ(result.error(), "Render returned no data");
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_TRUE(receipt->jobs().empty());
}

TEST_F(Render, UnansweredRenderTimesOutAndALateAnswerIsUnknown)
{
    start(300ms);
    // Records every printRenderCancel emission, so the test can see whether the page was told to
    // stop drawing.
    events.record(*application, "printRenderCancel");
    auto const began = std::chrono::steady_clock::now();
    auto result = run(render_and_print(print, "receipt", payload, "Receipt"));
    auto const waited = std::chrono::steady_clock::now() - began;

    ASSERT_FALSE(result);
    // The page here has no answer set, so the render runs out its full 300 ms wait.
    EXPECT_EQ(result.error(), "Renderer did not respond in time");
    EXPECT_EQ(events.payloads("printRenderCancel").size(), 1u) << "the page was not told";
    // The render must not give up before its render_wait has passed.
    EXPECT_GE(waited, 300ms) << "gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_EQ(pending_count(), 0u);

    auto const requests = page.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The late answer arrives after the entry has gone, so it is logged as a result for an unknown
    // job and nothing is printed.
    complete_render(*print, raster_answer(requests.front(), { random_raster(576, 8, 2), 576, 8 }));
    EXPECT_EQ(new_records(), std::vector<std::string> {
                               warning("[print-jobs] Render result for unknown job " + requests.front().value("jobId", "")) });
    EXPECT_TRUE(receipt->jobs().empty());
}

// A render given up at its limit is cancelled on the page, and the render that waited behind it
// gets the page, and its own full wait, only then: the page's first render is never answered,
// the second at once.
TEST_F(Render, AGivenUpRenderIsCancelledOnThePageAndTheNextStillHasItsWholeWait)
{
    start(500ms);
    events.record(*application, "printRenderCancel");
    Picture const picture { random_raster(576, 16, 7), 576, 16 };
    int asked = 0;
    std::size_t cancels_before_second = 0;
    // The first request gets no answer (nullopt). The second notes how many cancels had been
    // emitted when it arrived, and is then answered.
    page.set_answer([&](nlohmann::json const& request) -> std::optional<RenderResult> {
        if (++asked == 1)
            return std::nullopt;
        cancels_before_second = events.payloads("printRenderCancel").size();
        return raster_answer(request, picture);
    });

    // Two renders of the same kind on the same printer, so only the queue decides which one
    // reaches the page first.
    auto const [unanswered, answered] = run(render_two(print, { "receipt", "Receipt" }, { "receipt", "Receipt" }, payload));

    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), "Renderer did not respond in time");
    ASSERT_TRUE(answered) << answered.error();
    expect_printed(*receipt, picture);

    auto const requests = page.requests();
    ASSERT_EQ(requests.size(), 2u);
    // One cancel before the second request shows that the second went to the page only after the
    // first had been given up.
    EXPECT_EQ(cancels_before_second, 1u) << "the second render went to the page before the first was given up";
    // The cancel payload is JSON holding only the first request's job id.
    auto const cancel = nlohmann::json { { "jobId", requests.front().value("jobId", "") } }.dump();
    EXPECT_EQ(events.payloads("printRenderCancel"), std::vector<std::string> { cancel });
    EXPECT_EQ(pending_count(), 0u);
}

// A rush: many renders asked for at once, to a page that takes a while for each and draws one
// at a time. Together they take longer than one render's wait, yet none fails: each wait starts
// only once the page has the request.
TEST_F(Render, ARushOfRendersFailsNoneForWaitingItsTurn)
{
    constexpr int rush = 40;
    // 40 renders at 100 ms each take 4 s, twice the 2 s render wait.
    constexpr auto drawing = 100ms; // the page's time for each, so the rush takes 4 s
    start(2s);
    Picture const picture { random_raster(576, 8, 9), 576, 8 };

    // The page: each request is drawn in turn on a thread of its own, as the page's own queue does.
    std::mutex mutex;
    std::condition_variable heard;
    std::deque<nlohmann::json> waiting;
    bool closing = false;
    // The answer callback only queues the request and stays silent. The drawer thread answers
    // later through complete_render, one request at a time.
    page.set_answer([&](nlohmann::json const& request) -> std::optional<RenderResult> {
        std::lock_guard lock(mutex);
        waiting.push_back(request);
        heard.notify_one();
        return std::nullopt;
    });
    std::thread drawer([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            // The predicate guards against spurious wakeups and against a notify sent before this
            // thread began waiting.
            heard.wait(lock, [&] { return closing || !waiting.empty(); });
            // Closing is set only after every render has returned, so by then no request is left
            // to draw.
            if (closing)
                return;
            auto const request = std::move(waiting.front());
            waiting.pop_front();
            // The lock is released before drawing, so the answer callback can queue new requests
            // while a drawing is in progress.
            lock.unlock();
            std::this_thread::sleep_for(drawing);
            complete_render(*print, raster_answer(request, picture));
        }
    });

    std::vector<std::future<Result<void>>> renders;
    for (int i = 0; i < rush; ++i)
        renders.push_back(std::async(std::launch::async, [&] { return run(render_and_print(print, "receipt", payload, "Receipt")); }));
    std::vector<std::string> failures;
    for (auto& render : renders) {
        auto const result = render.get();
        if (!result)
            failures.push_back(result.error());
    }
    {
        // Closing is set under the mutex, so the drawer cannot check its predicate between the
        // store and the notify and then miss the wakeup.
        std::lock_guard lock(mutex);
        closing = true;
        heard.notify_one();
    }
    drawer.join();

    EXPECT_EQ(failures, std::vector<std::string> {});
    // Exactly 40 requests show that no render was asked for twice.
    EXPECT_EQ(page.requests().size(), static_cast<std::size_t>(rush)) << "a render was asked for twice";
    EXPECT_TRUE(receipt->wait_for_jobs(rush, job_limit));
    EXPECT_EQ(receipt->jobs().size(), static_cast<std::size_t>(rush));
}

TEST_F(Render, SecondAnswerWithTheSameIdIsUnknown)
{
    start();
    Picture const picture { random_raster(576, 24, 3), 576, 24 };
    // The callback completes the render itself before returning a failure with the same id. The
    // success arrives first, so the failure finds no entry.
    page.set_answer([&](nlohmann::json const& request) -> std::optional<RenderResult> {
        complete_render(*print, raster_answer(request, picture));
        return RenderFailed { request.at("jobId").get<std::string>(), "too late" };
    });

    auto result = run(render_and_print(print, "receipt", payload, "Receipt"));
    ASSERT_TRUE(result) << result.error();
    expect_printed(*receipt, picture);
    auto const job_id = page.requests().front().value("jobId", "");
    EXPECT_EQ(new_records(), std::vector<std::string> { warning("[print-jobs] Render result for unknown job " + job_id) });
}

TEST_F(Render, AnswerForAnIdNeverIssuedOnlyWarns)
{
    start();
    // 72 zero bytes make one row of width 576. The empty job id shows that an empty id is also
    // just an unknown job.
    std::vector<RenderResult> const answers {
        RenderRaster { "never-issued", service_base::encode_base64(std::string(72, '\0')), 576, 1 },
        RenderFailed { "", "Render returned no data" },
    };
    for (auto const& answer : answers)
        complete_render(*print, answer);

    EXPECT_EQ(new_records(), (std::vector<std::string> {
                               warning("[print-jobs] Render result for unknown job never-issued"),
                               warning("[print-jobs] Render result for unknown job "),
                           }));
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_TRUE(receipt->jobs().empty());
}

TEST_F(Render, Base64ThatIsNotStandardIsInvalidOutput)
{
    start();
    // Each text is rejected by the strict base64 decoder, which the loop checks before comparing
    // the error.
    std::vector<std::string> const texts {
        "AA",             // padding left out
        "AAAA\nAAAA",     // a line break inside
        "AAAA AAAA",      // a blank inside
        "-_-_",           // the URL-safe alphabet
        "AA===",          // padding beyond the block
    };
    for (auto const& text : texts) {
        SCOPED_TRACE(text);
        // Width 8 and height 1 would need one byte, so only the encoding makes these answers fail.
        page.set_answer([&text](nlohmann::json const& request) -> std::optional<RenderResult> {
            return RenderRaster { request.at("jobId").get<std::string>(), text, 8, 1 };
        });
        auto result = run(render_and_print(print, "receipt", payload, "Receipt"));
        ASSERT_FALSE(result);
        auto const decoded = service_base::decode_base64(text);
        ASSERT_FALSE(decoded);
        // The render's error is a fixed prefix followed by the decoder's own message.
        EXPECT_EQ(result.error(), "Invalid render output: " + decoded.error());
    }
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_TRUE(receipt->jobs().empty());
}

// The page draws one job at a time: the second render is asked for only once the first is
// answered, and each answer, matched by its job id, prints on its own printer.
TEST_F(Render, TwoRendersGoToThePageOneAtATimeAndGetTheirOwnRaster)
{
    auto kitchen = receipt_printer::Emulator::start();
    private_cupsd().add_queue("Kitchen", { .device_uri = kitchen->device_uri() });
    // A 10 s wait keeps either render from timing out while the test answers them by hand.
    start(10s);
    std::map<std::string, Picture> const pictures {
        { "receipt", { random_raster(576, 40, 4), 576, 40 } },
        { "ticket", { random_raster(576, 64, 5), 576, 64 } },
    };

    auto rendered = std::async(std::launch::async,
        [&] { return run(render_two(print, { "receipt", "Receipt" }, { "ticket", "Kitchen" }, payload)); });

    // One request has gone out while the other render waits in render_queue, not yet emitted.
    ASSERT_TRUE(eventually([&] { return page.requests().size() == 1 && print->render_queue.waiting() == 1; }))
        << page.requests().size() << " requests, " << print->render_queue.waiting() << " waiting";
    // Only the emitted render has a pending entry; the queued one has none yet.
    EXPECT_EQ(pending_count(), 1u);
    auto const first = page.requests().front();
    // The picture is chosen by the request's event, so each answer matches its request whichever
    // render reached the page first.
    complete_render(*print, raster_answer(first, pictures.at(first.value("event", ""))));

    ASSERT_TRUE(eventually([&] { return page.requests().size() == 2; })) << "the second render was not asked for";
    auto const second = page.requests().back();
    EXPECT_NE(second.value("event", ""), first.value("event", ""));
    EXPECT_NE(second.value("jobId", ""), first.value("jobId", ""));
    complete_render(*print, raster_answer(second, pictures.at(second.value("event", ""))));

    auto const [receipt_printed, ticket_printed] = rendered.get();
    ASSERT_TRUE(receipt_printed) << receipt_printed.error();
    ASSERT_TRUE(ticket_printed) << ticket_printed.error();
    expect_printed(*receipt, pictures.at("receipt"));
    expect_printed(*kitchen, pictures.at("ticket"));
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(print->render_queue.waiting(), 0u);
}

TEST_F(Render, AnswerReadyWhenTheDeadlinePassesIsTaken)
{
    // With no wait at all the deadline and the answer, given while the request was emitted, are
    // both ready at once; whichever the race picks, the answer wins.
    start(0ms);
    Picture const picture { random_raster(576, 16, 6), 576, 16 };
    answer_with(picture);

    auto result = run(render_and_print(print, "receipt", payload, "Receipt"));
    ASSERT_TRUE(result) << result.error();
    expect_printed(*receipt, picture);
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(Render, EmissionFailureFailsTheRenderAndLeavesNoEntry)
{
    start();
    // "\xe9" on its own is not valid UTF-8, so the payload cannot be serialised for the page.
    nlohmann::json const not_utf8 = { { "note", "caf\xe9" } };

    auto result = run(render_and_print(print, "receipt", not_utf8, "Receipt"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to request render: ")) << result.error();
    // The failure happens before anything reaches the page, and no pending entry is left behind.
    EXPECT_TRUE(page.requests().empty());
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(Render, DiscardedEntryCancelsTheRender)
{
    start(10s);
    // Emptying pending_renders while the render waits throws its entry away. The render then fails
    // as cancelled instead of running out its 10 s wait.
    page.set_answer([this](nlohmann::json const&) -> std::optional<RenderResult> {
        print->pending_renders.set({});
        return std::nullopt;
    });

    auto result = run(render_and_print(print, "receipt", payload, "Receipt"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Render request was cancelled");
}

TEST_F(Render, PrintFailuresPassThroughUnchanged)
{
    start();
    struct Row {
        std::string printer;
        std::uint64_t width;
        std::string error;
    };
    std::vector<Row> const rows {
        { "Nowhere", 576, "Printer not found: Nowhere" },
        { "Receipt", 100, "Bitmap width 100 is not a multiple of 8" },
        // The page's own sizes, however large, are the ones the texts name.
        { "Receipt", 4294967296, "Bitmap width 4294967296 is too large" },
        { "Receipt", 18446744073709551615u, "Bitmap width 18446744073709551615 is not a multiple of 8" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.printer);
        // Each answer is 4 rows, with rows capped at 72 bytes so huge widths allocate little. For
        // example, 100 gives 12 * 4 = 48 bytes, and 4294967296 gives 72 * 4 = 288.
        auto const bytes = std::min<std::uint64_t>(row.width / 8, 72) * 4;
        // row is captured by reference; it lives for the whole iteration that uses the answer.
        page.set_answer([&row, bytes](nlohmann::json const& request) -> std::optional<RenderResult> {
            return RenderRaster { request.at("jobId").get<std::string>(), service_base::encode_base64(std::vector<std::uint8_t>(bytes)), row.width, 4 };
        });
        auto result = run(render_and_print(print, "receipt", payload, row.printer));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
    }
    EXPECT_TRUE(receipt->jobs().empty());
}

TEST_F(Render, TestPrintWithoutDefaultPrinterEmitsNothing)
{
    start();
    // Guards the test's premise: SetUp set no default printer.
    ASSERT_EQ(printer_access::default_printer_name(), std::nullopt) << "the scheduler names a default printer";

    auto result = run(print_test_job(print, "receipt", payload));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No default printer");
    // A test print with no default printer fails before any request goes to the page.
    EXPECT_TRUE(page.requests().empty());
}

TEST_F(Render, TestPrintRendersOnTheDefaultPrinter)
{
    // The default is set before the services are built.
    private_cupsd().set_default("Receipt");
    start();
    Picture const picture { random_raster(576, 32, 7), 576, 32 };
    answer_with(picture);

    auto result = run(print_test_job(print, "receipt", payload));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(job_state(newest_job_id()), "completed");
    auto const requests = page.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().value("event", ""), "receipt");
    EXPECT_EQ(requests.front().value("data", nlohmann::json()), payload);
    expect_printed(*receipt, picture);
    EXPECT_EQ(newest_job_title(), "Tavrel receipt");
    EXPECT_EQ(new_records(), std::vector<std::string> {});
}

TEST_F(Render, TestPrintPassesItsTypeThroughUnchanged)
{
    private_cupsd().set_default("Receipt");
    start();
    answer_with_failure("Unknown print type: print.receipt");

    auto result = run(print_test_job(print, "print.receipt", payload));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unknown print type: print.receipt");
    ASSERT_EQ(page.requests().size(), 1u);
    // The type reaches the page as the event, unchanged.
    EXPECT_EQ(page.requests().front().value("event", ""), "print.receipt");
}


// A job that the print system cannot print, or does not finish in time, fails with the print
// system's reason and is cancelled, so that it cannot come out later beside its reprint.
struct UnprintedCase {
    std::string name;
    receipt_printer::Behaviour behaviour { receipt_printer::Behaviour::Print };
    // The device URI is read before the emulator is destroyed, so the queue points where nothing
    // listens.
    bool printer_off { false };   // the emulator is gone: nothing listens on the queue's port
    bool driver_queue { false };  // a driver queue, which gets the PDF page
    bool pause_queue { false };   // cupsdisable before the print
    // During says what the test does while the print runs, or just before it for NoScheduler and
    // SilentScheduler.
    enum class During { Nothing, CancelFromOutside, StopScheduler, NoScheduler, SilentScheduler } during { During::Nothing };
    // When set, the case goes through print_test_job on the default printer instead of
    // render_and_print.
    bool test_print { false };
    std::uint32_t rows { 40 };
    std::chrono::milliseconds print_wait { 60s };
    // The error must start with this text. An empty text accepts any reason.
    std::string reason_start;
    // Whether the scheduler is expected to have a job newer than the one seen before the print.
    bool job_made { true };
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(UnprintedCase const& row, std::ostream* out)
{
    *out << row.name;
}

// Where the scheduler's socket was, one that takes connections and never answers them, as a
// socket held open for a scheduler that does not start would.
class SilentScheduler {
public:
    // The socket binds and listens but never accepts, so connections wait in the backlog with no
    // reply.
    explicit SilentScheduler(std::filesystem::path path)
        : m_path(std::move(path))
        , m_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The path is cut to fit sun_path, and the zero-initialised address keeps it terminated.
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_socket, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(m_socket, 64), 0) << std::strerror(errno);
        // A 300 ms answer limit keeps these cases short; the destructor sets it back to 10 s.
        printer_access::cups::set_answer_limit(300ms);
    }
    ~SilentScheduler()
    {
        printer_access::cups::set_answer_limit(10s);
        ::close(m_socket);
        // The socket file is removed so the restarted scheduler can bind the same path.
        std::filesystem::remove(m_path);
    }
    SilentScheduler(SilentScheduler const&) = delete;
    SilentScheduler& operator=(SilentScheduler const&) = delete;

private:
    std::filesystem::path m_path;
    int m_socket;
};

// The Render fixture's SetUp still runs first; each case then replaces its queue.
class Unprinted : public Render, public ::testing::WithParamInterface<UnprintedCase> { };

TEST_P(Unprinted, FailsWithThePrintSystemsReasonAndIsCancelled)
{
    auto const& row = GetParam();
    auto& cupsd = private_cupsd();
    // Drops the Receipt queue from SetUp so it can be added again with this case's device and PPD.
    cupsd.remove_all_queues();
    std::unique_ptr<receipt_printer::Emulator> printer = receipt_printer::Emulator::start({
        .behaviour = row.behaviour,
        .reset_after = 1000,
    });
    auto const device = printer->device_uri();
    if (row.printer_off)
        printer.reset();
    std::optional<std::filesystem::path> ppd;
    if (row.driver_queue) {
        ppd = folder.path() / "writer.ppd";
        test_cups::write_pdf_passthrough_ppd(*ppd, "Tavrel PDF Writer", 203);
    }
    cupsd.add_queue("Receipt", { .device_uri = device, .ppd = ppd });
    cupsd.set_default("Receipt");
    if (row.pause_queue)
        cupsd.pause("Receipt");

    auto settings = short_waits();
    // A 20 s render wait keeps the render from being the failure. Only the print wait comes from
    // the case.
    settings.render_wait = 20s;
    settings.print_wait = row.print_wait;
    settings.job_poll_interval = 20ms;
    make_services(std::nullopt, settings);
    Picture const picture { random_raster(576, row.rows, 8), 576, row.rows };
    answer_with(picture);

    // A newest id that differs from this one afterwards means the print made a job.
    auto const jobs_before = newest_job_id();
    std::optional<SilentScheduler> silent;
    // The scheduler is stopped before the print in both cases; SilentScheduler then takes over its
    // socket path.
    if (row.during == UnprintedCase::During::NoScheduler || row.during == UnprintedCase::During::SilentScheduler)
        cupsd.stop();
    if (row.during == UnprintedCase::During::SilentScheduler)
        silent.emplace(cupsd.socket_path());
    // The print runs on another thread, so the test can act while the job is in progress.
    auto printed = std::async(std::launch::async, [&] {
        return row.test_print ? run(print_test_job(print, "receipt", payload)) : run(render_and_print(print, "receipt", payload, "Receipt"));
    });
    // A zero wait checks whether the print has ended without blocking.
    auto const ended = [&] { return printed.wait_for(0s) == std::future_status::ready; };

    // What happens to a job that the scheduler is printing: it is waited on, not slept on.
    if (row.during == UnprintedCase::During::CancelFromOutside || row.during == UnprintedCase::During::StopScheduler) {
        // Waits until either the print has already ended or a new job is processing. Only a job
        // still running is then cancelled or has its scheduler stopped.
        ASSERT_TRUE(eventually([&] { return ended() || (newest_job_id() != jobs_before && job_state(newest_job_id()) == "processing"); }))
            << "the job never reached the printer";
        if (!ended()) {
            if (row.during == UnprintedCase::During::CancelFromOutside)
                cupsd.cancel_job(*newest_job_id());
            else
                cupsd.stop();
        }
    }
    auto const result = printed.get();
    // The silent socket must be gone before the restart, which needs the same path.
    silent.reset();
    // Every case restarts the scheduler, so the job's state can be read afterwards.
    cupsd.restart();

    ASSERT_FALSE(result) << "reported printed";
    EXPECT_FALSE(result.error().empty()) << "failed without a reason";
    EXPECT_TRUE(result.error().starts_with(row.reason_start)) << "reason: " << result.error();
    auto const job = newest_job_id();
    // In these cases no scheduler ever took the job, so there is nothing to cancel.
    if (!row.job_made) {
        EXPECT_EQ(job, jobs_before) << "a job was made";
        return;
    }
    ASSERT_NE(job, jobs_before) << "no job was made";
    // The agent cancels it as soon as the scheduler answers again.
    EXPECT_TRUE(eventually([&] { return job_state(job) == "canceled"; })) << "the job is " << job_state(job);
    // Resuming the paused queue, then checking again, shows the cancelled job does not print once
    // the queue runs.
    if (row.pause_queue)
        cupsd.resume("Receipt");
    EXPECT_EQ(job_state(job), "canceled");
    // printer is empty in the case where it was switched off.
    if (printer)
        EXPECT_TRUE(printer->jobs().empty()) << "the printer printed it";
}

using During = UnprintedCase::During;
// The shared reason for cases whose job is still unfinished when print_wait runs out.
std::string const too_late = "The print system did not finish the job in time";

// ConnectionResetMidJob's 58000 rows of 72 bytes make 4,176,000 bytes.
INSTANTIATE_TEST_SUITE_P(Render, Unprinted,
    ::testing::Values(
        UnprintedCase { .name = "PausedQueue", .pause_queue = true, .reason_start = "The printer is stopped (paused)" },
        UnprintedCase { .name = "PausedQueueTestPrint", .pause_queue = true, .test_print = true, .reason_start = "The printer is stopped (paused)" },
        UnprintedCase { .name = "PausedDriverQueue", .driver_queue = true, .pause_queue = true, .reason_start = "The printer is stopped (paused)" },
        UnprintedCase { .name = "PrinterSwitchedOff", .printer_off = true, .print_wait = 1s, .reason_start = too_late },
        // 4 MB do not fit in the sockets' buffers: the reset meets the backend while it writes.
        UnprintedCase { .name = "ConnectionResetMidJob", .behaviour = receipt_printer::Behaviour::ResetAfter, .rows = 58000, .reason_start = "The job is held: Unable to write print data" },
        UnprintedCase { .name = "CancelledFromOutside", .behaviour = receipt_printer::Behaviour::Hold, .during = During::CancelFromOutside, .reason_start = "The job was cancelled" },
        UnprintedCase { .name = "HungPrinterTimesOut", .behaviour = receipt_printer::Behaviour::Hold, .print_wait = 1s, .reason_start = too_late },
        // A scheduler that is shutting down may still answer that it stops the job, so the
        // reason is either that, or that it did not come back in time; the job is cancelled
        // once it is back either way.
        UnprintedCase { .name = "SchedulerEndsWhileTheJobWaits", .behaviour = receipt_printer::Behaviour::Hold, .during = During::StopScheduler, .print_wait = 2s, .reason_start = "" },
        UnprintedCase { .name = "NoScheduler", .during = During::NoScheduler, .reason_start = "CUPS is not reachable at ", .job_made = false },
        UnprintedCase { .name = "SchedulerNeverAnswers", .during = During::SilentScheduler, .reason_start = "CUPS does not answer at ", .job_made = false }),
    [](auto const& info) { return info.param.name; });

} // namespace
} // namespace tavrel::jobs::test
