#include <tavrel/jobs/print_events.h>

#include <tavrel/auth/device_id.h>
#include <tavrel/service_base/json.h>
#include <tavrel/service_base/url.h>
#include <tavrel/http/status.h>
#include <tavrel/identity/identity.h>
#include <tavrel/jobs/render.h>
#include <tavrel/log/log.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/oneshot.h>
#include <tavrel/runtime/sync.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

// A print job is one coroutine that reads top to bottom: its checks, the resolution on the
// blocking pool, then one render and submission per resolved printer, and last the end of each
// print, which a task of its own follows. Its reports go out in order on a chain of their own
// beside it, so that the service's answers never hold up a print. Nothing of a job is
// kept anywhere else, so jobs of several events run side by side without sharing state; the only
// shared parts are behind the account service, the pending-render map and the render queue,
// where the jobs' renders wait for the page in the order their events came.

namespace tavrel::jobs {

namespace {

constexpr std::string_view print_event_prefix = "print.";
constexpr std::string_view target_printer_record = "struct TargetPrinter";

// What a value is, as a typed reader names the value it did not expect: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_kind(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
        return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "unknown";
    }
}

std::unexpected<std::string> invalid_type(nlohmann::json const& value, std::string_view expected)
{
    return std::unexpected(fmt::format("invalid type: {}, expected {}", unexpected_kind(value), expected));
}

Result<std::string> read_text(nlohmann::json const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    return value.get<std::string>();
}

// One entry: an object whose other keys are ignored, or the array [deviceId, name]. The checks
// run in the order a field-by-field reader meets them: an object's keys in their (sorted) order,
// then the missing fields; an array's elements, then its length.
Result<TargetPrinter> read_target_printer(nlohmann::json const& entry)
{
    std::optional<std::string> device_id;
    std::optional<std::string> name;
    if (entry.is_object()) {
        for (auto const& [key, value] : entry.items()) {
            if (key != "deviceId" && key != "name")
                continue;
            auto text = read_text(value);
            if (!text)
                return forward_error(text);
            (key == "deviceId" ? device_id : name) = std::move(*text);
        }
        if (!device_id)
            return std::unexpected(std::string("missing field `deviceId`"));
        if (!name)
            return std::unexpected(std::string("missing field `name`"));
        return TargetPrinter { std::move(*device_id), std::move(*name) };
    }
    if (entry.is_array()) {
        std::vector<std::string> fields;
        for (std::size_t i = 0; i < std::min<std::size_t>(entry.size(), 2); ++i) {
            auto text = read_text(entry[i]);
            if (!text)
                return forward_error(text);
            fields.push_back(std::move(*text));
        }
        if (entry.size() < 2)
            return std::unexpected(fmt::format("invalid length {}, expected {} with 2 elements", entry.size(), target_printer_record));
        if (entry.size() > 2)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", entry.size()));
        return TargetPrinter { std::move(fields[0]), std::move(fields[1]) };
    }
    return invalid_type(entry, target_printer_record);
}

// The reports of one job go to the service one after the other, in the order the job made them,
// while the job itself goes on: a service that is slow to take a report holds up the job's later
// reports, never its prints. Each report waits for the one before it; one whose task was aborted
// lets the next go.
class ReportChain {
public:
    explicit ReportChain(runtime::Runtime& runtime)
        : m_runtime(runtime)
    {
    }

    void send(runtime::Task<void> report) { m_runtime.spawn(next_link(std::move(report))); }

    // Waits until every report made so far has been sent.
    runtime::Task<void> flushed()
    {
        auto const nothing = []() -> runtime::Task<void> { co_return; };
        co_await next_link(nothing());
    }

private:
    using Done = std::monostate;

    // The link is placed in the chain now, when it is made; it runs once the link before has.
    runtime::Task<void> next_link(runtime::Task<void> step)
    {
        auto [done, heard] = runtime::make_oneshot<Done>();
        auto previous = m_last.exchange(std::move(heard));
        return run_link(std::move(previous), std::move(step), std::move(done));
    }

    static runtime::Task<void> run_link(std::optional<runtime::OneShotReceiver<Done>> previous, runtime::Task<void> step,
        runtime::OneShotSender<Done> done)
    {
        if (previous)
            (void)co_await previous->receive();
        co_await std::move(step);
        (void)done.send({});
    }

    runtime::Runtime& m_runtime;
    runtime::Guarded<std::optional<runtime::OneShotReceiver<Done>>> m_last;
};

// The organization of the job and its order, read once the payload has been checked.
struct JobContext {
    std::shared_ptr<PrintService> service;
    std::string kind;
    auth::OrganizationInfo organization;
    std::string order_id;
    std::shared_ptr<ReportChain> reports;

    void report(std::string printer_name, std::string status, std::optional<std::string> error = {}) const
    {
        reports->send(report_print_status(service, organization, order_id, std::move(printer_name), std::move(status), std::move(error)));
    }
};

