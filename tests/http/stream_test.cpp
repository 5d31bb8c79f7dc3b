#include <tavrel/http/stream.h>
#include <tavrel/result/result.h>

#include "loopback_server.h"

#include <process.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

// The loopback requests stay clear of proxies through the NoProxyEnvironment that client_test.cpp
// registers for this whole test program.

using namespace std::chrono_literals;
using namespace tavrel;
using http::Client;
using http::Method;
using http::Request;
using http::Stream;
using http::StreamHead;

namespace {

using http::test::LoopbackServer;

using HeadResult = Result<StreamHead>;
using PieceResult = Result<std::optional<std::string>>;

// A count that one side raises and the other waits for, with a limit, so that a server handler
// never outlives a test that stopped early by more than that limit.
class Steps {
public:
    void advance()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
        }
        m_changed.notify_all();
    }

    // Whether the count reached `step` within `limit`.
    bool reached(int step, std::chrono::milliseconds limit = 2s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_count >= step; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count { 0 };
};

// Binds a TCP socket to 127.0.0.1 and a port of the system's choice; the URL of /events there, or
// nothing when that failed.
std::string bind_to_loopback(int socket)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/events";
}

// A server written by hand, for what cpp-httplib cannot do: send an interim answer, or hold a
// connection silent while it watches for the client to close it. It serves one connection: reads
// the request, writes `answer` (which may be nothing or a head alone), then waits for the client
// to close the connection.
class HandWrittenServer {
public:
    explicit HandWrittenServer(std::string answer)
        : m_answer(std::move(answer))
        , m_listener(::socket(AF_INET, SOCK_STREAM, 0))
        , m_url(bind_to_loopback(m_listener))
    {
        if (m_url.empty() || ::listen(m_listener, 1) != 0) {
            m_url.clear();
            return;
        }
        m_thread = std::thread([this] { serve_one(); });
    }

    ~HandWrittenServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    HandWrittenServer(HandWrittenServer const&) = delete;
    HandWrittenServer& operator=(HandWrittenServer const&) = delete;

    std::string const& url() const { return m_url; }

    Steps request_read;     // raised once the whole request head was read
    Steps connection_ended; // raised when the client closed the connection

private:
    void serve_one()
    {
        pollfd waiting { .fd = m_listener, .events = POLLIN, .revents = 0 };
        if (::poll(&waiting, 1, 2000) <= 0)
            return;
        int connection = ::accept(m_listener, nullptr, nullptr);
        if (connection < 0)
            return;
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        request_read.advance();
        ::send(connection, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
        pollfd reading { .fd = connection, .events = POLLIN, .revents = 0 };
        if (::poll(&reading, 1, 2000) > 0 && ::recv(connection, buffer, sizeof buffer, 0) <= 0)
            connection_ended.advance();
        ::close(connection);
    }

    std::string m_answer;
    int m_listener;
    std::string m_url;
    std::thread m_thread;
};

// Writes a two-byte event-stream comment every few milliseconds until a write fails, since the
// client is gone, or `limit` passes.
void tick_until_the_client_is_gone(httplib::DataSink& sink, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && sink.write(":\n", 2))
        std::this_thread::sleep_for(5ms);
}

std::string describe(std::optional<HeadResult> const& head)
{
    if (!head)
        return "no head within the limit";
    if (!*head)
        return "failure \"" + head->error() + "\"";
    return "status " + std::to_string((*head)->status);
}

std::string describe(PieceResult const& piece)
{
    if (!piece)
        return "failure \"" + piece.error() + "\"";
    if (!*piece)
        return "the end";
    return "piece \"" + **piece + "\"";
}

bool is_end(PieceResult const& piece)
{
    return piece && !*piece;
}

