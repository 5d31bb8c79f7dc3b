#include <tavrel/commands/account.h>

#include <nlohmann/json.hpp>

namespace tavrel::commands {

void emit_session_changed(shell::AppHandle const& app, std::optional<auth::UserInfo> const& user)
{
    // Built as a map: the user's members go out sorted (email, id, name).
    nlohmann::json payload = { { "user", nullptr } };
    if (user)
        payload["user"] = { { "id", user->id }, { "name", user->name }, { "email", user->email } };
    (void)app.emit("sessionChanged", payload.dump());
}

runtime::Task<void> restart_listener(shell::AppHandle)
{
    // No print listener runs in this build of the agent, so there is nothing to restart.
    co_return;
}

runtime::Task<auth::DeviceAuthStatus> poll_device_auth_status(shell::AppHandle app,
    std::shared_ptr<auth::AuthService> auth, std::string device_code)
{
    auto status = co_await auth->poll_device_token(std::move(device_code));
    if (status.state == auth::DeviceAuthState::Authorized) {
        emit_session_changed(app, status.user);
        co_await restart_listener(app);
    }
    co_return status;
}

runtime::Task<void> perform_sign_out(shell::AppHandle app)
{
    auto auth = app.state<auth::AuthService>();
    co_await auth->end_session();
    emit_session_changed(app, std::nullopt);
    co_await restart_listener(app);
}

} // namespace tavrel::commands