// The device id from its file, on the blocking pool (it may create the file).
runtime::Task<std::string> device_id_of(auth::AuthService& auth)
{
    auto read = [data_dir = auth.data_dir()] { return auth::get_or_create_device_id(data_dir); };
    co_return co_await auth.runtime().spawn_blocking(std::move(read));
}

// The targets of this device as printers, on the blocking pool. A resolution that failed leaves
// the job with no printer, as if none had matched.
runtime::Task<std::vector<ResolvedPrinter>> resolve_on_pool(auth::AuthService& auth, std::vector<TargetPrinter> targets)
{
    auto resolve = [targets = std::move(targets), data_dir = auth.data_dir()] {
        return resolve_target_printers(targets, auth::get_or_create_device_id(data_dir));
    };
    auto resolved = co_await auth.runtime().try_spawn_blocking(std::move(resolve));
    co_return resolved ? std::move(*resolved) : std::vector<ResolvedPrinter> {};
}

// Logs and reports how the print on one printer ended.
void report_end(JobContext const& job, std::string const& printer_name, Result<void> const& printed)
{
    if (printed) {
        log::info(identity::log_target::jobs, "[print-jobs] {} printed successfully on {}", job.kind, printer_name);
        job.report(printer_name, "completed");
    } else {
        log::error(identity::log_target::jobs, "[print-jobs] Failed to print {} on {}: {}", job.kind, printer_name, printed.error());
        job.report(printer_name, "failed", printed.error());
    }
}

// Follows a print that the print system has taken to its end and reports it; `ended` tells the
// job once the report is made.
runtime::Task<void> follow_print(JobContext job, std::string printer_name, printer_access::SpoolerJob spooled,
    runtime::OneShotSender<std::monostate> ended)
{
    auto const printed = co_await wait_until_printed(job.service, std::move(spooled));
    report_end(job, printer_name, printed);
    (void)ended.send({});
}

// Renders and submits on one resolved printer after its printing report. The wait for the print
// system to finish runs in a task of its own, so that a printer that is switched off holds up
// none of the job's other printers; the receiver says when that task has reported.
runtime::Task<std::optional<runtime::OneShotReceiver<std::monostate>>> print_on(
    JobContext const& job, nlohmann::json const& payload, ResolvedPrinter const& printer, RenderPlace place)
{
    if (printer.requested_name) {
        log::warn(identity::log_target::jobs, "[print-jobs] Target printer \"{}\" not found, using default", *printer.requested_name);
        nlohmann::json const fallback {
            { "fallbackName", printer.printer_name },
            { "requestedName", *printer.requested_name },
        };
        // The page only shows the fallback; the job goes on whether or not it heard of it.
        (void)job.service->app().emit_event("printerFallback", fallback);
    }

    job.report(printer.printer_name, "printing");
    auto submitted = co_await render_and_submit(job.service, job.kind, payload, printer.printer_name, place);
    if (!submitted) {
        report_end(job, printer.printer_name, std::unexpected(std::move(submitted.error())));
        co_return std::nullopt;
    }
    auto [ended, end_heard] = runtime::make_oneshot<std::monostate>();
    job.service->runtime().spawn(follow_print(job, printer.printer_name, std::move(*submitted), std::move(ended)));
    co_return std::move(end_heard);
}

} // namespace

Result<std::vector<TargetPrinter>> read_target_printers(nlohmann::json const& value)
{
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    std::vector<TargetPrinter> targets;
    targets.reserve(value.size());
    for (auto const& entry : value) {
        auto target = read_target_printer(entry);
        if (!target)
            return forward_error(target);
        targets.push_back(std::move(*target));
    }
    return targets;
}

std::string_view device_head(std::string_view device_id)
{
    return device_id.substr(0, device_id.find("::"));
}

std::vector<ResolvedPrinter> resolve_target_printers(std::vector<TargetPrinter> const& targets, std::string_view device_id)
{
    // One look at the print system serves every target, so that every fallback of one job names
    // the same default printer and a job with many targets costs one enumeration.
    auto const printers = printer_access::list_local_printers();
    auto const by_name = [&printers](std::string_view name) {
        return std::ranges::find(printers, name, &printer_access::Printer::name);
    };
    auto const default_printer = std::ranges::find_if(printers, [](auto const& printer) { return printer.is_default; });
    std::optional<std::string> const default_name
        = default_printer != printers.end() ? std::optional(default_printer->name) : std::nullopt;
    // A print system that does not answer cannot say which printers exist: every target of this
    // device is kept as it was asked for, so that its print fails with the print system's reason
    // instead of the job ending unreported.
    bool const unanswered = printers.empty() && printer_access::print_system_unavailable();

    std::vector<ResolvedPrinter> resolved;
    for (auto const& target : targets) {
        if (device_head(target.device_id) != device_id)
            continue;
        if (unanswered)
            resolved.push_back({ target.name, std::nullopt });
        else if (auto printer = by_name(target.name); printer != printers.end())
            resolved.push_back({ printer->name, std::nullopt });
        else if (default_name)
            resolved.push_back({ *default_name, target.name });
    }
    return resolved;
}

