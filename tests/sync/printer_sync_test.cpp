/*
 * Tests run_printer_sync end to end against the fixture's loopback account service and the private
 * CUPS daemon's queues. Each test adds queues, stores a session and an organization through
 * sign_in, may script the service's answer for the printers path, and runs a sync. It then checks
 * the result as JSON text, the requests the service recorded, and the sync's log lines, which
 * new_sync_lines reads a piece at a time. Free-standing tests pin down to_json of SyncResult and
 * parse_rate_limit_remaining on their own.
 */
#include <tavrel/sync/printer_sync.h>

#include "address_forms.h"
#include "auth_fixture.h"
#include "cups_environment.h"

#include <tavrel/auth/device_id.h>
#include <tavrel/http/client.h>
#include <tavrel/log/log.h>
#include <tavrel/printer_access/printer.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sync {

// Lets GoogleTest print a SyncResult in failure messages as its JSON text.
void PrintTo(SyncResult const& result, std::ostream* out)
{
    *out << to_json(result).dump();
}

namespace test {
namespace {

using nlohmann::ordered_json;
using test_service::Answer;
using test_service::Header;

// The result as the page receives it, or "error: <text>".
std::string outcome(Result<SyncResult> const& result)
{
    // Success and failure both become one string, so a single EXPECT_EQ compares either kind of
    // outcome.
    return result ? to_json(*result).dump() : "error: " + result.error();
}

// Three printers accepted or refused, as the page receives it.
constexpr char const* accepted_three = R"({"success":true,"synced":3,"failed":0})";
constexpr char const* refused_three = R"({"success":false,"synced":0,"failed":3})";
// The log target of the sync's lines, between the level and the message.
constexpr std::string_view sync_target = "[tavrel_printer_client_lib::sync] ";

constexpr std::string_view organization_id = "Org-7f3A";
// The organization id appears unchanged, mixed case included, in the path the service is scripted
// on.
constexpr std::string_view printers_path = "/api/printers/Org-7f3A";

class PrinterSyncTest : public auth::test::AuthTest {
protected:
    std::filesystem::path log_file = folder.path() / "logs" / "agent.log";

    PrinterSyncTest()
    {
        // The CUPS daemon is shared by the tests, so each test starts with no queues;
        // NoPrintersIsASuccessWithoutRequest depends on this.
        tavrel::test::private_cupsd().remove_all_queues();
        log::Settings settings;
        settings.directory = log_file.parent_path();
        settings.file_name = log_file.filename().string();
        // The log goes only to log_file, which new_sync_lines and whole_log read.
        settings.to_stdout = false;
        EXPECT_TRUE(log::init(settings));
    }

    ~PrinterSyncTest() override { log::shutdown(); }

    // Three queues that differ in what the sync sends of them.
    void add_three_queues()
    {
        auto& cupsd = tavrel::test::private_cupsd();
        cupsd.add_queue("Bar", { .device_uri = "socket://127.0.0.1:9" });
        cupsd.add_queue("Front-Desk",
            { .device_uri = "socket://127.0.0.1:9", .info = "Front desk receipts", .location = "Lobby", .shared = true });
        cupsd.add_queue("Kitchen_Receipt", { .device_uri = "socket://127.0.0.1:9", .info = "Kitchen" });
        cupsd.set_default("Kitchen_Receipt");
    }

    // An account service with a stored session of a user the service knows, as after a restart,
    // and the organization selected; returns the user's token.
    std::string sign_in(auth::AuthService& auth, bool select_organization = true)
    {
        auth::UserInfo const user { "u1", "Dara", "dara@example.com" };
        auto token = service->add_user({ user.id, user.name, user.email });
        EXPECT_TRUE(auth.persist_session({ token, user }));
        if (select_organization) {
            EXPECT_TRUE(auth.save_selected_organization({ std::string(organization_id), "Noodle Bar", "noodle-bar" }));
        }
        return token;
    }

