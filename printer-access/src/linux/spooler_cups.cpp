// The printer access layer on CUPS.
//
// Every call is one or a few IPP requests to the scheduler that CUPS_SERVER (or the client
// configuration) names, over a connection of the call's own with a bound on every wait (see
// connect_to_scheduler), so calls on several threads at once never share a connection and none
// of them waits for good on a scheduler that does not answer. A queue becomes the same Printer
// record a Windows spooler entry does: the queue name as name and system name, its make and
// model as the driver, its device URI as the port, and its IPP state and state reasons as spooler
// status bits, so that the reasons and the overall state come from the one table and rule of
// printer.cpp.

#include <tavrel/printer_access/cups.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace tavrel::printer_access {

namespace {

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPointer = std::unique_ptr<ipp_t, IppDelete>;

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;

// libcups's own per-thread connection waits for an answer as long as the scheduler keeps the
// connection open, and a socket that takes connections for a scheduler that never answers (one
// held for a scheduler that failed to start, or a hung one) would hold the calling thread, one of
// the runtime's few blocking threads, for good. A connection of our own gives up after these.
constexpr int connect_limit_ms = 5000;
std::atomic<std::int64_t> answer_limit_ms { 10'000 };

// None when the scheduler cannot be reached; never libcups's default connection, which a null
// pointer would stand for in every cups call.
Connection connect_to_scheduler()
{
    Connection http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connect_limit_ms, nullptr));
    if (http)
        httpSetTimeout(http.get(), static_cast<double>(answer_limit_ms.load()) / 1000.0, nullptr, nullptr);
    return http;
}

std::string unreachable_text(int error)
{
    return "CUPS is not reachable at " + std::string(cupsServer()) + ": " + std::strerror(error);
}

// After a request on a connection that was made but got no answer.
std::string unanswered_text()
{
    return "CUPS does not answer at " + std::string(cupsServer()) + ": " + cupsLastErrorString();
}

// The printer URI and resource of a queue, with the name escaped as a path segment.
struct QueueAddress {
    std::array<char, HTTP_MAX_URI> uri {};
    std::array<char, HTTP_MAX_URI> resource {};
};

QueueAddress queue_address(std::string_view queue)
{
    QueueAddress address;
    std::string name(queue);
    httpAssembleURIf(HTTP_URI_CODING_ALL, address.uri.data(), static_cast<int>(address.uri.size()), "ipp", nullptr,
        "localhost", ippPort(), "/printers/%s", name.c_str());
    std::array<char, 32> scheme {};
    std::array<char, 256> user {};
    std::array<char, 256> host {};
    int port = 0;
    httpSeparateURI(HTTP_URI_CODING_NONE, address.uri.data(), scheme.data(), static_cast<int>(scheme.size()),
        user.data(), static_cast<int>(user.size()), host.data(), static_cast<int>(host.size()), &port,
        address.resource.data(), static_cast<int>(address.resource.size()));
    return address;
}

constexpr std::array printer_attributes {
    "printer-name",
    "printer-make-and-model",
    "device-uri",
    "printer-info",
    "printer-location",
    "printer-is-shared",
    "printer-state",
    "printer-state-reasons",
    "printer-is-accepting-jobs",
};

// One queue as CUPS-Get-Printers describes it, before it becomes a Printer.
struct QueueEntry {
    std::string name;
    std::string make_and_model;
    std::string device_uri;
    std::string info;
    std::string location;
    bool shared { false };
    int state { IPP_PSTATE_IDLE };
    std::vector<std::string> reasons;
    bool accepting { true };
};

