#pragma once

// The account model: users with their access tokens, organizations, and device authorizations,
// served below "/api/auth" the way the service's account endpoints answer.

#include "model.h"

#include <tavrel/test_service/test_service.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::test_service::detail {

class Accounts {
public:
    // `base_url` is the service's own address, used in the verification links it hands out.
    explicit Accounts(std::string base_url);

    // The routes below "/api/auth"; their handlers refer to this object, which must outlive them.
    std::vector<Route> routes();

    std::string add_user(UserRecord user);
    void add_user(UserRecord user, std::string token);
    void set_user(std::string const& token, UserRecord user);
    void revoke_token(std::string const& token);
    void add_organization(OrganizationRecord organization);
    std::vector<DeviceAuthorization> device_authorizations() const;
    // Both take the code as issued or as typed (see canonical_user_code).
    bool approve_device(std::string const& user_code, std::string const& token);
    bool deny_device(std::string const& user_code);
    void set_poll_interval(std::chrono::seconds interval);

    // For the other models: the user whose live token the request carries as its bearer token.
    std::optional<UserRecord> authenticated_user(RecordedRequest const& request) const;
    std::vector<OrganizationRecord> organizations() const;

private:
    struct Account {
        std::string token;
        UserRecord user;
        bool revoked { false };
    };
    struct Authorization {
        DeviceAuthorization state;
        std::string approving_token; // set by approve_device
    };

    void request_device_code(RouteRequest const& request, httplib::Response& response);
    void exchange_device_code(RouteRequest const& request, httplib::Response& response);
    void get_session(RouteRequest const& request, httplib::Response& response);
    void list_organizations(RouteRequest const& request, httplib::Response& response);
    void set_active_organization(RouteRequest const& request, httplib::Response& response);
    void sign_out(RouteRequest const& request, httplib::Response& response);

    std::string const m_base_url;

    // Guards all the data below; handlers copy out what they answer with.
    mutable std::mutex m_mutex;
    std::vector<Account> m_accounts;
    std::vector<OrganizationRecord> m_organizations;
    std::vector<Authorization> m_authorizations;
    std::chrono::seconds m_poll_interval { 5 };
};

} // namespace tavrel::test_service::detail
