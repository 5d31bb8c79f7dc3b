#pragma once

// The printers model: the printer lists that devices publish under an organization, served at
// "/api/printers/{organizationId}", and the print-status reports they send to
// "/api/printers/{organizationId}/events", the way the service's printer endpoints answer.

#include "accounts.h"
#include "model.h"

#include <tavrel/test_service/test_service.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tavrel::test_service::detail {

class Printers {
public:
    // Requests are authorised against the tokens of `accounts`, which must outlive this model.
    explicit Printers(Accounts const& accounts);

    // The routes below "/api/printers"; their handlers refer to this object, which must outlive them.
    std::vector<Route> routes();

    // The lists accepted so far, oldest first.
    std::vector<PrinterSyncRecord> syncs() const;
    // The print-status reports accepted so far, oldest first, and a wait for their number.
    std::vector<PrintStatusRecord> status_reports() const;
    bool wait_for_status_reports(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void sync_printers(RouteRequest const& request, httplib::Response& response);
    void report_status(RouteRequest const& request, httplib::Response& response);

    Accounts const& m_accounts;

    // Guards the records below; m_reports_changed tells waiters about new reports.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_reports_changed;
    std::vector<PrinterSyncRecord> m_syncs;
    std::vector<PrintStatusRecord> m_reports;
};

} // namespace tavrel::test_service::detail
