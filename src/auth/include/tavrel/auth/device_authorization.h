#pragma once

// The device authorization grant (RFC 8628) as the agent speaks it: the answers of its two steps,
// as the page receives them.

#include <tavrel/auth/records.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::auth {

inline constexpr std::string_view device_client_id = "tavrel-printer-client";
inline constexpr std::string_view device_scope = "openid profile email";
inline constexpr std::string_view device_grant_type = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::string_view sign_in_return_address = "tavrelptc://auth/callback";
inline constexpr std::uint64_t default_poll_interval_seconds = 5;

struct DeviceCodeResponse {
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::string verification_uri_with_redirect;
    std::string device_code;
    std::uint64_t interval { default_poll_interval_seconds };
};

enum class DeviceAuthState {
    Pending,
    SlowDown,
    Denied,
    Expired,
    Authorized,
    Error,
};

struct DeviceAuthStatus {
    DeviceAuthState state { DeviceAuthState::Pending };
    std::optional<UserInfo> user;     // with Authorized
    std::optional<std::string> error; // with Error

    static DeviceAuthStatus pending() { return { DeviceAuthState::Pending }; }
    static DeviceAuthStatus authorized(UserInfo user) { return { DeviceAuthState::Authorized, std::move(user), {} }; }
    static DeviceAuthStatus failed(std::string text) { return { DeviceAuthState::Error, {}, std::move(text) }; }
};

// {"userCode", "verificationUri", ["verificationUriComplete",] "verificationUriWithRedirect",
// "deviceCode", "interval"} in that order.
nlohmann::ordered_json to_json(DeviceCodeResponse const& response);
// {"status": ...} followed by "user" or "error" where the state carries one.
nlohmann::ordered_json to_json(DeviceAuthStatus const& status);

} // namespace tavrel::auth
