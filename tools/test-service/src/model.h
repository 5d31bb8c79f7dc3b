#pragma once

// What a model of the test service is made of: routes, and the helpers its handlers share.
//
// A model owns one area of the API (accounts, printers, events) and hands the core a list of
// routes. The core records every request, answers it from a script when one is queued, and
// otherwise gives it to the first route whose method and path pattern match. A handler writes the answer into the
// httplib response itself, so a model may stream one with `set_chunked_content_provider`; such a
// provider checks `StopSignal` so that the service can still stop quickly.

#include <tavrel/test_service/test_service.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::test_service::detail {

// The values of the "{name}" segments of a route pattern, by name.
using PathParameters = std::map<std::string, std::string, std::less<>>;

struct RouteRequest {
    RecordedRequest const& recorded;
    PathParameters const& parameters;
    httplib::Request const& http; // for the decoded query parameters
};

using RouteHandler = std::function<void(RouteRequest const&, httplib::Response&)>;

struct Route {
    std::string method;
    std::string pattern; // "/api/printers/{organizationId}/events": literal segments and "{name}" ones
    RouteHandler handler;
};

// Matches a path against a route pattern segment by segment; nullopt when it does not match.
std::optional<PathParameters> match_path(std::string_view pattern, std::string_view path);

// Writes `body` as the JSON answer with that status.
void send_json(httplib::Response& response, int status, nlohmann::ordered_json const& body);

// 401 {"message":"Unauthorized"}, the answer to a request without a live bearer token.
void send_unauthorized(httplib::Response& response);

// Compares two texts without regard to ASCII case, as HTTP compares header names.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The token of an "Authorization: Bearer <token>" header; nullopt when there is none.
std::optional<std::string> bearer_token(RecordedRequest const& request);

// `length` characters drawn uniformly from `alphabet` with std::random_device.
std::string random_text(std::string_view alphabet, std::size_t length);

// The stop flag of the service. Waits on it end early once the service is being destroyed.
class StopSignal {
public:
    // Waits for `duration`; false when the service began to stop first.
    bool wait_for(std::chrono::milliseconds duration) const;
    bool stopping() const;
    void stop();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping { false };
};

} // namespace tavrel::test_service::detail
