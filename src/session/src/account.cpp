/*
 * Runs the account steps of the AuthService held in the application's state and follows each
 * change of signed-in state with a sessionChanged event, a listener restart, or both. Each task
 * awaits the service step first and then the follow-ups, so the restart sees the updated state.
 */
#include <tavrel/session/account.h>

#include <tavrel/jobs/print_service.h>
#include <tavrel/session/application.h>

#include <nlohmann/json.hpp>

namespace tavrel::session {

namespace {

// The PrintService comes from the application's managed state.
runtime::Task<void> restart_listener(shell::AppHandle const& app)
{
    co_await jobs::restart_listener(app.state<jobs::PrintService>());
}

} // namespace

void emit_session_changed(shell::AppHandle const& app, std::optional<auth::UserInfo> const& user)
{
    // Built as a map: the user's members go out sorted (email, id, name).
    nlohmann::json payload = { { "user", nullptr } };
    // Without a user the payload keeps "user" as null.
    if (user)
        payload["user"] = { { "id", user->id }, { "name", user->name }, { "email", user->email } };
    (void)emit_event(app, "sessionChanged", payload);
}

runtime::Task<auth::DeviceAuthStatus> poll_device_auth_status(shell::AppHandle app,
    std::shared_ptr<auth::AuthService> auth, std::string device_code)
{
    auto status = co_await auth->poll_device_token(std::move(device_code));
    // Other states are returned unchanged, with no event and no restart.
    if (status.state == auth::DeviceAuthState::Authorized) {
        emit_session_changed(app, status.user);
        co_await restart_listener(app);
    }
    co_return status;
}

runtime::Task<Result<auth::OrganizationInfo>> select_organization(shell::AppHandle app,
    std::string organization_id)
{
    auto auth = app.state<auth::AuthService>();
    auto organization = co_await auth->set_active_organization(std::move(organization_id));
    // On failure the listener keeps its channel and the error is returned.
    if (organization)
        co_await restart_listener(app);
    co_return organization;
}

runtime::Task<void> clear_selected_organization(shell::AppHandle app)
{
    auto auth = app.state<auth::AuthService>();
    // The lambda holds its own shared_ptr, so the service outlives the blocking call.
    auto forget = [auth] { auth->delete_selected_organization(); };
    co_await app.runtime().spawn_blocking(std::move(forget));
    co_await restart_listener(app);
}

runtime::Task<void> perform_sign_out(shell::AppHandle app)
{
    auto auth = app.state<auth::AuthService>();
    co_await auth->end_session();
    // Emitted after end_session, so listeners hear of the null user only once the session is gone.
    emit_session_changed(app, std::nullopt);
    co_await restart_listener(app);
}

} // namespace tavrel::session