std::size_t thread_count()
{
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

class HttpStream : public testing::Test {
protected:
    void SetUp() override
    {
        auto created = Client::create(runtime, http::ClientOptions { .user_agent = "TavrelPrinterClient/0.1.10" });
        ASSERT_TRUE(created.has_value()) << created.error();
        client = *created;
    }

    template<typename T>
    std::optional<T> within(std::chrono::milliseconds limit, runtime::Task<T> task)
    {
        return runtime->block_on(runtime::timeout(limit, std::move(task)));
    }

    Stream open(std::string const& path) { return client->open_stream(Request { .url = server.url(path) }); }

    // The head, which the test expects to arrive.
    StreamHead head_of(Stream& stream)
    {
        auto head = within(2s, stream.head());
        if (!head || !*head) {
            ADD_FAILURE() << "expected a head, got " << describe(head);
            return {};
        }
        return **head;
    }

    // Reads until `count` bytes arrived: the client may split or join the server's writes.
    std::string read_bytes(Stream& stream, std::size_t count)
    {
        std::string got;
        while (got.size() < count) {
            auto piece = within(2s, stream.next_piece());
            if (!piece || !*piece || !**piece) {
                ADD_FAILURE() << "after \"" << got << "\", expected more bytes, got " << (piece ? describe(*piece) : "nothing within 2 s");
                break;
            }
            got += ***piece;
        }
        return got;
    }

    // Reads every piece up to the end or a fault, and how the body ended. The bodies here are
    // small; a stream that keeps giving is a fault too.
    std::pair<std::string, PieceResult> read_to_end(Stream& stream)
    {
        std::string got;
        while (true) {
            if (got.size() > 64 * 1024)
                return { got.substr(0, 100), std::unexpected(std::string("more than 64 KiB")) };
            auto piece = within(2s, stream.next_piece());
            if (!piece)
                return { got, std::unexpected(std::string("nothing within 2 s")) };
            if (!*piece || !**piece)
                return { got, *piece };
            got += ***piece;
        }
    }

    std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::create({ .worker_threads = 2, .blocking_threads = 2, .shutdown_grace = 500ms });
    std::shared_ptr<Client> client;

    // Raised by the test for the server's handlers. It and the records outlive the server, whose
    // handlers use them.
    Steps client_steps;
    std::mutex received_mutex;
    httplib::Headers received_headers;
    std::string received_method;
    std::string received_body;

    LoopbackServer server;
};

// ---------------------------------------------------------------------------------------------
// The head and the pieces, in step with the server.

struct StepRow {
    char const* name;
    Method method;
    std::optional<std::string> body;
};

void PrintTo(StepRow const& row, std::ostream* out)
{
    *out << row.name;
}

class HttpStreamInStep : public HttpStream, public testing::WithParamInterface<StepRow> { };

// The server sends its head, then each piece only once the client has seen the one before: the
// head must come while the body is open, each piece as it is sent, and then the end.
TEST_P(HttpStreamInStep, DeliversTheHeadThenEachPieceAsItIsSent)
{
    static std::vector<std::string> const pieces { "event: hello\ndata: 1\n\n", ": keep-alive\n", "data: {\"printer\":\"Kitchen\"}\n\n" };
    auto handler = [this](httplib::Request const& request, httplib::Response& response) {
        {
            std::lock_guard lock(received_mutex);
            received_method = request.method;
            received_body = request.body;
            received_headers = request.headers;
        }
        response.set_header("X-Stream-Id", "7");
        response.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (!client_steps.reached(static_cast<int>(i) + 1) || !sink.write(pieces[i].data(), pieces[i].size()))
                    return false;
            }
            if (!client_steps.reached(static_cast<int>(pieces.size()) + 1))
                return false;
            sink.done();
            return true;
        });
    };
    server.routes().Get("/events", handler).Post("/events", handler);
    server.start();
    auto const& row = GetParam();

    auto stream = client->open_stream(Request { .method = row.method,
        .url = server.url("/events"),
        .headers = { { "Authorization", "Bearer stream-token" }, { "Accept", "text/event-stream" } },
        .body = row.body });

    auto head = head_of(stream);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("x-stream-ID"), "7");
    auto early = within(30ms, stream.next_piece());
    EXPECT_FALSE(early.has_value()) << "a piece or an end came before the server sent any";

    for (std::size_t i = 0; i < pieces.size(); ++i) {
        client_steps.advance();
        EXPECT_EQ(read_bytes(stream, pieces[i].size()), pieces[i]) << "piece " << i;
    }
    client_steps.advance();
    for (int look = 0; look < 2; ++look) {
        auto end = within(2s, stream.next_piece());
        ASSERT_TRUE(end.has_value()) << "the end did not come";
        EXPECT_TRUE(is_end(*end)) << "look " << look << ": expected the end, got " << describe(*end);
    }

    std::lock_guard lock(received_mutex);
    EXPECT_EQ(received_method, row.method == Method::Post ? "POST" : "GET");
    EXPECT_EQ(received_body, row.body.value_or(""));
    auto header = [&](char const* name) {
        auto found = received_headers.find(name);
        return found == received_headers.end() ? std::string("(none)") : found->second;
    };
    EXPECT_EQ(header("Authorization"), "Bearer stream-token");
    EXPECT_EQ(header("Accept"), "text/event-stream");
    EXPECT_EQ(header("User-Agent"), "TavrelPrinterClient/0.1.10");
}

