/*
 * Drives an in-process HTTP test service through real HTTP calls. It covers scripted answers,
 * request recording, added routes, port binding, an account model with device-code sign-in, a
 * printers model that keeps status reports and printer syncs, and an events model that serves
 * scripted or live event streams. Each fixture starts a fresh service as it is built and destroys
 * it with the fixture, so scripts, users and recordings never cross tests. Tests set up state
 * through the service's own methods, send traffic with the client helpers `call`, `bearer` and
 * `StreamReader`, and then check both the replies and what the service recorded.
 */
#include <tavrel/test_service/test_service.h>

#include "http_peer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::test_service::Answer;
using tavrel::test_service::RouteCall;
using tavrel::test_service::sse_event;
using tavrel::test_service::StreamScript;
using tavrel::test_service::StreamStep;
using tavrel::test_service::TestService;

using namespace tavrel::test_service::client;

// Base fixture for most tests. The service lives as long as the fixture, so each TEST_F and each
// parameterized row sees an empty service with no scripts, users or recorded requests.
class TestServiceTest : public testing::Test {
protected:
    // Sends one request to this test's service and returns the finished reply. It forwards to the
    // client helper of the same name with the service's base URL, so `target` may carry a query
    // string and `headers` may carry a bearer token.
    Reply call(std::string method, std::string target, std::string body = {}, httplib::Headers headers = {})
    {
        return tavrel::test_service::client::call(service->base_url(), std::move(method), std::move(target), std::move(body), std::move(headers));
    }

    // Started in a member initializer rather than in SetUp. Base members are built before derived
    // ones, so derived fixtures such as PrintStatusTest and LiveStreamTest can call
    // `service->add_user` in their own member initializers.
    std::unique_ptr<TestService> service = TestService::start();
};

// ---- The core: scripts, answers, recording, stopping ----

TEST_F(TestServiceTest, ScriptedAnswersAreTakenInOrderThenTheStandingOneThenTheModel)
{
    // Two one-shot answers are queued for POST /api/things, followed by a standing answer. The
    // steps below expect the queue to drain first, in the order it was scripted.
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
    // Expected sequence: a different method or a longer path falls through to the model's 404. The
    // query on the fourth step still uses up the second queued answer, because scripts match on
    // the path alone. Once the queue is empty, the standing answer repeats on every call.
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
        // The method and target go into each failure message, so a failing step can be told apart
        // inside the loop.
        EXPECT_EQ(reply.status, step.status) << step.method << ' ' << step.target;
        EXPECT_EQ(reply.body, step.body) << step.method << ' ' << step.target;
    }

    // clear_scripts drops the standing answer too, so the path falls back to the model, which has
    // no route for it and answers 404.
    service->clear_scripts();
    EXPECT_EQ(call("POST", "/api/things").status, 404);
}

TEST_F(TestServiceTest, AScriptGoesBeforeTheModelAndTheModelAnswersAgainAfterIt)
{
    // add_user returns the bearer token that the model's session route accepts for this user.
    auto const token = service->add_user({ .id = "u1", .name = "Dara", .email = "dara@example.com" });
    // The one-shot script shadows the model's session route for exactly one call. The second call
    // with the same token gets the model's 200.
    service->script("GET", "/api/auth/get-session", { .status = 500, .body = R"({"message":"boom"})" });

    EXPECT_EQ(call("GET", "/api/auth/get-session", {}, bearer(token)).status, 500);
    auto const reply = call("GET", "/api/auth/get-session", {}, bearer(token));
    EXPECT_EQ(reply.status, 200) << reply.body;
}

// One row of AnswerFormTest: the answer to script and what the reply must show. `headers` lists
// only the names that are checked, not every header the reply carries.
struct AnswerCase {
    char const* name;
    Answer answer;
    std::string content_type; // "<absent>" when the answer must carry none
    std::vector<std::pair<std::string, std::string>> headers;
};

// Lets gtest print a row by its name instead of its raw bytes in failure messages and parameter
// listings.
void PrintTo(AnswerCase const& row, std::ostream* out)
{
    *out << row.name;
}

// Runs IsSentAsScripted once per AnswerCase row, each row with its own fresh service from the base
// fixture.
class AnswerFormTest : public TestServiceTest, public testing::WithParamInterface<AnswerCase> { };

TEST_P(AnswerFormTest, IsSentAsScripted)
{
    auto const& row = GetParam();
    // Every row scripts the same method and path. This is possible because each row gets a new
    // fixture, so earlier rows leave no queued answers behind.
    service->script("GET", "/page", row.answer);

    auto const reply = call("GET", "/page");
    EXPECT_EQ(reply.status, row.answer.status);
    EXPECT_EQ(reply.body, row.answer.body);
    // Rows scripted with an empty content_type expect the "<absent>" marker noted on AnswerCase,
    // so this check also proves that no Content-Type header was sent.
    EXPECT_EQ(reply.header("Content-Type"), row.content_type);
    for (auto const& [name, value] : row.headers)
        EXPECT_EQ(reply.header(name), value) << name;
}

// Row names become test names. The JSON row leaves content_type unset and still expects
// application/json, so that is what an unset content_type is expected to send. The Redirect and
// EmptyBody rows set it to empty to send none. The EmptyBody row also expects an explicit
// Content-Length of 0.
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
    // The scripted status is irrelevant here. The test checks what was recorded, which is expected
    // whatever the answer is.
    service->script("POST", "/api/things", { .status = 500 });
    // The query is expected to be stored raw, still percent-encoded and in the order sent. Header
    // lookup on a record is expected to ignore case, as the mixed-case lookups below show.
    call("POST", "/api/things?b=2&a=%20x", R"({"k":"v"})",
        { { "X-Device-Id", "device-7" }, { "Content-Type", "application/json" } });
    call("GET", "/other");

    auto const all = service->requests();
    // ASSERT rather than EXPECT, so that a short list stops the test before the indexing below
    // reads past its end.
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

    // The filter compares against the path without its query, so the prefix /api matches neither
    // recorded request.
    EXPECT_EQ(service->requests("/other").size(), 1u);
    EXPECT_EQ(service->requests("/api").size(), 0u) << "the filter is on the exact path";
}

