// The core of the test service: one httplib server on a loopback port, served by its own thread
// and httplib's worker pool. Every method and path reaches one catch-all handler, which records
// the request, then answers from the scripts or hands the request to the models' route table.
// Keeping the routing here rather than in httplib's regex table lets a script override any route,
// including routes no model knows, and keeps the models free of httplib's registration order.
//
// Stopping has to be quick even while a client waits for a delayed answer, holds an event stream
// open or would keep its connection open: delays and streams wait on the stop signal, and every connection carries one request only
// (its answer says "Connection: close"), because httplib offers no way to close the connections it
// serves, and an idle kept-alive one would hold its worker, and the destructor's join, for the
// whole keep-alive time-out.

#include <tavrel/test_service/test_service.h>
#include <tavrel/result/result.h>

#include "accounts.h"
#include "events.h"
#include "model.h"
#include "printers.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tavrel::test_service {

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    auto const found = std::ranges::find_if(headers, [&](Header const& each) {
        return detail::equal_ignoring_case(each.name, name);
    });
    if (found == headers.end())
        return std::nullopt;
    return found->value;
}

namespace {

using namespace std::chrono_literals;

// Enough workers for a few kept-alive connections, streams and delayed answers at once.
constexpr std::size_t worker_count = 16;

// Scripts are kept per method and exact path.
using ScriptKey = std::pair<std::string, std::string>;

RecordedRequest record_of(httplib::Request const& http)
{
    RecordedRequest recorded { .method = http.method, .path = http.path, .body = http.body };
    if (auto const mark = http.target.find('?'); mark != std::string::npos)
        recorded.query = http.target.substr(mark + 1);
    for (auto const& [name, value] : http.headers) {
        // httplib adds the peer's and its own address as headers; no client sent them.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue;
        recorded.headers.push_back({ name, value });
    }
    return recorded;
}

void send_answer(Answer const& answer, httplib::Response& response)
{
    response.status = answer.status;
    for (auto const& header : answer.headers)
        response.set_header(header.name, header.value);
    if (answer.content_type.empty())
        response.body = answer.body;
    else
        response.set_content(answer.body, answer.content_type);
}

} // namespace

struct TestService::State {
    detail::StopSignal stop;
    std::uint16_t port { 0 };
    std::string base_url;

    // The models, and the route table built from them before serving starts; fixed after that.
    std::unique_ptr<detail::Accounts> accounts;
    std::unique_ptr<detail::Printers> printers;
    std::unique_ptr<detail::Events> events;
    std::vector<detail::Route> routes;

    mutable std::mutex requests_mutex;
    mutable std::condition_variable requests_changed;
    std::vector<RecordedRequest> requests;

    std::mutex scripts_mutex;
    std::map<ScriptKey, std::deque<Answer>> queued_answers;
    std::map<ScriptKey, Answer> standing_answers;

    struct AddedRoute {
        std::string method;
        std::string pattern;
        std::shared_ptr<RouteAnswer const> answer;
    };
    mutable std::mutex added_routes_mutex;
    std::vector<AddedRoute> added_routes;

    httplib::Server server;
    std::thread thread;

    void handle(httplib::Request const& http, httplib::Response& response);
    RecordedRequest record(httplib::Request const& http);
    std::optional<Answer> take_script(std::string const& method, std::string const& path);
    void route(RecordedRequest const& request, httplib::Request const& http, httplib::Response& response) const;
    bool route_added(RecordedRequest const& request, httplib::Request const& http, httplib::Response& response) const;
    void send_after_delay(Answer const& answer, httplib::Response& response) const;
};

void TestService::State::handle(httplib::Request const& http, httplib::Response& response)
{
    auto const request = record(http);
    auto const answer = take_script(request.method, request.path);
    if (!answer)
        return route(request, http, response);
    send_after_delay(*answer, response);
}

void TestService::State::send_after_delay(Answer const& answer, httplib::Response& response) const
{
    if (!stop.wait_for(answer.delay)) {
        response.status = 503;
        return;
    }
    send_answer(answer, response);
}

RecordedRequest TestService::State::record(httplib::Request const& http)
{
    auto recorded = record_of(http);
    {
        std::lock_guard lock(requests_mutex);
        requests.push_back(recorded);
    }
    requests_changed.notify_all();
    return recorded;
}