    Result<SyncResult> sync(std::shared_ptr<auth::AuthService> const& auth)
    {
        // A new HTTP client for each sync; run waits for the sync's result.
        auto client = http::Client::create(runtime);
        EXPECT_TRUE(client) << client.error();
        return run(run_printer_sync(auth, *client));
    }

    std::size_t printer_requests() const
    {
        std::size_t count = 0;
        for (auto const& request : service->requests())
            count += request.path.starts_with("/api/printers") ? 1 : 0;
        return count;
    }

    // The sync's log lines written since the last call, without their time stamps.
    std::vector<std::string> new_sync_lines()
    {
        // Keeps what follows the date and time brackets: a line [date][time][INFO][target] text
        // yields [INFO][target] text.
        static std::regex const line_form(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\](\[.*))");
        std::vector<std::string> lines;
        auto const text = std::filesystem::exists(log_file) ? tavrel::test::read_file(log_file) : std::string();
        // Only the text past the previous call's end is read; min keeps substr valid when the file
        // is shorter than that offset.
        std::istringstream in(text.substr(std::min(m_log_read, text.size())));
        m_log_read = text.size();
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            // Every new line must have the stamped form, whatever its target; only the sync's
            // lines are returned.
            EXPECT_TRUE(std::regex_match(line, match, line_form)) << line;
            if (line.find("[tavrel_printer_client_lib::sync]") != std::string::npos)
                lines.push_back(match[1]);
        }
        return lines;
    }

    std::string whole_log() const
    {
        return std::filesystem::exists(log_file) ? tavrel::test::read_file(log_file) : std::string();
    }

private:
    std::size_t m_log_read { 0 };
};

using Lines = std::vector<std::string>;

TEST_F(PrinterSyncTest, FailuresBeforeTheRequestAreTextsWithoutRequestOrLog)
{
    add_three_queues();
    // Each row hits a different check that ends the sync before any request: no session, no
    // organization, or an empty API base; nullopt as the address means the loopback service.
    struct Row {
        char const* name;
        bool signed_in;
        bool organization;
        std::optional<std::string> address; // none: the loopback service
        char const* expected;
    } const rows[] = {
        { "signed out", false, true, std::nullopt, "error: Not authenticated" },
        { "no organization", true, false, std::nullopt, "error: No organization selected" },
        { "no API base", true, true, "", "error: API_URL is not configured" },
    };
    for (auto const& row : rows) {
        // Each row gets its own data folder, so a session or organization saved for one row cannot
        // reach the next.
        data_dir = folder.path() / row.name;
        auto auth = make_auth(row.address);
        ASSERT_TRUE(auth);
        if (row.signed_in)
            sign_in(*auth, row.organization);
        else
            ASSERT_TRUE(auth->save_selected_organization({ std::string(organization_id), "n", "s" }));
        EXPECT_EQ(outcome(sync(auth)), row.expected) << row.name;
        EXPECT_EQ(printer_requests(), 0u) << row.name;
        EXPECT_EQ(new_sync_lines(), Lines {}) << row.name;
    }
}

TEST_F(PrinterSyncTest, NoPrintersIsASuccessWithoutRequest)
{
    auto auth = make_auth();
    sign_in(*auth);
    // With no queues the sync succeeds with zero counts, logs one line and sends nothing.
    EXPECT_EQ(outcome(sync(auth)), R"({"success":true,"synced":0,"failed":0})");
    EXPECT_EQ(printer_requests(), 0u);
    EXPECT_EQ(new_sync_lines(), Lines { "[INFO][tavrel_printer_client_lib::sync] [sync] No printers available to sync" });
}

TEST_F(PrinterSyncTest, SendsEveryPrinterWithTheDeviceIdentifier)
{
    add_three_queues();
    auto auth = make_auth();
    auto const token = sign_in(*auth);
    // A 201 whose body is not JSON still counts as accepted: success does not depend on the
    // answer's body.
    service->script("POST", std::string(printers_path), Answer { .status = 201, .body = "not JSON" });

    EXPECT_EQ(outcome(sync(auth)), accepted_three);
    EXPECT_EQ(new_sync_lines(), Lines { "[INFO][tavrel_printer_client_lib::sync] [sync] Synced 3 printer(s) to organization Org-7f3A" });
    EXPECT_EQ(whole_log().find(token), std::string::npos) << "the token must not be logged";

    auto const requests = service->requests(printers_path);
    // One sync sends one POST, carrying the whole list.
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    // The body carries what the printer layer reports, in its order, with every object's keys in
    // byte order as they arrive on the wire.
    auto const printers = printer_access::list_local_printers();
    ASSERT_EQ(printers.size(), 3u);
    auto expected = nlohmann::json::object();
    // Reading the id under the same data_dir gives the one the sync sent.
    expected["deviceId"] = auth::get_or_create_device_id(data_dir);
    for (auto const& printer : printers)
        expected["printers"].push_back(printer_access::to_sorted_json(printer));
    // nlohmann::json keeps object keys sorted, so its dump is the expected body with keys in byte
    // order.
    EXPECT_EQ(request.body, expected.dump());

    // ordered_json keeps keys in the order they were sent, so the key lists below check the order
    // on the wire itself.
    auto const sent = ordered_json::parse(request.body);
    std::vector<std::string> top_keys;
    for (auto const& [key, value] : sent.items())
        top_keys.push_back(key);
    EXPECT_EQ(top_keys, (std::vector<std::string> { "deviceId", "printers" }));
    std::vector<std::string> const printer_keys { "dataType", "description", "driverName", "isDefault", "isShared", "location",
        "name", "portName", "processor", "state", "stateReasons", "systemName", "uri" };
    for (auto const& printer : sent["printers"]) {
        std::vector<std::string> keys;
        for (auto const& [key, value] : printer.items())
            keys.push_back(key);
        EXPECT_EQ(keys, printer_keys) << printer.dump();
    }

    // The service's own model takes the same list under the organization.
    EXPECT_EQ(outcome(sync(auth)), accepted_three);
    // After two syncs the model holds exactly one, and its body equals the request checked above.
    auto const accepted = service->printer_syncs();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].organization_id, organization_id);
    EXPECT_EQ(accepted[0].device_id, auth::get_or_create_device_id(data_dir));
    EXPECT_EQ(accepted[0].body, request.body);
}

