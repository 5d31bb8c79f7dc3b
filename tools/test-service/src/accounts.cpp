/*
 * Serves a mock account service: users keyed by bearer tokens, organizations, and the device
 * authorization flow, where a client requests a device code and polls for a token until the
 * matching user code is approved or denied. The public methods let the test harness set up and
 * steer this state, and the private handlers answer the "/api/auth" routes from it. Every access
 * to the shared vectors and the poll interval happens under one mutex. Handlers decide their
 * outcome under the lock and send the response after releasing it.
 */
#include "accounts.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tavrel::test_service {

// Strips every hyphen and whitespace character and upper-cases the rest, so "bcdf-ghjk " and "BCDF
// GHJK" both become "BCDFGHJK", the form in which codes are issued and stored.
std::string canonical_user_code(std::string_view typed)
{
    std::string code;
    // The unsigned char keeps isspace and toupper defined for bytes above 127.
    for (unsigned char const c : typed) {
        if (c != '-' && !std::isspace(c))
            code += static_cast<char>(std::toupper(c));
    }
    return code;
}

} // namespace tavrel::test_service

namespace tavrel::test_service::detail {

namespace {

using nlohmann::ordered_json;

// 64 symbols, used for both access tokens and device codes.
constexpr std::string_view url_safe_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// No vowels, so that no code spells a word, and none of the letters that read like digits. A code
// is eight of them without a separator, as the service issues it; the agent shows it as two
// halves joined by a hyphen.
constexpr std::string_view user_code_alphabet = "BCDFGHJKLMNPQRSTVWXZ";
constexpr std::string_view device_code_grant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr int device_code_lifetime_seconds = 600;
// One week, 604800 seconds; only reported in the token response.
constexpr int access_token_lifetime_seconds = 7 * 24 * 60 * 60;

// Every OAuth refusal goes out as status 400 with the error code and a readable description.
void send_oauth_error(httplib::Response& response, std::string_view error, std::string_view description)
{
    send_json(response, 400, ordered_json { { "error", error }, { "error_description", description } });
}

ordered_json organization_json(OrganizationRecord const& organization)
{
    return { { "id", organization.id }, { "name", organization.name }, { "slug", organization.slug } };
}

// The account whose token is `token` and not revoked; accounts are searched under the model's lock.
template<typename Accounts>
auto* live_account(Accounts& accounts, std::optional<std::string> const& token)
{
    // A missing token matches nothing. Only the first account holding the token is looked at, so a
    // revoked first match hides any later one.
    auto found = token ? std::ranges::find_if(accounts, [&](auto const& account) { return account.token == *token; })
                       : accounts.end();
    return (found == accounts.end() || found->revoked) ? nullptr : &*found;
}

// `member` is a pointer to a string member of DeviceAuthorization, which lets one search serve
// both the user code and the device code. It returns the first match or nullptr.
template<typename Authorizations>
auto* authorization_with(Authorizations& authorizations, auto member, std::string const& value)
{
    auto found = std::ranges::find_if(authorizations, [&](auto const& each) { return each.state.*member == value; });
    return found == authorizations.end() ? nullptr : &*found;
}

} // namespace

Accounts::Accounts(std::string base_url)
    : m_base_url(std::move(base_url))
{
}

std::vector<Route> Accounts::routes()
{
    // Wraps a pointer to a handler member into a callable that carries `this`. That is why the
    // routes need this object to stay alive.
    auto const bind = [this](void (Accounts::*handler)(RouteRequest const&, httplib::Response&)) {
        return [this, handler](RouteRequest const& request, httplib::Response& response) {
            (this->*handler)(request, response);
        };
    };
    return {
        { "POST", "/api/auth/device/code", bind(&Accounts::request_device_code) },
        { "POST", "/api/auth/device/token", bind(&Accounts::exchange_device_code) },
        { "GET", "/api/auth/get-session", bind(&Accounts::get_session) },
        { "GET", "/api/auth/organization/list", bind(&Accounts::list_organizations) },
        { "POST", "/api/auth/organization/set-active", bind(&Accounts::set_active_organization) },
        { "POST", "/api/auth/sign-out", bind(&Accounts::sign_out) },
    };
}

std::string Accounts::add_user(UserRecord user)
{
    // The generated token is returned so that the caller can send it as a bearer token.
    auto token = random_text(url_safe_alphabet, 32);
    add_user(std::move(user), token);
    return token;
}

void Accounts::add_user(UserRecord user, std::string token)
{
    std::lock_guard lock(m_mutex);
    m_accounts.push_back({ .token = std::move(token), .user = std::move(user) });
}

// Replaces the user on every account with this token, revoked or not. An unknown token changes
// nothing.
void Accounts::set_user(std::string const& token, UserRecord user)
{
    std::lock_guard lock(m_mutex);
    for (auto& account : m_accounts) {
        if (account.token == token)
            account.user = std::move(user);
    }
}

// Revocation keeps the account but makes live_account skip it. Calling it again, or with an
// unknown token, has no further effect.
void Accounts::revoke_token(std::string const& token)
{
    std::lock_guard lock(m_mutex);
    for (auto& account : m_accounts) {
        if (account.token == token)
            account.revoked = true;
    }
}

void Accounts::add_organization(OrganizationRecord organization)
{
    std::lock_guard lock(m_mutex);
    m_organizations.push_back(std::move(organization));
}

// Returns copies, so callers can inspect them after the lock is released.
std::vector<DeviceAuthorization> Accounts::device_authorizations() const
{
    std::lock_guard lock(m_mutex);
    std::vector<DeviceAuthorization> states;
    for (auto const& authorization : m_authorizations)
        states.push_back(authorization.state);
    return states;
}

bool Accounts::approve_device(std::string const& user_code, std::string const& token)
{
    std::lock_guard lock(m_mutex);
    // The code is canonicalized first, so a code typed with a hyphen or in lower case still
    // matches the stored one.
    auto* authorization = authorization_with(m_authorizations, &DeviceAuthorization::user_code, canonical_user_code(user_code));
    if (!authorization)
        return false;
    // Approving clears an earlier denial, so the last call wins. The same holds in reverse in
    // deny_device.
    authorization->state.approved = true;
    authorization->state.denied = false;
    // Stored as given; a later successful exchange returns exactly this string as the access
    // token.
    authorization->approving_token = token;
    return true;
}

bool Accounts::deny_device(std::string const& user_code)
{
    std::lock_guard lock(m_mutex);
    auto* authorization = authorization_with(m_authorizations, &DeviceAuthorization::user_code, canonical_user_code(user_code));
    if (!authorization)
        return false;
    authorization->state.denied = true;
    authorization->state.approved = false;
    return true;
}

void Accounts::set_poll_interval(std::chrono::seconds interval)
{
    std::lock_guard lock(m_mutex);
    m_poll_interval = interval;
}

std::optional<UserRecord> Accounts::authenticated_user(RecordedRequest const& request) const
{
    auto const token = bearer_token(request);
    std::lock_guard lock(m_mutex);
    auto const* account = live_account(m_accounts, token);
    if (!account)
        return std::nullopt;
    return account->user;
}

std::vector<OrganizationRecord> Accounts::organizations() const
{
    std::lock_guard lock(m_mutex);
    return m_organizations;
}

void Accounts::request_device_code(RouteRequest const& request, httplib::Response& response)
{
    auto const body = parse_json_object(request.recorded.body);
    if (!body)
        return send_oauth_error(response, "invalid_request", "the body is not a JSON object");
    if (!string_member(*body, "client_id"))
        return send_oauth_error(response, "invalid_request", "client_id is missing");

    // Random codes are drawn outside the lock. Only the user-code draw below needs the lock,
    // because it is checked against existing authorizations.
    auto const device_code = random_text(url_safe_alphabet, 43);
    std::string user_code;
    std::chrono::seconds interval;
    {
        std::lock_guard lock(m_mutex);
        interval = m_poll_interval;
        // Redraws until no authorization, including an exchanged one, already holds the code. This
        // keeps approve_device and deny_device unambiguous.
        do {
            user_code = random_text(user_code_alphabet, 8);
        } while (authorization_with(m_authorizations, &DeviceAuthorization::user_code, user_code));
        m_authorizations.push_back({ .state = { .device_code = device_code, .user_code = user_code } });
    }

    // The interval is the value copied under the lock, so a concurrent set_poll_interval cannot
    // tear this response.
    send_json(response, 200,
        ordered_json {
            { "device_code", device_code },
            { "user_code", user_code },
            { "verification_uri", m_base_url + "/device" },
            { "verification_uri_complete", m_base_url + "/device?user_code=" + user_code },
            { "expires_in", device_code_lifetime_seconds },
            { "interval", interval.count() },
        });
}

void Accounts::exchange_device_code(RouteRequest const& request, httplib::Response& response)
{
    auto const body = parse_json_object(request.recorded.body);
    if (!body)
        return send_oauth_error(response, "invalid_request", "the body is not a JSON object");
    // A missing grant_type compares unequal as well, so it is also answered as
    // unsupported_grant_type.
    if (string_member(*body, "grant_type") != device_code_grant)
        return send_oauth_error(response, "unsupported_grant_type", "the grant type is not the device code grant");
    auto const device_code = string_member(*body, "device_code");
    if (!string_member(*body, "client_id") || !device_code)
        return send_oauth_error(response, "invalid_request", "client_id and device_code are required");

    // The outcome is decided under the lock and answered after it.
    std::string token;
    // Holds views of string literals, so they stay valid after the lock is released.
    std::optional<std::pair<std::string_view, std::string_view>> refusal;
    {
        std::lock_guard lock(m_mutex);
        auto* authorization = authorization_with(m_authorizations, &DeviceAuthorization::device_code, *device_code);
        // The checks run in order: unknown or already exchanged, then denied, then pending. An
        // exchanged code therefore reads as invalid even when it was approved.
        if (!authorization || authorization->state.exchanged) {
            refusal = { "invalid_grant", "invalid device code" };
        } else if (authorization->state.denied) {
            refusal = { "access_denied", "the user denied the authorization" };
        } else if (!authorization->state.approved) {
            refusal = { "authorization_pending", "the user has not approved the device yet" };
        } else {
            // Marking the authorization exchanged makes the code single-use: a second poll with it
            // gets invalid_grant.
            authorization->state.exchanged = true;
            token = authorization->approving_token;
        }
    }
    if (refusal)
        return send_oauth_error(response, refusal->first, refusal->second);

    send_json(response, 200,
        ordered_json {
            { "access_token", token },
            { "token_type", "Bearer" },
            { "expires_in", access_token_lifetime_seconds },
        });
}

void Accounts::get_session(RouteRequest const& request, httplib::Response& response)
{
    auto const user = authenticated_user(request.recorded);
    if (!user)
        return send_unauthorized(response);

    // Dereferencing the bearer token is valid here, because authenticated_user succeeded only if a
    // token was present.
    send_json(response, 200,
        ordered_json {
            { "session", { { "token", *bearer_token(request.recorded) }, { "userId", user->id } } },
            { "user", { { "id", user->id }, { "name", user->name }, { "email", user->email } } },
        });
}

void Accounts::list_organizations(RouteRequest const& request, httplib::Response& response)
{
    if (!authenticated_user(request.recorded))
        return send_unauthorized(response);

    auto list = ordered_json::array();
    for (auto const& organization : organizations())
        list.push_back(organization_json(organization));
    send_json(response, 200, list);
}

void Accounts::set_active_organization(RouteRequest const& request, httplib::Response& response)
{
    if (!authenticated_user(request.recorded))
        return send_unauthorized(response);

    auto const body = parse_json_object(request.recorded.body);
    // A body that is not an object, or that lacks organizationId, leaves `wanted` empty. An empty
    // value equals no id, so the request ends in 404.
    auto const wanted = body ? string_member(*body, "organizationId") : std::nullopt;
    auto const all = organizations();
    // The organization is only looked up and echoed back; nothing records it as active.
    auto const found = std::ranges::find_if(all, [&](auto const& each) { return each.id == wanted; });
    if (found == all.end())
        return send_json(response, 404, ordered_json { { "message", "Organization not found" } });
    send_json(response, 200, organization_json(*found));
}

void Accounts::sign_out(RouteRequest const& request, httplib::Response& response)
{
    auto const token = bearer_token(request.recorded);
    bool signed_out = false;
    {
        std::lock_guard lock(m_mutex);
        // Finding the token and revoking it happen under a single lock, so two concurrent
        // sign-outs cannot both succeed.
        if (auto* account = live_account(m_accounts, token)) {
            account->revoked = true;
            signed_out = true;
        }
    }
    // A missing, unknown or already revoked token is answered as unauthorized, so signing out
    // twice fails the second time.
    if (!signed_out)
        return send_unauthorized(response);
    send_json(response, 200, ordered_json { { "success", true } });
}

} // namespace tavrel::test_service::detail