INSTANTIATE_TEST_SUITE_P(Http, HttpStreamInStep,
    testing::Values(StepRow { "Get", Method::Get, std::nullopt }, StepRow { "Post", Method::Post, R"({"since":"42"})" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(HttpStream, AnAnswerOutsideTwoHundredIsAHeadWithItsBody)
{
    server.routes().Get(R"(/status/(\d+))", [](httplib::Request const& request, httplib::Response& response) {
        response.status = std::stoi(request.matches[1].str());
        response.set_header("Retry-After", "5");
        response.set_content("not now", "text/plain");
    });
    server.start();

    for (int status : { 401, 404, 429, 503 }) {
        auto stream = open("/status/" + std::to_string(status));
        auto head = head_of(stream);
        EXPECT_EQ(head.status, status);
        EXPECT_EQ(head.header("Retry-After"), "5") << "status " << status;
        auto [body, end] = read_to_end(stream);
        EXPECT_EQ(body, "not now") << "status " << status;
        EXPECT_TRUE(is_end(end)) << "status " << status << ": the body did not end normally: " << describe(end);
    }
}

// ---------------------------------------------------------------------------------------------
// Faults carry libcurl's texts, to head() when no head came, else to next_piece().

// A bound socket that does not listen: connecting to it is refused, and no other test can take the
// port meanwhile.
class RefusedPort {
public:
    RefusedPort()
        : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
        , m_url(bind_to_loopback(m_socket))
    {
    }
    ~RefusedPort() { ::close(m_socket); }
    std::string const& url() const { return m_url; }

private:
    int m_socket;
    std::string m_url;
};

TEST_F(HttpStream, FaultsCarryLibcurlsText)
{
    server.routes().Get("/broken", [](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
            sink.write("data: 1\n\n", 9);
            return false; // the server closes the connection in the middle of the body
        });
    });
    server.routes().Get("/to-file", [](httplib::Request const&, httplib::Response& response) {
        response.set_redirect("file:///etc/passwd", 302);
    });
    server.start();
    RefusedPort refused;
    ASSERT_FALSE(refused.url().empty()) << "no port to be refused on";

    struct Row {
        char const* what;
        std::string url;
        bool head_arrives;
        char const* body_before_fault;
        char const* expected_part;
    };
    Row const rows[] = {
        { "refused", refused.url(), false, "", "Couldn't connect to server" },
        { "malformed", "http://exa mple.com/", false, "", "URL" },
        { "NUL", server.url(std::string("/to-file\0b", 10)), false, "", "URL" },
        { "redirect to a file", server.url("/to-file"), false, "", "\"file\"" },
        { "broken body", server.url("/broken"), true, "data: 1\n\n", "transfer closed" },
    };
    for (auto const& row : rows) {
        auto stream = client->open_stream(Request { .url = row.url });
        auto head = within(2s, stream.head());
        ASSERT_TRUE(head.has_value()) << row.what << ": no head or fault within 2 s";
        if (row.head_arrives) {
            EXPECT_TRUE(head->has_value()) << row.what << ": expected a head, got " << describe(head);
        } else {
            ASSERT_FALSE(head->has_value()) << row.what << ": expected a fault, got " << describe(head);
            EXPECT_NE(head->error().find(row.expected_part), std::string::npos)
                << row.what << ": expected a text with \"" << row.expected_part << "\", got \"" << head->error() << "\"";
        }
        auto [body, end] = read_to_end(stream);
        EXPECT_EQ(body, row.body_before_fault) << row.what;
        ASSERT_FALSE(end.has_value()) << row.what << ": expected a fault after the body, got its end";
        EXPECT_NE(end.error().find(row.expected_part), std::string::npos)
            << row.what << ": expected a text with \"" << row.expected_part << "\", got \"" << end.error() << "\"";
    }
}

TEST_F(HttpStream, AnEmptyStreamHasNoTransfer)
{
    server.routes().Get("/events", [](httplib::Request const&, httplib::Response& response) { response.set_content("data: 1\n\n", "text/event-stream"); });
    server.start();
    Stream empty;
    auto opened = open("/events");
    Stream moved_to(std::move(opened));

    for (auto* stream : { &empty, &opened }) {
        auto head = within(2s, stream->head());
        EXPECT_TRUE(head && !*head && head->error() == "No transfer") << "head: " << describe(head);
        auto piece = within(2s, stream->next_piece());
        EXPECT_TRUE(piece && !*piece && piece->error() == "No transfer") << "next_piece gave no \"No transfer\" fault";
    }
    EXPECT_EQ(head_of(moved_to).status, 200) << "the stream moved to lost its transfer";
}

// ---------------------------------------------------------------------------------------------
// Waits that lose a race.

TEST_F(HttpStream, AWaitThatLosesARaceConsumesNothing)
{
    server.routes().Get("/slow", [this](httplib::Request const&, httplib::Response& response) {
        if (!client_steps.reached(1))
            return;
        response.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
            if (!client_steps.reached(2) || !sink.write("data: late\n\n", 12) || !client_steps.reached(3))
                return false;
            sink.done();
            return true;
        });
    });
    server.start();
    auto stream = open("/slow");

    auto early_head = within(30ms, stream.head());
    EXPECT_FALSE(early_head.has_value()) << "expected no head yet, got " << describe(early_head);
    client_steps.advance();
    EXPECT_EQ(head_of(stream).status, 200) << "the head that came after a lost race";
    EXPECT_EQ(head_of(stream).status, 200) << "the head is kept for a second wait";

    auto early_piece = within(30ms, stream.next_piece());
    EXPECT_FALSE(early_piece.has_value()) << "expected no piece yet";
    client_steps.advance();
    EXPECT_EQ(read_bytes(stream, 12), "data: late\n\n") << "the piece that came after a lost race";

    client_steps.advance();
    auto [rest, end] = read_to_end(stream);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(is_end(end)) << "expected the end, got " << describe(end);
}

