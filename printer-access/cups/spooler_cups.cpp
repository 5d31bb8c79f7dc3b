// The printer access layer on CUPS.
//
// Every call is one or two IPP requests to the scheduler that CUPS_SERVER (or the client
// configuration) names, over libcups's per-thread connection, so calls on several threads at once
// never share a connection. A queue becomes the same Printer record a Windows spooler entry does:
// the queue name as name and system name, its make and model as the driver, its device URI as the
// port, and its IPP state and state reasons as spooler status bits, so that the reasons and the
// overall state come from the one table and rule of printer.cpp.

#include <tavrel/printer_access/cups.h>
#include <tavrel/printer_access/spooler.h>

#include <cups/cups.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace tavrel::printer_access {

namespace {

// Deleter that hands a message to ippDelete, so each IPP answer is freed however the function that
// holds it returns.
struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPointer = std::unique_ptr<ipp_t, IppDelete>;

// The printer URI and resource of a queue, with the name escaped as a path segment.
struct QueueAddress {
    std::array<char, HTTP_MAX_URI> uri {};
    // Only the path part of `uri`, still escaped, e.g. /printers/Front%20Desk; requests about the
    // queue are posted to this path.
    std::array<char, HTTP_MAX_URI> resource {};
};

// Builds the URI with every reserved character of the name escaped, then splits it again only to
// take out its resource path; the scheme, user, host and port are thrown away.
QueueAddress queue_address(std::string_view queue)
{
    QueueAddress address;
    // A string_view need not end in a NUL, and "%s" needs a C string, so the name is copied first.
    std::string name(queue);
    httpAssembleURIf(HTTP_URI_CODING_ALL, address.uri.data(), static_cast<int>(address.uri.size()), "ipp", nullptr,
        "localhost", ippPort(), "/printers/%s", name.c_str());
    std::array<char, 32> scheme {};
    std::array<char, 256> user {};
    std::array<char, 256> host {};
    int port = 0;
    // No decoding here, so the resource keeps the escapes that HTTP_URI_CODING_ALL put in.
    httpSeparateURI(HTTP_URI_CODING_NONE, address.uri.data(), scheme.data(), static_cast<int>(scheme.size()),
        user.data(), static_cast<int>(user.size()), host.data(), static_cast<int>(host.size()), &port,
        address.resource.data(), static_cast<int>(address.resource.size()));
    return address;
}

// The attributes asked of each queue; the parsing loop in enumerate_queues reads exactly these
// names.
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
    // Kept when the answer has no printer-state, so such a queue adds no state bit.
    int state { IPP_PSTATE_IDLE };
    std::vector<std::string> reasons;
    // A queue whose answer lacks printer-is-accepting-jobs counts as accepting, so it does not get
    // the not_available bit.
    bool accepting { true };
};

// Every queue the scheduler lists, in its order. An unreachable scheduler lists none.
std::vector<QueueEntry> enumerate_queues()
{
    // cupsDoRequest takes over and frees `request`, so it is not wrapped in an IppPointer.
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(printer_attributes.size()), nullptr, printer_attributes.data());
    IppPointer response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    std::vector<QueueEntry> queues;
    // Codes up to successful-ok-conflicting-attributes are successes; anything above yields an
    // empty list, as if the scheduler listed nothing.
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING)
        return queues;

    // The answer is one printer group after another; a group ends where a separator starts the next.
    ipp_attribute_t* attribute = ippFirstAttribute(response.get());
    while (attribute) {
        // Skips the operation group and any separators until the next printer group starts.
        while (attribute && ippGetGroupTag(attribute) != IPP_TAG_PRINTER)
            attribute = ippNextAttribute(response.get());
        if (!attribute)
            break;
        QueueEntry entry;
        bool named = false;
        // Reads one printer's group. It stops at the first attribute of another group, which the
        // outer loop then skips past.
        for (; attribute && ippGetGroupTag(attribute) == IPP_TAG_PRINTER; attribute = ippNextAttribute(response.get())) {
            // An attribute without a name becomes "", which matches no branch and is ignored.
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
                // Keeps every value of this multi-valued attribute, "none" included; "none"
                // matches no entry of reason_bits and adds no bit.
                for (int i = 0; i < ippGetCount(attribute); ++i)
                    if (char const* reason = ippGetString(attribute, i, nullptr))
                        entry.reasons.emplace_back(reason);
            } else if (name == "printer-is-accepting-jobs") {
                entry.accepting = ippGetBoolean(attribute, 0) != 0;
            }
        }
        // A group without printer-name is dropped, so every listed queue has a name, even an empty
        // one.
        if (named)
            queues.push_back(std::move(entry));
    }
    return queues;
}

