#include <tavrel/test_service/test_service.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::test_service::Answer;
using tavrel::test_service::TestService;

struct Reply {
    int status { 0 }; // 0 when no answer came
    std::string body;
    httplib::Headers headers;

    json parsed() const { return json::parse(body, nullptr, /* allow_exceptions */ false); }
    std::string header(std::string const& name) const
    {
        auto const found = headers.find(name);
        return found == headers.end() ? "<absent>" : found->second;
    }
};

Reply call(std::string const& base_url, std::string method, std::string target, std::string body = {},
    httplib::Headers headers = {})
{
    httplib::Client client(base_url);
    httplib::Request request;
    request.method = std::move(method);
    request.path = std::move(target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    auto const result = client.send(request);
    if (!result)
        return {};
    return { result->status, result->body, result->headers };
}

httplib::Headers bearer(std::string const& token)
{
    return { { "Authorization", "Bearer " + token } };
}

class TestServiceTest : public testing::Test {
protected:
    Reply call(std::string method, std::string target, std::string body = {}, httplib::Headers headers = {})
    {
        return ::call(service->base_url(), std::move(method), std::move(target), std::move(body), std::move(headers));
    }

    std::unique_ptr<TestService> service = TestService::start();
};

// ---- The core: scripts, answers, recording, stopping ----

TEST_F(TestServiceTest, ScriptedAnswersAreTakenInOrderThenTheStandingOneThenTheModel)
{
    service->script("POST", "/api/things", { .status = 201, .body = R"({"n":1})" });
    service->script("POST", "/api/things", { .status = 202, .body = R"({"n":2})" });
    service->script_always("POST", "/api/things", { .status = 203, .body = R"({"n":"always"})" });
    // A script belongs to its method and exact path; a query does not change the path.
    struct Step {
        char const* method;
        char const* target;
        int status;
        char const* body;
    };
    Step const steps[] = {
        { "GET", "/api/things", 404, R"({"message":"Not found"})" },
        { "POST", "/api/things/1", 404, R"({"message":"Not found"})" },
        { "POST", "/api/things", 201, R"({"n":1})" },
        { "POST", "/api/things?page=2", 202, R"({"n":2})" },
        { "POST", "/api/things", 203, R"({"n":"always"})" },
        { "POST", "/api/things", 203, R"({"n":"always"})" },
    };
    for (auto const& step : steps) {
        auto const reply = call(step.method, step.target);
        EXPECT_EQ(reply.status, step.status) << step.method << ' ' << step.target;
        EXPECT_EQ(reply.body, step.body) << step.method << ' ' << step.target;
    }

    service->clear_scripts();
    EXPECT_EQ(call("POST", "/api/things").status, 404);
}

TEST_F(TestServiceTest, AScriptGoesBeforeTheModelAndTheModelAnswersAgainAfterIt)
{
    auto const token = service->add_user({ .id = "u1", .name = "Dara", .email = "dara@example.com" });
    service->script("GET", "/api/auth/get-session", { .status = 500, .body = R"({"message":"boom"})" });

    EXPECT_EQ(call("GET", "/api/auth/get-session", {}, bearer(token)).status, 500);
    auto const reply = call("GET", "/api/auth/get-session", {}, bearer(token));
    EXPECT_EQ(reply.status, 200) << reply.body;
}

struct AnswerCase {
    char const* name;
    Answer answer;
    std::string content_type; // "<absent>" when the answer must carry none
    std::vector<std::pair<std::string, std::string>> headers;
};

void PrintTo(AnswerCase const& row, std::ostream* out)
{
    *out << row.name;
}

class AnswerFormTest : public TestServiceTest, public testing::WithParamInterface<AnswerCase> { };

TEST_P(AnswerFormTest, IsSentAsScripted)
{
    auto const& row = GetParam();
    service->script("GET", "/page", row.answer);

    auto const reply = call("GET", "/page");
    EXPECT_EQ(reply.status, row.answer.status);
    EXPECT_EQ(reply.body, row.answer.body);
    EXPECT_EQ(reply.header("Content-Type"), row.content_type);
    for (auto const& [name, value] : row.headers)
        EXPECT_EQ(reply.header(name), value) << name;
}

INSTANTIATE_TEST_SUITE_P(Forms, AnswerFormTest,
    testing::Values(
        AnswerCase { "Redirect",
            { .status = 302, .content_type = "", .headers = { { "Location", "https://example.com/next" } } },
            "<absent>", { { "Location", "https://example.com/next" } } },
        AnswerCase { "HtmlPage",
            { .status = 502, .body = "<html><body>Bad gateway</body></html>", .content_type = "text/html" },
            "text/html", {} },
        AnswerCase { "EmptyBody", { .status = 200, .content_type = "" }, "<absent>", { { "Content-Length", "0" } } },
        AnswerCase { "JsonWithRateLimit",
            { .status = 429,
                .body = R"({"message":"Too many requests"})",
                .headers = { { "X-RateLimit-Remaining", "0" }, { "Retry-After", "7" } } },
            "application/json", { { "X-RateLimit-Remaining", "0" }, { "Retry-After", "7" } } }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(TestServiceTest, RecordsEveryRequestInArrivalOrderWithItsParts)
{
    service->script("POST", "/api/things", { .status = 500 });
    call("POST", "/api/things?b=2&a=%20x", R"({"k":"v"})",
        { { "X-Device-Id", "device-7" }, { "Content-Type", "application/json" } });
    call("GET", "/other");

    auto const all = service->requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].path, "/api/things");
    EXPECT_EQ(all[0].query, "b=2&a=%20x");
    EXPECT_EQ(all[0].body, R"({"k":"v"})");
    EXPECT_EQ(all[0].header("x-device-id"), "device-7");
    EXPECT_EQ(all[0].header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(all[0].header("REMOTE_ADDR"), std::nullopt) << "the library's own address headers are not recorded";
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_EQ(all[1].path, "/other");
    EXPECT_EQ(all[1].query, "");
    EXPECT_EQ(all[1].body, "");

    EXPECT_EQ(service->requests("/other").size(), 1u);
    EXPECT_EQ(service->requests("/api").size(), 0u) << "the filter is on the exact path";
}

TEST_F(TestServiceTest, WaitForRequestsWakesOnArrivalAndGivesUpAtItsLimit)
{
    auto caller = std::async(std::launch::async, [this] { return call("GET", "/ping"); });
    EXPECT_TRUE(service->wait_for_requests("/ping", 1, 5s));
    caller.get();

    auto const started = std::chrono::steady_clock::now();
    EXPECT_FALSE(service->wait_for_requests("/ping", 2, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

TEST_F(TestServiceTest, ADelayedAnswerIsRecordedAtOnceAndSentAfterItsDelay)
{
    service->script("GET", "/slow", { .body = "{}", .delay = 150ms });
    auto const started = std::chrono::steady_clock::now();
    auto caller = std::async(std::launch::async, [this] { return call("GET", "/slow"); });

    EXPECT_TRUE(service->wait_for_requests("/slow", 1, 5s));
    EXPECT_EQ(caller.wait_for(0ms), std::future_status::timeout) << "the answer came before its delay";
    EXPECT_EQ(caller.get().status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

// Each row leaves the server busy in a way that must not hold up its destruction.
struct BusyCase {
    char const* name;
    // May leave a call running in `pending`; the test waits for it once the service is gone.
    void (*occupy)(TestService& service, httplib::Client& client, std::future<void>& pending);
};

void PrintTo(BusyCase const& row, std::ostream* out)
{
    *out << row.name;
}

class StopTest : public testing::TestWithParam<BusyCase> { };

TEST_P(StopTest, DestroyingTheServiceIsQuick)
{
    auto service = TestService::start();
    httplib::Client client(service->base_url());
    std::future<void> pending;
    GetParam().occupy(*service, client, pending);

    auto const started = std::chrono::steady_clock::now();
    service.reset();
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took), 1s);
    if (pending.valid())
        pending.get();
}

INSTANTIATE_TEST_SUITE_P(Busy, StopTest,
    testing::Values(
        BusyCase { "IdleKeptAliveConnection",
            [](TestService&, httplib::Client& client, std::future<void>&) {
                client.set_keep_alive(true);
                ASSERT_TRUE(client.Get("/first"));
            } },
        BusyCase { "PendingDelayedAnswer",
            [](TestService& service, httplib::Client& client, std::future<void>& pending) {
                service.script("GET", "/slow", { .delay = 60s });
                pending = std::async(std::launch::async, [&client] { client.Get("/slow"); });
                ASSERT_TRUE(service.wait_for_requests("/slow", 1, 5s));
            } }),
    [](auto const& info) { return std::string(info.param.name); });

// ---- The account model ----

constexpr char const* device_grant = "urn:ietf:params:oauth:grant-type:device_code";

class AccountsTest : public TestServiceTest {
protected:
    void SetUp() override
    {
        token = service->add_user({ .id = "user-1", .name = "Sokha", .email = "sokha@example.com" });
    }

    json request_device_code()
    {
        auto const reply = call("POST", "/api/auth/device/code", R"({"client_id":"printer-client","scope":"openid"})");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.parsed();
    }

    Reply poll(std::string const& device_code)
    {
        json const body { { "client_id", "printer-client" }, { "device_code", device_code }, { "grant_type", device_grant } };
        return call("POST", "/api/auth/device/token", body.dump());
    }

    std::string token;
};

TEST_F(AccountsTest, DeviceCodeAnswerHasFreshCodesAndLinksToTheService)
{
    auto const first = request_device_code();
    auto const second = request_device_code();

    auto const user_code = first.value("user_code", "");
    EXPECT_TRUE(std::regex_match(user_code, std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}")))
        << user_code;
    auto const device_code = first.value("device_code", "");
    EXPECT_TRUE(std::regex_match(device_code, std::regex("[A-Za-z0-9_-]{32,}"))) << device_code;
    EXPECT_NE(second.value("device_code", ""), device_code);
    EXPECT_NE(second.value("user_code", ""), user_code);
    EXPECT_EQ(first.value("verification_uri", ""), service->base_url() + "/device");
    EXPECT_EQ(first.value("verification_uri_complete", ""), service->base_url() + "/device?user_code=" + user_code);
    EXPECT_EQ(first.value("expires_in", 0), 600);
    EXPECT_EQ(first.value("interval", 0), 5);

    auto const authorizations = service->device_authorizations();
    ASSERT_EQ(authorizations.size(), 2u);
    EXPECT_EQ(authorizations[0].device_code, device_code);
    EXPECT_EQ(authorizations[0].user_code, user_code);
}

TEST_F(AccountsTest, AnApprovedDeviceGetsTheApproversTokenOnce)
{
    auto const code = request_device_code();
    auto const device_code = code.value("device_code", "");

    EXPECT_EQ(poll(device_code).parsed().value("error", ""), "authorization_pending");
    ASSERT_TRUE(service->approve_device(code.value("user_code", ""), token));

    auto const granted = poll(device_code);
    ASSERT_EQ(granted.status, 200) << granted.body;
    EXPECT_EQ(granted.parsed().value("access_token", ""), token);
    EXPECT_EQ(granted.parsed().value("token_type", ""), "Bearer");
    EXPECT_GT(granted.parsed().value("expires_in", 0), 0);
    EXPECT_TRUE(service->device_authorizations().at(0).exchanged);

    auto const again = poll(device_code);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.parsed(), (json { { "error", "invalid_grant" }, { "error_description", "invalid device code" } }));
}

TEST_F(AccountsTest, ADeniedDeviceIsRefused)
{
    auto const code = request_device_code();
    ASSERT_TRUE(service->deny_device(code.value("user_code", "")));

    auto const reply = poll(code.value("device_code", ""));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.parsed().value("error", ""), "access_denied");
    EXPECT_TRUE(service->device_authorizations().at(0).denied);
}

TEST_F(AccountsTest, ApprovingOrDenyingAnUnknownUserCodeFails)
{
    request_device_code();
    EXPECT_FALSE(service->approve_device("BCDF-GHJK", token));
    EXPECT_FALSE(service->deny_device("BCDF-GHJK"));
    EXPECT_FALSE(service->device_authorizations().at(0).approved);
}

TEST_F(AccountsTest, MalformedDeviceRequestsGetTheirOAuthError)
{
    struct Row {
        char const* path;
        std::string body;
        char const* error;
    };
    Row const rows[] = {
        { "/api/auth/device/code", "client_id=printer-client", "invalid_request" },
        { "/api/auth/device/code", R"(["printer-client"])", "invalid_request" },
        { "/api/auth/device/code", R"({"scope":"openid"})", "invalid_request" },
        { "/api/auth/device/token", "", "invalid_request" },
        { "/api/auth/device/token", json { { "client_id", "c" }, { "device_code", "x" }, { "grant_type", "password" } }.dump(),
            "unsupported_grant_type" },
        { "/api/auth/device/token", json { { "client_id", "c" }, { "device_code", "x" } }.dump(), "unsupported_grant_type" },
        { "/api/auth/device/token", json { { "client_id", "c" }, { "device_code", "x" }, { "grant_type", device_grant } }.dump(),
            "invalid_grant" },
    };
    for (auto const& row : rows) {
        auto const reply = call("POST", row.path, row.body);
        auto const answer = reply.parsed();
        EXPECT_EQ(reply.status, 400) << row.path << ' ' << row.body;
        EXPECT_EQ(answer.value("error", ""), row.error) << row.path << ' ' << row.body << " -> " << reply.body;
        EXPECT_FALSE(answer.value("error_description", "").empty()) << reply.body;
    }
}

TEST_F(AccountsTest, SessionReportsTheTokensUserUntilSignOut)
{
    auto const session = call("GET", "/api/auth/get-session", {}, bearer(token));
    ASSERT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(session.parsed(),
        (json { { "session", { { "token", token }, { "userId", "user-1" } } },
            { "user", { { "id", "user-1" }, { "name", "Sokha" }, { "email", "sokha@example.com" } } } }));

    service->set_user(token, { .id = "user-1", .name = "Sokha Chan", .email = "chan@example.com" });
    EXPECT_EQ(call("GET", "/api/auth/get-session", {}, bearer(token)).parsed()["user"]["name"], "Sokha Chan");

    auto const signed_out = call("POST", "/api/auth/sign-out", "{}", bearer(token));
    EXPECT_EQ(signed_out.status, 200);
    EXPECT_EQ(signed_out.parsed(), (json { { "success", true } }));
    EXPECT_EQ(call("GET", "/api/auth/get-session", {}, bearer(token)).status, 401);
}

TEST_F(AccountsTest, EndpointsOfASignedInUserRefuseOtherCredentials)
{
    auto const revoked = service->add_user({ .id = "user-2", .name = "Vanna", .email = "vanna@example.com" });
    service->revoke_token(revoked);
    service->add_organization({ .id = "org-1", .name = "Shop", .slug = "shop" });

    struct Endpoint {
        char const* method;
        char const* path;
        char const* body;
    };
    Endpoint const endpoints[] = {
        { "GET", "/api/auth/get-session", "" },
        { "GET", "/api/auth/organization/list", "" },
        { "POST", "/api/auth/organization/set-active", R"({"organizationId":"org-1"})" },
        { "POST", "/api/auth/sign-out", "{}" },
    };
    std::pair<char const*, httplib::Headers> const credentials[] = {
        { "none", {} },
        { "unknown token", bearer("not-a-token") },
        { "revoked token", bearer(revoked) },
        { "other scheme", { { "Authorization", "Basic " + token } } },
    };
    for (auto const& endpoint : endpoints) {
        for (auto const& [kind, headers] : credentials) {
            auto const reply = call(endpoint.method, endpoint.path, endpoint.body, headers);
            EXPECT_EQ(reply.status, 401) << endpoint.path << " with " << kind;
            EXPECT_EQ(reply.parsed(), (json { { "message", "Unauthorized" } })) << endpoint.path << " with " << kind;
        }
    }
    EXPECT_EQ(call("GET", "/api/auth/get-session", {}, bearer(token)).status, 200) << "a refused sign-out revoked nothing";
}

TEST_F(AccountsTest, OrganizationsAreListedInInsertionOrderAndCanBeMadeActive)
{
    service->add_organization({ .id = "org-b", .name = "Bakery", .slug = "bakery" });
    service->add_organization({ .id = "org-a", .name = "Apothecary", .slug = "apothecary" });

    auto const list = call("GET", "/api/auth/organization/list", {}, bearer(token));
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.parsed(),
        (json { { { "id", "org-b" }, { "name", "Bakery" }, { "slug", "bakery" } },
            { { "id", "org-a" }, { "name", "Apothecary" }, { "slug", "apothecary" } } }));

    auto const active = call("POST", "/api/auth/organization/set-active", R"({"organizationId":"org-a"})", bearer(token));
    EXPECT_EQ(active.status, 200);
    EXPECT_EQ(active.parsed(), (json { { "id", "org-a" }, { "name", "Apothecary" }, { "slug", "apothecary" } }));

    auto const unknown = call("POST", "/api/auth/organization/set-active", R"({"organizationId":"org-z"})", bearer(token));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.parsed(), (json { { "message", "Organization not found" } }));
}

} // namespace