// ---------------------------------------------------------------------------------------------
// Dropping a stream.

enum class Drop { destroy_after_head, destroy_before_head, replace_after_head };

struct DropRow {
    char const* name;
    Drop drop;
};

void PrintTo(DropRow const& row, std::ostream* out)
{
    *out << row.name;
}

class HttpStreamDropped : public HttpStream, public testing::WithParamInterface<DropRow> { };

// The server keeps the connection open and silent; only the client can end it. Dropping the
// stream does not wait for its transfer, and the transfer ends. How soon is not asserted: the
// wake-up saves at most libcurl's own tick of about 200 ms, which a loaded machine's delays
// cannot be told apart from.
TEST_P(HttpStreamDropped, EndsTheTransfer)
{
    auto const& row = GetParam();
    HandWrittenServer silent(row.drop == Drop::destroy_before_head
            ? ""
            : "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_FALSE(silent.url().empty()) << "the hand-written server could not listen";

    std::optional<Stream> stream = client->open_stream(Request { .url = silent.url() });
    if (row.drop == Drop::destroy_before_head)
        ASSERT_TRUE(silent.request_read.reached(1)) << "the request did not reach the server";
    else
        EXPECT_EQ(head_of(*stream).status, 200);

    auto started = std::chrono::steady_clock::now();
    if (row.drop == Drop::replace_after_head)
        *stream = Stream();
    else
        stream.reset();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 5s) << "dropping the stream took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    EXPECT_TRUE(silent.connection_ended.reached(1, 20s)) << "the connection was still open 20 s after the stream was dropped";
}