std::optional<Answer> TestService::State::take_script(std::string const& method, std::string const& path)
{
    ScriptKey const key { method, path };
    std::lock_guard lock(scripts_mutex);
    if (auto queue = queued_answers.find(key); queue != queued_answers.end() && !queue->second.empty()) {
        auto answer = std::move(queue->second.front());
        queue->second.pop_front();
        return answer;
    }
    if (auto standing = standing_answers.find(key); standing != standing_answers.end())
        return standing->second;
    return std::nullopt;
}

void TestService::State::route(RecordedRequest const& request, httplib::Request const& http,
    httplib::Response& response) const
{
    for (auto const& candidate : routes) {
        if (candidate.method != request.method)
            continue;
        if (auto const parameters = detail::match_path(candidate.pattern, request.path)) {
            candidate.handler(detail::RouteRequest { request, *parameters, http }, response);
            return;
        }
    }
    if (route_added(request, http, response))
        return;
    detail::send_json(response, 404, nlohmann::ordered_json { { "message", "Not found" } });
}

bool TestService::State::route_added(RecordedRequest const& request, httplib::Request const& http,
    httplib::Response& response) const
{
    std::shared_ptr<RouteAnswer const> answer;
    std::optional<detail::PathParameters> parameters;
    {
        std::lock_guard lock(added_routes_mutex);
        for (auto const& candidate : added_routes) {
            if (candidate.method != request.method)
                continue;
            parameters = detail::match_path(candidate.pattern, request.path);
            if (parameters) {
                answer = candidate.answer;
                break;
            }
        }
    }
    if (!answer)
        return false;
    // httplib has decoded the query, and the body of a form, into its parameters.
    for (auto const& [name, value] : http.params)
        parameters->emplace(name, value);
    send_after_delay((*answer)(RouteCall { request, *parameters }), response);
    return true;
}

TestService::TestService()
    : m_state(std::make_unique<State>())
{
}

std::unique_ptr<TestService> TestService::start()
{
    auto service = listen(0);
    if (!service) {
        // A test cannot go on without its service; say why before giving up.
        std::fprintf(stderr, "test service: %s\n", service.error().c_str());
        std::abort();
    }
    return std::move(*service);
}

Result<std::unique_ptr<TestService>> TestService::listen(std::uint16_t port)
{
    std::unique_ptr<TestService> service(new TestService());
    auto& state = *service->m_state;
    auto& server = state.server;

    // httplib's default also sets SO_REUSEPORT, which would let a second service share a fixed
    // port with the first instead of failing.
    server.set_socket_options([](socket_t socket) {
        int const yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0) {
        auto const bound = server.bind_to_any_port("127.0.0.1");
        if (bound <= 0)
            return std::unexpected(std::string("cannot listen on a loopback port"));
        port = static_cast<std::uint16_t>(bound);
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + " (is it in use?)");
    }
    state.port = port;
    state.base_url = "http://127.0.0.1:" + std::to_string(port);

    state.accounts = std::make_unique<detail::Accounts>(state.base_url);
    std::ranges::move(state.accounts->routes(), std::back_inserter(state.routes));
    state.printers = std::make_unique<detail::Printers>(*state.accounts);
    std::ranges::move(state.printers->routes(), std::back_inserter(state.routes));
    state.events = std::make_unique<detail::Events>(*state.accounts, state.stop);
    std::ranges::move(state.events->routes(), std::back_inserter(state.routes));

    httplib::Server::Handler const handler = [&state](httplib::Request const& http, httplib::Response& response) {
        state.handle(http, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    server.set_keep_alive_max_count(1);
    // Small writes of a stream should leave at once, not wait for the peer's acknowledgement.
    server.set_tcp_nodelay(true);
    server.new_task_queue = [] { return new httplib::ThreadPool(worker_count); };

    state.thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(1ms);
    return service;
}

TestService::~TestService()
{
    auto& state = *m_state;
    state.stop.stop();
    // A service that could not listen has no models.
    if (state.events)
        state.events->stop();
    state.server.stop();
    if (state.thread.joinable())
        state.thread.join();
}

std::string TestService::base_url() const
{
    return m_state->base_url;
}

std::uint16_t TestService::port() const
{
    return m_state->port;
}

void TestService::script(std::string method, std::string path, Answer answer)
{
    std::lock_guard lock(m_state->scripts_mutex);
    m_state->queued_answers[{ std::move(method), std::move(path) }].push_back(std::move(answer));
}

void TestService::script_always(std::string method, std::string path, Answer answer)
{
    std::lock_guard lock(m_state->scripts_mutex);
    m_state->standing_answers.insert_or_assign({ std::move(method), std::move(path) }, std::move(answer));
}

void TestService::add_route(std::string method, std::string pattern, RouteAnswer answer)
{
    std::lock_guard lock(m_state->added_routes_mutex);
    m_state->added_routes.push_back({ std::move(method), std::move(pattern), std::make_shared<RouteAnswer const>(std::move(answer)) });
}

void TestService::clear_scripts()
{
    std::lock_guard lock(m_state->scripts_mutex);
    m_state->queued_answers.clear();
    m_state->standing_answers.clear();
}

std::vector<RecordedRequest> TestService::requests() const
{
    std::lock_guard lock(m_state->requests_mutex);
    return m_state->requests;
}

std::vector<RecordedRequest> TestService::requests(std::string_view path) const
{
    std::lock_guard lock(m_state->requests_mutex);
    std::vector<RecordedRequest> matching;
    std::ranges::copy_if(m_state->requests, std::back_inserter(matching),
        [&](RecordedRequest const& request) { return request.path == path; });
    return matching;
}

bool TestService::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_state->requests_mutex);
    return m_state->requests_changed.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::ranges::count(m_state->requests, path, &RecordedRequest::path)) >= count;
    });
}