// The user's default destination as CUPS resolves it (LPDEST and PRINTER, the lpoptions files,
// then the scheduler's default); none when there is none.
std::optional<std::string> default_queue()
{
    // The returned text belongs to libcups and is copied at once.
    char const* name = cupsGetDefault2(CUPS_HTTP_DEFAULT);
    if (!name)
        return std::nullopt;
    return std::string(name);
}

// Only name, system_name, driver_name, port_name, description, location, the reasons, the state
// and the two flags are filled; uri, processor and data_type stay empty.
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
    // Exact byte comparison; with no default, no queue is marked default.
    printer.is_default = default_name && *default_name == entry.name;
    printer.is_shared = entry.shared;
    // Must follow state_reasons, because the overall state is judged from both the bits and the
    // reasons built from them.
    printer.state = state_from_status(bits, printer.state_reasons);
    return printer;
}

// The IPP state-reason keywords and the spooler bits they stand for.
struct ReasonBits {
    std::string_view keyword;
    std::uint32_t bits;
};

// Several keywords may share one bit: door-open, cover-open and interlock-open all set door_open.
// A keyword matches only once its severity suffix is removed, and then only exactly.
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

// Removes at most one suffix, the first that matches: "media-jam-error" gives "media-jam", and
// "toner-low-warning" gives "toner-low". A reason without one of the three suffixes is returned
// unchanged.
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

} // namespace

namespace cups {

// Example: state 5 (stopped), reasons {"paused", "toner-low-warning"}, not accepting gives paused
// 0x1 | not_available 0x1000 | toner_low 0x20000 = 0x21001. Idle (3) adds no state bit.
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
    // Unknown keywords add nothing, and a repeated keyword is harmless because bits are only ORed
    // in.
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
    auto address = queue_address(queue);
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, address.uri.data());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(requested.size()), nullptr, requested.data());
    IppPointer response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, address.resource.data()));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;

    PageSetup setup { .dpi = 300, .width = 0, .height = 0 };
    if (auto* resolution = ippFindAttribute(response.get(), "printer-resolution-default", IPP_TAG_RESOLUTION)) {
        ipp_res_t units = IPP_RES_PER_INCH;
        int yres = 0;
        // Only the horizontal resolution decides dpi; the vertical one is read into yres and not
        // used.
        int xres = ippGetResolution(resolution, 0, &yres, &units);
        if (units == IPP_RES_PER_CM)
            xres = static_cast<int>(std::lround(xres * 2.54));
        // A zero or negative resolution keeps the 300 dpi fallback.
        if (xres > 0)
            setup.dpi = xres;
    }

    // Media sizes are in hundredths of a millimetre.
    int media_width = 21000;
    int media_height = 29700;
    // Follows media-col-default, then media-size, then x- and y-dimension; if any level is
    // missing, the A4 size of 21000 × 29700 stays.
    if (auto* media = ippFindAttribute(response.get(), "media-col-default", IPP_TAG_BEGIN_COLLECTION)) {
        ipp_t* collection = ippGetCollection(media, 0);
        ipp_attribute_t* size = collection ? ippFindAttribute(collection, "media-size", IPP_TAG_BEGIN_COLLECTION) : nullptr;
        if (ipp_t* dimensions = size ? ippGetCollection(size, 0) : nullptr) {
            auto* x = ippFindAttribute(dimensions, "x-dimension", IPP_TAG_INTEGER);
            auto* y = ippFindAttribute(dimensions, "y-dimension", IPP_TAG_INTEGER);
            // Both sizes must be positive, or both defaults are kept, so a page never mixes a
            // reported width with a default height.
            if (x && y && ippGetInteger(x, 0) > 0 && ippGetInteger(y, 0) > 0) {
                media_width = ippGetInteger(x, 0);
                media_height = ippGetInteger(y, 0);
            }
        }
    }
    // Hundredths of a millimetre over 2540 give inches. A4 at 300 dpi: 21000 / 2540 × 300 =
    // 2480.3, which gives 2480, and 29700 / 2540 × 300 = 3507.9, which gives 3508.
    setup.width = static_cast<int>(std::lround(media_width / 2540.0 * setup.dpi));
    setup.height = static_cast<int>(std::lround(media_height / 2540.0 * setup.dpi));
    return setup;
}

