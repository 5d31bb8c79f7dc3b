#pragma once

// The account records the agent keeps and reads: the signed-in user, the stored session and an
// organization.
//
// Records are written as compact JSON with their keys in declaration order, and read from an
// object with the keys in any order (other keys ignored) or from an array that holds the fields
// in declaration order. A missing key, a key given twice (in stored files), a field that is not a
// text, or an array of another length makes the record unreadable.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tavrel::auth {

struct UserInfo {
    std::string id;
    std::string name;
    std::string email;

    bool operator==(UserInfo const&) const = default;
};

struct StoredSession {
    std::string access_token;
    UserInfo user;

    bool operator==(StoredSession const&) const = default;
};

struct OrganizationInfo {
    std::string id;
    std::string name;
    std::string slug;

    bool operator==(OrganizationInfo const&) const = default;
};

nlohmann::ordered_json to_json(UserInfo const& user);
nlohmann::ordered_json to_json(StoredSession const& session);
nlohmann::ordered_json to_json(OrganizationInfo const& organization);

std::optional<UserInfo> read_user_info(nlohmann::json const& value);
std::optional<StoredSession> read_stored_session(nlohmann::json const& value);
std::optional<OrganizationInfo> read_organization_info(nlohmann::json const& value);

// Every element of an array, or nothing when `value` is no array or one element is unreadable.
std::optional<std::vector<OrganizationInfo>> read_organization_list(nlohmann::json const& value);

} // namespace tavrel::auth
