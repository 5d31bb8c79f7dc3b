/*
 * Handles organizations for the signed-in user. The list and the active choice come from the
 * account service with the current token, and the chosen organization is sealed into its own data
 * file so that selected_organization can return it later. All file work runs on the blocking pool
 * through the load, save and delete helpers.
 */
#include <tavrel/auth/auth_service.h>

#include <tavrel/service_base/files.h>
#include <tavrel/result/result.h>

namespace tavrel::auth {

runtime::Task<Result<std::vector<OrganizationInfo>>> AuthService::fetch_organizations()
{
    co_await ensure_session_loaded();
    auto answer = co_await api_request(http::Method::Get, "/organization/list", current_access_token(), std::nullopt);
    if (!answer)
        co_return forward_error(answer);
    // The failure text is the service's message or error_description, else the fixed text.
    if (answer->status >= 400)
        co_return std::unexpected(error_text_from_json(answer->value, "Failed to fetch organizations"));
    // Any other shape than a list of organizations reads as no organizations, not as a failure.
    co_return read_organization_list(answer->value).value_or(std::vector<OrganizationInfo> {});
}

runtime::Task<Result<OrganizationInfo>> AuthService::set_active_organization(std::string organization_id)
{
    co_await ensure_session_loaded();
    nlohmann::json body = { { "organizationId", std::move(organization_id) } };
    auto answer = co_await api_request(http::Method::Post, "/organization/set-active", current_access_token(), std::move(body));
    if (!answer)
        co_return forward_error(answer);
    if (answer->status >= 400)
        co_return std::unexpected(error_text_from_json(answer->value, "Failed to select organization"));
    // Even a success status fails here unless the answer reads as one organization.
    auto organization = read_organization_info(answer->value);
    if (!organization)
        co_return std::unexpected(std::string("Failed to select organization"));

    auto save = [self = shared_from_this(), selected = *organization] { return self->save_selected_organization(selected); };
    auto saved = co_await m_runtime->spawn_blocking(std::move(save));
    // A choice the service accepted but that could not be saved is still reported as a failure.
    if (!saved)
        co_return forward_error(saved);
    co_return std::move(*organization);
}

runtime::Task<std::optional<OrganizationInfo>> AuthService::selected_organization()
{
    co_await ensure_session_loaded();
    // With no signed-in user, the stored selection is not read at all.
    if (!current_user())
        co_return std::nullopt;
    auto load = [self = shared_from_this()] { return self->load_selected_organization(); };
    co_return co_await m_runtime->spawn_blocking(std::move(load));
}

std::optional<OrganizationInfo> AuthService::load_selected_organization()
{
    // Only the record is kept: a file that cannot be opened gives no organization, whether the
    // fault would pass or not.
    return read_encrypted_file<OrganizationInfo>(selected_organization_file_name, read_organization_info).record;
}

Result<void> AuthService::save_selected_organization(OrganizationInfo const& organization)
{
    return write_encrypted_file(selected_organization_file_name, to_json(organization));
}

void AuthService::delete_selected_organization()
{
    remove_data_file(selected_organization_file_name);
}

} // namespace tavrel::auth
