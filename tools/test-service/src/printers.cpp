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
    };
}

std::vector<PrinterSyncRecord> Printers::syncs() const
{
    std::lock_guard lock(m_mutex);
    return m_syncs;
}

void Printers::sync_printers(RouteRequest const& request, httplib::Response& response)
{
    if (!m_accounts.authenticated_user(request.recorded))
        return send_unauthorized(response);

    auto const body = parse_json_object(request.recorded.body);
    auto const device_id = body ? string_member(*body, "deviceId") : std::nullopt;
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

} // namespace tavrel::test_service::detail
