#pragma once

// A loopback stand-in for the point-of-sale service, for tests and the local demo.
//
// It listens on 127.0.0.1 on a free port and plays the service's HTTP API. Each area of the API
// is one model with its default behaviour (accounts below "/api/auth", printer lists and status
// reports below "/api/printers", the event stream at "/api/realtime"); a test changes what the
// service says in two ways:
//
//   - scripted answers: `service.script("POST", "/api/auth/device/token", {.status = 400, ...})`
//     queues one answer for that route, taken by the next matching request before the model is
//     asked; `script_always` answers every matching request until `clear_scripts`;
//   - the model's data: users, tokens, organizations, device codes and their approval; the
//     printer lists it accepted are kept for the test to read.
//
// Routes that no model has (the pages of the local demo, say) are added with `add_route`.
//
// Every request is recorded with its method, path, query, headers and body, whatever answered it,
// before it is answered. A request that neither a script nor a model route takes gets
// 404 {"message":"Not found"}. Each connection carries one request (every answer says
// "Connection: close"), so that destroying the service never waits for an idle client.
// All methods are thread-safe.

#include <tavrel/result/result.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::test_service {

struct Header {
    std::string name;
    std::string value;
};

struct RecordedRequest {
    std::string method;
    std::string path;  // percent-decoded, without the query
    std::string query; // without "?"; empty when none
    std::vector<Header> headers; // as the client sent them, ordered by name
    std::string body;

    // The first header of that name, without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
    int status { 200 };
    std::string body;                           // sent as is: JSON, HTML or nothing
    std::string content_type { "application/json" };
    std::vector<Header> headers;                // extra headers (Location, X-RateLimit-Remaining, ...)
    std::chrono::milliseconds delay { 0 };      // waited before the answer is sent
};

struct UserRecord {
    std::string id;
    std::string name;
    std::string email;
};

struct OrganizationRecord {
    std::string id;
    std::string name;
    std::string slug;
};

// The account model's view of one device authorization.
struct DeviceAuthorization {
    std::string device_code;
    std::string user_code;
    bool approved { false };
    bool denied { false };
    bool exchanged { false }; // its token was handed out; the device code is spent
};

// One step of a scripted event-stream connection (see TestService::script_stream).
struct StreamStep {
    enum class Kind {
        Send,  // writes `bytes` as one piece, at once
        Stall, // sends nothing for `duration`
    Cut,   // breaks the connection once `count` more bytes of the body went out, in the middle of
           // a later step's piece if need be (a live connection's connected events and replay too)
        Close, // ends the body properly (the last chunk of the chunked answer)
        Drop,  // breaks the connection without ending the body
        Live,  // from here on the connection is a live one of the events model
    };
    Kind kind { Kind::Send };
    std::string bytes;
    std::chrono::milliseconds duration { 0 };
    std::size_t count { 0 };

    static StreamStep send(std::string bytes) { return { Kind::Send, std::move(bytes), {}, 0 }; }
    static StreamStep stall(std::chrono::milliseconds duration) { return { Kind::Stall, {}, duration, 0 }; }
    static StreamStep cut_after(std::size_t count) { return { Kind::Cut, {}, {}, count }; }
    static StreamStep close() { return { Kind::Close, {}, {}, 0 }; }
    static StreamStep drop() { return { Kind::Drop, {}, {}, 0 }; }
    static StreamStep live() { return { Kind::Live, {}, {}, 0 }; }
};

// What one connection to the event stream gets: a status, and for a 2xx status the body's steps
// (sent as text/event-stream; `body` is not used then).
// After the last step the connection stays open and silent until the service stops (unless the
// steps closed, dropped or went live). A status outside 2xx is answered with `body` at once.
struct StreamScript {
    int status { 200 };
    std::string body;
    std::vector<StreamStep> steps;
};

// "data: <message>\n\n": one event of the stream carrying `message` as its one data line.
std::string sse_event(std::string_view message);

// Reading what the service recorded. A request body as a JSON object; nullopt when it is not JSON
// or not an object.
std::optional<nlohmann::json> parse_json_object(std::string const& body);
// The text of a string member of a JSON object; nullopt when it is absent or not a string.
std::optional<std::string> string_member(nlohmann::json const& object, std::string_view name);
// A user code as typed on a verification page ("jwsj-vszw", "JWSJ VSZW") in the form it was issued
// in: without hyphens and white space, in upper case.
std::string canonical_user_code(std::string_view typed);

// One print-status report the events endpoint accepted: the organization of its path and its body.
struct PrintStatusRecord {
    std::string organization_id;
    std::string body;
    std::chrono::steady_clock::time_point arrived {}; // when the service had the whole request
};

// One printer list the printers model accepted: its organization, the device that sent it, and
// the request body as it arrived.
struct PrinterSyncRecord {
    std::string organization_id;
    std::string device_id;
    std::string body;
};