TEST_F(TestServiceTest, WaitForRequestsWakesOnArrivalAndGivesUpAtItsLimit)
{
    // The call runs on its own thread so the wait below can see it arrive while it is still in
    // flight.
    auto caller = std::async(std::launch::async, [this] { return call("GET", "/ping"); });
    EXPECT_TRUE(service->wait_for_requests("/ping", 1, 5s));
    caller.get();

    auto const started = std::chrono::steady_clock::now();
    // Only one /ping ever arrived, so asking for two must use the whole 30 ms. The elapsed-time
    // check shows the wait did not give up early.
    EXPECT_FALSE(service->wait_for_requests("/ping", 2, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

TEST_F(TestServiceTest, ADelayedAnswerIsRecordedAtOnceAndSentAfterItsDelay)
{
    // Long enough that the check between the arrival and the answer cannot miss it on a
    // loaded machine.
    service->script("GET", "/slow", { .body = "{}", .delay = 1s });
    auto const started = std::chrono::steady_clock::now();
    auto caller = std::async(std::launch::async, [this] { return call("GET", "/slow"); });

    // The request is recorded when it arrives, before the one-second delay, so this wait succeeds
    // while the caller is still blocked.
    EXPECT_TRUE(service->wait_for_requests("/slow", 1, 5s));
    // wait_for(0ms) polls the future without blocking. A timeout status means the reply has not
    // been delivered yet.
    EXPECT_EQ(caller.wait_for(0ms), std::future_status::timeout) << "the answer came before its delay";
    EXPECT_EQ(caller.get().status, 200);
    // The whole round trip must take at least the scripted delay.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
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

// Has no base fixture, because the test creates the service itself and times its destruction.
class StopTest : public testing::TestWithParam<BusyCase> { };

TEST_P(StopTest, DestroyingTheServiceIsQuick)
{
    auto service = TestService::start();
    httplib::Client client(service->base_url());
    // Declared after `client`, so that on an early return this future is destroyed first. A future
    // from std::async blocks in its destructor, so the async call finishes before `client`, which
    // it holds by reference, is destroyed.
    std::future<void> pending;
    GetParam().occupy(*service, client, pending);

    auto const started = std::chrono::steady_clock::now();
    // Destroys the service while the row's connection, delayed answer or stream is still occupying
    // it.
    service.reset();
    auto const took = std::chrono::steady_clock::now() - started;
    // Each busy case would hold the service for at least five seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took), 3s);
    // Only rows that started an async call set `pending`. get() waits for that call, which the
    // stopped service must already have ended, and rethrows anything it threw.
    if (pending.valid())
        pending.get();
}

INSTANTIATE_TEST_SUITE_P(Busy, StopTest,
    testing::Values(
        BusyCase { "IdleKeptAliveConnection",
            [](TestService&, httplib::Client& client, std::future<void>&) {
                // Keep-alive leaves the connection open and idle after the first reply, and the
                // service must not wait on it while stopping.
                client.set_keep_alive(true);
                ASSERT_TRUE(client.Get("/first"));
            } },
        BusyCase { "PendingDelayedAnswer",
            [](TestService& service, httplib::Client& client, std::future<void>& pending) {
                // A 60-second delay keeps a worker inside the delayed answer. Waiting for the
                // recording makes sure the request is being held before the reset is timed.
                service.script("GET", "/slow", { .delay = 60s });
                pending = std::async(std::launch::async, [&client] { client.Get("/slow"); });
                ASSERT_TRUE(service.wait_for_requests("/slow", 1, 5s));
            } },
        BusyCase { "LiveEventStream",
            [](TestService& service, httplib::Client& client, std::future<void>& pending) {
                auto const token = service.add_user({ .id = "u1", .name = "Dara", .email = "dara@example.com" });
                // A live stream with a valid token stays open with no end of its own. The wait
                // confirms that its subscription to channel a is registered.
                pending = std::async(std::launch::async, [&client, token] { client.Get("/api/realtime?channel=a", bearer(token)); });
                ASSERT_TRUE(service.wait_for_live_streams("a", 1, 5s));
            } },
        BusyCase { "StalledStreamScript",
            [](TestService& service, httplib::Client& client, std::future<void>& pending) {
                // The scripted stream sends one event and then stalls for a minute, holding its
                // worker. It needs no token.
                service.script_stream({ .steps = { StreamStep::send(sse_event("{}")), StreamStep::stall(60s) } });
                pending = std::async(std::launch::async, [&client] { client.Get("/api/realtime?channel=a"); });
                ASSERT_TRUE(service.wait_for_requests("/api/realtime", 1, 5s));
            } }),
    [](auto const& info) { return std::string(info.param.name); });

// ---- Added routes and a fixed port ----

TEST_F(TestServiceTest, AnAddedRouteAnswersWithItsParametersAfterTheModelsRoutes)
{
    // The map type, transparent comparator included, matches what the handler assigns from
    // `call.parameters`, so the comparison below is between maps of the same type.
    std::map<std::string, std::string, std::less<>> seen;
    // `{name}` captures one path segment into the parameters under that name. The handler copies
    // the parameters out and echoes the raw body as HTML.
    service->add_route("POST", "/pages/{name}", [&](RouteCall const& call) {
        seen = call.parameters;
        return Answer { .status = 201, .body = "<p>" + call.request.body + "</p>", .content_type = "text/html" };
    });
    // This route repeats one the model already serves, to show that the model's handler wins.
    service->add_route("GET", "/api/auth/get-session", [](RouteCall const&) { return Answer { .status = 200 }; });

    // `lang` appears in both the query and the form body, and the query's value is the one kept.
    // The form value AB%20CD is decoded in the parameters, while the body reaches the handler
    // still encoded.
    auto const reply = call("POST", "/pages/welcome?lang=km&page=2", "user_code=AB%20CD&lang=en",
        { { "Content-Type", "application/x-www-form-urlencoded" } });
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "<p>user_code=AB%20CD&lang=en</p>");
    EXPECT_EQ(reply.header("Content-Type"), "text/html");
    EXPECT_EQ(seen, (std::map<std::string, std::string, std::less<>> { { "lang", "km" }, { "name", "welcome" }, { "page", "2" }, { "user_code", "AB CD" } }))
        << "path segments, then the query, then the form; the first value of a name counts";

    EXPECT_EQ(call("GET", "/pages/welcome").status, 404) << "an added route is one method's";
    EXPECT_EQ(call("GET", "/api/auth/get-session").status, 401) << "the model's route comes before an added one";
    EXPECT_EQ(service->requests("/pages/welcome").size(), 2u) << "requests to added routes are recorded too";
}

// Uses no fixture, because it manages two services competing for one port by itself.
TEST(TestServiceListen, TakesTheGivenPortAndFailsWhileItIsInUse)
{
    auto first = TestService::start();
    // The port the first service was given, which `listen` then tries to take a second time.
    auto const port = first->port();
    // listen returns either a service or an error text. While the port is taken, the test expects
    // the error branch, with the port number in the message.
    auto const refused = TestService::listen(port);
    ASSERT_FALSE(refused.has_value()) << "a second service listens on the port of the first";
    EXPECT_NE(refused.error().find(std::to_string(port)), std::string::npos) << refused.error();

    // Destroying the first service releases the port, so the same number can be bound again right
    // away.
    first.reset();
    auto const fixed = TestService::listen(port);
    ASSERT_TRUE(fixed.has_value()) << fixed.error();
    EXPECT_EQ((*fixed)->base_url(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(tavrel::test_service::client::call((*fixed)->base_url(), "GET", "/nowhere").status, 404);
}

// ---- The account model ----

constexpr char const* device_grant = "urn:ietf:params:oauth:grant-type:device_code";

// Fixture with one signed-in user. The user's token is kept for bearer headers and as the token
// that device approvals hand out.
class AccountsTest : public TestServiceTest {
protected:
    void SetUp() override
    {
        token = service->add_user({ .id = "user-1", .name = "Sokha", .email = "sokha@example.com" });
    }

    // Requests a device code for a fixed client id and returns the parsed answer. A non-200 status
    // is reported as a failure, but the body is still parsed and returned, so callers go on
    // checking.
    json request_device_code()
    {
        auto const reply = call("POST", "/api/auth/device/code", R"({"client_id":"printer-client","scope":"openid"})");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.parsed();
    }

    // Polls the token endpoint once with the device-code grant. Callers read the status and the
    // OAuth error or access_token field of the reply.
    Reply poll(std::string const& device_code)
    {
        json const body { { "client_id", "printer-client" }, { "device_code", device_code }, { "grant_type", device_grant } };
        return call("POST", "/api/auth/device/token", body.dump());
    }

    std::string token;
};

TEST_F(AccountsTest, DeviceCodeAnswerHasFreshCodesAndLinksToTheService)
{
    // Two requests show that each one gets its own pair of codes and that both are kept, in the
    // order they were issued.
    auto const first = request_device_code();
    auto const second = request_device_code();

    auto const user_code = first.value("user_code", "");
    // Eight letters as the service issues them; the agent adds the hyphen when it shows the code.
    EXPECT_TRUE(std::regex_match(user_code, std::regex("[BCDFGHJKLMNPQRSTVWXZ]{8}"))) << user_code;
    auto const device_code = first.value("device_code", "");
    // At least 32 characters drawn from the URL-safe base64 alphabet.
    EXPECT_TRUE(std::regex_match(device_code, std::regex("[A-Za-z0-9_-]{32,}"))) << device_code;
    EXPECT_NE(second.value("device_code", ""), device_code);
    EXPECT_NE(second.value("user_code", ""), user_code);
    // The verification links are built from base_url, so they point back at this service instance
    // and its port. The complete link carries the user code as a query parameter.
    EXPECT_EQ(first.value("verification_uri", ""), service->base_url() + "/device");
    EXPECT_EQ(first.value("verification_uri_complete", ""), service->base_url() + "/device?user_code=" + user_code);
    // 600 seconds and 5 seconds are the defaults. The next test changes the interval.
    EXPECT_EQ(first.value("expires_in", 0), 600);
    EXPECT_EQ(first.value("interval", 0), 5);

    auto const authorizations = service->device_authorizations();
    ASSERT_EQ(authorizations.size(), 2u);
    EXPECT_EQ(authorizations[0].device_code, device_code);
    EXPECT_EQ(authorizations[0].user_code, user_code);
}

TEST_F(AccountsTest, TheDeviceCodeAnswerAsksForTheSetPollInterval)
{
    // The interval is reported in whole seconds, so one second is sent as 1.
    service->set_device_poll_interval(1s);
    EXPECT_EQ(request_device_code().value("interval", 0), 1);
}

TEST_F(AccountsTest, AnApprovedDeviceGetsTheApproversTokenOnce)
{
    auto const code = request_device_code();
    auto const device_code = code.value("device_code", "");

    // Before approval, a poll is expected to get the authorization_pending error.
    EXPECT_EQ(poll(device_code).parsed().value("error", ""), "authorization_pending");
    // approve_device ties the user code to an existing token, and the device then receives that
    // same token.
    ASSERT_TRUE(service->approve_device(code.value("user_code", ""), token));

    auto const granted = poll(device_code);
    ASSERT_EQ(granted.status, 200) << granted.body;
    EXPECT_EQ(granted.parsed().value("access_token", ""), token);
    EXPECT_EQ(granted.parsed().value("token_type", ""), "Bearer");
    EXPECT_GT(granted.parsed().value("expires_in", 0), 0);
    // `exchanged` marks the authorization as used. From then on, the same device code gets
    // invalid_grant, so a token is handed out only once.
    EXPECT_TRUE(service->device_authorizations().at(0).exchanged);

    auto const again = poll(device_code);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.parsed(), (json { { "error", "invalid_grant" }, { "error_description", "invalid device code" } }));
}

TEST_F(AccountsTest, ADeniedDeviceIsRefused)
{
    auto const code = request_device_code();
    // deny_device marks the authorization denied by its user code, and the next poll gets
    // access_denied.
    ASSERT_TRUE(service->deny_device(code.value("user_code", "")));

    auto const reply = poll(code.value("device_code", ""));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.parsed().value("error", ""), "access_denied");
    EXPECT_TRUE(service->device_authorizations().at(0).denied);
}

TEST_F(AccountsTest, ApprovingOrDenyingAnUnknownUserCodeFails)
{
    request_device_code();
    // Issued user codes never contain a hyphen, so this code cannot match one. Both calls report
    // false and leave the pending authorization unapproved.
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
    // Rows cover a form body instead of JSON, a JSON array, a missing client_id, an empty body, a
    // wrong grant type, a missing grant type, and a well-formed poll with a device code that was
    // never issued. A missing grant type counts as unsupported rather than as an invalid request.
    // Each row expects 400, its OAuth error and a non-empty error_description.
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
    // The session answer nests the token and user id under `session` and the profile under `user`,
    // and the whole object is compared exactly.
    auto const session = call("GET", "/api/auth/get-session", {}, bearer(token));
    ASSERT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(session.parsed(),
        (json { { "session", { { "token", token }, { "userId", "user-1" } } },
            { "user", { { "id", "user-1" }, { "name", "Sokha" }, { "email", "sokha@example.com" } } } }));

    // set_user replaces the profile behind an existing token, and the next session call reflects
    // it.
    service->set_user(token, { .id = "user-1", .name = "Sokha Chan", .email = "chan@example.com" });
    EXPECT_EQ(call("GET", "/api/auth/get-session", {}, bearer(token)).parsed()["user"]["name"], "Sokha Chan");

    // Sign-out revokes the token, so the session call afterwards gets 401.
    auto const signed_out = call("POST", "/api/auth/sign-out", "{}", bearer(token));
    EXPECT_EQ(signed_out.status, 200);
    EXPECT_EQ(signed_out.parsed(), (json { { "success", true } }));
    EXPECT_EQ(call("GET", "/api/auth/get-session", {}, bearer(token)).status, 401);
}

TEST_F(AccountsTest, EndpointsOfASignedInUserRefuseOtherCredentials)
{
    // Added and then revoked, this user gives a token the service knows but must refuse.
    auto const revoked = service->add_user({ .id = "user-2", .name = "Vanna", .email = "vanna@example.com" });
    service->revoke_token(revoked);
    // The organization exists, so set-active would otherwise succeed. The credential alone is what
    // causes each 401.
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
    // Credential kinds: none, an unknown bearer token, a revoked one, and the valid token sent
    // under a scheme other than Bearer.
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
    // Added in reverse alphabetical order, so the expected list shows insertion order rather than
    // a sort by id, name or slug.
    service->add_organization({ .id = "org-b", .name = "Bakery", .slug = "bakery" });
    service->add_organization({ .id = "org-a", .name = "Apothecary", .slug = "apothecary" });

    auto const list = call("GET", "/api/auth/organization/list", {}, bearer(token));
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.parsed(),
        (json { { { "id", "org-b" }, { "name", "Bakery" }, { "slug", "bakery" } },
            { { "id", "org-a" }, { "name", "Apothecary" }, { "slug", "apothecary" } } }));

    // set-active answers with the organization it made active. An unknown id gets 404 with a
    // message.
    auto const active = call("POST", "/api/auth/organization/set-active", R"({"organizationId":"org-a"})", bearer(token));
    EXPECT_EQ(active.status, 200);
    EXPECT_EQ(active.parsed(), (json { { "id", "org-a" }, { "name", "Apothecary" }, { "slug", "apothecary" } }));

    auto const unknown = call("POST", "/api/auth/organization/set-active", R"({"organizationId":"org-z"})", bearer(token));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.parsed(), (json { { "message", "Organization not found" } }));
}

// ---- The printers model: print-status reports ----

class PrintStatusTest : public TestServiceTest {
protected:
    // Built after the base fixture's `service`, which already exists because base members are
    // initialized first.
    std::string const token = service->add_user({ .id = "user-1", .name = "Sokha", .email = "sokha@example.com" });
};

TEST_F(PrintStatusTest, AcceptsJsonObjectsFromSignedInDevicesOnly)
{
    struct Row {
        char const* name;
        httplib::Headers headers;
        std::string body;
        int status;
    };
    std::string const report = R"({"event":"print.status","jobId":"job-1","status":"completed"})";
    // Only the last row carries both a valid token and a JSON object, so exactly one report should
    // be stored. The other five are refused: two for credentials and three for the body.
    Row const rows[] = {
        { "no token", {}, report, 401 },
        { "unknown token", bearer("not-a-token"), report, 401 },
        { "not JSON", bearer(token), "status=completed", 400 },
        { "JSON array", bearer(token), R"(["print.status"])", 400 },
        { "empty body", bearer(token), "", 400 },
        { "report", bearer(token), report, 200 },
    };
    for (auto const& row : rows) {
        // The organization segment is percent-encoded, and the stored report is expected to carry
        // it decoded.
        auto const reply = call("POST", "/api/printers/shop%201/events", row.body, row.headers);
        EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
        auto const answer = reply.parsed();
        if (row.status == 200)
            EXPECT_EQ(answer, (json { { "success", true } })) << row.name;
        else if (row.status == 401)
            EXPECT_EQ(answer, (json { { "message", "Unauthorized" } })) << row.name;
        else
            EXPECT_FALSE(answer.value("message", "").empty()) << row.name << ": " << reply.body;
    }

    // Refused requests leave nothing in the list, and the accepted body is stored verbatim.
    auto const reports = service->print_status_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].organization_id, "shop 1") << "the organization id is taken percent-decoded";
    EXPECT_EQ(reports[0].body, report);
}

