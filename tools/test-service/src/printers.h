#pragma once

// The printers model: the printer lists that devices publish under an organization, served at
// "/api/printers/{organizationId}" the way the service's printer endpoint answers.

#include "accounts.h"
#include "model.h"

#include <tavrel/test_service/test_service.h>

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

private:
    void sync_printers(RouteRequest const& request, httplib::Response& response);

    Accounts const& m_accounts;

    mutable std::mutex m_mutex; // guards m_syncs
    std::vector<PrinterSyncRecord> m_syncs;
};

} // namespace tavrel::test_service::detail
