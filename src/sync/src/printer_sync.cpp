#include <tavrel/sync/printer_sync.h>

#include <tavrel/auth/device_id.h>
#include <tavrel/service_base/url.h>
#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>
#include <tavrel/printer_access/printer.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

// One sync is one pass from top to bottom: the session, the selected organization and the printer
// list are read afresh, and at most one request is sent. Everything that touches files, the secret
// store or the print system runs on the blocking pool, so that a slow spooler never holds a worker.

namespace tavrel::sync {

namespace {

constexpr std::string_view rate_limit_header = "X-RateLimit-Remaining";

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

std::vector<printer_access::Printer> list_local_printers_task()
{
    return printer_access::list_local_printers();
}

// The printer list from the blocking pool, or the runtime's text when the enumeration failed.
runtime::Task<Result<std::vector<printer_access::Printer>>> list_local_printers_blocking(
    runtime::Runtime& runtime)
{
    co_return co_await runtime.try_spawn_blocking(&list_local_printers_task);
}

// {"deviceId": ..., "printers": [...]}, a sorted map whose printers are sorted maps too.
std::string request_body(std::string const& device_id, std::vector<printer_access::Printer> const& printers)
{
    auto list = nlohmann::json::array();
    for (auto const& printer : printers)
        list.push_back(printer_access::to_sorted_json(printer));
    nlohmann::json const body { { "deviceId", device_id }, { "printers", std::move(list) } };
    // A name the print system gave in broken UTF-8 is sent with replacement characters rather than
    // stopping the sync.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

nlohmann::ordered_json to_json(SyncResult const& result)
{
    nlohmann::ordered_json json {
        { "success", result.success },
        { "synced", result.synced },
        { "failed", result.failed },
    };
    if (result.rate_limited)
        json["rateLimited"] = *result.rate_limited;
    if (result.retry_after)
        json["retryAfter"] = *result.retry_after;
    return json;
}

std::optional<std::int64_t> parse_rate_limit_remaining(std::string_view value)
{
    // A value must be visible ASCII or tabs to be read as text at all; the integer form below
    // admits only signs and digits, a subset of that, so this one check covers both rules.
    auto digits = value;
    if (digits.starts_with('+') || digits.starts_with('-'))
        digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, is_ascii_digit))
        return std::nullopt;

    // from_chars takes a "-" but not a "+"; reading the minus with the digits keeps the most
    // negative value in range.
    auto const number_text = value.starts_with('-') ? value : digits;
    std::int64_t number = 0;
    auto const* const end = number_text.data() + number_text.size();
    auto const [stop, error] = std::from_chars(number_text.data(), end, number);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return number;
}

runtime::Task<Result<SyncResult>> run_printer_sync(
    std::shared_ptr<auth::AuthService> auth, std::shared_ptr<http::Client> client)
{
    co_await auth->ensure_session_loaded();
    auto const token = auth->current_access_token();
    if (!token)
        co_return failure("Not authenticated");

    co_await auth->ensure_session_loaded();
    if (!auth->current_user())
        co_return failure("No organization selected");
    auto load_organization = [auth] { return auth->load_selected_organization(); };
    auto const organization = co_await auth->runtime().spawn_blocking(std::move(load_organization));
    if (!organization)
        co_return failure("No organization selected");

    auto const& api_base = auth->api_base();
    if (!api_base)
        co_return failure("API_URL is not configured");

    auto printers = co_await list_local_printers_blocking(auth->runtime());
    if (!printers)
        co_return forward_error(printers);
    if (printers->empty()) {
        log::info(identity::log_target::sync, "[sync] No printers available to sync");
        SyncResult nothing_to_send;
        nothing_to_send.success = true;
        co_return nothing_to_send;
    }

    auto const count = static_cast<std::uint64_t>(printers->size());
    auto read_device_id = [data_dir = auth->data_dir()] { return auth::get_or_create_device_id(data_dir); };
    auto const device_id = co_await auth->runtime().spawn_blocking(std::move(read_device_id));

    http::Request request;
    request.method = http::Method::Post;
    request.url = service_base::join_url(*api_base, fmt::format("/api/printers/{}", organization->id));
    request.headers = {
        { "Authorization", fmt::format("Bearer {}", *token) },
        { "Content-Type", "application/json" },
    };
    request.body = request_body(device_id, *printers);
    auto const answer = co_await client->send(std::move(request));

    SyncResult refused;
    refused.failed = count;
    if (!answer) {
        log::error(identity::log_target::sync, "[sync] Failed to sync printers: {}", answer.error());
        co_return refused;
    }
    if (answer->status >= 200 && answer->status <= 299) {
        log::info(identity::log_target::sync, "[sync] Synced {} printer(s) to organization {}", count, organization->id);
        SyncResult accepted;
        accepted.success = true;
        accepted.synced = count;
        co_return accepted;
    }
    if (answer->status == 429) {
        log::warn(identity::log_target::sync, "[sync] Rate limited");
        refused.rate_limited = true;
        if (auto const remaining = answer->header(rate_limit_header))
            refused.retry_after = parse_rate_limit_remaining(*remaining);
        co_return refused;
    }
    log::error(identity::log_target::sync, "[sync] Failed to sync printers: HTTP {}", answer->status);
    co_return refused;
}

} // namespace tavrel::sync
