#pragma once

// Publishing this machine's printer list to the service, under the selected organization.

#include <tavrel/auth/auth_service.h>
#include <tavrel/http/client.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sync {

struct SyncResult {
    bool success { false };
    std::uint64_t synced { 0 };
    std::uint64_t failed { 0 };
    std::optional<bool> rate_limited;       // set, and then true, only on a 429 answer
    std::optional<std::int64_t> retry_after; // from a usable "X-RateLimit-Remaining" of a 429

    bool operator==(SyncResult const&) const = default;
};

// {"success", "synced", "failed", "rateLimited", "retryAfter"} in that order; unset members are
// left out.
nlohmann::ordered_json to_json(SyncResult const& result);

// The value of "X-RateLimit-Remaining" as a signed 64-bit decimal ("+7", "-5", "30"); none when it
// holds anything but visible ASCII and tabs, or is not one whole integer.
std::optional<std::int64_t> parse_rate_limit_remaining(std::string_view value);

// Sends the printer list and the device identifier with one POST to
// "{API base}/api/printers/{organization id}". Errors before the request are texts ("Not
// authenticated", "No organization selected", "API_URL is not configured"); an answer or transport
// failure is a SyncResult.
runtime::Task<Result<SyncResult>> run_printer_sync(
    std::shared_ptr<auth::AuthService> auth, std::shared_ptr<http::Client> client);

} // namespace tavrel::sync
