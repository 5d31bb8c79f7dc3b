/*
 * Turns the account records into JSON and back. The writers always produce objects; the readers
 * also accept a positional array of the same fields in the same order, and they reject the whole
 * record when any field is missing or is not a string. Extra object members are ignored.
 */
#include <tavrel/auth/records.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace tavrel::auth {
namespace {

// The text fields of a record, read from its object or array form.
template<std::size_t N>
std::optional<std::array<std::string, N>> read_text_fields(nlohmann::json const& value, std::array<std::string_view, N> const& keys)
{
    std::array<std::string, N> fields;
    // In array form the size must equal N exactly, so ["7","Ann","a@b"] reads as id 7, name Ann
    // and email a@b, while a two-element array fails.
    for (std::size_t i = 0; i < N; ++i) {
        nlohmann::json const* field = nullptr;
        if (value.is_object()) {
            auto found = value.find(keys[i]);
            if (found == value.end())
                return std::nullopt;
            field = &*found;
        } else if (value.is_array() && value.size() == N) {
            field = &value[i];
        } else {
            return std::nullopt;
        }
        // Numbers and nulls are refused rather than converted: an object with "id": 7 fails.
        if (!field->is_string())
            return std::nullopt;
        fields[i] = field->get<std::string>();
    }
    return fields;
}

} // namespace

nlohmann::ordered_json to_json(UserInfo const& user)
{
    return { { "id", user.id }, { "name", user.name }, { "email", user.email } };
}

nlohmann::ordered_json to_json(StoredSession const& session)
{
    return { { "accessToken", session.access_token }, { "user", to_json(session.user) } };
}

nlohmann::ordered_json to_json(OrganizationInfo const& organization)
{
    return { { "id", organization.id }, { "name", organization.name }, { "slug", organization.slug } };
}

std::optional<UserInfo> read_user_info(nlohmann::json const& value)
{
    auto fields = read_text_fields<3>(value, { "id", "name", "email" });
    if (!fields)
        return std::nullopt;
    auto& [id, name, email] = *fields;
    return UserInfo { std::move(id), std::move(name), std::move(email) };
}

std::optional<OrganizationInfo> read_organization_info(nlohmann::json const& value)
{
    auto fields = read_text_fields<3>(value, { "id", "name", "slug" });
    if (!fields)
        return std::nullopt;
    auto& [id, name, slug] = *fields;
    return OrganizationInfo { std::move(id), std::move(name), std::move(slug) };
}

std::optional<StoredSession> read_stored_session(nlohmann::json const& value)
{
    nlohmann::json const* token = nullptr;
    nlohmann::json const* user = nullptr;
    // A session object needs both accessToken and user; the array form is [token, user], and user
    // may itself be an object or an array.
    if (value.is_object()) {
        auto found_token = value.find("accessToken");
        auto found_user = value.find("user");
        if (found_token == value.end() || found_user == value.end())
            return std::nullopt;
        token = &*found_token;
        user = &*found_user;
    } else if (value.is_array() && value.size() == 2) {
        token = &value[0];
        user = &value[1];
    } else {
        return std::nullopt;
    }
    if (!token->is_string())
        return std::nullopt;
    // A session whose user does not read is rejected as a whole.
    auto user_info = read_user_info(*user);
    if (!user_info)
        return std::nullopt;
    return StoredSession { token->get<std::string>(), std::move(*user_info) };
}

std::optional<std::vector<OrganizationInfo>> read_organization_list(nlohmann::json const& value)
{
    // An empty array yields an empty list, while anything other than an array yields no list.
    if (!value.is_array())
        return std::nullopt;
    std::vector<OrganizationInfo> organizations;
    organizations.reserve(value.size());
    for (auto const& element : value) {
        auto organization = read_organization_info(element);
        // One unreadable element rejects the whole list rather than being skipped.
        if (!organization)
            return std::nullopt;
        organizations.push_back(std::move(*organization));
    }
    return organizations;
}

} // namespace tavrel::auth
