#pragma once

// Print events: the user events that are print jobs. Each becomes one independent job that checks
// the payload's organization and targets, reports its progress to the service (received, then
// per printer printing and completed or failed), resolves the targets to printers of this device
// (the default printer standing in for a missing one) and prints on each through the page.

#include <tavrel/auth/records.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/realtime/messages.h>
#include <tavrel/result/result.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::jobs {

inline constexpr std::array<std::string_view, 5> print_event_names {
    "print.receipt", "print.ticket", "print.bill", "print.label", "print.reprint",
};

struct TargetPrinter {
    std::string device_id;
    std::string name;

    bool operator==(TargetPrinter const&) const = default;
};

struct ResolvedPrinter {
    std::string printer_name;
    std::optional<std::string> requested_name; // the missing target's name when the default stands in

    bool operator==(ResolvedPrinter const&) const = default;
};

// The targets of a payload's "targetPrinters" value (null when absent): an array of objects
// {deviceId, name} or two-element arrays [deviceId, name]. The error is the reader's message
// ("invalid type: null, expected a sequence", "missing field `name`", ...).
Result<std::vector<TargetPrinter>> read_target_printers(nlohmann::json const& value);

// The part of a target's deviceId that names the device: the text before the first "::".
std::string_view device_head(std::string_view device_id);

// The printers of this device that the targets ask for, in target order. Blocking (it asks the
// spooler).
std::vector<ResolvedPrinter> resolve_target_printers(std::vector<TargetPrinter> const& targets, std::string_view device_id);

// The body of a print-status report, compact JSON with sorted keys.
std::string print_status_body(std::string_view device_id, std::string_view order_id, std::string_view printer_name,
    std::string_view status, std::optional<std::string_view> error);

// The realtime client's user-event callback: starts a job task for a print event, ignores the rest.
void handle_user_event(std::shared_ptr<PrintService> service, realtime::UserEvent event);

// One print job, from its checks to its last report. Its renders take their place in the render
// queue by `event_number` (RenderQueue::take_event_number, taken when the event came).
runtime::Task<void> handle_print_event(
    std::shared_ptr<PrintService> service, std::string event_name, nlohmann::json payload, std::uint64_t event_number);

// Sends one print.status report; never fails the job (a failure is logged).
runtime::Task<void> report_print_status(std::shared_ptr<PrintService> service, auth::OrganizationInfo organization,
    std::string order_id, std::string printer_name, std::string status, std::optional<std::string> error);

} // namespace tavrel::jobs