std::string TestService::add_user(UserRecord user)
{
    return m_state->accounts->add_user(std::move(user));
}

void TestService::add_user(UserRecord user, std::string token)
{
    m_state->accounts->add_user(std::move(user), std::move(token));
}

void TestService::set_user(std::string const& token, UserRecord user)
{
    m_state->accounts->set_user(token, std::move(user));
}

void TestService::revoke_token(std::string const& token)
{
    m_state->accounts->revoke_token(token);
}

void TestService::add_organization(OrganizationRecord organization)
{
    m_state->accounts->add_organization(std::move(organization));
}

std::vector<DeviceAuthorization> TestService::device_authorizations() const
{
    return m_state->accounts->device_authorizations();
}

bool TestService::approve_device(std::string const& user_code, std::string const& token)
{
    return m_state->accounts->approve_device(user_code, token);
}

bool TestService::deny_device(std::string const& user_code)
{
    return m_state->accounts->deny_device(user_code);
}

void TestService::set_device_poll_interval(std::chrono::seconds interval)
{
    m_state->accounts->set_poll_interval(interval);
}

std::vector<PrinterSyncRecord> TestService::printer_syncs() const
{
    return m_state->printers->syncs();
}

std::vector<PrintStatusRecord> TestService::print_status_reports() const
{
    return m_state->printers->status_reports();
}

bool TestService::wait_for_print_status_reports(std::size_t count, std::chrono::milliseconds limit) const
{
    return m_state->printers->wait_for_status_reports(count, limit);
}

void TestService::script_stream(StreamScript script)
{
    m_state->events->script(std::move(script));
}

std::string TestService::publish_event(std::string const& channel, std::string const& event, nlohmann::json data)
{
    return m_state->events->publish(channel, event, std::move(data));
}

std::size_t TestService::send_to_live(std::string const& channel, std::string const& message)
{
    return m_state->events->send_to_live(channel, message);
}

void TestService::set_stream_keep_alive(std::optional<std::chrono::milliseconds> interval)
{
    m_state->events->set_keep_alive(interval);
}

std::size_t TestService::live_stream_count(std::string const& channel) const
{
    return m_state->events->live_count(channel);
}

bool TestService::wait_for_live_streams(std::string const& channel, std::size_t count, std::chrono::milliseconds limit) const
{
    return m_state->events->wait_for_live(channel, count, limit);
}

} // namespace tavrel::test_service