TEST_F(PrinterSyncTest, StatusDecidesTheOutcome)
{
    add_three_queues();
    auto auth = make_auth();
    auto const token = sign_in(*auth);
    std::string const synced_line = "[INFO]" + std::string(sync_target) + "[sync] Synced 3 printer(s) to organization Org-7f3A";
    auto const http_line = [](int status) {
        return "[ERROR]" + std::string(sync_target) + "[sync] Failed to sync printers: HTTP " + std::to_string(status);
    };
    for (int status : { 200, 299, 300, 404, 500 }) {
        service->script("POST", std::string(printers_path), Answer { .status = status, .body = R"({"message":"x"})" });
        // 200 and 299 are the edges of acceptance, and 300 is the first status refused; any
        // refused status gives failed 3 and an ERROR line with its number.
        bool const accepted = status <= 299;
        EXPECT_EQ(outcome(sync(auth)), accepted ? accepted_three : refused_three) << "status " << status;
        EXPECT_EQ(new_sync_lines(), Lines { accepted ? synced_line : http_line(status) }) << "status " << status;
    }

    // A token the service has revoked since the session was loaded: its own model refuses it.
    service->revoke_token(token);
    // The revoked token comes back as 401, handled like any other refused status, and the model
    // records no sync.
    EXPECT_EQ(outcome(sync(auth)), refused_three);
    EXPECT_EQ(new_sync_lines(), Lines { http_line(401) });
    EXPECT_TRUE(service->printer_syncs().empty());
}

// What the service says in "X-RateLimit-Remaining" of a 429, and what the sync makes of it.
struct RateLimitRow {
    char const* name;
    std::vector<Header> headers;
    // The value expected in SyncResult::retry_after, which is filled from X-RateLimit-Remaining.
    std::optional<std::int64_t> retry_after;
};