TEST_F(PrintStatusTest, ReportsAndPrinterListsReachTheirOwnRoutes)
{
    // A POST to the bare organization path is a printer-list sync, and the same path plus /events
    // is a status report. Each is expected to land only in its own list.
    auto const list = call("POST", "/api/printers/org-1", R"({"deviceId":"device-1","printers":[]})", bearer(token));
    auto const status = call("POST", "/api/printers/org-1/events", R"({"status":"failed"})", bearer(token));
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(status.status, 200) << status.body;

    auto const syncs = service->printer_syncs();
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].device_id, "device-1");
    auto const reports = service->print_status_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].organization_id, "org-1");
    EXPECT_EQ(reports[0].body, R"({"status":"failed"})");
}

TEST_F(PrintStatusTest, AScriptedFailureIsAnsweredAndNotKept)
{
    // A one-shot scripted failure answers in place of the model, so nothing is stored. The next
    // call reaches the model and is kept.
    service->script("POST", "/api/printers/org-1/events", { .status = 500, .body = R"({"message":"down"})" });

    auto const failed = call("POST", "/api/printers/org-1/events", R"({"status":"completed"})", bearer(token));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"message":"down"})");
    EXPECT_TRUE(service->print_status_reports().empty());

    EXPECT_EQ(call("POST", "/api/printers/org-1/events", R"({"status":"completed"})", bearer(token)).status, 200);
    EXPECT_EQ(service->print_status_reports().size(), 1u);
}

