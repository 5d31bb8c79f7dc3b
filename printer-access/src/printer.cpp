/*
 * Turns the spooler's printer status bits into reason names and one coarse printer state, maps a
 * job's status bits and its printer's bits to a job outcome, and writes a Printer record as JSON.
 * Reasons are always derived first and then passed with the same bits to state_from_status, which
 * tests offline reasons before any bit. The job mapping reuses the reason table to name the
 * printer conditions that stop a job.
 */
#include <tavrel/printer_access/printer.h>

#include <algorithm>
#include <array>

namespace tavrel::printer_access {

namespace {

// One status bit and the name it reports; a record's reasons are the names of every set bit.
struct StateReason {
    std::uint32_t mask;
    std::string_view text;
};

// Scanned in this order, so the reasons of a record always come in this order. The first entry
// has no bits and never contributes: a printer with no reason reads "none", not "ready".
constexpr std::array<StateReason, 26> state_reason_table { {
    { 0, "ready" },
    { status::paused, "paused" },
    { status::error, "error" },
    { status::pending_deletion, "pending_deletion" },
    { status::paper_jam, "paper_jam" },
    { status::paper_out, "paper_out" },
    { status::manual_feed, "manual_feed" },
    { status::paper_problem, "paper_problem" },
    { status::offline, "offline" },
    { status::io_active, "io_active" },
    { status::busy, "busy" },
    { status::printing, "printing" },
    { status::output_bin_full, "output_bin_full" },
    { status::not_available, "not_available" },
    { status::waiting, "waiting" },
    { status::processing, "processing" },
    { status::initializing, "initializing" },
    { status::warming_up, "warming_up" },
    { status::toner_low, "toner_low" },
    { status::no_toner, "no_toner" },
    { status::page_punt, "page_punt" },
    { status::user_intervention, "user_intervention" },
    { status::out_of_memory, "out_of_memory" },
    { status::door_open, "door_open" },
    { status::server_unknown, "server_unknown" },
    { status::power_save, "power_save" },
} };

// Conditions that read as paused, but only when no earlier test in state_from_status holds.
constexpr std::uint32_t paused_bits = status::paused | status::error | status::paper_jam | status::paper_out
    | status::manual_feed;
// When the reasons come from the same bits, offline and pending_deletion were already caught by
// name, so only not_available and door_open can still reach Offline here.
constexpr std::uint32_t offline_bits = status::pending_deletion | status::offline | status::not_available
    | status::door_open;

// Exact, case-sensitive match against each reason string.
bool holds(std::span<std::string const> reasons, std::string_view reason)
{
    return std::ranges::find(reasons, reason) != reasons.end();
}

// Both JSON forms carry the same keys; only the container decides their order.
template<typename Json>
Json printer_json(Printer const& printer)
{
    Json json = Json::object();
    json["name"] = printer.name;
    json["systemName"] = printer.system_name;
    json["driverName"] = printer.driver_name;
    json["uri"] = printer.uri;
    json["portName"] = printer.port_name;
    json["processor"] = printer.processor;
    json["dataType"] = printer.data_type;
    json["description"] = printer.description;
    json["location"] = printer.location;
    json["isDefault"] = printer.is_default;
    json["isShared"] = printer.is_shared;
    json["state"] = state_text(printer.state);
    json["stateReasons"] = printer.state_reasons;
    return json;
}

}

// Unknown, and any value outside the named cases, falls through to "unknown".
std::string_view state_text(PrinterState state)
{
    switch (state) {
    case PrinterState::Idle:
        return "idle";
    case PrinterState::Offline:
        return "offline";
    case PrinterState::Paused:
        return "paused";
    case PrinterState::Printing:
        return "printing";
    case PrinterState::Unknown:
        break;
    }
    return "unknown";
}

// For example, paused | toner_low gives {"paused", "toner_low"}, and 0 gives {"none"}, so the
// result is never empty.
std::vector<std::string> state_reasons_from_status(std::uint32_t status_bits)
{
    std::vector<std::string> reasons;
    for (auto const& entry : state_reason_table) {
        if ((entry.mask & status_bits) != 0)
            reasons.emplace_back(entry.text);
    }
    if (reasons.empty())
        reasons.emplace_back("none");
    return reasons;
}

// For example, printing | io_active gives Idle, and paper_jam alone gives Paused. With all bits 0,
// the reasons hold only "none", so the result is Idle.
PrinterState state_from_status(std::uint32_t status_bits, std::span<std::string const> reasons)
{
    // The first test that holds wins. Idle comes before printing on purpose: a printer that
    // reports printing together with processing or I/O activity counts as idle.
    if (holds(reasons, "offline") || holds(reasons, "pending_deletion"))
        return PrinterState::Offline;
    if (status_bits == 0 || (status_bits & (status::processing | status::io_active)) != 0)
        return PrinterState::Idle;
    if ((status_bits & status::printing) != 0)
        return PrinterState::Printing;
    if ((status_bits & paused_bits) != 0)
        return PrinterState::Paused;
    if ((status_bits & offline_bits) != 0)
        return PrinterState::Offline;
    return PrinterState::Unknown;
}

// A job the spooler no longer lists counts as printed. Otherwise, the job's own cancel, error and
// pause bits are tested before the printer's bits, so the job's condition is reported first.
JobProgress job_progress_from_spooler(bool listed, std::uint32_t job_bits, std::string_view job_text,
    std::uint32_t printer_bits)
{
    if (!listed || (job_bits & (job_status::printed | job_status::complete)) != 0)
        return { JobState::Printed, {} };
    // Appends the spooler's text after a colon only when there is any, e.g. "The job is paused:
    // Paused by user".
    auto const with_text = [&](std::string what) {
        return job_text.empty() ? what : what + ": " + std::string(job_text);
    };
    if ((job_bits & (job_status::deleting | job_status::deleted)) != 0)
        return { JobState::Failed, "The job was cancelled" };
    if ((job_bits & (job_status::error | job_status::offline | job_status::paper_out | job_status::blocked_devq
            | job_status::user_intervention)) != 0)
        return { JobState::Failed, with_text("The job cannot print") };
    if ((job_bits & job_status::paused) != 0)
        return { JobState::Failed, with_text("The job is paused") };
    // A printer in any of these conditions holds every job until somebody attends to it.
    constexpr std::uint32_t stopping_bits = status::paused | status::error | status::pending_deletion
        | status::paper_jam | status::paper_out | status::paper_problem | status::offline | status::not_available
        | status::no_toner | status::user_intervention | status::door_open | status::server_unknown;
    if ((printer_bits & stopping_bits) != 0) {
        std::string reasons;
        // Only stopping bits are named, so paper_out | toner_low gives "The printer cannot print
        // (paper_out)", with the job text appended after a colon when present.
        for (auto const& reason : state_reasons_from_status(printer_bits & stopping_bits))
            reasons += (reasons.empty() ? "" : ", ") + reason;
        return { JobState::Failed, with_text("The printer cannot print (" + reasons + ")") };
    }
    // Nothing holds the job, so it waits, carrying the spooler's text unchanged, possibly empty.
    return { JobState::Waiting, std::string(job_text) };
}

// Keys come out in the order printer_json sets them.
nlohmann::ordered_json to_json(Printer const& printer) { return printer_json<nlohmann::ordered_json>(printer); }

// nlohmann::json keeps its keys sorted, so the same keys come out in alphabetical order.
nlohmann::json to_sorted_json(Printer const& printer) { return printer_json<nlohmann::json>(printer); }

} // namespace tavrel::printer_access
