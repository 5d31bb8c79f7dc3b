#include <tavrel/jobs/render.h>

#include <tavrel/service_base/base64.h>
#include <tavrel/service_base/random.h>
#include <tavrel/gdi/print_job.h>
#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tavrel::jobs {

namespace {

using Failure = std::unexpected<std::string>;

// Takes a job's entry out of the pending renders; false when it was no longer there.
bool remove_pending(PrintService& service, std::string const& job_id)
{
    auto removed = service.pending_renders.with([&](auto& pending) { return pending.extract(job_id); });
    return !removed.empty();
}

// Tells the page that nobody waits for a render any more, so that it stops drawing it. The page
// goes on to the next request either way; a failed emission only costs the page the drawing.
void cancel_on_page(PrintService& service, std::string const& job_id)
{
    nlohmann::json payload = nlohmann::json::object();
    payload["jobId"] = job_id;
    (void)service.app().emit_event("printRenderCancel", payload);
}

// Cancels a job until the print system takes the cancel: one that does not answer now may come
// back with the job and print it. The retries run in a task of their own, so that the job's
// failure is reported at once.
runtime::Task<void> cancel_until_answered(std::shared_ptr<PrintService> service, printer_access::SpoolerJob job)
{
    auto& runtime = service->runtime();
    for (;;) {
        auto cancel = [job] { return printer_access::cancel_job(job); };
        if ((co_await runtime.try_spawn_blocking(std::move(cancel))).value_or(false))
            co_return;
        co_await runtime::sleep_for(service->settings().job_poll_interval);
    }
}

// Asks the page for one render and waits for its answer. The page is the caller's: the render
// wait runs from the moment the page has the request. A render given up is cancelled on the
// page too, so that the page does not go on drawing it while the next one waits.
runtime::Task<Result<RenderRaster>> ask_page(PrintService& service, std::string const& kind, nlohmann::json const& payload)
{
    auto const job_id = service_base::new_uuid_v4();
    auto channel = runtime::make_oneshot<RenderResult>();
    auto receiver = std::move(channel.second);
    service.pending_renders.with([&](auto& pending) { pending.insert_or_assign(job_id, std::move(channel.first)); });

    nlohmann::json request = nlohmann::json::object();
    request["data"] = payload;
    request["event"] = kind;
    request["jobId"] = job_id;
    if (auto emitted = service.app().emit_event("printRender", request); !emitted) {
        remove_pending(service, job_id);
        co_return Failure(fmt::format("Failed to request render: {}", emitted.error()));
    }

    // The channel decides the race with the deadline. When the deadline wins but complete_render
    // has already taken the entry, its answer is in the channel (or about to be) and is taken:
    // the losing receive consumed nothing.
    auto answer = co_await runtime::timeout(service.settings().render_wait, receiver.receive());
    if (!answer) {
        if (remove_pending(service, job_id)) {
            cancel_on_page(service, job_id);
            co_return Failure("Renderer did not respond in time");
        }
        answer = co_await receiver.receive();
    }
    if (!*answer) {
        cancel_on_page(service, job_id);
        co_return Failure("Render request was cancelled");
    }

    auto& result = **answer;
    if (auto* failed = std::get_if<RenderFailed>(&result))
        co_return Failure(std::move(failed->error));
    co_return std::move(std::get<RenderRaster>(result));
}

} // namespace

std::string document_name(std::string_view kind)
{
    return fmt::format("Tavrel {}", kind);
}

runtime::Task<Result<printer_access::SpoolerJob>> render_and_submit(std::shared_ptr<PrintService> service,
    std::string kind, nlohmann::json const& payload, std::string printer_name, RenderPlace place)
{
    auto turn = co_await service->render_queue.wait_for_turn(place);
    if (!turn)
        co_return Failure(std::move(turn.error()));
    auto raster = co_await ask_page(*service, kind, payload);
    // The page is free for the next render as soon as it has answered or been given up.
    turn->release();
    if (!raster)
        co_return Failure(std::move(raster.error()));

    auto bytes = service_base::decode_base64(raster->bitmap_base64);
    if (!bytes)
        co_return Failure(fmt::format("Invalid render output: {}", bytes.error()));
    auto print = [printer = std::move(printer_name), bytes = std::move(*bytes), width = raster->width,
                     height = raster->height, document = document_name(kind)] {
        return gdi::print_bitmap_job(printer, { bytes, width, height }, document);
    };
    auto printed = co_await service->runtime().try_spawn_blocking(std::move(print));
    if (!printed)
        co_return Failure(std::move(printed.error()));
    if (!*printed)
        co_return Failure(std::move(printed->error()));
    co_return std::move(**printed);
}