// Every queue the scheduler lists, in its order. An unreachable scheduler lists none.
std::vector<QueueEntry> enumerate_queues(http_t* http)
{
    std::vector<QueueEntry> queues;
    if (!http)
        return queues;
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(printer_attributes.size()), nullptr, printer_attributes.data());
    // Printers only, no classes: a class's device reads file:///dev/null, which would make it a
    // driver printer, and CUPS passes what a class is sent unchanged to one of its members, so a
    // receipt printer behind a class would be sent a PDF.
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type", 0);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type-mask", CUPS_PRINTER_CLASS);
    IppPointer response(cupsDoRequest(http, request, "/"));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING)
        return queues;

    // The answer is one printer group after another; a group ends where a separator starts the next.
    ipp_attribute_t* attribute = ippFirstAttribute(response.get());
    while (attribute) {
        while (attribute && ippGetGroupTag(attribute) != IPP_TAG_PRINTER)
            attribute = ippNextAttribute(response.get());
        if (!attribute)
            break;
        QueueEntry entry;
        bool named = false;
        for (; attribute && ippGetGroupTag(attribute) == IPP_TAG_PRINTER; attribute = ippNextAttribute(response.get())) {
            std::string_view name = ippGetName(attribute) ? ippGetName(attribute) : "";
            auto string_value = [&] {
                char const* value = ippGetString(attribute, 0, nullptr);
                return std::string(value ? value : "");
            };
            if (name == "printer-name") {
                entry.name = string_value();
                named = true;
            } else if (name == "printer-make-and-model") {
                entry.make_and_model = string_value();
            } else if (name == "device-uri") {
                entry.device_uri = string_value();
            } else if (name == "printer-info") {
                entry.info = string_value();
            } else if (name == "printer-location") {
                entry.location = string_value();
            } else if (name == "printer-is-shared") {
                entry.shared = ippGetBoolean(attribute, 0) != 0;
            } else if (name == "printer-state") {
                entry.state = ippGetInteger(attribute, 0);
            } else if (name == "printer-state-reasons") {
                for (int i = 0; i < ippGetCount(attribute); ++i)
                    if (char const* reason = ippGetString(attribute, i, nullptr))
                        entry.reasons.emplace_back(reason);
            } else if (name == "printer-is-accepting-jobs") {
                entry.accepting = ippGetBoolean(attribute, 0) != 0;
            }
        }
        if (named)
            queues.push_back(std::move(entry));
    }
    return queues;
}

// The user's default destination as cupsGetDefault2 resolves it: LPDEST, else PRINTER unless it
// is "lp", else the scheduler's default (lpoptions files are not read there either). It is asked
// here for the name alone: cupsGetDefault2 asks for every attribute of the default queue, which
// costs the scheduler several milliseconds, and every print looks the printer up twice. None
// when there is none.
std::optional<std::string> default_queue(http_t* http)
{
    if (char const* destination = std::getenv("LPDEST"))
        return std::string(destination);
    if (char const* printer = std::getenv("PRINTER"); printer && std::string_view(printer) != "lp")
        return std::string(printer);
    if (!http)
        return std::nullopt;
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    IppPointer response(cupsDoRequest(http, request, "/"));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;
    auto* name = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME);
    char const* text = name ? ippGetString(name, 0, nullptr) : nullptr;
    if (!text)
        return std::nullopt;
    return std::string(text);
}

Printer printer_from_queue(QueueEntry const& entry, std::optional<std::string> const& default_name)
{
    auto bits = cups::status_bits_from_ipp(entry.state, entry.reasons, entry.accepting);
    Printer printer;
    printer.name = entry.name;
    printer.system_name = entry.name;
    printer.driver_name = entry.make_and_model;
    printer.port_name = entry.device_uri;
    printer.description = entry.info;
    printer.location = entry.location;
    printer.state_reasons = state_reasons_from_status(bits);
    printer.is_default = default_name && *default_name == entry.name;
    printer.is_shared = entry.shared;
    printer.state = state_from_status(bits, printer.state_reasons);
    return printer;
}

// The IPP state-reason keywords and the spooler bits they stand for.
struct ReasonBits {
    std::string_view keyword;
    std::uint32_t bits;
};

constexpr std::array reason_bits {
    ReasonBits { "paused", status::paused },
    ReasonBits { "moving-to-paused", status::paused },
    ReasonBits { "offline", status::offline },
    ReasonBits { "media-jam", status::paper_jam },
    ReasonBits { "media-empty", status::paper_out },
    ReasonBits { "media-needed", status::paper_out },
    ReasonBits { "input-tray-missing", status::paper_problem },
    ReasonBits { "output-area-full", status::output_bin_full },
    ReasonBits { "door-open", status::door_open },
    ReasonBits { "cover-open", status::door_open },
    ReasonBits { "interlock-open", status::door_open },
    ReasonBits { "toner-low", status::toner_low },
    ReasonBits { "marker-supply-low", status::toner_low },
    ReasonBits { "toner-empty", status::no_toner },
    ReasonBits { "marker-supply-empty", status::no_toner },
    ReasonBits { "interpreter-resource-unavailable", status::out_of_memory },
    ReasonBits { "shutdown", status::not_available },
    ReasonBits { "deactivated", status::not_available },
    ReasonBits { "cups-missing-filter", status::error },
    ReasonBits { "cups-insecure-filter", status::error },
};

std::string_view without_severity(std::string_view reason)
{
    for (std::string_view suffix : { "-report", "-warning", "-error" })
        if (reason.ends_with(suffix))
            return reason.substr(0, reason.size() - suffix.size());
    return reason;
}

PrinterError spooler_error(std::string message)
{
    return PrinterError { std::move(message), PrinterErrorKind::Spooler };
}