// What a route added with TestService::add_route is given: the request as recorded, and its
// parameters by name: the "{name}" segments of the route's pattern, then the decoded query and
// form fields (the first of each name).
struct RouteCall {
    RecordedRequest const& request;
    std::map<std::string, std::string, std::less<>> const& parameters;
};
using RouteAnswer = std::function<Answer(RouteCall const&)>;

class TestService {
public:
    // Starts listening at once; the service answers from another thread until it is destroyed.
    // Aborts with a message when no loopback port can be had, since no test can go on then.
    static std::unique_ptr<TestService> start();
    // As start(), on that loopback port (0: a free one); fails with a text when it cannot listen.
    static Result<std::unique_ptr<TestService>> listen(std::uint16_t port);
    // Stops quickly, even while a delayed answer is pending (that request gets 503 or nothing).
    ~TestService();

    // "http://127.0.0.1:<port>", the address to give the agent as API_URL.
    std::string base_url() const;
    std::uint16_t port() const;

    // Scripting, per method and exact path (the query is not part of it). The queue of `script`
    // answers is used first, then the `script_always` answer, then the model.
    void script(std::string method, std::string path, Answer answer);
    void script_always(std::string method, std::string path, Answer answer);
    void clear_scripts();

    // Serves a route that no model has, with a pattern of literal and "{name}" segments
    // ("/demo/print/{kind}"). Added routes are asked after the models' routes, in the order added;
    // `answer` runs on a worker of the service and may call the service's other methods.
    void add_route(std::string method, std::string pattern, RouteAnswer answer);

    // Requests seen so far, in arrival order; `path` filters on the exact path.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    // Waits until `count` requests of that path have arrived (false when `limit` passed first).
    bool wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const;

    // The account model. Every user is signed in to every organization of the model.
    // Adds a user and returns the access token that identifies it in "/get-session".
    std::string add_user(UserRecord user);
    // The same with a token of the caller's (a demo keeps its user's token from run to run).
    void add_user(UserRecord user, std::string token);
    void set_user(std::string const& token, UserRecord user); // changes what "/get-session" reports
    void revoke_token(std::string const& token);              // "/get-session" answers 401 for it
    void add_organization(OrganizationRecord organization);
    // The device authorizations requested so far, oldest first.
    std::vector<DeviceAuthorization> device_authorizations() const;
    // Approves (for the user of `token`) or denies the authorization with that user code, given
    // as issued (eight letters) or as a user types what the agent shows ("jwsj-vszw" is JWSJVSZW).
    bool approve_device(std::string const& user_code, std::string const& token);
    bool deny_device(std::string const& user_code);
    // The "interval" that device-code answers ask the agent to poll at; 5 seconds until set.
    void set_device_poll_interval(std::chrono::seconds interval);

    // The printers model. "POST /api/printers/{organizationId}" takes a live token of the account
    // model and a body {"deviceId": text, "printers": array}; the lists it accepted, oldest first.
    std::vector<PrinterSyncRecord> printer_syncs() const;
    // "POST /api/printers/{organizationId}/events" takes a live token and a JSON object body; the
    // reports it accepted, oldest first.
    std::vector<PrintStatusRecord> print_status_reports() const;
    bool wait_for_print_status_reports(std::size_t count, std::chrono::milliseconds limit) const;

    // The events model: the event stream at "GET /api/realtime?channel=..&last_ack_..=..".
    //
    // A connection without a script is a live one: it needs a live token (else 401), answers
    // 200 text/event-stream, sends a connected event {"type":"connected","channel":..,
    // "cursor":..} for each channel it names, replays the events that its last_ack value has not
    // seen (a value that is an event id: the events after it; else a time in milliseconds: the
    // events published at or after it), then sends every event published on its channels while
    // it is open. The cursor is where the replay resumes: the id of the channel's newest event
    // before the first replayed one (its newest event when nothing is replayed), or null when
    // the channel has none, so that a client that keeps it and loses the connection during the
    // replay is sent the rest again.
    //
    // Queues the script for the next connection; scripts are taken in order, one per connection.
    void script_stream(StreamScript script);
    // Publishes a user event {"id","event","channel","data"} and returns its id. Ids are
    // "ev-1", "ev-2", ... in publishing order, across channels.
    std::string publish_event(std::string const& channel, std::string const& event, nlohmann::json data);
    // Sends one message (a system event, any text) as an event to every live connection of the
    // channel; the number of connections it reached.
    std::size_t send_to_live(std::string const& channel, std::string const& message);
    // Live connections send ": keep-alive" comment lines at this interval; none by default.
    void set_stream_keep_alive(std::optional<std::chrono::milliseconds> interval);
    // The live connections open now on that channel, and a wait for their number to be `count`.
    std::size_t live_stream_count(std::string const& channel) const;
    bool wait_for_live_streams(std::string const& channel, std::size_t count, std::chrono::milliseconds limit) const;

private:
    TestService();
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace tavrel::test_service
