/*
 * Tests http::Client against LoopbackServer, a local httplib server that records each request it
 * receives, so each test checks both what the server saw and what the client returned. The
 * HttpClient fixture builds a runtime with two workers and four blocking threads. Sends go through
 * the asynchronous Client::send, which block_on waits for, and each test adds its routes before
 * server.start(). Handlers that must hang wait on a Gate, which the test opens once it has its
 * result, so server threads finish promptly.
 */
#include <tavrel/http/client.h>
#include <tavrel/result/result.h>

#include "loopback_server.h"

#include <process.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace tavrel;
using http::Client;
using http::ClientOptions;
using http::Method;
using http::Request;
using http::Response;

namespace {

// The agent's product token (the program sets it; the client only sends what it is given).
ClientOptions with_agent_token()
{
    // The round-trip rows expect exactly this User-Agent with Agent::client, and none at all
    // otherwise.
    return ClientOptions { .user_agent = "TavrelPrinterClient/0.1.10" };
}

using http::test::LoopbackServer;
using http::test::RecordedRequest;

// Every server here is on the loopback interface; a proxy from the environment must not get in
// between. The program itself keeps honouring these variables.
class NoProxyEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // Both spellings are cleared, as either may be set in the environment.
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy" })
            unsetenv(name);
        // NO_PROXY also covers localhost, the host name AuthorizationStaysWithItsOrigin uses to
        // reach its second server.
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    }
};

// gtest takes ownership of the environment and runs its SetUp once before any test; the variable
// exists only so the registration runs during static initialisation.
[[maybe_unused]] testing::Environment* const no_proxy_environment = testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// Holds a handler back until the test opens it or the limit passes, so that a slow answer does
// not keep the test waiting once it has seen what it needs.
class Gate {
public:
    void wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        // The predicate makes a spurious wake-up wait again and lets a gate opened earlier return
        // at once; once limit passes, the handler goes on regardless.
        m_changed.wait_for(lock, limit, [this] { return m_open; });
    }

    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            // m_open is set under the lock, so a waiter between its predicate check and its sleep
            // cannot miss the change; the notify itself needs no lock.
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open { false };
};

// Text for failure messages, naming either the error or the status and body.
std::string describe(Result<Response> const& result)
{
    if (!result)
        return "failure \"" + result.error() + "\"";
    return "status " + std::to_string(result->status) + " with body \"" + result->body + "\"";
}

class HttpClient : public testing::Test {
protected:
    std::shared_ptr<Client> make_client(ClientOptions options = {})
    {
        // A failed create is recorded as a test failure, and nullptr is returned.
        auto client = Client::create(runtime, std::move(options));
        EXPECT_TRUE(client.has_value()) << client.error();
        return client ? *client : nullptr;
    }

    // Through the asynchronous path, as the services call it.
    Result<Response> send(Client& client, Request request)
    {
        // block_on runs the send's task on the runtime and blocks this thread until its Result is
        // ready.
        return runtime->block_on(client.send(std::move(request)));
    }

    LoopbackServer server;
    // Declared after server, so it is destroyed before the server.
    std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::create({ .worker_threads = 2, .blocking_threads = 4, .shutdown_grace = 500ms });
};

// ---------------------------------------------------------------------------------------------
// Round trips: what the server receives and what comes back.

enum class Agent { client, none };

// One request and the server's answer to it. A nullopt body means no body is sent, agent chooses
// whether the client has a User-Agent configured, and answer_type applies only to a non-empty
// answer.
struct RoundTrip {
    char const* name;
    Method method;
    char const* path;
    std::optional<std::string> body;
    std::vector<http::Header> headers;
    Agent agent;
    int status;
    std::string answer;
    char const* answer_type;
};

void PrintTo(RoundTrip const& row, std::ostream* out)
{
    *out << row.name;
}

class HttpRoundTrip : public HttpClient, public testing::WithParamInterface<RoundTrip> { };