// The attributes of a job and of its queue that say whether the job is done or cannot print.
struct JobAttributes {
    int state { IPP_JSTATE_PENDING };
    std::string printer_message; // job-printer-state-message: the device's last word on this job
};

struct QueueCondition {
    int state { IPP_PSTATE_IDLE };
    std::vector<std::string> reasons; // "none" left out
    std::string message;              // printer-state-message
};

std::vector<std::string> keywords(ipp_attribute_t* attribute)
{
    std::vector<std::string> values;
    for (int i = 0; attribute && i < ippGetCount(attribute); ++i)
        if (char const* value = ippGetString(attribute, i, nullptr); value && std::string_view(value) != "none")
            values.emplace_back(value);
    return values;
}

std::string text_of(ipp_t* response, char const* name)
{
    auto* attribute = ippFindAttribute(response, name, IPP_TAG_TEXT);
    char const* value = attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
    return value ? value : "";
}

// "What (reason, reason): message": the print system's state reasons and its own message, each
// left out when it gives none.
std::string reason_text(std::string_view what, std::string_view message, std::span<std::string const> reasons = {})
{
    std::string text(what);
    for (std::size_t i = 0; i < reasons.size(); ++i)
        text += (i == 0 ? " (" : ", ") + reasons[i] + (i + 1 == reasons.size() ? ")" : "");
    // CUPS often words a state as its reason ("Paused" for paused): said once is enough.
    auto const same_as_reason = [&](std::string const& reason) {
        return std::ranges::equal(reason, message, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
    };
    if (!message.empty() && std::ranges::none_of(reasons, same_as_reason))
        text += ": " + std::string(message);
    return text;
}

JobProgress progress_from_ipp(JobAttributes const& job, QueueCondition const& queue)
{
    switch (job.state) {
    case IPP_JSTATE_COMPLETED:
        return { JobState::Printed, {} };
    case IPP_JSTATE_CANCELED:
        return { JobState::Failed, "The job was cancelled" };
    case IPP_JSTATE_ABORTED:
        return { JobState::Failed, reason_text("The job was aborted", job.printer_message) };
    case IPP_JSTATE_STOPPED:
        return { JobState::Failed, reason_text("The job was stopped", job.printer_message, queue.reasons) };
    // A job that the scheduler holds back (after the device failed, for one) prints by itself once
    // it is released: later than anyone waits for a receipt.
    case IPP_JSTATE_HELD:
        return { JobState::Failed, reason_text("The job is held", job.printer_message) };
    default:
        break;
    }
    // Pending or processing: it can only go on while the queue runs and the device is there.
    if (queue.state == IPP_PSTATE_STOPPED)
        return { JobState::Failed, reason_text("The printer is stopped", queue.message, queue.reasons) };
    for (auto const& reason : queue.reasons)
        if (without_severity(reason) == "offline")
            return { JobState::Failed, reason_text("The printer is offline", queue.message, queue.reasons) };
    return { JobState::Waiting, job.printer_message.empty() ? queue.message : job.printer_message };
}

} // namespace

namespace cups {

void set_answer_limit(std::chrono::milliseconds limit)
{
    answer_limit_ms = limit.count();
}

std::uint32_t status_bits_from_ipp(int printer_state, std::span<std::string const> reasons, bool accepting_jobs)
{
    std::uint32_t bits = 0;
    if (printer_state == IPP_PSTATE_PROCESSING)
        bits |= status::printing;
    else if (printer_state == IPP_PSTATE_STOPPED)
        bits |= status::paused;
    // A queue that refuses new jobs cannot print what the agent sends it.
    if (!accepting_jobs)
        bits |= status::not_available;
    for (auto const& reason : reasons) {
        auto keyword = without_severity(reason);
        for (auto const& entry : reason_bits)
            if (entry.keyword == keyword)
                bits |= entry.bits;
    }
    return bits;
}

std::optional<PageSetup> page_setup(std::string_view queue)
{
    static constexpr std::array requested { "printer-name", "printer-resolution-default", "media-col-default" };
    auto http = connect_to_scheduler();
    if (!http)
        return std::nullopt;
    auto address = queue_address(queue);
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, address.uri.data());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(requested.size()), nullptr, requested.data());
    IppPointer response(cupsDoRequest(http.get(), request, address.resource.data()));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;

    PageSetup setup { .dpi = 300, .width = 0, .height = 0 };
    if (auto* resolution = ippFindAttribute(response.get(), "printer-resolution-default", IPP_TAG_RESOLUTION)) {
        ipp_res_t units = IPP_RES_PER_INCH;
        int yres = 0;
        int xres = ippGetResolution(resolution, 0, &yres, &units);
        if (units == IPP_RES_PER_CM)
            xres = static_cast<int>(std::lround(xres * 2.54));
        if (xres > 0)
            setup.dpi = xres;
    }

    // Media sizes are in hundredths of a millimetre.
    int media_width = 21000;
    int media_height = 29700;
    if (auto* media = ippFindAttribute(response.get(), "media-col-default", IPP_TAG_BEGIN_COLLECTION)) {
        ipp_t* collection = ippGetCollection(media, 0);
        ipp_attribute_t* size = collection ? ippFindAttribute(collection, "media-size", IPP_TAG_BEGIN_COLLECTION) : nullptr;
        if (ipp_t* dimensions = size ? ippGetCollection(size, 0) : nullptr) {
            auto* x = ippFindAttribute(dimensions, "x-dimension", IPP_TAG_INTEGER);
            auto* y = ippFindAttribute(dimensions, "y-dimension", IPP_TAG_INTEGER);
            if (x && y && ippGetInteger(x, 0) > 0 && ippGetInteger(y, 0) > 0) {
                media_width = ippGetInteger(x, 0);
                media_height = ippGetInteger(y, 0);
            }
        }
    }
    setup.width = static_cast<int>(std::lround(media_width / 2540.0 * setup.dpi));
    setup.height = static_cast<int>(std::lround(media_height / 2540.0 * setup.dpi));
    return setup;
}