TEST_F(PrintStatusTest, WaitForReportsWakesOnArrivalAndGivesUpAtItsLimit)
{
    auto caller = std::async(std::launch::async, [this] {
        return call("POST", "/api/printers/org-1/events", R"({"status":"completed"})", bearer(token));
    });
    // Counts stored reports rather than requests, so it wakes once the model has kept the report.
    EXPECT_TRUE(service->wait_for_print_status_reports(1, 5s));
    EXPECT_EQ(caller.get().status, 200);

    auto const started = std::chrono::steady_clock::now();
    EXPECT_FALSE(service->wait_for_print_status_reports(2, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

// ---- The events model: scripted streams ----

TEST(SseEvent, FramesOneMessageAsOneDataLine)
{
    // sse_event wraps the text in one data line followed by the blank line that ends an event.
    // Empty text still gives a complete frame.
    EXPECT_EQ(sse_event(R"({"type":"ping"})"), "data: {\"type\":\"ping\"}\n\n");
    EXPECT_EQ(sse_event(""), "data: \n\n");
}

// One row: the stream script to serve and the exact body the reader must end with.
struct ScriptedStreamCase {
    char const* name;
    StreamScript script;
    std::string body;
    bool ends_properly; // the last chunk came, rather than the connection breaking off
};

void PrintTo(ScriptedStreamCase const& row, std::ostream* out)
{
    *out << row.name;
}

// Runs SendsItsStepsAndEndsAsScripted once per ScriptedStreamCase row.
class ScriptedStreamTest : public TestServiceTest, public testing::WithParamInterface<ScriptedStreamCase> { };

TEST_P(ScriptedStreamTest, SendsItsStepsAndEndsAsScripted)
{
    auto const& row = GetParam();
    service->script_stream(row.script);

    // Connects with no token. Scripted streams do not require one, as the later test of a scripted
    // connection turning live points out.
    StreamReader reader(service->base_url(), "/api/realtime?channel=a");
    // Gives an empty optional if the stream is still open when the reader stops waiting. Otherwise
    // it gives the client's result, where Success means the body ended properly.
    auto const ending = reader.wait_for_end();
    ASSERT_TRUE(ending) << "the stream is still open after " << testing::PrintToString(reader.text());
    EXPECT_EQ(reader.status(), row.script.status);
    EXPECT_EQ(reader.content_type(), "text/event-stream");
    EXPECT_EQ(reader.text(), row.body);
    EXPECT_EQ(*ending == httplib::Error::Success, row.ends_properly) << "the client saw: " << httplib::to_string(*ending);
}

// cut_after(n) lets n more bytes out and then breaks the connection, even in the middle of a later
// send. In the fourth row, the 8 bytes after the cut are "data: tw", the first 8 characters of the
// second frame. In the fifth, "abcd" uses up all 4 bytes, so nothing of "ef" follows. With 0, the
// break comes at once. After close, later steps are ignored, even if that leaves an unfinished
// event.
INSTANTIATE_TEST_SUITE_P(Scripts, ScriptedStreamTest,
    testing::Values(
        ScriptedStreamCase { "CloseEndsTheBody",
            { .steps = { StreamStep::send(sse_event("one")), StreamStep::send(sse_event("two")), StreamStep::close() } },
            "data: one\n\ndata: two\n\n", true },
        ScriptedStreamCase { "DropBreaksTheBodyOff",
            { .steps = { StreamStep::send(sse_event("one")), StreamStep::drop() } }, "data: one\n\n", false },
        ScriptedStreamCase { "NothingFollowsClose",
            { .steps = { StreamStep::send("data: par"), StreamStep::close(), StreamStep::send("tial\n\n") } },
            "data: par", true },
        ScriptedStreamCase { "CutBreaksOffInsideALaterPiece",
            { .steps = { StreamStep::send(sse_event("one")), StreamStep::cut_after(8), StreamStep::send(sse_event("two")),
                  StreamStep::send("never"), StreamStep::close() } },
            "data: one\n\ndata: tw", false },
        ScriptedStreamCase { "CutAtTheEndOfAPiece",
            { .steps = { StreamStep::cut_after(4), StreamStep::send("abcd"), StreamStep::send("ef"), StreamStep::close() } },
            "abcd", false },
        ScriptedStreamCase { "CutOfNothingBreaksAtOnce",
            { .steps = { StreamStep::send("abc"), StreamStep::cut_after(0), StreamStep::send("x"), StreamStep::close() } },
            "abc", false },
        ScriptedStreamCase { "OtherSuccessStatus",
            { .status = 203, .steps = { StreamStep::send(": hello\n"), StreamStep::close() } }, ": hello\n", true }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(TestServiceTest, AStreamStallSendsNothingForItsDuration)
{
    service->script_stream({ .steps = {
                                 StreamStep::send("first"),
                                 StreamStep::stall(1s),
                                 StreamStep::send("second"),
                                 StreamStep::close(),
                             } });
    auto const started = std::chrono::steady_clock::now();
    StreamReader reader(service->base_url(), "/api/realtime");

    // Getting "first" during the one-second stall shows that a sent step is flushed at once
    // instead of being held until the next step.
    ASSERT_TRUE(reader.wait_for_text("first")) << "a sent step did not leave at once";
    // Nothing of "second" may have come yet, because the stall is still running.
    EXPECT_EQ(reader.text(), "first") << "the step after the stall came early";
    ASSERT_EQ(reader.wait_for_end(), httplib::Error::Success);
    EXPECT_EQ(reader.text(), "firstsecond");
    // The whole stream must have taken at least the stall's duration.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

// Each stream script serves exactly one connection, in order. A script with a status and body but
// no steps answers as a plain JSON reply rather than a stream.
TEST_F(TestServiceTest, StreamScriptsAreTakenOnePerConnectionThenConnectionsAreLive)
{
    service->script_stream({ .status = 403, .body = R"({"message":"Forbidden"})" });
    service->script_stream({ .steps = { StreamStep::send("second"), StreamStep::close() } });

    // A plain request is enough here, because the first script answers with an ordinary reply
    // instead of an event stream.
    auto const refused = call("GET", "/api/realtime?channel=a");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"message":"Forbidden"})");
    EXPECT_EQ(refused.header("Content-Type"), "application/json");

    StreamReader second(service->base_url(), "/api/realtime?channel=a");
    EXPECT_EQ(second.wait_for_end(), httplib::Error::Success);
    EXPECT_EQ(second.text(), "second");

    // With the scripts used up, the connection is a live one, which needs a live token.
    auto const unscripted = call("GET", "/api/realtime?channel=a");
    EXPECT_EQ(unscripted.status, 401);
    EXPECT_EQ(unscripted.parsed(), (json { { "message", "Unauthorized" } }));
}

TEST_F(TestServiceTest, AStreamWhoseClientHungUpFreesItsWorker)
{
    // More connections, one after the other, than the service has workers: each one is given up
    // while its stream waits (in a stall, or silent after its last step).
    for (int i = 0; i < 24; ++i) {
        // Even-numbered connections stall for a minute after "open". Odd ones have no further step
        // and stay open without sending anything.
        std::vector<StreamStep> steps { StreamStep::send("open") };
        if (i % 2 == 0)
            steps.push_back(StreamStep::stall(60s));
        service->script_stream({ .steps = std::move(steps) });

        // The reader goes out of scope at the end of each pass, hanging up while its stream is
        // still open. If streams whose client hung up kept their workers, a later connection in
        // the loop would not be served within 5 seconds.
        StreamReader reader(service->base_url(), "/api/realtime");
        ASSERT_TRUE(reader.wait_for_text("open", 5s)) << "connection " << i << " was not served";
        // Checks without waiting that the stream has not ended by itself, so each hang-up happens
        // while the service is still holding the connection.
        EXPECT_FALSE(reader.wait_for_end(0ms)) << "connection " << i << " ended by itself";
    }
}

// ---- The events model: live connections ----

constexpr char const* printer_channel = "organization:abc:printer";
constexpr char const* print_channel = "organization:abc:print";

// The query as the agent writes it: names and values percent-encoded.
std::string stream_target(std::vector<std::string> const& channels, std::map<std::string, std::string> const& last_acks = {})
{
    std::string target = "/api/realtime?";
    // Only colons are encoded, which is enough for the channel names and ack values used in these
    // tests.
    auto const encode = [](std::string text) { return std::regex_replace(text, std::regex(":"), "%3A"); };
    for (auto const& channel : channels)
        target += "channel=" + encode(channel) + "&";
    for (auto const& [channel, value] : last_acks)
        target += "last_ack_" + encode(channel) + "=" + encode(value) + "&";
    // Drops the trailing '&'. With no channels and no acks, it drops the '?' instead.
    target.pop_back();
    return target;
}

// The frame a live stream sends first for each channel. The cursor is an event id, or null when
// the channel has no earlier event to point at.
std::string connected_frame(std::string const& channel, json cursor)
{
    return sse_event(json { { "type", "connected" }, { "channel", channel }, { "cursor", std::move(cursor) } }.dump());
}

class LiveStreamTest : public TestServiceTest {
protected:
    // Opens a live stream with the fixture user's token on the given channels, with optional
    // last_ack values per channel. It returns a pointer, so a test can close the stream early with
    // reset.
    std::unique_ptr<StreamReader> open(std::vector<std::string> const& channels,
        std::map<std::string, std::string> const& last_acks = {})
    {
        return std::make_unique<StreamReader>(service->base_url(), stream_target(channels, last_acks), bearer(token));
    }

    // Publishes an event and returns the frame a subscriber gets for it.
    std::string publish(std::string const& channel, std::string const& event, json const& data)
    {
        // publish_event returns the id it assigned, and the frame is rebuilt around that id.
        // nlohmann::json dumps object keys sorted, so the frame has a fixed key order that the
        // exact text comparisons rely on.
        auto const id = service->publish_event(channel, event, data);
        return sse_event(json { { "id", id }, { "event", event }, { "channel", channel }, { "data", data } }.dump());
    }

    // Built after the base `service`, so the user exists before any test body runs.
    std::string const token = service->add_user({ .id = "user-1", .name = "Sokha", .email = "sokha@example.com" });
};

TEST_F(LiveStreamTest, OpensWithAConnectedEventPerChannel)
{
    // Ids are numbered per service, starting at ev-1, so the second publish gets ev-2.
    service->publish_event(printer_channel, "print.receipt", { { "n", 1 } });
    auto const second = service->publish_event(printer_channel, "print.receipt", { { "n", 2 } });
    EXPECT_EQ(second, "ev-2");

    // printer_channel is listed twice on purpose.
    auto const reader = open({ printer_channel, print_channel, printer_channel });
    ASSERT_TRUE(service->wait_for_live_streams(printer_channel, 1, 5s));
    // Whatever the stream sent before this marker was sent on connecting.
    ASSERT_EQ(service->send_to_live(print_channel, "marker"), 1u);
    ASSERT_TRUE(reader->wait_for_text("data: marker\n\n")) << reader->text();

    EXPECT_EQ(reader->status(), 200);
    EXPECT_EQ(reader->content_type(), "text/event-stream");
    // The printer channel's cursor is its newest event, ev-2. The print channel has no events, so
    // its cursor is null.
    EXPECT_EQ(reader->text(),
        connected_frame(printer_channel, "ev-2") + connected_frame(print_channel, nullptr) + sse_event("marker"))
        << "a channel named twice is one subscription, and without last_ack nothing is replayed, so the cursor is the "
           "newest event";
}

TEST_F(LiveStreamTest, PublishedEventsAndMessagesReachTheConnectionsOfTheirChannel)
{
    // One reader subscribes to both channels and one to the printer channel only, so deliveries
    // can be told apart by channel.
    auto const both = open({ printer_channel, print_channel });
    auto const printer_only = open({ printer_channel });
    ASSERT_TRUE(service->wait_for_live_streams(printer_channel, 2, 5s));
    ASSERT_EQ(service->live_stream_count(print_channel), 1u);

    // Published events and raw messages are expected to reach a connection in the order they were
    // sent, across all of its channels.
    auto const receipt = publish(printer_channel, "print.receipt", { { "document", "receipt" }, { "copies", 2 } });
    auto const page = publish(print_channel, "print.page", json::array({ 1, 2 }));
    EXPECT_EQ(service->send_to_live(printer_channel, R"({"type":"reconnect","timestamp":5})"), 2u);
    EXPECT_EQ(service->send_to_live(print_channel, "to one"), 1u);
    // No connection subscribes to that channel, so the message reaches no one and the count is 0.
    EXPECT_EQ(service->send_to_live("organization:other:printer", "to none"), 0u);

    auto const reconnect = sse_event(R"({"type":"reconnect","timestamp":5})");
    // Waits for the last item each reader should get, and only then compares the full text.
    ASSERT_TRUE(both->wait_for_text(sse_event("to one"))) << both->text();
    ASSERT_TRUE(printer_only->wait_for_text(reconnect)) << printer_only->text();
    auto const connected_both = connected_frame(printer_channel, nullptr) + connected_frame(print_channel, nullptr);
    EXPECT_EQ(both->text(), connected_both + receipt + page + reconnect + sse_event("to one"));
    EXPECT_EQ(printer_only->text(), connected_frame(printer_channel, nullptr) + receipt + reconnect);
}

TEST_F(LiveStreamTest, ReplaysWhatTheLastAckHasNotSeen)
{
    // Wall-clock milliseconds, the same unit as the numeric last_ack values in the rows below.
    auto const now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::map<std::string, std::string> frames;
    frames["ev-1"] = publish(printer_channel, "print.receipt", { { "n", 1 } });
    frames["ev-2"] = publish(print_channel, "print.page", { { "n", 2 } });
    // The later events are published in a later millisecond, so that a time can tell them apart.
    auto const later = now_ms() + 1;
    // Sleeps until the clock has moved past `later`, so ev-3 and ev-4 carry a later millisecond
    // than ev-1 and ev-2.
    while (now_ms() < later)
        std::this_thread::sleep_for(1ms);
    frames["ev-3"] = publish(printer_channel, "print.receipt", { { "n", 3 } });
    frames["ev-4"] = publish(printer_channel, "print.receipt", { { "n", 4 } });

    // The connected event's cursor is the point the replay resumes from: a client that keeps it
    // and loses the connection in the middle of the replay is sent the rest again.
    struct Row {
        std::optional<std::string> last_ack;
        std::vector<std::string> replayed;
        json cursor;
    };
    // A numeric last_ack is read as a time: `later` falls between ev-1 and ev-3, so ev-3 and ev-4
    // are replayed with ev-1 as the cursor. "0" replays every printer event with a null cursor,
    // and a time a minute ahead replays nothing. ev-2 belongs to the print channel, so replay
    // resumes after it on the printer channel. Unknown ids, non-numeric text, an empty value or no
    // value replay nothing, with the newest event as the cursor.
    Row const rows[] = {
        { "ev-1", { "ev-3", "ev-4" }, "ev-1" },
        { "ev-3", { "ev-4" }, "ev-3" },
        { "ev-4", {}, "ev-4" },
        { "ev-2", { "ev-3", "ev-4" }, "ev-1" }, // an id of another channel: the events after it
        { std::to_string(later), { "ev-3", "ev-4" }, "ev-1" },
        { "0", { "ev-1", "ev-3", "ev-4" }, nullptr }, // no event of the channel comes before them
        { std::to_string(later + 60'000), {}, "ev-4" },
        { "ev-9", {}, "ev-4" },
        { "12abc", {}, "ev-4" },
        { "", {}, "ev-4" },
        { std::nullopt, {}, "ev-4" },
    };
    for (auto const& row : rows) {
        auto const label = row.last_ack.value_or("<none>");
        std::map<std::string, std::string> last_acks;
        if (row.last_ack)
            last_acks[printer_channel] = *row.last_ack;
        // Each row opens a fresh connection with only that row's last_ack.
        auto reader = open({ printer_channel }, last_acks);
        ASSERT_TRUE(service->wait_for_live_streams(printer_channel, 1, 5s)) << label;
        ASSERT_EQ(service->send_to_live(printer_channel, "marker"), 1u) << label;
        ASSERT_TRUE(reader->wait_for_text("data: marker\n\n")) << label << ": " << reader->text();

        auto expected = connected_frame(printer_channel, row.cursor);
        for (auto const& id : row.replayed)
            expected += frames[id];
        EXPECT_EQ(reader->text(), expected + sse_event("marker")) << "last_ack " << label;
        // Closes the reader and waits for the count to reach zero, so the next row's wait for one
        // connection cannot be met by this row's connection.
        reader.reset();
        ASSERT_TRUE(service->wait_for_live_streams(printer_channel, 0, 5s)) << label;
    }
}

TEST_F(LiveStreamTest, SendsKeepAliveCommentsAtTheSetInterval)
{
    // A 20 ms interval lets three keep-alive comments arrive well within the reader's wait.
    service->set_stream_keep_alive(20ms);
    auto const reader = open({ printer_channel });
    auto const keep_alive = std::string(": keep-alive\n\n");
    ASSERT_TRUE(reader->wait_for_text(keep_alive + keep_alive + keep_alive)) << reader->text();
    // Keep-alive comments start only after the connected frame.
    EXPECT_TRUE(reader->text().starts_with(connected_frame(printer_channel, nullptr))) << reader->text();

    // Events still come between the comments.
    auto const event = publish(printer_channel, "print.receipt", { { "n", 1 } });
    // The event followed by a keep-alive shows that the comments continue after an event goes out.
    ASSERT_TRUE(reader->wait_for_text(event + keep_alive)) << reader->text();
}

TEST_F(LiveStreamTest, CountsConnectionsUntilTheirClientsHangUp)
{
    EXPECT_EQ(service->live_stream_count(printer_channel), 0u);
    auto first = open({ printer_channel, print_channel });
    auto const second = open({ printer_channel });
    ASSERT_TRUE(service->wait_for_live_streams(printer_channel, 2, 5s));
    EXPECT_EQ(service->live_stream_count(print_channel), 1u);

    // Hangs up the first reader. The service is expected to notice and drop it from both of its
    // channels.
    first->disconnect();
    EXPECT_TRUE(service->wait_for_live_streams(printer_channel, 1, 5s))
        << "got " << service->live_stream_count(printer_channel) << " live connections, expected 1";
    EXPECT_EQ(service->live_stream_count(print_channel), 0u);
    // The remaining connection still receives messages after the other one is gone.
    EXPECT_EQ(service->send_to_live(printer_channel, "still here"), 1u);
    EXPECT_TRUE(second->wait_for_text(sse_event("still here"))) << second->text();

    auto const started = std::chrono::steady_clock::now();
    // The count stays at one, so waiting for zero must use the full 30 ms.
    EXPECT_FALSE(service->wait_for_live_streams(printer_channel, 0, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

TEST_F(LiveStreamTest, AScriptCanTurnTheConnectionLiveAfterItsSteps)
{
    // Published before the stream opens, so it can reach the reader only through replay. A
    // last_ack of "0" asks for everything.
    auto const missed = publish(printer_channel, "print.receipt", { { "n", 1 } });
    // live() hands the scripted connection over to the live model after its earlier steps. The
    // live model then uses the channels and last_ack from the connection's query.
    service->script_stream({ .steps = { StreamStep::send(": scripted\n"), StreamStep::live() } });

    // A scripted connection needs no token, even once it is live.
    StreamReader reader(service->base_url(), stream_target({ printer_channel }, { { printer_channel, "0" } }));
    ASSERT_TRUE(service->wait_for_live_streams(printer_channel, 1, 5s));
    auto const event = publish(printer_channel, "print.receipt", { { "n", 2 } });
    ASSERT_TRUE(reader.wait_for_text(event)) << reader.text();
    // The scripted bytes come first, then the connected frame, then the replay, then the newly
    // published event.
    EXPECT_EQ(reader.text(), ": scripted\n" + connected_frame(printer_channel, nullptr) + missed + event);
}

TEST_F(LiveStreamTest, ACutCanFallInsideTheReplayOfALiveConnection)
{
    // ev-1 is published first and ev-2 second. ev-2 is the event replayed after a last_ack of
    // ev-1.
    publish(printer_channel, "print.receipt", { { "n", 1 } });
    auto const replayed = publish(printer_channel, "print.receipt", { { "n", 2 } });
    // With a last_ack of ev-1, the connected frame's cursor is ev-1.
    auto const connected = connected_frame(printer_channel, "ev-1");
    // The cut lets out the connected frame plus the first 10 bytes of the replayed frame, then
    // breaks the connection. This shows that a cut also counts bytes sent by the live phase.
    service->script_stream({ .steps = { StreamStep::cut_after(connected.size() + 10), StreamStep::live() } });

    StreamReader reader(service->base_url(), stream_target({ printer_channel }, { { printer_channel, "ev-1" } }));
    auto const ending = reader.wait_for_end();
    ASSERT_TRUE(ending) << "the stream is still open after " << testing::PrintToString(reader.text());
    EXPECT_NE(*ending, httplib::Error::Success) << "the body was ended properly";
    // The reader holds exactly the connected frame and a 10-byte piece of the replayed event.
    EXPECT_EQ(reader.text(), connected + replayed.substr(0, 10));
}

} // namespace
