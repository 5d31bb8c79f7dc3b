/*
 * Accepts the printer lists and print-status reports that clients post under an organization and
 * keeps them for tests to read. Each handler checks the bearer token through the shared Accounts,
 * validates the JSON body, appends a record under m_mutex and answers {"success": true}. syncs and
 * status_reports return copies, and report_status wakes wait_for_status_reports.
 */
#include "printers.h"

#include <utility>

namespace tavrel::test_service::detail {

Printers::Printers(Accounts const& accounts)
    : m_accounts(accounts)
{
}

std::vector<Route> Printers::routes()
{
    return {
        { "POST", "/api/printers/{organizationId}",
            [this](RouteRequest const& request, httplib::Response& response) { sync_printers(request, response); } },
        { "POST", "/api/printers/{organizationId}/events",
            [this](RouteRequest const& request, httplib::Response& response) { report_status(request, response); } },
    };
}

std::vector<PrinterSyncRecord> Printers::syncs() const
{
    std::lock_guard lock(m_mutex);
    return m_syncs;
}

std::vector<PrintStatusRecord> Printers::status_reports() const
{
    std::lock_guard lock(m_mutex);
    return m_reports;
}

bool Printers::wait_for_status_reports(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    // True once count reports have arrived within limit; a count of zero returns true at once.
    return m_reports_changed.wait_for(lock, limit, [&] { return m_reports.size() >= count; });
}

void Printers::sync_printers(RouteRequest const& request, httplib::Response& response)
{
    // Authorisation is checked before the body, so an unauthenticated request with a bad body gets
    // 401, not 400.
    if (!m_accounts.authenticated_user(request.recorded))
        return send_unauthorized(response);

    auto const body = parse_json_object(request.recorded.body);
    auto const device_id = body ? string_member(*body, "deviceId") : std::nullopt;
    // A body needs a string deviceId and an array "printers"; the array's entries are not checked,
    // and the raw body text is what gets stored.
    bool const has_list = body && body->contains("printers") && body->at("printers").is_array();
    if (!device_id || !has_list)
        return send_json(response, 400, nlohmann::ordered_json { { "message", "Invalid printer list" } });

    {
        std::lock_guard lock(m_mutex);
        m_syncs.push_back({
            .organization_id = request.parameters.at("organizationId"),
            .device_id = *device_id,
            .body = request.recorded.body,
        });
    }
    send_json(response, 200, nlohmann::ordered_json { { "success", true } });
}

void Printers::report_status(RouteRequest const& request, httplib::Response& response)
{
    if (!m_accounts.authenticated_user(request.recorded))
        return send_unauthorized(response);
    // Any JSON object is accepted as a report.
    if (!parse_json_object(request.recorded.body))
        return send_json(response, 400, nlohmann::ordered_json { { "message", "Invalid status report" } });

    {
        std::lock_guard lock(m_mutex);
        m_reports.push_back({
            .organization_id = request.parameters.at("organizationId"),
            .body = request.recorded.body,
            .arrived = std::chrono::steady_clock::now(),
        });
    }
    // Notified after the lock is released; waiters recheck the count under it.
    m_reports_changed.notify_all();
    send_json(response, 200, nlohmann::ordered_json { { "success", true } });
}

} // namespace tavrel::test_service::detail
