#pragma once

// The agent's HTTP client, on libcurl.
//
// One Client is shared by every request of a service. Each request runs as one blocking libcurl
// transfer on the runtime's blocking pool; its easy handle goes back to a small pool afterwards,
// so that keep-alive connections, the DNS cache and TLS sessions are reused.
//
// Redirects are followed (at most 10, http and https only). A 301, 302 or 303 answer to a POST
// is followed with a GET without body, as browsers do. The Authorization header is carried only to
// the same scheme, host and port: a redirect to another origin drops it.
//
// The client uses the system's proxy variables and CA store, as libcurl does.
//
// Every transfer watches the runtime's stop token: when the runtime shuts down, requests and
// streams in flight end at once (a request with the failure text "The request was stopped
// because the program is ending"), so that no peer can hold the program's exit.

#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::http {

class Stream;

enum class Method {
    Get,
    Post,
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    Method method { Method::Get };
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body; // sent as is with a POST; callers add their Content-Type
};

struct Response {
    std::uint16_t status { 0 };
    std::vector<Header> headers; // of the final answer, names as received
    std::string body;            // the raw bytes

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// What one request of Client::send may take when its client sets no limit of its own.
inline constexpr std::chrono::seconds default_total_timeout { 30 };

// A transfer whose speed stays below `bytes_per_second` for `duration` (whole seconds) is ended
// as stalled, however long it has run before.
struct LowSpeedLimit {
    long bytes_per_second { 1 };
    std::chrono::seconds duration { 60 };
};

struct ClientOptions {
    std::optional<std::string> user_agent;
    // From connecting until the whole body is read, for each request of send(); none means no
    // limit of the client's own. Streams are not covered: their bodies last as long as the peer
    // keeps them open.
    std::optional<std::chrono::milliseconds> total_timeout { default_total_timeout };
    // For requests and streams alike; none by default.
    std::optional<LowSpeedLimit> low_speed_limit;
};

class Client {
public:
    // The failure text is libcurl's description when it cannot be initialised.
    static Result<std::shared_ptr<Client>> create(
        std::shared_ptr<runtime::Runtime> runtime, ClientOptions options = {});
    ~Client();

    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    // Sends the request and reads the whole answer. Every HTTP status is a response; the failure
    // text (no connection, name resolution, TLS, the time-out, a broken body) is libcurl's own
    // description of the transport fault, or the stop text above.
    runtime::Task<Result<Response>> send(Request request);

    // The same on the calling thread (for callers already on the blocking pool).
    Result<Response> send_blocking(Request const& request);

    // Starts the request and returns at once; its answer is read through the Stream (see
    // <tavrel/http/stream.h>). The client's total time-out does not apply to a stream.
    Stream open_stream(Request request);

private:
    Client(std::shared_ptr<runtime::Runtime>, ClientOptions);

    // The idle easy handles. Shared with the transfers in flight, since a transfer whose awaiting
    // task was aborted still runs to its end on the blocking pool.
    struct Pool;
    static Result<Response> perform(Pool&, ClientOptions const&, Request const&, std::stop_token const&);

    std::shared_ptr<runtime::Runtime> m_runtime;
    ClientOptions m_options;
    std::shared_ptr<Pool> m_pool;
};

} // namespace tavrel::http