Result<std::uint32_t, PrinterError> print_document(std::string_view queue,
    std::span<std::uint8_t const> data, std::string_view document_name, std::string_view document_format)
{
    auto address = queue_address(queue);
    std::string name(queue);
    std::string title(document_name);
    std::string format(document_format);

    auto http = connect_to_scheduler();
    if (!http)
        return std::unexpected(spooler_error(unreachable_text(errno)));

    auto refusal = [&] {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
            return spooler_error("CUPS does not know the printer \"" + name + "\"");
        return spooler_error("CUPS refused the job: " + std::string(cupsLastErrorString()));
    };

    // The job first, so that an unknown or refusing queue answers before any byte is sent; then
    // its one document, whose answer comes only once the scheduler has read all of it.
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, address.uri.data());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    IppPointer job(cupsDoRequest(http.get(), request, address.resource.data()));
    if (!job || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        return std::unexpected(refusal());
    auto* job_id = ippFindAttribute(job.get(), "job-id", IPP_TAG_INTEGER);
    int created = job_id ? ippGetInteger(job_id, 0) : 0;
    if (created <= 0)
        return std::unexpected(spooler_error("CUPS answered the job without a job identifier"));
    auto id = static_cast<std::uint32_t>(created);

    http_status_t sent = cupsStartDocument(http.get(), name.c_str(), created, title.c_str(), format.c_str(), 1);
    if (sent == HTTP_STATUS_CONTINUE && !data.empty())
        sent = cupsWriteRequestData(http.get(), reinterpret_cast<char const*>(data.data()), data.size());
    IppPointer response(cupsGetResponse(http.get(), address.resource.data()));
    if (sent != HTTP_STATUS_CONTINUE || !response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        auto error = refusal();
        // A job without its whole document must not print later.
        cupsCancelJob2(http.get(), name.c_str(), created, 0);
        return std::unexpected(std::move(error));
    }
    if (auto* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM)) {
        auto value = static_cast<ipp_jstate_t>(ippGetInteger(state, 0));
        if (value == IPP_JSTATE_ABORTED)
            return std::unexpected(spooler_error("CUPS aborted job " + std::to_string(id)));
        if (value == IPP_JSTATE_CANCELED)
            return std::unexpected(spooler_error("CUPS canceled job " + std::to_string(id)));
    }
    return id;
}

} // namespace cups

std::optional<std::string> print_system_unavailable()
{
    auto http = connect_to_scheduler();
    if (!http)
        return unreachable_text(errno);
    // A socket that takes the connection for a scheduler that does not answer is no scheduler.
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    IppPointer response(cupsDoRequest(http.get(), request, "/"));
    if (!response)
        return unanswered_text();
    return std::nullopt;
}

