/*
 * Runs the device-code sign-in against the account service. start_device_authorization first
 * checks that a session could be saved, then asks for a device code and builds browser addresses
 * that carry the percent-encoded return address. poll_device_token is called with that device
 * code, turns each answer into a DeviceAuthState, and once a token arrives validates it, persists
 * the session on the blocking pool and signs the user in. end_session tells the service, clears
 * the in-memory session and then deletes the session and organization files. The to_json overloads
 * give both results a JSON shape with camelCase keys.
 */
#include <tavrel/auth/device_authorization.h>

#include <tavrel/auth/auth_service.h>
#include <tavrel/service_base/json.h>
#include <tavrel/service_base/url.h>
#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>

#include <fmt/format.h>

namespace tavrel::auth {
namespace {

// Every named state has its own lowercase text; Error and any value outside the enum both reach
// the final return and read as "error".
std::string_view state_text(DeviceAuthState state)
{
    switch (state) {
    case DeviceAuthState::Pending:
        return "pending";
    case DeviceAuthState::SlowDown:
        return "slow_down";
    case DeviceAuthState::Denied:
        return "denied";
    case DeviceAuthState::Expired:
        return "expired";
    case DeviceAuthState::Authorized:
        return "authorized";
    case DeviceAuthState::Error:
        break;
    }
    return "error";
}

} // namespace

// Keys keep this insertion order because the value is ordered_json; verificationUriComplete is
// left out entirely, not written as null, when the service sent none.
nlohmann::ordered_json to_json(DeviceCodeResponse const& response)
{
    nlohmann::ordered_json value;
    value["userCode"] = response.user_code;
    value["verificationUri"] = response.verification_uri;
    if (response.verification_uri_complete)
        value["verificationUriComplete"] = *response.verification_uri_complete;
    value["verificationUriWithRedirect"] = response.verification_uri_with_redirect;
    value["deviceCode"] = response.device_code;
    value["interval"] = response.interval;
    return value;
}

// A user is written only for Authorized with a user present, and an Error status always has an
// "error" member, empty text when no message was set.
nlohmann::ordered_json to_json(DeviceAuthStatus const& status)
{
    nlohmann::ordered_json value;
    value["status"] = state_text(status.state);
    if (status.state == DeviceAuthState::Authorized && status.user)
        value["user"] = to_json(*status.user);
    if (status.state == DeviceAuthState::Error)
        value["error"] = status.error.value_or("");
    return value;
}

runtime::Task<Result<DeviceCodeResponse>> AuthService::start_device_authorization()
{
    co_await ensure_session_loaded();
    // A session that cannot be stored (a full disk) would be gone at the next start: the user
    // learns why sign-in cannot go on before going through the browser, not never.
    auto check = [self = shared_from_this()] { return self->check_session_storage(); };
    // The lambda holds a shared_ptr to the service, so the service outlives the check while it
    // runs on the blocking pool.
    if (auto storable = co_await m_runtime->spawn_blocking(std::move(check)); !storable)
        co_return std::unexpected(fmt::format("Cannot sign in: the session cannot be saved in {}: {}", m_data_dir.string(), storable.error()));

    nlohmann::json body = { { "client_id", device_client_id }, { "scope", device_scope } };
    auto answer = co_await api_request(http::Method::Post, "/device/code", current_access_token(), std::move(body));
    if (!answer)
        co_return forward_error(answer);
    auto const& value = answer->value;
    // Any status of 400 or above fails with the service's error_description, or a fixed text when
    // there is none.
    if (answer->status >= 400)
        co_return std::unexpected(service_base::string_member(value, "error_description").value_or("Failed to request device code"));

    auto user_code = service_base::string_member(value, "user_code");
    auto device_code = service_base::string_member(value, "device_code");
    auto verification_uri = service_base::string_member(value, "verification_uri");
    // All three fields must be strings; one missing or of another type fails the whole request.
    if (!user_code || !device_code || !verification_uri)
        co_return std::unexpected(std::string("No data returned from device code request"));

    auto return_address = service_base::percent_encode(sign_in_return_address);
    DeviceCodeResponse response;
    response.user_code = std::move(*user_code);
    response.verification_uri = std::move(*verification_uri);
    if (auto complete = service_base::string_member(value, "verification_uri_complete"))
        response.verification_uri_complete = fmt::format("{}&redirect_uri={}", *complete, return_address);
    response.verification_uri_with_redirect
        = fmt::format("{}?user_code={}&redirect_uri={}", response.verification_uri, response.user_code, return_address);
    response.device_code = std::move(*device_code);
    // Only an unsigned number is taken; a negative, fractional or text interval leaves the
    // default.
    if (auto interval = value.find("interval"); interval != value.end() && interval->is_number_unsigned())
        response.interval = interval->get<std::uint64_t>();
    co_return response;
}

runtime::Task<DeviceAuthStatus> AuthService::poll_device_token(std::string device_code)
{
    nlohmann::json body = {
        { "client_id", device_client_id },
        { "device_code", std::move(device_code) },
        { "grant_type", device_grant_type },
    };
    auto answer = co_await api_request(http::Method::Post, "/device/token", current_access_token(), std::move(body));
    if (!answer)
        co_return DeviceAuthStatus::failed(std::move(answer.error()));
    auto const& value = answer->value;

    auto token = service_base::string_member(value, "access_token");
    // An answer with an error status, or with no token, is read for its error code. For example,
    // 400 with "authorization_pending" is Pending, 500 with no error member is "Unexpected
    // response (500)", and 200 with neither token nor error counts as still pending.
    if (answer->status >= 400 || !token) {
        if (auto error = service_base::string_member(value, "error")) {
            if (*error == "authorization_pending")
                co_return DeviceAuthStatus::pending();
            if (*error == "slow_down")
                co_return DeviceAuthStatus { DeviceAuthState::SlowDown };
            if (*error == "access_denied")
                co_return DeviceAuthStatus { DeviceAuthState::Denied };
            if (*error == "expired_token")
                co_return DeviceAuthStatus { DeviceAuthState::Expired };
            // Any other error code fails, with the service's description when it gave one.
            co_return DeviceAuthStatus::failed(service_base::string_member(value, "error_description").value_or("Unknown error"));
        }
        if (answer->status >= 400)
            co_return DeviceAuthStatus::failed(fmt::format("Unexpected response ({})", answer->status));
        co_return DeviceAuthStatus::pending();
    }

    // A failed validation becomes an Error status, and an empty user means the token led to no
    // session.
    auto user = co_await validate_session(*token);
    if (!user)
        co_return DeviceAuthStatus::failed(std::move(user.error()));
    if (!*user)
        co_return DeviceAuthStatus::failed("Authorized, but no session was returned");

    StoredSession session { std::move(*token), std::move(**user) };
    // The lambda gets its own copy of the session, so sign_in can take the original while the
    // write runs; a failed write is only logged and the user stays signed in.
    auto persist = [self = shared_from_this(), session] { return self->persist_session(session); };
    if (auto persisted = co_await m_runtime->spawn_blocking(std::move(persist)); !persisted)
        log::warn(identity::log_target::auth, "[auth] failed to persist session: {}", persisted.error());
    // Copied before the session is moved into sign_in.
    auto signed_in_user = session.user;
    sign_in(std::move(session));
    co_return DeviceAuthStatus::authorized(std::move(signed_in_user));
}

runtime::Task<void> AuthService::end_session()
{
    // The service's answer does not matter: the local session ends either way, but only after
    // the request has ended, so that the service sees the token before it is forgotten.
    if (auto token = current_access_token()) {
        // An empty object is sent so that the request has a JSON body.
        nlohmann::json body = nlohmann::json::object();
        (void)co_await api_request(http::Method::Post, "/sign-out", std::move(token), std::move(body));
    }
    // Memory is cleared before the files are removed, and loaded is set so the emptied state
    // counts as already loaded.
    m_session_state.with([](SessionState& state) {
        state.access_token.reset();
        state.session.reset();
        state.loaded = true;
    });
    auto remove_files = [self = shared_from_this()] {
        self->delete_session();
        self->delete_selected_organization();
    };
    // The task waits until both files are gone before it ends.
    co_await m_runtime->spawn_blocking(std::move(remove_files));
}

} // namespace tavrel::auth
