#pragma once

// The render round trip: the page draws every print job. A render waits for its turn at the page
// (the page draws one job at a time), registers a pending render under a fresh job id, asks the
// page with the event printRender and waits for the answer (complete_render delivers it), decodes
// the raster and hands it to the print system; then the job is followed until the print system
// has finished it.

#include <tavrel/jobs/print_service.h>
#include <tavrel/jobs/render_queue.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::jobs {

// The argument of a test print: the kind to render and its payload.
struct PrintTestParams {
    std::string type;
    nlohmann::json payload;
};

// "Tavrel {kind}": the spooler document name of every print.
std::string document_name(std::string_view kind);

// One render on the page, at `place` in its queue, and its raster handed to the print system as
// one job on `printer_name`. The result is the job the print system has taken; the error text
// says what failed.
runtime::Task<Result<printer_access::SpoolerJob>> render_and_submit(std::shared_ptr<PrintService> service,
    std::string kind, nlohmann::json const& payload, std::string printer_name, RenderPlace place);

// Follows a job that the print system has taken until it says the job is done. A job it cannot
// print, or has not printed within the print wait, is cancelled and fails with its reason.
runtime::Task<Result<void>> wait_until_printed(std::shared_ptr<PrintService> service, printer_access::SpoolerJob job);

// render_and_submit behind every render asked for before it, then wait_until_printed: it
// succeeds only once the print system says the job is done.
runtime::Task<Result<void>> render_and_print(std::shared_ptr<PrintService> service,
    std::string kind, nlohmann::json const& payload, std::string printer_name);

// Hands the page's answer to the render that waits for it; an answer for a job that is not
// pending is logged and dropped.
void complete_render(PrintService& service, RenderResult result);

// The test print: the same round trip on the default printer, without checks or reports.
runtime::Task<Result<void>> print_test_job(std::shared_ptr<PrintService> service,
    std::string type, nlohmann::json payload);

} // namespace tavrel::jobs