// Names the row in GoogleTest's output instead of dumping its bytes.
void PrintTo(RateLimitRow const& row, std::ostream* out)
{
    *out << row.name;
}

class RateLimited : public PrinterSyncTest, public testing::WithParamInterface<RateLimitRow> { };

TEST_P(RateLimited, IsAFailureThatMayCarryTheRemainingCount)
{
    add_three_queues();
    auto auth = make_auth();
    sign_in(*auth);
    service->script("POST", std::string(printers_path), Answer { .status = 429, .headers = GetParam().headers });

    // A 429 is still a result, not an error: all three printers fail, with rate_limited set.
    SyncResult expected;
    expected.failed = 3;
    expected.rate_limited = true;
    expected.retry_after = GetParam().retry_after;
    auto const result = sync(auth);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(new_sync_lines(), Lines { "[WARN][tavrel_printer_client_lib::sync] [sync] Rate limited" });
}

// Header names match in any case, the first of two X-RateLimit-Remaining values wins, and
// Retry-After is not read for the count.
INSTANTIATE_TEST_SUITE_P(Headers, RateLimited,
    testing::Values(
        RateLimitRow { "plain", { { "X-RateLimit-Remaining", "30" } }, 30 },
        RateLimitRow { "negative", { { "X-RateLimit-Remaining", "-5" } }, -5 },
        RateLimitRow { "plus sign", { { "X-RateLimit-Remaining", "+7" } }, 7 },
        RateLimitRow { "name in lower case", { { "x-ratelimit-remaining", "12" } }, 12 },
        // HTTP strips the blanks around a field value, so the sync never sees this one's blank;
        // parse_rate_limit_remaining itself refuses it (below).
        RateLimitRow { "trailing blank", { { "X-RateLimit-Remaining", "30 " } }, 30 },
        RateLimitRow { "letters", { { "X-RateLimit-Remaining", "soon" } }, std::nullopt },
        RateLimitRow { "empty", { { "X-RateLimit-Remaining", "" } }, std::nullopt },
        RateLimitRow { "lone sign", { { "X-RateLimit-Remaining", "-" } }, std::nullopt },
        RateLimitRow { "absent", {}, std::nullopt },
        RateLimitRow { "only Retry-After", { { "Retry-After", "60" } }, std::nullopt },
        RateLimitRow { "first of two", { { "X-RateLimit-Remaining", "4" }, { "X-RateLimit-Remaining", "9" } }, 4 }),
    [](auto const& info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in test names, so "first of two"
        // becomes first_of_two.
        std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST_F(PrinterSyncTest, UnreachableServiceFailsEveryPrinter)
{
    add_three_queues();
    // The test relies on nothing listening at loopback port 1; the refused connection gives
    // refused_three, not an error.
    std::string const closed = "http://127.0.0.1:1";
    auto auth = make_auth(closed);
    sign_in(*auth);

    // The line carries the HTTP client's own text for that failure (whose timing varies).
    EXPECT_EQ(outcome(sync(auth)), refused_three);
    auto const lines = new_sync_lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(
        R"(\[ERROR\]\[tavrel_printer_client_lib::sync\] \[sync\] Failed to sync printers: Failed to connect to 127\.0\.0\.1 port 1 .*Couldn't connect to server)"));
}

TEST_F(PrinterSyncTest, TrailingSlashesOfTheBaseGiveTheSameAddress)
{
    add_three_queues();
    std::size_t expected_requests = 0;
    // Each suffix gets its own data folder, named by the suffix's length (base0, base1, base3).
    // The printers path's request count grows by one each time, so every form reached the same
    // path.
    for (std::string suffix : { "", "/", "///" }) {
        data_dir = folder.path() / ("base" + std::to_string(suffix.size()));
        auto auth = make_auth(service->base_url() + suffix);
        ASSERT_TRUE(auth);
        sign_in(*auth);
        EXPECT_EQ(outcome(sync(auth)), accepted_three) << '"' << suffix << '"';
        EXPECT_EQ(service->requests(printers_path).size(), ++expected_requests) << '"' << suffix << '"';
    }
}

class PrinterSyncAddress : public PrinterSyncTest, public ::testing::WithParamInterface<auth::test::AddressForm> { };

TEST_P(PrinterSyncAddress, ReachesTheServiceHoweverTheAddressIsWritten)
{
    auto const& form = GetParam();
    add_three_queues();
    auto auth = make_auth(form.address(service->port()));
    ASSERT_TRUE(auth);
    sign_in(*auth);
    // The request is expected under the form's prefix followed by the printers path.
    auto const path = std::string(form.prefix) + std::string(printers_path);
    service->script("POST", path, Answer { .status = 201 });

    EXPECT_EQ(outcome(sync(auth)), accepted_three);
    EXPECT_EQ(service->requests(path).size(), 1u) << "no sync request at " << path;
}

INSTANTIATE_TEST_SUITE_P(Forms, PrinterSyncAddress, ::testing::ValuesIn(auth::test::address_forms),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ResultJson, LeavesUnsetMembersOut)
{
    SyncResult limited;
    limited.failed = 2;
    limited.rate_limited = true;
    SyncResult with_count = limited;
    // The extremes of both counters must print exactly, with all their digits.
    with_count.retry_after = std::numeric_limits<std::int64_t>::min();
    SyncResult large;
    large.success = true;
    large.synced = std::numeric_limits<std::uint64_t>::max();

    // Unset rate_limited and retry_after leave their keys out; success, synced and failed always
    // appear.
    struct Row {
        SyncResult result;
        char const* json;
    } const rows[] = {
        { SyncResult {}, R"({"success":false,"synced":0,"failed":0})" },
        { limited, R"({"success":false,"synced":0,"failed":2,"rateLimited":true})" },
        { with_count, R"({"success":false,"synced":0,"failed":2,"rateLimited":true,"retryAfter":-9223372036854775808})" },
        { large, R"({"success":true,"synced":18446744073709551615,"failed":0})" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(to_json(row.result).dump(), row.json);
}

TEST(RateLimitRemaining, ReadsOnlyOneWholeSignedInteger)
{
    using std::nullopt;
    // Accepts one optional sign followed only by ASCII decimal digits, leading zeros included,
    // within the int64 range; blanks, other bases, fractions, exponents and overflow give nothing.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Row {
        std::string_view value;
        std::optional<std::int64_t> read;
    } const rows[] = {
        { "30", 30 },
        { "-5", -5 },
        { "+7", 7 },
        { "0", 0 },
        { "-0", 0 },
        { "007", 7 },
        { "9223372036854775807", max },
        { "+9223372036854775807", max },
        { "-9223372036854775808", min },
        { "9223372036854775808", nullopt },
        { "-9223372036854775809", nullopt },
        { "99999999999999999999999", nullopt },
        { "", nullopt },
        { "+", nullopt },
        { "-", nullopt },
        { "+-5", nullopt },
        { "-+5", nullopt },
        { "--5", nullopt },
        { "30 ", nullopt },
        { " 30", nullopt },
        { "\t30", nullopt },
        { "30\t", nullopt },
        { "3 0", nullopt },
        { "30a", nullopt },
        { "soon", nullopt },
        { "0x1F", nullopt },
        { "1e3", nullopt },
        { "1.5", nullopt },
        { "\xd9\xa3", nullopt }, // ARABIC-INDIC DIGIT THREE
        { "3\x7f", nullopt },
        { std::string_view("3\0", 2), nullopt },
    };
    // The last row's embedded NUL, kept by its explicit length, shows that the whole view is read
    // rather than a C string.
    for (auto const& row : rows)
        EXPECT_EQ(parse_rate_limit_remaining(row.value), row.read) << '"' << row.value << '"';
}

} // namespace
} // namespace test
} // namespace tavrel::sync