TEST_P(HttpRoundTrip, DeliversTheRequestAndReturnsTheAnswer)
{
    auto const& row = GetParam();
    auto respond = [&row](httplib::Request const&, httplib::Response& response) {
        response.status = row.status;
        // An empty answer gets no content, so the 204 row sends no Content-Type and the header
        // check below is skipped for it.
        if (!row.answer.empty())
            response.set_content(row.answer, row.answer_type);
    };
    // The pattern .* matches every path, so one handler serves all the rows for both methods.
    server.routes().Get(".*", respond).Post(".*", respond);
    server.start();

    auto client = make_client(row.agent == Agent::client ? with_agent_token() : ClientOptions {});
    auto result = send(*client, Request { .method = row.method, .url = server.url(row.path), .headers = row.headers, .body = row.body });

    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(result->status, row.status);
    EXPECT_EQ(result->body, row.answer);
    if (!row.answer.empty()) {
        // The Content-Type set by set_content must reach the Response unchanged.
        EXPECT_EQ(result->header("content-type"), std::optional<std::string_view>(row.answer_type));
    }

    auto requests = server.requests();
    // Exactly one request: no retry and no extra request for the same call.
    ASSERT_EQ(requests.size(), 1u);
    auto const& received = requests.front();
    EXPECT_EQ(received.method, row.method == Method::Post ? "POST" : "GET");
    EXPECT_EQ(received.path, row.path);
    auto const expected_body = row.body.value_or("");
    // Bodies are compared whole but only their first 60 characters printed, so the 3 MiB row does
    // not flood the output.
    EXPECT_TRUE(received.body == expected_body) << "the server received " << received.body.size() << " bytes \""
                                                << received.body.substr(0, 60) << "\", expected " << expected_body.size()
                                                << " bytes \"" << expected_body.substr(0, 60) << "\"";
    for (auto const& header : row.headers)
        EXPECT_EQ(received.header(header.name), header.value) << "request header " << header.name;
    // Without a configured agent, the request must carry no User-Agent header at all.
    if (row.agent == Agent::client)
        EXPECT_EQ(received.header("User-Agent"), "TavrelPrinterClient/0.1.10");
    else
        EXPECT_EQ(received.header("User-Agent"), std::nullopt) << "a User-Agent was sent without one configured";
    EXPECT_EQ(received.header("Expect"), std::nullopt) << "a POST waited for 100 Continue";
    if (row.method == Method::Post) {
        // Every POST must state its length, the body-less one too: "0" for PostWithoutBody and
        // 3145728 for PostLargeBody.
        EXPECT_EQ(received.header("Content-Length"), std::to_string(expected_body.size()));
    }
}