JobProgress job_progress(SpoolerJob const& job)
{
    auto http = connect_to_scheduler();
    if (!http)
        return { JobState::Waiting, unreachable_text(errno) };

    static constexpr std::array job_requested { "job-state", "job-printer-state-message" };
    std::string const job_uri = "ipp://localhost/jobs/" + std::to_string(job.id);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, job_uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(job_requested.size()), nullptr, job_requested.data());
    IppPointer job_answer(cupsDoRequest(http.get(), request, "/"));
    if (!job_answer)
        return { JobState::Waiting, unanswered_text() };
    if (ippGetStatusCode(job_answer.get()) == IPP_STATUS_ERROR_NOT_FOUND)
        return { JobState::Failed, "CUPS no longer knows job " + std::to_string(job.id) };
    if (ippGetStatusCode(job_answer.get()) > IPP_STATUS_OK_CONFLICTING)
        return { JobState::Failed, "CUPS refused to report on job " + std::to_string(job.id) + ": " + cupsLastErrorString() };
    JobAttributes attributes;
    if (auto* state = ippFindAttribute(job_answer.get(), "job-state", IPP_TAG_ENUM))
        attributes.state = ippGetInteger(state, 0);
    attributes.printer_message = text_of(job_answer.get(), "job-printer-state-message");
    // A job that has ended, or that the scheduler holds, says all there is to say: only a job that
    // waits, or was stopped, is judged by its queue.
    if (attributes.state == IPP_JSTATE_COMPLETED || attributes.state == IPP_JSTATE_CANCELED
        || attributes.state == IPP_JSTATE_ABORTED || attributes.state == IPP_JSTATE_HELD)
        return progress_from_ipp(attributes, {});

    static constexpr std::array queue_requested { "printer-state", "printer-state-reasons", "printer-state-message" };
    auto address = queue_address(job.printer);
    request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, address.uri.data());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(queue_requested.size()), nullptr, queue_requested.data());
    IppPointer queue_answer(cupsDoRequest(http.get(), request, address.resource.data()));
    QueueCondition queue;
    if (queue_answer && ippGetStatusCode(queue_answer.get()) <= IPP_STATUS_OK_CONFLICTING) {
        if (auto* state = ippFindAttribute(queue_answer.get(), "printer-state", IPP_TAG_ENUM))
            queue.state = ippGetInteger(state, 0);
        queue.reasons = keywords(ippFindAttribute(queue_answer.get(), "printer-state-reasons", IPP_TAG_KEYWORD));
        queue.message = text_of(queue_answer.get(), "printer-state-message");
    } else if (attributes.state < IPP_JSTATE_STOPPED) {
        // A queue removed under a waiting job leaves it nowhere to print; a scheduler that stops
        // answering between the two requests (it is shutting down) may come back with both.
        if (queue_answer && ippGetStatusCode(queue_answer.get()) == IPP_STATUS_ERROR_NOT_FOUND)
            return { JobState::Failed, "CUPS no longer knows the printer \"" + job.printer + "\"" };
        return { JobState::Waiting, unanswered_text() };
    }
    return progress_from_ipp(attributes, queue);
}

bool cancel_job(SpoolerJob const& job)
{
    auto http = connect_to_scheduler();
    if (!http)
        return false;
    // Refusals (a job that has ended, one the scheduler no longer knows) are answers too.
    auto const status = cupsCancelJob2(http.get(), job.printer.c_str(), static_cast<int>(job.id), 0);
    return status != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE && status != IPP_STATUS_ERROR_INTERNAL;
}

std::vector<Printer> list_local_printers()
{
    auto http = connect_to_scheduler();
    auto queues = enumerate_queues(http.get());
    std::vector<Printer> printers;
    if (queues.empty())
        return printers;
    auto default_name = default_queue(http.get());
    printers.reserve(queues.size());
    for (auto const& queue : queues)
        printers.push_back(printer_from_queue(queue, default_name));
    return printers;
}

std::optional<Printer> get_default_printer()
{
    auto http = connect_to_scheduler();
    auto queues = enumerate_queues(http.get());
    if (queues.empty())
        return std::nullopt;
    auto default_name = default_queue(http.get());
    if (!default_name)
        return std::nullopt;
    for (auto const& queue : queues)
        if (queue.name == *default_name)
            return printer_from_queue(queue, default_name);
    return std::nullopt;
}

std::optional<Printer> get_printer_by_name(std::string_view name)
{
    auto http = connect_to_scheduler();
    auto queues = enumerate_queues(http.get());
    for (auto const& queue : queues)
        if (queue.name == name)
            return printer_from_queue(queue, default_queue(http.get()));
    return std::nullopt;
}

std::optional<std::string> default_printer_name()
{
    if (auto printer = get_default_printer())
        return printer->name;
    return std::nullopt;
}

Result<std::uint32_t, PrinterError> print_raw_document(
    std::string_view printer_name, std::span<std::uint8_t const> data, std::string_view document_name)
{
    return cups::print_document(printer_name, data, document_name, CUPS_FORMAT_RAW);
}

} // namespace tavrel::printer_access
