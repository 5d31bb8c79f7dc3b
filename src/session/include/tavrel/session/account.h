#pragma once

// The account flows as the page and the tray start them: each wraps an account step of the
// AuthService with what follows a change of the signed-in state (the page's sessionChanged event
// and the print listener's restart, jobs::restart_listener on the application's print service).
//   emit_session_changed          tells the page who is signed in
//   poll_device_auth_status       one poll of the device sign-in
//   select_organization           chooses the organization
//   clear_selected_organization   forgets it
//   perform_sign_out              ends the session

#include <tavrel/auth/auth_service.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/shell/app.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::session {

// Sends sessionChanged {"user": the user or null} to every listener; a failed emit is ignored.
void emit_session_changed(shell::AppHandle const& app, std::optional<auth::UserInfo> const& user);

// One poll of the device token; a granted sign-in is announced and restarts the listener.
runtime::Task<auth::DeviceAuthStatus> poll_device_auth_status(shell::AppHandle app,
    std::shared_ptr<auth::AuthService> auth, std::string device_code);

// Selects the organization on the service and stores it; only on success the listener moves to
// its channel before the organization is returned.
runtime::Task<Result<auth::OrganizationInfo>> select_organization(shell::AppHandle app,
    std::string organization_id);

// Forgets the selected organization and restarts the listener on the channel without one.
runtime::Task<void> clear_selected_organization(shell::AppHandle app);

// Ends the session (the service is told when a token is held), announces it and restarts (that
// is, stops) the listener. Never fails.
runtime::Task<void> perform_sign_out(shell::AppHandle app);

} // namespace tavrel::session