std::expected<std::uint32_t, PrinterError> print_document(std::string_view queue,
    std::span<std::uint8_t const> data, std::string_view document_name, std::string_view document_format)
{
    auto address = queue_address(queue);
    std::string name(queue);
    std::string title(document_name);
    std::string format(document_format);

    // cupsLastError holds the status of this thread's latest request, so refusal must run before
    // any later request replaces it; that is why the error is built before the cancel below.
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
    IppPointer job(cupsDoRequest(CUPS_HTTP_DEFAULT, request, address.resource.data()));
    // The library's last status is checked rather than the answer's own status code; either way,
    // anything above the ok range is a refusal.
    if (!job || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        return std::unexpected(refusal());
    auto* job_id = ippFindAttribute(job.get(), "job-id", IPP_TAG_INTEGER);
    // A missing or non-positive job-id counts as no job, since the id is returned unsigned.
    int created = job_id ? ippGetInteger(job_id, 0) : 0;
    if (created <= 0)
        return std::unexpected(spooler_error("CUPS answered the job without a job identifier"));
    auto id = static_cast<std::uint32_t>(created);

    // The final 1 marks this as the job's last document. The call answers HTTP_STATUS_CONTINUE
    // when it is ready for the data.
    http_status_t sent = cupsStartDocument(CUPS_HTTP_DEFAULT, name.c_str(), created, title.c_str(), format.c_str(), 1);
    // With no bytes, nothing is written and the request is finished at once with an empty
    // document.
    if (sent == HTTP_STATUS_CONTINUE && !data.empty())
        sent = cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<char const*>(data.data()), data.size());
    // Ends the Send-Document request and reads its answer; this is where a queue that did not take
    // the document says so.
    IppPointer response(cupsGetResponse(CUPS_HTTP_DEFAULT, address.resource.data()));
    if (sent != HTTP_STATUS_CONTINUE || !response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        auto error = refusal();
        // A job without its whole document must not print later.
        cupsCancelJob2(CUPS_HTTP_DEFAULT, name.c_str(), created, 0);
        return std::unexpected(std::move(error));
    }
    // An answer without job-state counts as taken; only aborted and canceled turn the job id into
    // an error.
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

// The default is asked only when some queue exists, which saves a request when there is nothing to
// mark.
std::vector<Printer> list_local_printers()
{
    auto queues = enumerate_queues();
    std::vector<Printer> printers;
    if (queues.empty())
        return printers;
    // Asked once and shared by every entry, so all printers are compared against the same default.
    auto default_name = default_queue();
    printers.reserve(queues.size());
    for (auto const& queue : queues)
        printers.push_back(printer_from_queue(queue, default_name));
    return printers;
}

// A default name that names no listed queue, such as one for a queue that has been removed, yields
// none.
std::optional<Printer> get_default_printer()
{
    auto queues = enumerate_queues();
    if (queues.empty())
        return std::nullopt;
    auto default_name = default_queue();
    if (!default_name)
        return std::nullopt;
    for (auto const& queue : queues)
        if (queue.name == *default_name)
            return printer_from_queue(queue, default_name);
    return std::nullopt;
}

// The default is asked only after a match, so a name that is not found costs a single request.
std::optional<Printer> get_printer_by_name(std::string_view name)
{
    auto queues = enumerate_queues();
    for (auto const& queue : queues)
        if (queue.name == name)
            return printer_from_queue(queue, default_queue());
    return std::nullopt;
}

// Goes through get_default_printer, so a default name that no listed queue bears yields none
// rather than that name.
std::optional<std::string> default_printer_name()
{
    if (auto printer = get_default_printer())
        return printer->name;
    return std::nullopt;
}

std::expected<std::uint32_t, PrinterError> print_raw_document(
    std::string_view printer_name, std::span<std::uint8_t const> data, std::string_view document_name)
{
    // CUPS_FORMAT_RAW is "application/vnd.cups-raw", so the scheduler passes the bytes to the
    // device without filtering them.
    return cups::print_document(printer_name, data, document_name, CUPS_FORMAT_RAW);
}

} // namespace tavrel::printer_access
