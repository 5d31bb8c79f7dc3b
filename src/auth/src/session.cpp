#include <tavrel/auth/auth_service.h>

#include <tavrel/service_base/files.h>
#include <tavrel/result/result.h>

#include <algorithm>

namespace tavrel::auth {

runtime::Task<void> AuthService::ensure_session_loaded()
{
    if (session_loaded())
        co_return;

    auto read = [self = shared_from_this()] {
        return self->read_encrypted_file<StoredSession>(session_file_name, read_stored_session);
    };
    auto stored = co_await m_runtime->spawn_blocking(std::move(read));
    // A file kept for the store's key leaves the session not loaded, so that the next load opens
    // it once the store answers again (the secret store comes up after the agent at login); a
    // sign-in or sign-out meanwhile makes the state authoritative and wins as usual.
    if (stored.awaiting_key)
        co_return;
    auto session = std::move(stored.record);

    // The check with the service refreshes the user; a refusal or an unreachable service keeps
    // the stored session, so that an agent that starts offline stays signed in.
    if (session) {
        auto checked = co_await validate_session(session->access_token);
        if (checked && *checked)
            session->user = std::move(**checked);
    }

    m_session_state.with([&](SessionState& state) {
        if (state.loaded)
            return; // another load, a sign-in or a sign-out came first and wins
        state.access_token = session ? std::optional(session->access_token) : std::nullopt;
        state.session = std::move(session);
        state.loaded = true;
    });
}

bool AuthService::session_loaded() const
{
    return m_session_state.with([](SessionState const& state) { return state.loaded; });
}

runtime::Task<bool> AuthService::retry_session_load(SessionRetry retry)
{
    if (session_loaded())
        co_return false;
    for (auto pause = retry.first_pause;; pause = std::min(pause * 2, retry.longest_pause)) {
        co_await runtime::sleep_for(pause);
        if (session_loaded())
            co_return false;
        co_await ensure_session_loaded();
        if (session_loaded())
            co_return true;
    }
}

runtime::Task<Result<std::optional<UserInfo>>> AuthService::validate_session(std::string token)
{
    auto answer = co_await api_request(http::Method::Get, "/get-session", std::move(token), std::nullopt);
    if (!answer)
        co_return forward_error(answer);
    if (answer->status >= 400)
        co_return std::unexpected(error_text_from_json(answer->value, "Failed to validate session"));
    if (!answer->value.is_object())
        co_return std::nullopt;
    auto user = answer->value.find("user");
    if (user == answer->value.end())
        co_return std::nullopt;
    co_return read_user_info(*user);
}

std::optional<std::string> AuthService::current_access_token() const
{
    return m_session_state.with([](SessionState const& state) { return state.access_token; });
}

std::optional<UserInfo> AuthService::current_user() const
{
    return m_session_state.with([](SessionState const& state) {
        return state.session ? std::optional(state.session->user) : std::nullopt;
    });
}

Result<void> AuthService::persist_session(StoredSession const& session)
{
    return write_encrypted_file(session_file_name, to_json(session));
}

void AuthService::delete_session()
{
    remove_data_file(session_file_name);
}

Result<void> AuthService::check_session_storage() const
{
    if (auto created = service_base::create_data_folder(m_data_dir); !created)
        return created;
    auto probe = data_file(storage_check_file_name);
    auto written = service_base::write_data_file(probe, "sign-in");
    service_base::remove_file_quietly(probe);
    return written;
}

void AuthService::sign_in(StoredSession session)
{
    m_session_state.with([&](SessionState& state) {
        state.access_token = session.access_token;
        state.session = std::move(session);
        state.loaded = true;
    });
}

} // namespace tavrel::auth
