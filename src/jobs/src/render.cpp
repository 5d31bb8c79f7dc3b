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

// Follows a job that the print system has taken until it says the job is done, or that it cannot
// print it, or until the print wait has passed. A job that failed or ran out of time is cancelled,
// so that it cannot come out later as a duplicate of the reprint it leads to. Each look is one
// short blocking call; between looks the task sleeps on a timer and holds no thread.
runtime::Task<Result<void>> wait_until_printed(std::shared_ptr<PrintService> service,
    printer_access::SpoolerJob job)
{
    auto& runtime = service->runtime();
    auto const deadline = runtime::Clock::now() + service->settings().print_wait;
    std::string reason;
    for (;;) {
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
        auto const left = deadline - runtime::Clock::now();
        if (left <= runtime::Duration::zero()) {
            reason = "The print system did not finish the job in time";
            if (!progress->reason.empty())
                reason += ": " + progress->reason;
            break;
        }
        co_await runtime::sleep_for(std::min<runtime::Duration>(service->settings().job_poll_interval, left));
    }
    auto cancel = [job] { return printer_access::cancel_job(job); };
    if (!(co_await runtime.try_spawn_blocking(std::move(cancel))).value_or(false))
        runtime.spawn(cancel_until_answered(service, std::move(job)));
    co_return Failure(std::move(reason));
}

} // namespace

std::string document_name(std::string_view kind)
{
    return fmt::format("Tavrel {}", kind);
}

runtime::Task<Result<void>> render_and_print(std::shared_ptr<PrintService> service,
    std::string kind, nlohmann::json const& payload, std::string printer_name)
{
    auto const job_id = service_base::new_uuid_v4();
    auto channel = runtime::make_oneshot<RenderResult>();
    auto receiver = std::move(channel.second);
    service->pending_renders.with([&](auto& pending) { pending.insert_or_assign(job_id, std::move(channel.first)); });

    nlohmann::json request = nlohmann::json::object();
    request["data"] = payload;
    request["event"] = kind;
    request["jobId"] = job_id;
    if (auto emitted = service->app().emit_event("printRender", request); !emitted) {
        remove_pending(*service, job_id);
        co_return Failure(fmt::format("Failed to request render: {}", emitted.error()));
    }

    // The channel decides the race with the deadline. When the deadline wins but complete_render
    // has already taken the entry, its answer is in the channel (or about to be) and is taken:
    // the losing receive consumed nothing.
    auto answer = co_await runtime::timeout(service->settings().render_wait, receiver.receive());
    if (!answer) {
        if (remove_pending(*service, job_id))
            co_return Failure("Renderer did not respond in time");
        answer = co_await receiver.receive();
    }
    if (!*answer)
        co_return Failure("Render request was cancelled");

    auto& result = **answer;
    if (auto const* failed = std::get_if<RenderFailed>(&result))
        co_return Failure(failed->error);
    auto const& raster = std::get<RenderRaster>(result);
    auto bytes = service_base::decode_base64(raster.bitmap_base64);
    if (!bytes)
        co_return Failure(fmt::format("Invalid render output: {}", bytes.error()));

    auto print = [printer = std::move(printer_name), bytes = std::move(*bytes), width = raster.width,
                     height = raster.height, document = document_name(kind)] {
        return gdi::print_bitmap_job(printer, { bytes, width, height }, document);
    };
    auto printed = co_await service->runtime().try_spawn_blocking(std::move(print));
    if (!printed)
        co_return Failure(std::move(printed.error()));
    if (!*printed)
        co_return Failure(std::move(printed->error()));
    co_return co_await wait_until_printed(std::move(service), std::move(**printed));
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