std::string print_status_body(std::string_view device_id, std::string_view order_id, std::string_view printer_name,
    std::string_view status, std::optional<std::string_view> error)
{
    nlohmann::json data {
        { "deviceId", device_id },
        { "orderId", order_id },
        { "printerName", printer_name },
        { "status", status },
    };
    if (error)
        data["error"] = *error;
    nlohmann::json const body {
        { "channel", "default" },
        { "data", std::move(data) },
        { "event", "print.status" },
    };
    // A text of the payload in broken UTF-8 goes out with replacement characters rather than
    // losing the report.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void handle_user_event(std::shared_ptr<PrintService> service, realtime::UserEvent event)
{
    if (std::ranges::find(print_event_names, event.event) == print_event_names.end())
        return;
    // The job's place among the renders is taken now, in the order the events came.
    auto const event_number = service->render_queue.take_event_number();
    auto& runtime = service->runtime();
    // Nobody waits for a job: the handle is dropped, and the stream goes on at once.
    runtime.spawn(handle_print_event(std::move(service), std::move(event.event), std::move(event.data), event_number));
}

runtime::Task<void> handle_print_event(
    std::shared_ptr<PrintService> service, std::string event_name, nlohmann::json payload, std::uint64_t event_number)
{
    auto const kind = event_name.starts_with(print_event_prefix) ? event_name.substr(print_event_prefix.size()) : event_name;

    auto const organization_id = service_base::string_member(payload, "organizationId");
    if (!organization_id) {
        log::warn(identity::log_target::jobs, "[print-jobs] {} payload has no organizationId", kind);
        co_return;
    }

    auto const targets_value = payload.value("targetPrinters", nlohmann::json());
    auto targets = read_target_printers(targets_value);
    if (!targets) {
        log::warn(identity::log_target::jobs, "[print-jobs] Invalid {} targetPrinters: {}", kind, targets.error());
        co_return;
    }

    auto organization = co_await service->auth().selected_organization();
    if (!organization) {
        log::warn(identity::log_target::jobs, "[print-jobs] No organization selected, skipping");
        co_return;
    }
    if (*organization_id != organization->id) {
        log::debug(identity::log_target::jobs, "[print-jobs] Event org mismatch: {} !== {}", *organization_id, organization->id);
        co_return;
    }

    JobContext const job {
        .service = service,
        .kind = kind,
        .organization = std::move(*organization),
        .order_id = service_base::string_member(payload, "orderId").value_or("unknown"),
        .reports = std::make_shared<ReportChain>(service->runtime()),
    };
    // The printers are resolved while the received report is on its way.
    job.report("", "received");
    auto const resolved = co_await resolve_on_pool(service->auth(), std::move(*targets));
    if (resolved.empty()) {
        log::warn(identity::log_target::jobs, "[print-jobs] No matching printers for {}", kind);
        co_await job.reports->flushed();
        co_return;
    }

    // One printer after the other up to the print system; a failure on one is reported and the
    // next still prints. Each print's end is awaited only once all of them are on their way, and
    // the job ends once its last report has been sent.
    std::vector<runtime::OneShotReceiver<std::monostate>> ends;
    for (std::uint32_t target = 0; target < resolved.size(); ++target) {
        auto end = co_await print_on(job, payload, resolved[target], { event_number, target });
        if (end)
            ends.push_back(std::move(*end));
    }
    for (auto& end : ends)
        (void)co_await end.receive();
    co_await job.reports->flushed();
}

runtime::Task<void> report_print_status(std::shared_ptr<PrintService> service, auth::OrganizationInfo organization,
    std::string order_id, std::string printer_name, std::string status, std::optional<std::string> error)
{
    // The base and the token are read at every report, so that a sign-out during a job silences
    // the reports that are still to come.
    auto& auth = service->auth();
    auto const api_base = auth.api_base();
    auto const token = auth.current_access_token();
    if (!api_base || !token)
        co_return;

    auto const device_id = co_await device_id_of(auth);

    http::Request request;
    request.method = http::Method::Post;
    request.url = service_base::join_url(*api_base, fmt::format("/api/printers/{}/events", service_base::percent_encode(organization.id)));
    request.headers = {
        { "Authorization", fmt::format("Bearer {}", *token) },
        { "Content-Type", "application/json" },
    };
    request.body = print_status_body(device_id, order_id, printer_name, status, error);
    auto const answer = co_await service->client().send(std::move(request));

    if (!answer)
        log::error(identity::log_target::jobs, "[print-jobs] Failed to emit print status: {}", answer.error());
    else if (answer->status < 200 || answer->status > 299)
        log::error(identity::log_target::jobs, "[print-jobs] Failed to emit print status: HTTP {}", http::status_text(answer->status));
}

} // namespace tavrel::jobs
