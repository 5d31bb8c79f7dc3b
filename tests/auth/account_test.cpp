/*
 * Tests AuthService and the free functions beside it against a scripted local service from the
 * AuthTest fixture. They cover which service addresses come from the configured address, how
 * requests are sent and answers read, and how the stored session is loaded, checked and ended.
 * They also cover how organizations are listed and selected, how the device identifier is kept,
 * and how device sign-in reads the code and token answers. Many tests are tables of rows, each
 * scripting one answer and checking the result and the requests the service recorded. The sign-out
 * tests pin down one order rule: once a session is ended, no load started before or after it may
 * restore it.
 */
#include <tavrel/auth/auth_service.h>

#include "address_forms.h"
#include "auth_fixture.h"
#include "deep_json.h"
#include "full_disk.h"

#include <tavrel/auth/device_id.h>
#include <tavrel/service_base/files.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

namespace tavrel::auth::test {
namespace {

using nlohmann::json;
using test_service::Answer;

// Sets only status and body; the content type and delay keep the Answer defaults.
Answer json_answer(int status, std::string body) { return Answer { .status = status, .body = std::move(body) }; }

// --- Construction and the two bases.

struct BaseCase {
    char const* address;
    std::optional<std::string> api_base;
    std::optional<std::string> auth_base;
};

// gtest prints the parameter through this overload, so a failing case is named by its address
// rather than by a byte dump.
void PrintTo(BaseCase const& c, std::ostream* out) { *out << '"' << c.address << '"'; }

class AccountBases : public AuthTest, public ::testing::WithParamInterface<BaseCase> { };

TEST_P(AccountBases, AreDerivedFromTheConfiguredAddress)
{
    auto auth = make_auth(GetParam().address);
    ASSERT_TRUE(auth);
    // The account base keeps the address exactly as written, trailing slashes and letter case
    // included. The auth base is normalized: the host is lowercased, the https default port 443 is
    // dropped, trailing slashes are trimmed, and "/api/auth" is appended only when the address has
    // no path beyond "/". An empty address yields neither base.
    EXPECT_EQ(auth->api_base_url(), GetParam().api_base);
    EXPECT_EQ(auth->auth_base_url(), GetParam().auth_base);
}

INSTANTIATE_TEST_SUITE_P(Addresses, AccountBases,
    ::testing::Values(
        BaseCase { "https://pos.example.com", "https://pos.example.com", "https://pos.example.com/api/auth" },
        BaseCase { "https://pos.example.com/", "https://pos.example.com/", "https://pos.example.com/api/auth" },
        BaseCase { "https://POS.Example.com:443", "https://POS.Example.com:443", "https://pos.example.com/api/auth" },
        BaseCase { "http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api/auth" },
        BaseCase { "https://pos.example.com/tenant/auth//", "https://pos.example.com/tenant/auth//", "https://pos.example.com/tenant/auth" },
        BaseCase { "", std::nullopt, std::nullopt }));

class AccountAddress : public AuthTest, public ::testing::WithParamInterface<AddressForm> { };

TEST_P(AccountAddress, ReachesTheServiceHoweverTheAddressIsWritten)
{
    auto const& form = GetParam();
    // form.address(port) writes one spelling of the scripted service's address; the spellings come
    // from address_forms.
    auto auth = make_auth(form.address(service->port()));
    ASSERT_TRUE(auth);
    // An address with a path of its own is the account base; a host alone gains "/api/auth".
    auto const path = std::string(form.prefix) + (form.prefix.empty() ? "/api/auth" : "") + "/organization/list";
    auto answer = run(auth->api_request(http::Method::Get, "/organization/list", std::nullopt, std::nullopt));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(service->requests(path).size(), 1u) << "no request at " << path;
}

INSTANTIATE_TEST_SUITE_P(Forms, AccountAddress, ::testing::ValuesIn(address_forms),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(AuthTest, AddressThatIsNoUrlStopsConstruction)
{
    // None of these has a scheme, so none parses as a URL, and create fails before any request
    // could be made.
    for (std::string address : { "bareword", "/api/auth", "pos.example.com/x" }) {
        AuthSettings settings;
        settings.data_dir = data_dir;
        settings.configured_address = address;
        settings.key_store = std::make_unique<MemoryStore>(store);
        settings.runtime = runtime;
        auto auth = AuthService::create(std::move(settings));
        ASSERT_FALSE(auth) << address;
        EXPECT_TRUE(auth.error().starts_with("Invalid API_URL: ")) << auth.error();
        // The length check requires the parser's own reason to follow the fixed prefix.
        EXPECT_GT(auth.error().size(), std::string_view("Invalid API_URL: ").size()) << "the parser's text follows";
    }
}

// API_URL replaces the built-in address whenever it is set and valid UTF-8, even when empty; a
// value that is not UTF-8 falls back to the built-in one. The variable is unset at the end so
// later tests in the process see the built-in address.
TEST(ConfiguredAddress, ComesFromApiUrlWhenItIsText)
{
    ::unsetenv("API_URL");
    EXPECT_EQ(configured_service_address("https://built.in"), "https://built.in");
    ::setenv("API_URL", "", 1);
    EXPECT_EQ(configured_service_address("https://built.in"), "") << "an empty API_URL is still the configured address";
    ::setenv("API_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(configured_service_address("https://built.in"), "http://127.0.0.1:9");
    ::setenv("API_URL", "http://\xff", 1);
    EXPECT_EQ(configured_service_address("https://built.in"), "https://built.in") << "a value that is not UTF-8 is not read";
    ::unsetenv("API_URL");
}

// --- Requests.

TEST_F(AuthTest, RequestCarriesTokenBodyAndProductToken)
{
    auto auth = make_auth();
    service->script("POST", "/api/auth/organization/set-active", json_answer(201, R"({"ok":true})"));
    // The body's keys are given out of order, and the recorded body shows them written compactly
    // in sorted order; the token goes out as a Bearer header.
    auto answer = run(auth->api_request(http::Method::Post, "/organization/set-active", std::string("secret-token"),
        json { { "organizationId", "o1" }, { "a", 1 } }));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->value, json::parse(R"({"ok":true})"));

    auto seen = service->requests("/api/auth/organization/set-active");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "TavrelPrinterClient/0.1.10");
    EXPECT_EQ(seen[0].body, R"({"a":1,"organizationId":"o1"})") << "compact, keys sorted";

    (void)run(auth->api_request(http::Method::Get, "/get-session", std::nullopt, std::nullopt));
    auto get = service->requests("/api/auth/get-session");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(get[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(get[0].body, "");
}

// Every HTTP status comes back as a successful answer carrying that status; only the parsed value
// changes. Bodies that are not JSON, or are empty, read as null. A string holding an invalid UTF-8
// byte still parses, with that byte replaced.
TEST_F(AuthTest, EveryStatusIsAnAnswerAndOddBodiesReadAsNull)
{
    auto auth = make_auth();
    struct Row {
        Answer answer;
        std::uint16_t status;
        json value;
    } rows[] = {
        { { .status = 502, .body = "<html><body>Bad gateway</body></html>", .content_type = "text/html" }, 502, nullptr },
        { { .status = 204, .body = "" }, 204, nullptr },
        { { .status = 200, .body = "\"caf\xff\"" }, 200, "caf\xef\xbf\xbd" },
        { { .status = 404, .body = R"({"message":"Not here"})" }, 404, json { { "message", "Not here" } } },
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // Only JSON white space may surround the value, and no answer may nest deeper than the agent
    // can copy and write: such bodies are no JSON either.
    all.push_back({ { .status = 200, .body = "\xEF\xBB\xBF{\"message\":\"x\"}" }, 200, nullptr });
    // One row per depth in over_deep_depths; the status is still reported although the value is
    // null.
    for (auto depth : tavrel::test::over_deep_depths)
        all.push_back({ { .status = 403, .body = R"({"message":"x","d":)" + tavrel::test::nested_arrays(depth) + "}" }, 403, nullptr });
    for (auto& row : all) {
        // Each pass scripts one answer and makes one request, so each row reads its own answer.
        service->script("GET", "/api/auth/x", row.answer);
        auto answer = run(auth->api_request(http::Method::Get, "/x", std::nullopt, std::nullopt));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, row.status);
        EXPECT_EQ(answer->value, row.value) << row.answer.body.substr(0, 100);
    }
}

TEST_F(AuthTest, TransportFailuresCarryTheClientsText)
{
    // A 200 ms time-out against a 3-second delay makes the first request time out.
    auto auth = make_auth(std::nullopt, std::chrono::milliseconds(200));
    service->script("GET", "/api/auth/slow", Answer { .body = "{}", .delay = std::chrono::seconds(3) });
    auto slow = run(auth->api_request(http::Method::Get, "/slow", std::nullopt, std::nullopt));
    ASSERT_FALSE(slow);
    // "imed out" matches the client's text whether it starts with an upper- or lower-case letter.
    EXPECT_NE(slow.error().find("imed out"), std::string::npos) << slow.error();

    auto port = service->port();
    // Resetting the service frees its port, so the second instance's request is refused; only a
    // non-empty error text is required.
    service.reset();
    auto closed = make_auth("http://127.0.0.1:" + std::to_string(port));
    auto refused = run(closed->api_request(http::Method::Get, "/get-session", std::nullopt, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

TEST_F(AuthTest, NoAddressMeansNoRequest)
{
    auto auth = make_auth("");
    auto answer = run(auth->api_request(http::Method::Get, "/get-session", std::string("t"), std::nullopt));
    // With no address configured, every request fails with this fixed text and the service records
    // nothing.
    EXPECT_EQ(error_of(answer), "API_URL environment variable is required. Set it in .env file.");
    EXPECT_EQ(error_of(run(auth->fetch_organizations())), "API_URL environment variable is required. Set it in .env file.");
    EXPECT_TRUE(service->requests().empty());
}

// A string message wins even when empty. A message that is not a string falls back to
// error_description when that is a string. Anything else, including a body that is not an object,
// gives the default.
TEST(ErrorText, PicksMessageThenDescriptionThenDefault)
{
    struct Row {
        char const* answer;
        char const* text;
    } rows[] = {
        { R"({"message":"m","error_description":"d"})", "m" },
        { R"({"message":"","error_description":"d"})", "" },
        { R"({"message":5,"error_description":"d"})", "d" },
        { R"({"error_description":"d"})", "d" },
        { R"({"message":null,"error_description":["d"]})", "default" },
        { R"(["message"])", "default" },
        { "null", "default" },
        { R"("message")", "default" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(error_text_from_json(json::parse(row.answer), "default"), row.text) << row.answer;
}

// --- The stored session.

class StoredSessionTest : public AuthTest {
protected:
    StoredSession stored { "stored-token", { "u1", "Dara", "dara@example.com" } };

    // The session is written by a separate instance, so the instance under test has to read it
    // from the data folder.
    void store_session()
    {
        auto writer = make_auth();
        ASSERT_TRUE(writer->persist_session(stored));
    }
};

TEST_F(StoredSessionTest, NoFileMeansSignedOutWithoutRequest)
{
    auto auth = make_auth();
    EXPECT_EQ(auth->current_user(), std::nullopt);
    // With no session file, ensure_session_loaded sends no request and leaves both the token and
    // the user empty.
    run(auth->ensure_session_loaded());
    EXPECT_EQ(auth->current_access_token(), std::nullopt);
    EXPECT_EQ(auth->current_user(), std::nullopt);
    EXPECT_TRUE(service->requests().empty());
}

// Only a 200 answer with a complete user replaces the stored user. Every other answer, including a
// 401 refusal and no answer at all, keeps both the token and the user, so a failed check never
// signs anyone out.
TEST_F(StoredSessionTest, ServiceCheckRefreshesTheUserButNeverSignsOut)
{
    struct Row {
        char const* name;
        std::optional<Answer> answer; // none: the service is unreachable
        std::string expected_name;
    } rows[] = {
        { "fresh user", json_answer(200, R"({"user":{"id":"u1","name":"Dara K.","email":"dara@example.com"}})"), "Dara K." },
        { "refused", json_answer(401, R"({"message":"Unauthorized"})"), "Dara" },
        { "no user", json_answer(200, R"({"session":{}})"), "Dara" },
        { "user of the wrong shape", json_answer(200, R"({"user":{"id":"u1"}})"), "Dara" },
        { "HTML", Answer { .status = 200, .body = "<html/>", .content_type = "text/html" }, "Dara" },
        { "unreachable", std::nullopt, "Dara" },
    };
    store_session();
    // The file's bytes before any load; each load must leave them unchanged.
    auto sealed = tavrel::test::read_file(file("auth-session"));
    for (auto const& row : rows) {
        std::shared_ptr<AuthService> auth;
        if (row.answer) {
            service->script("GET", "/api/auth/get-session", *row.answer);
            auth = make_auth();
        } else {
            // Nothing is expected to listen on port 1, so this instance gets no answer.
            auth = make_auth("http://127.0.0.1:1");
        }
        run(auth->ensure_session_loaded());
        EXPECT_EQ(auth->current_access_token(), "stored-token") << row.name;
        ASSERT_TRUE(auth->current_user()) << row.name;
        EXPECT_EQ(auth->current_user()->name, row.expected_name) << row.name;
        EXPECT_EQ(tavrel::test::read_file(file("auth-session")), sealed) << row.name << ": the file is not rewritten";
    }
    auto checks = service->requests("/api/auth/get-session");
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks[0].header("Authorization"), "Bearer stored-token");
}

TEST_F(StoredSessionTest, ConcurrentLoadsGiveOneSession)
{
    store_session();
    // script_always answers every request, each after 50 ms, so the four loads overlap.
    service->script_always("GET", "/api/auth/get-session", Answer { .body = R"({"user":{"id":"u1","name":"N","email":"e"}})", .delay = std::chrono::milliseconds(50) });
    auto auth = make_auth();
    std::vector<runtime::TaskHandle> loads;
    std::atomic<int> done { 0 };
    for (int i = 0; i < 4; ++i)
        loads.push_back(runtime->spawn([](std::shared_ptr<AuthService> auth, std::atomic<int>& done) -> runtime::Task<void> {
            co_await auth->ensure_session_loaded();
            ++done;
        }(auth, done)));
    // eventually repeats the check until it holds; the test fails if it never does.
    ASSERT_TRUE(tavrel::test::eventually([&] { return done == 4; }));
    EXPECT_EQ(auth->current_access_token(), "stored-token");
    // All four loads end with the stored token and the user from the checked answer.
    EXPECT_EQ(auth->current_user(), (UserInfo { "u1", "N", "e" }));
}

TEST_F(StoredSessionTest, SignOutWinsOverLaterLoadsAndFiles)
{
    store_session();
    auto auth = make_auth();
    // Ending a session that was never loaded sends no sign-out request but still deletes the
    // session file.
    run(auth->end_session());
    EXPECT_TRUE(service->requests("/api/auth/sign-out").empty()) << "the stored session was never loaded: no token held";
    EXPECT_FALSE(std::filesystem::exists(file("auth-session")));

    ASSERT_TRUE(make_auth()->persist_session(stored)); // a file appears afterwards
    // A session file written after end_session is not read: this instance stays signed out and
    // sends no check.
    run(auth->ensure_session_loaded());
    EXPECT_EQ(auth->current_user(), std::nullopt);
    EXPECT_TRUE(service->requests("/api/auth/get-session").empty());
}

TEST_F(StoredSessionTest, SignOutDuringTheServiceCheckWins)
{
    // The check of the stored token is held until the service stops, so that the sign-out lands
    // while the load holds the stored session in its hands.
    store_session();
    service->script("GET", "/api/auth/get-session",
        Answer { .body = R"({"user":{"id":"u1","name":"Dara K.","email":"dara@example.com"}})", .delay = std::chrono::minutes(10) });
    auto auth = make_auth();
    std::atomic<bool> loaded { false };
    auto load = runtime->spawn([](std::shared_ptr<AuthService> auth, std::atomic<bool>& loaded) -> runtime::Task<void> {
        co_await auth->ensure_session_loaded();
        loaded = true;
    }(auth, loaded));
    // Waits until the service has received the check, so end_session runs while the load is
    // waiting for it.
    ASSERT_TRUE(service->wait_for_requests("/api/auth/get-session", 1, std::chrono::seconds(20)));

    run(auth->end_session());
    ASSERT_FALSE(loaded) << "the check must still be held when the sign-out ends";
    service.reset(); // the held check ends without an answer the load could use
    ASSERT_TRUE(tavrel::test::eventually([&] { return loaded.load(); }));

    EXPECT_EQ(auth->current_user(), std::nullopt) << "the load that started before the sign-out must not sign the user in again";
    EXPECT_EQ(auth->current_access_token(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file("auth-session")));
}

// --- Organizations.

TEST_F(StoredSessionTest, OrganizationListReadsOnlyAWholeList)
{
    // A list is accepted only as a top-level array in which every element gives id, name and slug,
    // either as an object, with extra members such as role ignored, or as a three-element array. A
    // wrapped list, or a list with one incomplete element, yields an empty list rather than an
    // error. Refusals give their message, or the default text when the body has none or reads as
    // null because of the over-deep value.
    store_session();
    struct Row {
        char const* name;
        Answer answer;
        Result<std::vector<OrganizationInfo>> result;
    } rows[] = {
        { "list", json_answer(200, R"([{"id":"o1","name":"Noodle Bar","slug":"noodle-bar","role":"owner"},["o2","Cafe","cafe"]])"),
            std::vector<OrganizationInfo> { { "o1", "Noodle Bar", "noodle-bar" }, { "o2", "Cafe", "cafe" } } },
        { "wrapped", json_answer(200, R"({"organizations":[{"id":"o1","name":"n","slug":"s"}]})"), std::vector<OrganizationInfo> {} },
        { "one without slug", json_answer(200, R"([{"id":"o1","name":"n","slug":"s"},{"id":"o2","name":"m"}])"), std::vector<OrganizationInfo> {} },
        { "refused with message", json_answer(403, R"({"message":"Forbidden"})"), std::unexpected("Forbidden") },
        { "refused without text", json_answer(500, "oops"), std::unexpected("Failed to fetch organizations") },
        { "refused with a message beside an over-deep value",
            json_answer(403, R"({"message":"Forbidden","d":)" + tavrel::test::nested_arrays(tavrel::test::over_deep_depths[0]) + "}"),
            std::unexpected("Failed to fetch organizations") },
    };
    auto auth = make_auth();
    for (auto const& row : rows) {
        service->script("GET", "/api/auth/organization/list", row.answer);
        EXPECT_EQ(run(auth->fetch_organizations()), row.result) << row.name;
    }
    for (auto const& request : service->requests("/api/auth/organization/list"))
        EXPECT_EQ(request.header("Authorization"), "Bearer stored-token");
}

TEST_F(AuthTest, SelectingAnOrganizationStoresIt)
{
    auto auth = make_auth();
    EXPECT_EQ(auth->load_selected_organization(), std::nullopt);
    // With no selection file, load returns nothing without reading the key store; gets counts the
    // store's reads.
    EXPECT_EQ(store->gets, 0) << "no selection file: neither the key nor the store is touched";

    service->script("POST", "/api/auth/organization/set-active", json_answer(200, R"({"id":"o1","name":"Noodle Bar","slug":"noodle-bar"})"));
    // The answer must be a bare object with id, name and slug; it is then saved and read back by
    // load_selected_organization.
    auto selected = run(auth->set_active_organization("o1"));
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(*selected, (OrganizationInfo { "o1", "Noodle Bar", "noodle-bar" }));
    EXPECT_EQ(auth->load_selected_organization(), selected.value());
    auto request = service->requests("/api/auth/organization/set-active").at(0);
    EXPECT_EQ(request.body, R"({"organizationId":"o1"})");
    // No session is stored in this test, so the request goes out without Authorization.
    EXPECT_EQ(request.header("Authorization"), std::nullopt) << "signed out: no Authorization header";

    auth->delete_selected_organization();
    EXPECT_EQ(auth->load_selected_organization(), std::nullopt);
}

// Any answer that is not a bare organization object fails. The error text comes from message or
// error_description, or is the default, and no selection file is written.
TEST_F(AuthTest, RefusedSelectionsStoreNothing)
{
    struct Row {
        char const* name;
        Answer answer;
        std::string text;
    } rows[] = {
        { "lacks slug", json_answer(200, R"({"id":"o1","name":"n"})"), "Failed to select organization" },
        { "wrapped", json_answer(200, R"({"organization":{"id":"o1","name":"n","slug":"s"}})"), "Failed to select organization" },
        { "forbidden", json_answer(403, R"({"message":"Not a member"})"), "Not a member" },
        { "described", json_answer(400, R"({"error_description":"Bad id"})"), "Bad id" },
        { "no text", json_answer(404, ""), "Failed to select organization" },
    };
    auto auth = make_auth();
    for (auto const& row : rows) {
        service->script("POST", "/api/auth/organization/set-active", row.answer);
        EXPECT_EQ(error_of(run(auth->set_active_organization("o1"))), row.text) << row.name;
        EXPECT_FALSE(std::filesystem::exists(file("selected-organization"))) << row.name;
    }
}

TEST_F(AuthTest, DamagedSelectionIsDropped)
{
    auto auth = make_auth();
    ASSERT_TRUE(auth->save_selected_organization({ "o1", "n", "s" }));
    // Bytes appended to the file make it unreadable; load then returns nothing and removes the
    // file.
    std::ofstream(file("selected-organization"), std::ios::app) << "AAAA";
    EXPECT_EQ(auth->load_selected_organization(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file("selected-organization")));
}

// --- The device identifier.

TEST_F(AuthTest, DeviceIdentifierIsKeptAsWritten)
{
    // Lowercase hex, with a version digit of 4 and a variant digit of 8, 9, a or b.
    static std::regex const uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto created = get_or_create_device_id(data_dir);
    EXPECT_TRUE(std::regex_match(created, uuid_v4)) << created;
    // The new identifier is written to device-id and returned unchanged by the next call.
    EXPECT_EQ(tavrel::test::read_file(file("device-id")), created);
    EXPECT_EQ(get_or_create_device_id(data_dir), created);

    // A stored identifier is trimmed of surrounding white space and used whatever its form, and
    // the file is left untouched. An empty or blank file is replaced by a new UUID that is written
    // back.
    struct Row {
        std::string content;
        std::optional<std::string> expected; // none: a new UUID
    } rows[] = {
        { "  kitchen-pc-1 \r\n", "kitchen-pc-1" },
        { "not a uuid at all", "not a uuid at all" },
        { "", std::nullopt },
        { " \n\t", std::nullopt },
    };
    for (auto const& row : rows) {
        std::ofstream(file("device-id"), std::ios::binary | std::ios::trunc) << row.content;
        auto id = get_or_create_device_id(data_dir);
        if (row.expected) {
            EXPECT_EQ(id, *row.expected);
            EXPECT_EQ(tavrel::test::read_file(file("device-id")), row.content) << "the file is not rewritten";
        } else {
            EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
            EXPECT_EQ(tavrel::test::read_file(file("device-id")), id);
        }
    }

}

TEST_F(AuthTest, DeviceIdentifierThatCannotBeStoredStaysForTheProcess)
{
    // The service addresses print events to the identifier the printers were synced under: one
    // that cannot be written must not change from call to call.
    std::ofstream(folder.path() / "blocker") << "x";
    // A path below a regular file cannot be created as a folder.
    std::vector<std::filesystem::path> unwritable_folders { folder.path() / "blocker" / "data" };
    // FullDisk supplies a folder on a full disk when it can; otherwise skip_reason says why, and
    // that case is left out.
    tavrel::test::FullDisk full_disk(folder.path() / "full", { "data" });
    if (!full_disk.skip_reason())
        unwritable_folders.push_back(full_disk.path() / "data" / "biz.quillfen.tavrel");
    for (auto const& unwritable : unwritable_folders) {
        auto first = get_or_create_device_id(unwritable);
        // With no file written, repeated calls in the same process still return the first
        // identifier.
        EXPECT_EQ(get_or_create_device_id(unwritable), first) << unwritable;
        EXPECT_EQ(get_or_create_device_id(unwritable), first) << unwritable;
        EXPECT_FALSE(std::filesystem::exists(unwritable / "device-id")) << unwritable;
    }

    // Once the file can be written, the identifier in use is the one stored.
    auto later = folder.path() / "later";
    // later is a regular file, so later/data cannot be created on the first call.
    std::ofstream(later) << "x";
    auto first = get_or_create_device_id(later / "data");
    std::filesystem::remove(later);
    // Once the blocker is removed, the next call writes the identifier already in use, not a new
    // one.
    EXPECT_EQ(get_or_create_device_id(later / "data"), first);
    EXPECT_EQ(tavrel::test::read_file(later / "data" / "device-id"), first);
    EXPECT_EQ(get_or_create_device_id(later / "data"), first);

    // The skip comes last so that every check above has already run.
    if (full_disk.skip_reason())
        GTEST_SKIP() << "the full-disk case did not run: " << *full_disk.skip_reason();
}

// --- Device sign-in.

TEST_F(AuthTest, SignInSaysWhyWhenTheSessionCannotBeStored)
{
    // With the data folder on a full disk, a sign-in would end in a session lost at the next
    // start: the device-code step fails with the reason, which the page shows as its error.
    tavrel::test::FullDisk full_disk(folder.path() / "full", { "data" });
    if (full_disk.skip_reason())
        GTEST_SKIP() << *full_disk.skip_reason();
    data_dir = full_disk.path() / "data" / "biz.quillfen.tavrel";
    auto auth = make_auth();
    auto code = run(auth->start_device_authorization());
    // The error names the folder and the system's reason, and the device code is never requested.
    EXPECT_EQ(error_of(code), "Cannot sign in: the session cannot be saved in " + data_dir.string() + ": No space left on device");
    EXPECT_TRUE(service->requests("/api/auth/device/code").empty()) << "no code is asked for";
    EXPECT_TRUE(std::filesystem::is_empty(data_dir)) << "the check leaves nothing behind";
}

struct DeviceCodeCase {
    char const* name;
    int status;
    std::string body;
    Result<std::string> result; // the DeviceCodeResponse's JSON, or the error text
};

void PrintTo(DeviceCodeCase const& c, std::ostream* out) { *out << c.name; }

class DeviceCode : public AuthTest, public ::testing::WithParamInterface<DeviceCodeCase> { };

TEST_P(DeviceCode, AnswersAreRead)
{
    auto const& c = GetParam();
    service->script("POST", "/api/auth/device/code", json_answer(c.status, c.body));
    auto auth = make_auth();
    auto response = run(auth->start_device_authorization());
    if (c.result) {
        ASSERT_TRUE(response) << response.error();
        // Comparing dumped JSON checks member names, presence and number form in one step.
        EXPECT_EQ(to_json(*response).dump(), *c.result);
    } else {
        EXPECT_EQ(error_of(response), c.result.error());
    }
    auto request = service->requests("/api/auth/device/code").at(0);
    EXPECT_EQ(request.body, R"({"client_id":"tavrel-printer-client","scope":"openid profile email"})");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

std::string const redirect = "tavrelptc%3A%2F%2Fauth%2Fcallback";
// verificationUriComplete is the answer's complete link with the redirect appended, and it is
// absent when the answer has none. verificationUriWithRedirect is always built from
// verification_uri and the user code, with the same redirect.
std::string response_json(std::string interval, bool complete = true)
{
    return std::string(R"({"userCode":"ABCD-EFGH","verificationUri":"https://pos.example/device",)")
        + (complete ? R"("verificationUriComplete":"https://pos.example/device?user_code=ABCD-EFGH&redirect_uri=)" + redirect + "\"," : "")
        + R"("verificationUriWithRedirect":"https://pos.example/device?user_code=ABCD-EFGH&redirect_uri=)" + redirect + "\","
        + R"("deviceCode":"dc-1","interval":)" + interval + "}";
}
std::string code_answer(std::string interval_member, bool complete = true)
{
    return std::string(R"({"device_code":"dc-1","user_code":"ABCD-EFGH","verification_uri":"https://pos.example/device")")
        + (complete ? R"(,"verification_uri_complete":"https://pos.example/device?user_code=ABCD-EFGH")" : "")
        + interval_member + "}";
}

// A non-negative whole interval is kept as is, up to the largest 64-bit value. A fraction, a float
// written as 9.0, a negative number, text or a missing member becomes 5. A refusal uses
// error_description, even when empty, and ignores message. A 200 answer that is not JSON, lacks
// user_code or has a non-text verification_uri gives the no-data text.
INSTANTIATE_TEST_SUITE_P(Answers, DeviceCode,
    ::testing::Values(
        DeviceCodeCase { "Complete", 200, code_answer(R"(,"interval":7)"), response_json("7") },
        DeviceCodeCase { "WithoutCompleteLink", 200, code_answer(R"(,"interval":7)", false), response_json("7", false) },
        DeviceCodeCase { "IntervalZero", 200, code_answer(R"(,"interval":0)"), response_json("0") },
        DeviceCodeCase { "IntervalFraction", 200, code_answer(R"(,"interval":5.5)"), response_json("5") },
        DeviceCodeCase { "IntervalFloatForm", 200, code_answer(R"(,"interval":9.0)"), response_json("5") },
        DeviceCodeCase { "IntervalNegative", 200, code_answer(R"(,"interval":-3)"), response_json("5") },
        DeviceCodeCase { "IntervalText", 200, code_answer(R"(,"interval":"9")"), response_json("5") },
        DeviceCodeCase { "IntervalMissing", 200, code_answer(""), response_json("5") },
        DeviceCodeCase { "IntervalHuge", 200, code_answer(R"(,"interval":18446744073709551615)"), response_json("18446744073709551615") },
        DeviceCodeCase { "RefusalDescription", 400, R"({"message":"m","error_description":"Unknown client"})", std::unexpected("Unknown client") },
        DeviceCodeCase { "RefusalMessageOnly", 400, R"({"message":"m"})", std::unexpected("Failed to request device code") },
        DeviceCodeCase { "RefusalEmptyDescription", 429, R"({"error_description":""})", std::unexpected("") },
        DeviceCodeCase { "NotJson", 200, "<html>", std::unexpected("No data returned from device code request") },
        DeviceCodeCase { "UserCodeMissing", 200, R"({"device_code":"d","verification_uri":"v"})", std::unexpected("No data returned from device code request") },
        DeviceCodeCase { "VerificationUriNotText", 200, R"({"device_code":"d","user_code":"u","verification_uri":1})", std::unexpected("No data returned from device code request") }),
    [](auto const& info) { return std::string(info.param.name); });

struct TokenCase {
    char const* name;
    int status;
    std::string body;
    std::string status_json;
};

void PrintTo(TokenCase const& c, std::ostream* out) { *out << c.name; }

class DeviceToken : public AuthTest, public ::testing::WithParamInterface<TokenCase> { };

TEST_P(DeviceToken, AnswersMapToAStatus)
{
    auto const& c = GetParam();
    service->script("POST", "/api/auth/device/token", json_answer(c.status, c.body));
    auto auth = make_auth();
    // Polling alone never signs in for these answers: no user is set and no session file is
    // written.
    EXPECT_EQ(to_json(run(auth->poll_device_token("dc-1"))).dump(), c.status_json);
    EXPECT_EQ(auth->current_user(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file("auth-session")));
    auto request = service->requests("/api/auth/device/token").at(0);
    EXPECT_EQ(request.body,
        R"({"client_id":"tavrel-printer-client","device_code":"dc-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
}

// A 200 without a text access_token is pending. The four known error codes map only when spelled
// exactly, case included. Other codes give error_description or "Unknown error". An error status
// without an error code gives "Unexpected response" with the status, even when a token is present.
INSTANTIATE_TEST_SUITE_P(Answers, DeviceToken,
    ::testing::Values(
        TokenCase { "Empty200", 200, "{}", R"({"status":"pending"})" },
        TokenCase { "Pending400", 400, R"({"error":"authorization_pending"})", R"({"status":"pending"})" },
        TokenCase { "SlowDown", 400, R"({"error":"slow_down"})", R"({"status":"slow_down"})" },
        TokenCase { "Denied", 400, R"({"error":"access_denied"})", R"({"status":"denied"})" },
        TokenCase { "Expired", 400, R"({"error":"expired_token"})", R"({"status":"expired"})" },
        TokenCase { "CaseMatters", 400, R"({"error":"Slow_Down"})", R"({"status":"error","error":"Unknown error"})" },
        TokenCase { "OtherCodeDescribed", 400, R"({"error":"invalid_grant","error_description":"invalid device code","message":"m"})",
            R"({"status":"error","error":"invalid device code"})" },
        TokenCase { "OtherCodeBare", 400, R"({"error":"invalid_grant"})", R"({"status":"error","error":"Unknown error"})" },
        TokenCase { "TokenWithRefusal", 400, R"({"access_token":"t"})", R"j({"status":"error","error":"Unexpected response (400)"})j" },
        TokenCase { "HtmlRefusal", 401, "<html>login</html>", R"j({"status":"error","error":"Unexpected response (401)"})j" },
        TokenCase { "TokenNotText", 200, R"({"access_token":5})", R"({"status":"pending"})" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(AuthTest, GrantedTokenWhoseSessionIsRefusedSignsNobodyIn)
{
    // Each path gets two scripted answers, used in order: the first session check is refused with
    // 401, and the second answers with a null user.
    service->script("POST", "/api/auth/device/token", json_answer(200, R"({"access_token":"new-token"})"));
    service->script("GET", "/api/auth/get-session", json_answer(401, "{}"));
    service->script("POST", "/api/auth/device/token", json_answer(200, R"({"access_token":"new-token"})"));
    service->script("GET", "/api/auth/get-session", json_answer(200, R"({"user":null})"));
    auto auth = make_auth();
    EXPECT_EQ(to_json(run(auth->poll_device_token("dc"))).dump(), R"({"status":"error","error":"Failed to validate session"})");
    EXPECT_EQ(to_json(run(auth->poll_device_token("dc"))).dump(), R"({"status":"error","error":"Authorized, but no session was returned"})");
    // The granted token is sent to get-session before it would be kept, and neither round keeps
    // it.
    EXPECT_EQ(service->requests("/api/auth/get-session").at(0).header("Authorization"), "Bearer new-token");
    EXPECT_EQ(auth->current_access_token(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file("auth-session")));
}

// The whole sign-in against the service's own model, then a restart and a sign-out.
TEST_F(AuthTest, SignInStoresTheSessionAndSignOutEndsIt)
{
    // add_user registers a user and returns its token; approve_device later links the user code to
    // that token.
    auto token = service->add_user({ "u7", "Sreyleak", "sreyleak@example.com" });
    auto auth = make_auth();
    auto code = run(auth->start_device_authorization());
    ASSERT_TRUE(code) << code.error();
    // Before approval the poll reports pending.
    EXPECT_EQ(to_json(run(auth->poll_device_token(code->device_code)))["status"], "pending");
    ASSERT_TRUE(service->approve_device(code->user_code, token));

    auto status = run(auth->poll_device_token(code->device_code));
    EXPECT_EQ(to_json(status).dump(), R"({"status":"authorized","user":{"id":"u7","name":"Sreyleak","email":"sreyleak@example.com"}})");
    EXPECT_EQ(auth->current_access_token(), token);
    ASSERT_TRUE(auth->save_selected_organization({ "o1", "n", "s" }));

    // A new instance over the same data folder reads the stored session back.
    auto restarted = make_auth();
    run(restarted->ensure_session_loaded());
    EXPECT_EQ(restarted->current_user(), (UserInfo { "u7", "Sreyleak", "sreyleak@example.com" }));

    run(restarted->end_session());
    auto sign_out = service->requests("/api/auth/sign-out");
    ASSERT_EQ(sign_out.size(), 1u);
    // Sign-out sends the held token with an empty JSON object, and it deletes both the session
    // file and the selection file.
    EXPECT_EQ(sign_out[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(sign_out[0].body, "{}");
    EXPECT_EQ(restarted->current_access_token(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file("auth-session")));
    EXPECT_FALSE(std::filesystem::exists(file("selected-organization")));

    run(restarted->end_session());
    EXPECT_EQ(service->requests("/api/auth/sign-out").size(), 1u) << "no token held: nothing is sent";
}

TEST_F(AuthTest, SignOutWhileTheServiceIsUnreachableStillEndsTheSession)
{
    auto token = service->add_user({ "u1", "n", "e" });
    auto auth = make_auth();
    ASSERT_TRUE(auth->persist_session({ token, { "u1", "n", "e" } }));
    run(auth->ensure_session_loaded());
    ASSERT_TRUE(auth->current_access_token());
    service.reset();
    // With the service gone the sign-out request fails, yet the token and the session file are
    // still cleared.
    run(auth->end_session());
    EXPECT_EQ(auth->current_access_token(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file("auth-session")));
}

TEST_F(AuthTest, UnwritableSessionFileStillSignsInAndLogsNoSecret)
{
    log::Settings settings;
    settings.directory = folder.path() / "logs";
    settings.file_name = "agent.log";
    settings.to_stdout = false;
    // Logs go only to a file, so the test can read every line written.
    log::init(settings);

    auto token = service->add_user({ "u1", "Dara", "dara@example.com" });
    data_dir = folder.path() / "blocker" / "data";
    auto auth = make_auth();
    auto code = run(auth->start_device_authorization()).value();
    // The data folder becomes unwritable between the code and the grant.
    std::filesystem::remove_all(folder.path() / "blocker");
    std::ofstream(folder.path() / "blocker") << "x";
    service->approve_device(code.user_code, token);
    EXPECT_EQ(to_json(run(auth->poll_device_token(code.device_code)))["status"], "authorized");
    EXPECT_EQ(auth->current_access_token(), token);
    // The logger is shut down before its files are read.
    log::shutdown();

    std::string lines;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path() / "logs"))
        lines += tavrel::test::read_file(entry.path());
    EXPECT_NE(lines.find("[WARN][tavrel_printer_client_lib::auth] [auth] failed to persist session: "), std::string::npos) << lines;
    EXPECT_EQ(lines.find(token), std::string::npos) << "the token must not be logged";
}

} // namespace
} // namespace tavrel::auth::test