// A job that failed or ran out of time is cancelled, so that it cannot come out later as a
// duplicate of the reprint it leads to. Each look is one short blocking call; between looks the
// task sleeps on a timer and holds no thread. The first look comes a few milliseconds after the
// submission and the looks space out to an eighth of the time waited so far, so that a receipt's
// end is seen within a small fraction of its own time (a look costs the scheduler about a
// millisecond), while a job that waits for minutes costs a look every poll interval.
runtime::Task<Result<void>> wait_until_printed(std::shared_ptr<PrintService> service, printer_access::SpoolerJob job)
{
    auto& runtime = service->runtime();
    auto const& settings = service->settings();
    auto const submitted = runtime::Clock::now();
    auto const deadline = submitted + settings.print_wait;
    std::string reason;
    for (;;) {
        runtime::Duration const waited = runtime::Clock::now() - submitted;
        auto const spacing = std::min<runtime::Duration>(std::max<runtime::Duration>(waited / 8, settings.job_first_look),
            settings.job_poll_interval);
        co_await runtime::sleep_for(std::min<runtime::Duration>(spacing, std::max(deadline - runtime::Clock::now(), runtime::Duration::zero())));

        auto look = [job] { return printer_access::job_progress(job); };
        auto progress = co_await runtime.try_spawn_blocking(std::move(look));
        if (!progress) {
            reason = std::move(progress.error());
            break;
        }
        if (progress->state == printer_access::JobState::Printed)
            co_return Result<void> {};
        if (progress->state == printer_access::JobState::Failed) {
            reason = std::move(progress->reason);
            break;
        }
        if (runtime::Clock::now() >= deadline) {
            reason = "The print system did not finish the job in time";
            if (!progress->reason.empty())
                reason += ": " + progress->reason;
            break;
        }
    }
    auto cancel = [job] { return printer_access::cancel_job(job); };
    if (!(co_await runtime.try_spawn_blocking(std::move(cancel))).value_or(false))
        runtime.spawn(cancel_until_answered(service, std::move(job)));
    co_return Failure(std::move(reason));
}

runtime::Task<Result<void>> render_and_print(std::shared_ptr<PrintService> service,
    std::string kind, nlohmann::json const& payload, std::string printer_name)
{
    RenderPlace const place { service->render_queue.take_event_number(), 0 };
    auto job = co_await render_and_submit(service, std::move(kind), payload, std::move(printer_name), place);
    if (!job)
        co_return Failure(std::move(job.error()));
    co_return co_await wait_until_printed(std::move(service), std::move(*job));
}

void complete_render(PrintService& service, RenderResult result)
{
    auto const job_id = std::visit([](auto const& answer) { return answer.job_id; }, result);
    // The lock is released before the answer is sent.
    auto entry = service.pending_renders.with([&](auto& pending) { return pending.extract(job_id); });
    if (entry.empty()) {
        log::warn(identity::log_target::jobs, "[print-jobs] Render result for unknown job {}", job_id);
        return;
    }
    // A job that has just given up no longer receives; its answer is dropped here.
    (void)entry.mapped().send(std::move(result));
}

runtime::Task<Result<void>> print_test_job(std::shared_ptr<PrintService> service,
    std::string type, nlohmann::json payload)
{
    auto lookup = [] { return printer_access::default_printer_name(); };
    auto printer = co_await service->runtime().try_spawn_blocking(lookup);
    if (!printer)
        co_return Failure(std::move(printer.error()));
    if (!*printer)
        co_return Failure("No default printer");
    co_return co_await render_and_print(std::move(service), std::move(type), payload, std::move(**printer));
}

} // namespace tavrel::jobs