// Each row's name becomes its test name, so names must stay letters and digits.
INSTANTIATE_TEST_SUITE_P(Http, HttpRoundTrip,
    testing::Values(
        RoundTrip { "GetWithBearer", Method::Get, "/api/organizations", std::nullopt,
            { { "Authorization", "Bearer abc.def" }, { "Accept", "application/json" } }, Agent::client,
            200, R"({"organizations":[]})", "application/json" },
        RoundTrip { "PostForm", Method::Post, "/oauth/device/code", "client_id=agent&scope=print",
            { { "Content-Type", "application/x-www-form-urlencoded" } }, Agent::none,
            200, R"({"device_code":"d"})", "application/json" },
        RoundTrip { "PostJsonNoContent", Method::Post, "/api/status", R"({"online":true})",
            { { "Content-Type", "application/json" }, { "Authorization", "Bearer t" } }, Agent::client,
            204, "", "" },
        // libcurl asks for "100 Continue" before a body above 1 MiB unless told not to.
        RoundTrip { "PostLargeBody", Method::Post, "/api/jobs/upload", std::string(3 << 20, 'x'),
            { { "Content-Type", "application/octet-stream" } }, Agent::client,
            200, "stored", "text/plain" },
        RoundTrip { "PostWithoutBody", Method::Post, "/api/heartbeat", std::nullopt, {}, Agent::client,
            200, "ok", "text/plain" },
        RoundTrip { "NotFound", Method::Get, "/missing", std::nullopt, {}, Agent::none,
            404, "no such thing", "text/plain" },
        RoundTrip { "BadGatewayHtml", Method::Get, "/api/printers", std::nullopt, {}, Agent::client,
            502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(HttpClient, ReusesTheConnectionForTheNextRequest)
{
    server.routes().Get("/ping", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("pong", "text/plain");
    });
    server.start();
    auto client = make_client();

    for (int i = 0; i < 2; ++i) {
        auto result = send(*client, Request { .url = server.url("/ping") });
        ASSERT_TRUE(result.has_value()) << describe(result);
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The same client port on both requests means both went over one TCP connection.
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "the second request opened a new connection";
}

// ---------------------------------------------------------------------------------------------
// Transport failures carry libcurl's own text.

TEST_F(HttpClient, TotalTimeoutEndsASlowAnswer)
{
    // Shared with the handler: its thread may still be leaving the wait when the test body ends.
    auto gate = std::make_shared<Gate>();
    // Without the time-out the answer would come when the gate opens after the call, or after
    // half a minute: far beyond the bound below even on a loaded machine.
    server.routes().Get("/slow", [gate](httplib::Request const&, httplib::Response& response) {
        gate->wait(30s);
        response.set_content("late", "text/plain");
    });
    server.start();
    // The whole transfer is limited to 100 ms, far below the gate's 30 s.
    auto client = make_client({ .total_timeout = 100ms });

    auto started = std::chrono::steady_clock::now();
    auto result = send(*client, Request { .url = server.url("/slow") });
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The gate opens only after the elapsed time is taken, so releasing the handler cannot end the
    // call early, and the server thread does not sit out its 30 s.
    gate->open();

    ASSERT_FALSE(result.has_value()) << "expected a time-out, got " << describe(result);
    // Both spellings count as a time-out text.
    EXPECT_TRUE(result.error().find("timed out") != std::string::npos || result.error().find("Timeout") != std::string::npos)
        << "not a time-out text: " << result.error();
    EXPECT_LT(elapsed, 10s) << "the time-out did not end the transfer early";
}

// The runtime's shutdown joins the blocking pool; a request whose peer holds its answer back must
// not hold the shutdown with it. The answer here would come after half a minute.
TEST_F(HttpClient, ShutdownEndsRequestsInFlight)
{
    auto gate = std::make_shared<Gate>();
    // Counts the requests that reached the handler, so the shutdown starts only once both are held
    // there.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    server.routes().Get("/held", [gate, arrived](httplib::Request const&, httplib::Response& response) {
        ++*arrived;
        gate->wait(30s);
        response.set_content("late", "text/plain");
    });
    server.start();
    // Without a time-out of the client's own: only the shutdown can end these.
    auto client = make_client({ .total_timeout = std::nullopt });

    // One request as the services send them, through the blocking pool, and one sent directly on
    // a thread of the test's.
    auto through_pool = [](std::shared_ptr<Client> client, std::string url) -> runtime::Task<void> {
        Request request { .url = std::move(url) };
        // The result is dropped: this request only has to be in flight while the shutdown runs.
        co_await client->send(std::move(request));
    };
    runtime->spawn(through_pool(client, server.url("/held")));
    // The lambda holds its own shared_ptr to the client for the call; send_blocking has to be
    // ended by the shutdown as well.
    auto direct = std::async(std::launch::async, [client, url = server.url("/held")] { return client->send_blocking(Request { .url = url }); });
    // Waits until both requests are held in the handler, for up to 20 s.
    ASSERT_TRUE(tavrel::test::eventually([arrived] { return *arrived == 2; }, 20s)) << "the requests did not arrive";

    auto started = std::chrono::steady_clock::now();
    // Only the shutdown is timed, as it must end both held requests rather than wait for their
    // answers.
    runtime->shutdown();
    auto elapsed = std::chrono::steady_clock::now() - started;
    // get waits for the direct send, which must have ended with the stop text.
    auto result = direct.get();
    gate->open();

    EXPECT_LT(elapsed, 5s) << "the shutdown waited for the held answer";
    ASSERT_FALSE(result.has_value()) << "expected the stop, got " << describe(result);
    EXPECT_EQ(result.error(), "The request was stopped because the program is ending");
}

// A bound socket that does not listen: connecting to it is refused, and no other test can take
// the port meanwhile.
class RefusingPort {
public:
    RefusingPort()
    {
        // sin_port stays 0 in the zeroed address, so bind picks a free loopback port, which
        // getsockname then reads back.
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(m_socket); }
    int port() const { return m_port; }

private:
    int m_socket { -1 };
    int m_port { 0 };
};

TEST_F(HttpClient, TransportFaultsAreLibcurlTexts)
{
    server.start();
    RefusingPort refusing;
    struct Row {
        char const* what;
        std::string url;
        char const* expected_part;
    };
    // Each row must fail with a text containing expected_part, without any request reaching the
    // server.
    Row const rows[] = {
        { "refused", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/", "Couldn't connect to server" },
        { "scheme", "ftp://127.0.0.1/file", "ftp" },
        { "malformed", "http://exa mple.com/", "URL" },
        // libcurl would read this address only up to the NUL, and ask the server for "/a".
        { "NUL", server.url(std::string("/a\0b", 4)), "URL" },
    };
    // 2 s bounds each attempt in case a connection hangs.
    auto client = make_client({ .total_timeout = 2s });
    for (auto const& row : rows) {
        auto result = send(*client, Request { .url = row.url });
        ASSERT_FALSE(result.has_value()) << row.what << ": expected a failure, got " << describe(result);
        EXPECT_NE(result.error().find(row.expected_part), std::string::npos)
            << row.what << ": expected a text with \"" << row.expected_part << "\", got \"" << result.error() << "\"";
    }
    // The text after << is built only when the expectation fails, so front() is read only when
    // there is a request.
    EXPECT_TRUE(server.requests().empty()) << "a request reached the server at " << server.requests().front().path;
}

// ---------------------------------------------------------------------------------------------
// Redirects.

struct PostRedirect {
    // How the request after a redirected POST must look: its method, and whether the body goes
    // along.
    int status;
    char const* method_after;
    bool body_kept;
};

void PrintTo(PostRedirect const& row, std::ostream* out)
{
    *out << "POST answered " << row.status;
}

class HttpPostRedirect : public HttpClient, public testing::WithParamInterface<PostRedirect> { };

TEST_P(HttpPostRedirect, FollowsWithTheMethodBrowsersUse)
{
    auto const& row = GetParam();
    // row refers to the parameter gtest keeps for the whole test, which outlives every handler
    // call made during it.
    server.routes().Post("/a", [&row](httplib::Request const&, httplib::Response& response) {
        response.status = row.status;
        response.set_header("Location", "/b");
        response.set_header("X-Hop", "first");
    });
    auto landed = [](httplib::Request const&, httplib::Response& response) { response.set_content("landed", "text/plain"); };
    server.routes().Get("/b", landed).Post("/b", landed);
    server.start();
    auto client = make_client();

    auto result = send(*client, Request { .method = Method::Post, .url = server.url("/a"), .headers = { { "Content-Type", "text/plain" } }, .body = "payload" });

    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "landed");
    // The result carries only the headers of the final answer.
    EXPECT_EQ(result->header("Location"), std::nullopt) << "headers of the redirect hop were kept";
    EXPECT_EQ(result->header("X-Hop"), std::nullopt) << "headers of the redirect hop were kept";

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/b");
    EXPECT_EQ(requests[1].method, row.method_after);
    // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the POST with
    // its body.
    EXPECT_EQ(requests[1].body, row.body_kept ? "payload" : "");
}

INSTANTIATE_TEST_SUITE_P(Http, HttpPostRedirect,
    testing::Values(
        PostRedirect { 301, "GET", false },
        PostRedirect { 302, "GET", false },
        PostRedirect { 303, "GET", false },
        PostRedirect { 307, "POST", true },
        PostRedirect { 308, "POST", true }),
    [](auto const& info) { return std::to_string(info.param.status); });

TEST_F(HttpClient, AuthorizationStaysWithItsOrigin)
{
    LoopbackServer other;
    auto landed = [](httplib::Request const&, httplib::Response& response) { response.set_content("landed", "text/plain"); };
    other.routes().Get("/b", landed);
    other.start();
    server.routes().Get("/b", landed);
    // Redirects with a 302 to the target query parameter, so each row chooses where the hop lands.
    server.routes().Get("/to", [](httplib::Request const& request, httplib::Response& response) {
        response.set_redirect(request.get_param_value("target"), 302);
    });
    server.start();

    struct Row {
        char const* what;
        std::string target;
        LoopbackServer* lands_on;
        bool keeps_authorization;
    };
    // Only the same origin keeps Authorization: other.url with localhost changes both host and
    // port, and plain other.url changes only the port.
    Row const rows[] = {
        { "same origin", "/b", &server, true },
        { "other host and port", other.url("/b", "localhost"), &other, false },
        { "same host, other port", other.url("/b"), &other, false },
    };
    auto client = make_client();
    for (auto const& row : rows) {
        // Counted before the send, as earlier rows leave their own arrivals on the same server.
        auto before = row.lands_on->requests_to("/b").size();
        // The target is percent-encoded, so its own ?, : and / stay inside the one parameter.
        auto url = server.url("/to?target=" + httplib::detail::encode_query_param(row.target));
        auto result = send(*client, Request { .url = url, .headers = { { "Authorization", "Bearer secret-token" }, { "X-Trace", "t1" } } });

        ASSERT_TRUE(result.has_value()) << row.what << ": " << describe(result);
        EXPECT_EQ(result->body, "landed") << row.what;
        auto arrivals = row.lands_on->requests_to("/b");
        ASSERT_EQ(arrivals.size(), before + 1) << row.what << ": the redirect did not arrive";
        auto const& arrived = arrivals.back();
        EXPECT_EQ(arrived.header("Authorization").has_value(), row.keeps_authorization)
            << row.what << ": Authorization " << (row.keeps_authorization ? "was dropped" : "reached another origin");
        // X-Trace goes along on every hop, to other origins too.
        EXPECT_EQ(arrived.header("X-Trace"), "t1") << row.what << ": other headers are carried along";
    }
}

TEST_F(HttpClient, DoesNotFollowARedirectToAFile)
{
    server.routes().Get("/a", [](httplib::Request const&, httplib::Response& response) {
        response.set_redirect("file:///etc/passwd", 302);
    });
    server.start();
    auto client = make_client();

    auto result = send(*client, Request { .url = server.url("/a") });

    // Following into the file scheme is refused, so the call fails instead of returning what the
    // file would hold.
    ASSERT_FALSE(result.has_value()) << "expected a refused redirect, got " << describe(result);
    // libcurl's text: Protocol "file" not supported or disabled in libcurl
    EXPECT_NE(result.error().find("\"file\""), std::string::npos) << "expected a text about the file scheme, got \"" << result.error() << "\"";
}

// ---------------------------------------------------------------------------------------------
// Concurrency.

TEST_F(HttpClient, ManyConcurrentSendsEachGetTheirOwnAnswer)
{
    std::atomic<int> in_flight { 0 };
    std::atomic<int> most_in_flight { 0 };
    // in_flight counts the handlers running at once and most_in_flight keeps its peak; the 10 ms
    // sleep keeps each handler busy long enough for sends to overlap.
    server.routes().Get(R"(/echo/(\d+))", [&](httplib::Request const& request, httplib::Response& response) {
        int now = ++in_flight;
        int seen = most_in_flight.load();
        // On failure, compare_exchange_weak reloads seen, so the loop ends once the store succeeds
        // or another thread has stored a peak at least as high; a spurious failure only retries.
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) { }
        std::this_thread::sleep_for(10ms);
        --in_flight;
        // Echoes the number from the path, so each send can check it got its own answer.
        response.set_content(request.matches[1].str(), "text/plain");
    });
    server.start();
    auto client = make_client(with_agent_token());

    struct Outcome {
        Result<Response> result;
        bool resumed_on_worker;
    };
    constexpr int count = 50;
    std::vector<std::future<Outcome>> outcomes;
    for (int i = 0; i < count; ++i) {
        std::promise<Outcome> promise;
        outcomes.push_back(promise.get_future());
        // The task holds the client by reference: a task must not own the last reference to the
        // runtime, which the client carries.
        runtime->spawn([](Client& client, runtime::Runtime& runtime, Request request, std::promise<Outcome> promise) -> runtime::Task<void> {
            // Client, runtime, request and promise are the coroutine's parameters, so they live in
            // its frame; captures would stay in the temporary lambda, which ends with this
            // statement.
            auto result = co_await client.send(std::move(request));
            // is_worker_thread is read after the await, to check that the task resumed on one of
            // the runtime's workers.
            promise.set_value({ std::move(result), runtime.is_worker_thread() });
        }(*client, *runtime, Request { .url = server.url("/echo/" + std::to_string(i)) }, std::move(promise)));
    }

    for (int i = 0; i < count; ++i) {
        // A 10 s limit per future makes a lost completion fail the test instead of hanging it.
        ASSERT_EQ(outcomes[i].wait_for(10s), std::future_status::ready) << "send " << i << " did not finish";
        auto outcome = outcomes[i].get();
        ASSERT_TRUE(outcome.result.has_value()) << "send " << i << ": " << describe(outcome.result);
        EXPECT_EQ(outcome.result->body, std::to_string(i)) << "send " << i << " got another request's answer";
        EXPECT_TRUE(outcome.resumed_on_worker) << "send " << i << " resumed off the workers";
    }
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(count));
    // A peak above 1 shows that at least two requests were in the handler at once.
    EXPECT_GT(most_in_flight.load(), 1) << "the sends ran one at a time";
}

// ---------------------------------------------------------------------------------------------
// Header look-up.

TEST(HttpResponse, HeaderLookUpIgnoresAsciiCaseAndTrims)
{
    // Two spellings of X-Dup, a value padded with spaces and tabs, and an empty value.
    Response response { .status = 200,
        .headers = { { "Content-Type", " \ttext/plain \t" }, { "X-Dup", "first" }, { "x-dup", "second" }, { "Retry-After", "" } } };
    struct Row {
        char const* name;
        std::optional<std::string_view> expected;
    };
    // Names match only in full and ignore ASCII case, the first of duplicate names wins, values
    // lose surrounding spaces and tabs, and an empty value is found as empty rather than absent.
    Row const rows[] = {
        { "content-type", "text/plain" },
        { "CONTENT-TYPE", "text/plain" },
        { "x-DUP", "first" },
        { "Retry-After", "" },
        { "Content-Typ", std::nullopt },
        { "Content-Type-X", std::nullopt },
        { "Missing", std::nullopt },
    };
    for (auto const& row : rows)
        EXPECT_EQ(response.header(row.name), row.expected) << "looking up " << row.name;
}

} // namespace