INSTANTIATE_TEST_SUITE_P(Http, HttpStreamDropped,
    testing::Values(DropRow { "DestroyedAfterItsHead", Drop::destroy_after_head },
        DropRow { "DestroyedBeforeItsHead", Drop::destroy_before_head },
        DropRow { "ReplacedAfterItsHead", Drop::replace_after_head }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(HttpStream, DroppedStreamsLeaveNoThreadBehind)
{
    server.routes().Get("/ticking", [](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
            tick_until_the_client_is_gone(sink, 3s);
            return false;
        });
    });
    server.routes().Get("/ping", [](httplib::Request const&, httplib::Response& response) { response.set_content("pong", "text/plain"); });
    server.start();
    // The server starts its handler threads after it reports running; one answer means they run.
    // The connection is not kept, or stopping the server would wait for its keep-alive time-out.
    auto ping = client->send_blocking(Request { .url = server.url("/ping"), .headers = { { "Connection", "close" } } });
    ASSERT_TRUE(ping.has_value()) << "the server did not answer: " << ping.error();
    auto before = thread_count();

    // Half are dropped at once, before their request is answered, half once their body runs.
    for (int i = 0; i < 16; ++i) {
        auto stream = open("/ticking");
        if (i % 2 == 0) {
            EXPECT_EQ(head_of(stream).status, 200) << "stream " << i;
        }
    }

    std::size_t now = 0;
    EXPECT_TRUE(test::eventually([&] { return (now = thread_count()) <= before; }, 2s))
        << "threads: " << now << " after the streams were dropped, " << before << " before they were opened";
}

// ---------------------------------------------------------------------------------------------
// The head of the final answer.

struct RedirectRow {
    int status;
    std::optional<std::string> location;
    int final_status;
};

TEST_F(HttpStream, TheHeadIsThatOfTheFinalAnswer)
{
    server.routes().Get(R"(/hop/(\d+))", [](httplib::Request const& request, httplib::Response& response) {
        response.status = std::stoi(request.matches[1].str());
        if (request.has_param("to"))
            response.set_header("Location", request.get_param_value("to"));
        response.set_header("X-Hop", "first");
        response.set_content("hop body", "text/plain");
    });
    server.routes().Get("/events", [](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
            sink.write("data: 1\n\n", 9);
            sink.done();
            return true;
        });
    });
    server.start();

    RedirectRow const rows[] = {
        { 302, "/events", 200 },
        { 308, "/hop/301?to=/events", 200 },
        // libcurl follows no 3xx without a Location, nor one with an empty Location.
        { 300, std::nullopt, 300 },
        { 302, "", 302 },
    };
    for (auto const& row : rows) {
        auto path = "/hop/" + std::to_string(row.status) + (row.location ? "?to=" + httplib::detail::encode_query_param(*row.location) : "");
        auto stream = open(path);
        auto head = head_of(stream);
        EXPECT_EQ(head.status, row.final_status) << path;
        auto [body, end] = read_to_end(stream);
        EXPECT_TRUE(is_end(end)) << path << ": the body did not end normally: " << describe(end);
        if (row.final_status == 200) {
            EXPECT_EQ(head.header("X-Hop"), std::nullopt) << path << ": the redirect's headers were kept";
            EXPECT_EQ(head.header("Content-Type"), "text/event-stream") << path;
            EXPECT_EQ(body, "data: 1\n\n") << path;
        } else {
            EXPECT_EQ(head.header("X-Hop"), "first") << path;
            EXPECT_EQ(body, "hop body") << path;
        }
    }
}

TEST_F(HttpStream, SkipsAnInterimAnswer)
{
    HandWrittenServer interim("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 9\r\n\r\n"
                              "data: 1\n\n");
    ASSERT_FALSE(interim.url().empty()) << "the hand-written server could not listen";

    auto stream = client->open_stream(Request { .url = interim.url() });
    auto head = head_of(stream);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Link"), std::nullopt) << "the interim answer's headers were kept";
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    auto [body, end] = read_to_end(stream);
    EXPECT_EQ(body, "data: 1\n\n");
    EXPECT_TRUE(is_end(end)) << "the body did not end normally: " << describe(end);
}

} // namespace
