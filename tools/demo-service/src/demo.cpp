/*
 * Runs the demo back office on top of a TestService. start builds the service, registers the demo
 * user (with its token kept in a file when asked), the two organizations and the HTML and JSON
 * routes, then starts a watcher thread. The watcher polls the service every 100 ms for sign-in
 * codes, organization choices, stream counts, printer lists and status reports, turns each new one
 * into an activity line, and remembers the reporting device. Route handlers and send_print run on
 * other threads and share the known device, the activity lines and the order counter with the
 * watcher under one mutex. The destructor stops and joins the watcher before dropping the service.
 */
#include <tavrel/demo_service/demo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace tavrel::test_service {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Both the watcher's polling period and the longest single wait inside wait_for_introduction, so a
// stop request or a new report is noticed within about this time.
constexpr auto watch_interval = 100ms;
// Cap on the activity deque: say drops the oldest line once a 51st arrives.
constexpr std::size_t activity_kept = 50;
// The first event is order-1001 with order number 1001, and each send_print takes the next number.
constexpr int first_order_number = 1001;
// Printer named when neither printer_name nor the remembered device's printer list gives one.
constexpr char const* fallback_printer_name = "Receipt";

// The only user; every approval signs in with the token start gives it.
UserRecord const demo_user { "user-dara", "Dara Sok", "dara@riverside-demo.example" };

// The order matters: listening_organization picks the first one with an open stream, and the
// control page names entries 0 and 1.
std::vector<OrganizationRecord> const demo_organizations {
    { "org-riverside", "Riverside Noodle House", "riverside-noodle-house" },
    { "org-kampot", "Kampot Pepper Café", "kampot-pepper-cafe" },
};

// Replaces the five characters that are special in HTML text and attribute values; every other
// byte, UTF-8 included, passes through unchanged.
std::string escape_html(std::string_view text)
{
    std::string escaped;
    for (char const c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// One query or form value, percent-encoded (RFC 3986 unreserved characters stay).
std::string encode_component(std::string_view text)
{
    // Each other byte becomes % and the upper-case hex digits of its high and low nibble, so a
    // space (0x20) becomes %20 and each byte of a UTF-8 letter is encoded separately.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    // unsigned char keeps bytes above 0x7F non-negative for isalnum and the shifts below.
    for (unsigned char const c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0f];
        }
    }
    return encoded;
}

// Style sheet inserted into every page html_page builds.
constexpr std::string_view page_style = R"(
body { font-family: system-ui, sans-serif; background: #171717; color: #fafafa; max-width: 44rem; margin: 2rem auto; padding: 0 1rem; }
h1 { font-size: 1.4rem; } h2 { font-size: 1.05rem; margin-top: 1.8rem; color: #d4d4d4; }
.card { background: #262626; border: 1px solid #ffffff1a; border-radius: 10px; padding: 1rem; margin: .6rem 0; }
.code { font-family: monospace; font-size: 1.6rem; letter-spacing: .2em; font-weight: bold; }
.message { background: #064e3b; border-radius: 8px; padding: .6rem .8rem; }
.muted { color: #a3a3a3; font-size: .9rem; }
form { display: inline; }
button { background: #e5e5e5; color: #171717; border: 0; border-radius: 8px; padding: .5rem 1rem; font-size: 1rem; margin: .2rem .4rem .2rem 0; cursor: pointer; }
button.secondary { background: #404040; color: #fafafa; }
input { font-size: 1rem; padding: .4rem; border-radius: 6px; border: 1px solid #525252; background: #171717; color: #fafafa; }
ol { padding-left: 1.4rem; } li { font-family: monospace; font-size: .85rem; margin: .15rem 0; }
)";

// A whole HTML page; `refresh` reloads it every few seconds, so that codes and reports show up.
std::string html_page(std::string_view title, std::string_view body, bool refresh = false)
{
    std::string page = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    // A content of 3 makes the browser reload the page after three seconds.
    if (refresh)
        page += "<meta http-equiv=\"refresh\" content=\"3\">";
    // Only the title is escaped here; body goes in as given, so callers escape what they put into
    // it.
    page += "<title>" + escape_html(title) + "</title><style>";
    page += page_style;
    page += "</style></head><body>\n";
    page += body;
    page += "\n</body></html>\n";
    return page;
}

Answer html_answer(int status, std::string body)
{
    return { .status = status, .body = std::move(body), .content_type = "text/html; charset=utf-8" };
}

Answer redirect_to(std::string location)
{
    // A 303 makes a browser follow with a GET of the location, so a form POST ends on the page it
    // names; the body is empty.
    return { .status = 303, .content_type = "text/plain", .headers = { { "Location", std::move(location) } } };
}

Answer json_answer(int status, json const& body)
{
    // Sets no content type and leaves Answer's default.
    return { .status = status, .body = body.dump() };
}

std::string parameter(RouteCall const& call, std::string_view name)
{
    auto const found = call.parameters.find(name);
    // An absent parameter and an empty one both give an empty string, which callers treat as not
    // given.
    return found == call.parameters.end() ? std::string() : found->second;
}

// A browser's form asks for a page back; a script (curl) gets JSON.
bool wants_html(RecordedRequest const& request)
{
    auto const accept = request.header("Accept");
    return accept && accept->find("text/html") != std::string::npos;
}

std::string utc_now_iso()
{
    auto const now = std::chrono::system_clock::now();
    auto const seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the second, taken from the same clock reading as the seconds part so the
    // two agree.
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts {};
    // gmtime_r fills UTC fields; tm_year counts from 1900 and tm_mon from 0, hence the corrections
    // in the format call.
    gmtime_r(&seconds, &parts);
    char text[64];
    // Gives the form YYYY-MM-DDTHH:MM:SS.mmmZ, 24 characters, well inside the buffer.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return text;
}

// The file's text without white space at its ends; none when it is missing or blank.
std::optional<std::string> read_trimmed(std::filesystem::path const& file)
{
    // A file that cannot be opened, missing or unreadable, gives none.
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto id = text.str();
    // Example: a file holding "  dev-7\n" gives "dev-7"; white space inside the text stays.
    auto const first = id.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::nullopt;
    return id.substr(first, id.find_last_not_of(" \t\r\n") - first + 1);
}

// A user code as the agent's window shows it: a code longer than four characters as its first half
// (rounded up), a hyphen and the rest. The demo's pages and lines show this form, so that a user
// can compare it with the window.
std::string shown_user_code(std::string_view code)
{
    // Codes of four characters or fewer are shown as they are.
    if (code.size() <= 4)
        return std::string(code);
    // Example: ABCDEFGH (8) splits after 4 as ABCD-EFGH; ABCDEFG (7) also splits after 4, as
    // ABCD-EFG.
    auto const half = (code.size() + 1) / 2;
    return std::string(code.substr(0, half)) + "-" + std::string(code.substr(half));
}

std::string_view event_name(PrintKind kind)
{
    return kind == PrintKind::Receipt ? "print.receipt" : "print.ticket";
}

// Maps the {kind} segment of /demo/print/{kind}; any other word gives none, which print answers
// with a 404.
std::optional<PrintKind> print_kind(std::string_view name)
{
    if (name == "receipt")
        return PrintKind::Receipt;
    if (name == "ticket")
        return PrintKind::Ticket;
    return std::nullopt;
}

// What the demo knows of the device it prints to.
struct KnownDevice {
    std::string id;
    std::vector<std::string> printers; // from its last printer list; empty when it sent none
    // Set only from a printer list entry marked isDefault; none when the list marks no default.
    std::optional<std::string> default_printer;
};

} // namespace

// A fixed sample receipt in which only the organization, order fields, targets and time vary. Its
// totals agree with its items: 7 + 4.5 + 5.5 = 17, 10% VAT is 1.7, total 18.7, 18.7 × 4100 = 76670
// in totalKhr, and 20 paid leaves 1.3 change.
json demo_receipt_payload(OrganizationRecord const& organization, std::string const& order_id,
    std::string const& order_number, json target_printers, std::string const& created_at)
{
    return {
        { "organizationId", organization.id },
        { "orderId", order_id },
        { "targetPrinters", std::move(target_printers) },
        { "header",
            { { "businessName", organization.name }, { "address", "ផ្លូវ ១៧៨, Phnom Penh" }, { "phone", "+855 12 345 678" } } },
        { "orderInfo",
            {
                { "orderNumber", order_number },
                { "orderType", "dine_in" },
                { "tableName", "T4" },
                { "customerName", "សុខា Sokha" },
                { "serverName", "Dara" },
                { "createdAt", created_at },
            } },
        { "items",
            json::array({
                {
                    { "name", "Iced Latte" },
                    { "quantity", 2 },
                    { "itemPriceUsd", 3 },
                    { "unitPriceUsd", 3.5 },
                    { "totalPriceUsd", 7 },
                    { "variants", json::array({ { { "attributeName", "Size" }, { "name", "Large" }, { "priceUsd", 0.5 } } }) },
                },
                {
                    { "name", "បាយឆា (Fried Rice)" },
                    { "quantity", 1 },
                    { "itemPriceUsd", 4.5 },
                    { "unitPriceUsd", 4.5 },
                    { "totalPriceUsd", 4.5 },
                    { "notes", "មិនហឹរ" },
                },
                {
                    { "name", "គុយទាវ (Noodle Soup)" },
                    { "quantity", 1 },
                    { "itemPriceUsd", 5 },
                    { "unitPriceUsd", 5.5 },
                    { "totalPriceUsd", 5.5 },
                    { "modifiers", json::array({ { { "name", "Extra egg" }, { "priceUsd", 0.5 } } }) },
                },
            }) },
        { "subtotalUsd", 17 },
        { "tax", { { "name", "VAT" }, { "rate", 10 }, { "amountUsd", 1.7 } } },
        { "totalUsd", 18.7 },
        { "totalKhr", 76670 },
        { "exchangeRate", 4100 },
        { "payments", json::array({ { { "method", "cash" }, { "amountUsd", 20 } } }) },
        { "changeUsd", 1.3 },
        { "footer", "សូមអរគុណ! Thank you!" },
    };
}

// Builds the usual receipt, then replaces its items and recomputes every total from them; header,
// footer and exchange rate stay as they were.
json demo_receipt_payload_with_items(OrganizationRecord const& organization, std::string const& order_id,
    std::string const& order_number, json target_printers, std::string const& created_at, int item_count)
{
    auto payload = demo_receipt_payload(organization, order_id, order_number, std::move(target_printers), created_at);
    // A copy, because the next line empties the payload's items.
    auto const samples = payload.at("items");
    auto& items = payload["items"] = json::array();
    double subtotal = 0;
    for (int i = 0; i < item_count; ++i) {
        // Cycles through the three samples: with item_count 4 the items are Iced Latte 1, the
        // fried rice numbered 2, the noodle soup numbered 3 and Iced Latte 4.
        auto item = samples.at(static_cast<std::size_t>(i) % samples.size());
        item["name"] = item.at("name").get<std::string>() + " " + std::to_string(i + 1);
        // The subtotal sums the unrounded line totals; with item_count 4 it is 7 + 4.5 + 5.5 + 7 =
        // 24.
        subtotal += item.at("totalPriceUsd").get<double>();
        items.push_back(std::move(item));
    }
    // Whole cents, as the service sends them.
    auto const cents = [](double amount) { return std::round(amount * 100) / 100; };
    // Continuing the example: tax 2.4 and total 26.4.
    auto const tax = cents(subtotal * 0.1);
    payload["subtotalUsd"] = cents(subtotal);
    payload["tax"]["amountUsd"] = tax;
    payload["totalUsd"] = cents(subtotal + tax);
    // Rounded to whole units from the unrounded sum: 26.4 × 4100 = 108240.
    payload["totalKhr"] = std::round((subtotal + tax) * payload.at("exchangeRate").get<double>());
    // The order is paid exactly in cash, so there is no change; an item_count of 0 or less leaves
    // no items and every total at 0.
    payload["payments"] = json::array({ { { "method", "cash" }, { "amountUsd", cents(subtotal + tax) } } });
    payload["changeUsd"] = 0;
    return payload;
}

// The same order as the receipt without prices, with a station and per-item notes or modifiers.
json demo_ticket_payload(OrganizationRecord const& organization, std::string const& order_id,
    std::string const& order_number, json target_printers, std::string const& created_at)
{
    return {
        { "organizationId", organization.id },
        { "orderId", order_id },
        { "targetPrinters", std::move(target_printers) },
        { "station", "kitchen" },
        { "orderInfo",
            {
                { "orderNumber", order_number },
                { "orderType", "dine_in" },
                { "tableName", "T4" },
                { "serverName", "Dara" },
                { "createdAt", created_at },
            } },
        { "items",
            json::array({
                { { "name", "បាយឆា (Fried Rice)" }, { "quantity", 1 }, { "notes", "មិនហឹរ" } },
                { { "name", "គុយទាវ (Noodle Soup)" }, { "quantity", 1 }, { "modifiers", json::array({ { { "name", "Extra egg" } } }) } },
                { { "name", "Iced Latte" }, { "quantity", 2 }, { "modifiers", json::array({ { { "name", "Less ice" } } }) } },
            }) },
    };
}

// State lives behind Demo's pointer, so its address stays fixed for the route lambdas and the
// watcher that capture it.
struct Demo::State {
    // Set once in the constructor and read without a lock afterwards.
    DemoOptions options;
    // Created in start; route handlers and the watcher use it until the destructor resets it.
    std::unique_ptr<TestService> service;
    // Token of demo_user, passed to every approval; read from or written to user_token_file in
    // start.
    std::string user_token;

    // Guards the fields below.
    mutable std::mutex mutex;
    // The last device seen; replaced when another device reports, as learn_device shows.
    std::optional<KnownDevice> device;
    std::deque<std::string> activity;
    // Taken and incremented under mutex, so concurrent sends get distinct numbers.
    int next_order_number { first_order_number };

    // The watcher's stop flag.
    std::mutex stop_mutex;
    std::condition_variable stop_changed;
    // Set once by the destructor; the watcher checks it each time it wakes.
    bool stopping { false };
    // Started at the end of start and joined in the destructor.
    std::thread watcher;

    void say(std::string line);
    void add_routes();
    void watch();

    std::optional<OrganizationRecord> listening_organization() const;
    std::optional<std::string> device_id() const;
    json target_printers() const;
    std::optional<std::string> wait_for_introduction(std::string const& order_id);
    Result<SentPrint> send_print(PrintKind kind);
    void learn_device(std::string const& id, std::optional<json> const& printer_list);

    Answer control_page(RouteCall const& call) const;
    Answer verification_page(RouteCall const& call) const;
    Answer decide(RouteCall const& call, bool approve);
    Answer print(RouteCall const& call);
};

void Demo::State::say(std::string line)
{
    {
        std::lock_guard lock(mutex);
        // Stored under the lock, but the callback below runs after the lock is released, so a
        // callback may call activity() or anything else that takes mutex without deadlocking.
        activity.push_back(line);
        if (activity.size() > activity_kept)
            activity.pop_front();
    }
    // The callback runs on whichever thread said the line: the watcher, a thread serving a route,
    // or the caller of send_print.
    if (options.on_activity)
        options.on_activity(line);
}

// The first demo organization with at least one open stream on its printer channel; when both are
// listening, Riverside Noodle House wins.
std::optional<OrganizationRecord> Demo::State::listening_organization() const
{
    for (auto const& organization : demo_organizations) {
        if (service->live_stream_count(printer_channel(organization)) > 0)
            return organization;
    }
    return std::nullopt;
}

std::optional<std::string> Demo::State::device_id() const
{
    // The file is re-read on each call, outside the lock, and wins over the remembered device; a
    // missing or blank file falls back to it.
    if (options.device_id_file) {
        if (auto id = read_trimmed(*options.device_id_file))
            return id;
    }
    std::lock_guard lock(mutex);
    if (device)
        return device->id;
    return std::nullopt;
}

// One target, or an empty array when no device is known, in which case the event names no printer.
json Demo::State::target_printers() const
{
    auto const id = device_id();
    if (!id)
        return json::array();
    // A printer_name that is set is used for any device, known or not.
    std::string name = options.printer_name;
    // The remembered printers count only when the remembered device is the one the id names: if
    // the file says dev-2 while dev-1 reported last, the name falls back to Receipt.
    if (name.empty()) {
        std::lock_guard lock(mutex);
        if (device && device->id == *id && device->default_printer)
            name = *device->default_printer;
        else if (device && device->id == *id && !device->printers.empty())
            name = device->printers.front();
        else
            name = fallback_printer_name;
    }
    return json::array({ { { "deviceId", *id }, { "name", name } } });
}

// A different id replaces the remembered device and forgets its printers; with no list, the same
// device keeps the printers it had.
void Demo::State::learn_device(std::string const& id, std::optional<json> const& printer_list)
{
    std::lock_guard lock(mutex);
    if (!device || device->id != id)
        device = KnownDevice { .id = id };
    if (!printer_list)
        return;
    // A list replaces the previous one as a whole, default included, so an empty list leaves the
    // device with no printers.
    device->printers.clear();
    device->default_printer.reset();
    for (auto const& printer : *printer_list) {
        // Entries that are not objects, or that have no name string_member finds, are skipped.
        auto const name = printer.is_object() ? string_member(printer, "name") : std::nullopt;
        if (!name)
            continue;
        device->printers.push_back(*name);
        // A missing isDefault counts as false; when several entries are marked default, the last
        // one wins.
        if (printer.value("isDefault", false))
            device->default_printer = *name;
    }
}

// Waits until an agent reported the event of `order_id` as received; its device identifier.
std::optional<std::string> Demo::State::wait_for_introduction(std::string const& order_id)
{
    // An introduction_wait of zero still scans the reports once before giving up.
    auto const deadline = std::chrono::steady_clock::now() + options.introduction_wait;
    while (true) {
        // Every report so far is scanned on each round, so a report that arrived before this call
        // also matches.
        auto const reports = service->print_status_reports();
        for (auto const& report : reports) {
            auto const body = parse_json_object(report.body);
            auto const data = body ? body->value("data", json::object()) : json::object();
            // Only a report for this introduction's order id counts; reports for other orders are
            // passed over.
            if (data.is_object() && data.value("orderId", "") == order_id) {
                if (auto id = string_member(data, "deviceId"))
                    return id;
            }
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return std::nullopt;
        // Asks the service to wait for the report count to pass the number just scanned, for at
        // most the shorter of the time left and watch_interval, then scans again.
        service->wait_for_print_status_reports(reports.size() + 1, std::min<std::chrono::milliseconds>(left, watch_interval));
    }
}

Result<SentPrint> Demo::State::send_print(PrintKind kind)
{
    // Fails before taking an order number, so a failed send leaves the counter unchanged.
    auto const organization = listening_organization();
    if (!organization)
        return std::unexpected(std::string(
            "No agent listens to an organization's printer channel yet: sign in and choose an organization in the agent first."));

    int number = 0;
    {
        std::lock_guard lock(mutex);
        number = next_order_number++;
    }
    auto const order_id = "order-" + std::to_string(number);
    // The layouts put the "#" in front of the order number themselves.
    auto const order_number = std::to_string(number);
    // Both builders share one signature, so a single function pointer serves either kind.
    auto const build = kind == PrintKind::Receipt ? demo_receipt_payload : demo_ticket_payload;
    auto const channel = printer_channel(*organization);

    // With no device known, an introduction event with an empty target list goes first; its order
    // id gets a -hello suffix, such as order-1001-hello, while the order number stays 1001.
    if (!device_id()) {
        say("no device has reported to the service yet: sending " + order_id
            + " without target printers first, so that the agent says who it is");
        auto const introduction_id = order_id + "-hello";
        service->publish_event(channel, std::string(event_name(kind)),
            build(*organization, introduction_id, order_number, json::array(), utc_now_iso()));
        // A reporting agent's device id is remembered without printers, so target_printers below
        // names that device with printer_name or Receipt.
        if (auto const id = wait_for_introduction(introduction_id))
            learn_device(*id, std::nullopt);
        else
            say("no agent reported " + introduction_id + " in time; " + order_id + " names no printer and prints nothing");
    }

    // target_printers is evaluated here, after the introduction, so it already sees a device the
    // introduction taught.
    SentPrint sent {
        .event = std::string(event_name(kind)),
        .organization_id = organization->id,
        .order_id = order_id,
        .payload = build(*organization, order_id, order_number, target_printers(), utc_now_iso()),
    };
    // The event id comes from the service, in the form ev-3.
    sent.event_id = service->publish_event(channel, sent.event, sent.payload);
    std::string targets;
    // Builds text such as "Receipt on device dev-1"; an empty target list is logged as "no
    // printer".
    for (auto const& target : sent.payload.at("targetPrinters"))
        targets += (targets.empty() ? "" : ", ") + target.at("name").get<std::string>() + " on device " + target.at("deviceId").get<std::string>();
    say("sent " + sent.event + " " + order_id + " (" + sent.event_id + ") to " + organization->name + ", for "
        + (targets.empty() ? std::string("no printer") : targets));
    return sent;
}

// Each pass reads the service's lists and reports only what changed since the last pass; the
// seen_* counters index into lists taken to grow by appending, so entries before a counter are
// never read again.
void Demo::State::watch()
{
    // Last state of each user code, used to tell a new code and a newly exchanged one apart.
    std::map<std::string, DeviceAuthorization> seen_codes;
    std::size_t seen_selections = 0;
    std::size_t seen_syncs = 0;
    std::size_t seen_reports = 0;
    // Open stream count per organization at the last pass; an entry missing from the map starts at
    // 0.
    std::map<std::string, std::size_t> listening;

    while (true) {
        {
            std::unique_lock lock(stop_mutex);
            // Wakes early when the destructor sets stopping; otherwise each pass waits
            // watch_interval.
            if (stop_changed.wait_for(lock, watch_interval, [this] { return stopping; }))
                return;
        }

        for (auto const& authorization : service->device_authorizations()) {
            // try_emplace stores the code only the first time it is seen; later passes compare
            // against that stored copy.
            auto [entry, is_new] = seen_codes.try_emplace(authorization.user_code, authorization);
            auto& before = entry->second;
            auto const& code = authorization.user_code;
            auto const shown = shown_user_code(code);
            if (is_new) {
                // With approve_at_once, a new code is approved on the first pass that sees it,
                // about 100 ms after the request at most.
                if (options.approve_at_once) {
                    service->approve_device(code, user_token);
                    say("sign-in code " + shown + " asked for and approved at once, for " + demo_user.name);
                } else {
                    say("sign-in code " + shown + " waits for approval: " + service->base_url() + "/device?user_code=" + code);
                }
            }
            // Logs the exchange once: for a code first seen already exchanged, or on the pass
            // where its flag turns true.
            if (authorization.exchanged && (is_new || !before.exchanged))
                say("the agent signed in with code " + shown + " as " + demo_user.name);
            // Stores the current state for the next pass's comparison.
            before = authorization;
        }

        auto const selections = service->requests("/api/auth/organization/set-active");
        for (; seen_selections < selections.size(); ++seen_selections) {
            auto const body = parse_json_object(selections[seen_selections].body);
            auto const id = body ? string_member(*body, "organizationId") : std::nullopt;
            // An id that is missing or is not a demo organization is logged as unknown, with empty
            // quotes when it is missing.
            auto const found = std::ranges::find(demo_organizations, id, &OrganizationRecord::id);
            say("the agent chose the organization "
                + (found == demo_organizations.end() ? "\"" + id.value_or("") + "\" (unknown)" : found->name));
        }

        for (auto const& organization : demo_organizations) {
            auto const count = service->live_stream_count(printer_channel(organization));
            auto& known = listening[organization.id];
            // Only the direction of the change is logged, so two new streams in one pass give one
            // line.
            if (count > known)
                say("an agent listens to the printer channel of " + organization.name);
            else if (count < known)
                say("an agent stopped listening to the printer channel of " + organization.name);
            known = count;
        }

        auto const syncs = service->printer_syncs();
        for (; seen_syncs < syncs.size(); ++seen_syncs) {
            auto const& sync = syncs[seen_syncs];
            auto const body = parse_json_object(sync.body);
            // A body that does not parse passes no list: the device is still remembered, and its
            // earlier printers stay if it is the same device.
            learn_device(sync.device_id, body ? std::optional(body->at("printers")) : std::nullopt);
            std::string names;
            // Names the printers and marks the default, as in "Receipt (default), Kitchen".
            for (auto const& printer : body ? body->at("printers") : json::array()) {
                if (auto name = printer.is_object() ? string_member(printer, "name") : std::nullopt)
                    names += (names.empty() ? "" : ", ") + *name + (printer.value("isDefault", false) ? " (default)" : "");
            }
            say("printer list from device " + sync.device_id + ": " + (names.empty() ? "no printers" : names));
        }

        auto const reports = service->print_status_reports();
        for (; seen_reports < reports.size(); ++seen_reports) {
            auto const body = parse_json_object(reports[seen_reports].body);
            auto const data = body ? body->value("data", json::object()) : json::object();
            if (!data.is_object())
                continue;
            auto const device = string_member(data, "deviceId");
            // The device of a report becomes the remembered one, keeping its printers if it
            // already was.
            if (device)
                learn_device(*device, std::nullopt);
            auto const status = string_member(data, "status").value_or("?");
            // Gives lines of the form "order-1001 <status> on Receipt (device dev-1): <error>";
            // missing fields show as ?, and the printer and error parts appear only when present.
            auto line = string_member(data, "orderId").value_or("?") + " " + status;
            if (auto printer = string_member(data, "printerName"); printer && !printer->empty())
                line += " on " + *printer;
            line += " (device " + device.value_or("?") + ")";
            if (auto error = string_member(data, "error"))
                line += ": " + *error;
            say(line);
        }
    }
}

// Built on each GET of /; it reloads every 3 seconds, so new codes and activity appear without a
// click.
Answer Demo::State::control_page(RouteCall const& call) const
{
    std::string body = "<h1>Tavrel demo service</h1>\n";
    // message carries the outcome of a form post, set by the redirects in decide and print.
    if (auto const message = parameter(call, "message"); !message.empty())
        body += "<p class=\"message\">" + escape_html(message) + "</p>\n";

    body += "<h2>Sign-in</h2>\n";
    bool waiting = false;
    for (auto const& authorization : service->device_authorizations()) {
        // Only codes that are undecided and not yet exchanged get an Approve button.
        if (authorization.approved || authorization.denied || authorization.exchanged)
            continue;
        waiting = true;
        // The hidden back=/ field makes decide redirect here instead of showing its own page.
        body += "<div class=\"card\">The agent waits with the code <span class=\"code\">" + escape_html(shown_user_code(authorization.user_code))
            + "</span><br><form method=\"post\" action=\"/device/approve\"><input type=\"hidden\" name=\"user_code\" value=\""
            + escape_html(authorization.user_code) + "\"><input type=\"hidden\" name=\"back\" value=\"/\">"
            + "<button>Approve</button></form></div>\n";
    }
    if (!waiting)
        body += "<p class=\"muted\">No sign-in code waits for approval. Press Sign In in the agent to get one.</p>\n";
    body += "<p class=\"muted\">Signing in as " + escape_html(demo_user.name) + " (" + escape_html(demo_user.email)
        + "), a member of " + escape_html(demo_organizations[0].name) + " and " + escape_html(demo_organizations[1].name) + ".</p>\n";

    body += "<h2>Print</h2>\n<div class=\"card\">";
    if (auto const organization = listening_organization()) {
        // Shows the target the next event would name; an empty list means no device is known yet,
        // and an introduction would go first.
        auto const targets = target_printers();
        body += "Prints go to <b>" + escape_html(organization->name) + "</b>, ";
        body += targets.empty() ? std::string("to the first device that answers")
                                : "printer <b>" + escape_html(targets[0].at("name").get<std::string>()) + "</b> of device "
                + escape_html(targets[0].at("deviceId").get<std::string>());
        body += ".<br>";
    } else {
        body += "<span class=\"muted\">No agent listens yet: sign in and choose an organization in the agent.</span><br>";
    }
    body += "<form method=\"post\" action=\"/demo/print/receipt\"><button>Send receipt</button></form>"
            "<form method=\"post\" action=\"/demo/print/ticket\"><button>Send ticket</button></form></div>\n";
    body += "<p class=\"muted\">From a script: <code>curl -d '' " + escape_html(service->base_url()) + "/demo/print/receipt</code></p>\n";

    body += "<h2>Activity</h2>\n<ol reversed>";
    {
        std::lock_guard lock(mutex);
        // Newest first; the reversed list counts down, so the newest line keeps the highest
        // number.
        for (auto line = activity.rbegin(); line != activity.rend(); ++line)
            body += "<li>" + escape_html(*line) + "</li>";
    }
    body += "</ol>\n";
    return html_answer(200, html_page("Tavrel demo service", body, /* refresh */ true));
}

Answer Demo::State::verification_page(RouteCall const& call) const
{
    // Reached with user_code and redirect_uri in the query; without user_code the page shows a
    // form that posts straight to approval.
    auto const typed = parameter(call, "user_code");
    // The lookup uses canonical_user_code's form, while the messages echo the text as typed.
    auto const code = canonical_user_code(typed);
    auto const redirect = parameter(call, "redirect_uri");
    std::string body = "<h1>Sign in a Tavrel Printer Client</h1>\n";
    if (typed.empty()) {
        body += "<div class=\"card\"><form method=\"post\" action=\"/device/approve\">Enter the code the agent shows: "
                "<input name=\"user_code\" autofocus> <button>Approve</button></form></div>\n";
        return html_answer(200, html_page("Sign in a device", body));
    }

    auto const authorizations = service->device_authorizations();
    auto const found = std::ranges::find(authorizations, code, &DeviceAuthorization::user_code);
    if (found == authorizations.end()) {
        body += "<p>No agent waits with the code <b>" + escape_html(typed) + "</b>.</p>\n";
        return html_answer(404, html_page("Unknown code", body));
    }
    // A decided code shows its decision with status 200 and offers no new form.
    if (found->approved || found->denied) {
        body += std::string("<p>This code was already ") + (found->approved ? "approved" : "denied") + ".</p>\n";
        return html_answer(200, html_page("Sign in a device", body));
    }

    // Both forms carry the same hidden fields, so decide gets the code and the return address
    // either way.
    auto const hidden = "<input type=\"hidden\" name=\"user_code\" value=\"" + escape_html(code)
        + "\"><input type=\"hidden\" name=\"redirect_uri\" value=\"" + escape_html(redirect) + "\">";
    body += "<div class=\"card\"><p>A Tavrel Printer Client asks to sign in as <b>" + escape_html(demo_user.name) + "</b> ("
        + escape_html(demo_user.email) + ").</p><p>It shows the code</p><p class=\"code\">" + escape_html(shown_user_code(code))
        + "</p><form method=\"post\" action=\"/device/approve\">" + hidden + "<button>Approve</button></form>"
        + "<form method=\"post\" action=\"/device/deny\">" + hidden + "<button class=\"secondary\">Deny</button></form></div>\n";
    return html_answer(200, html_page("Sign in a device", body));
}

Answer Demo::State::decide(RouteCall const& call, bool approve)
{
    auto const typed = parameter(call, "user_code");
    // decided is what approve_device or deny_device returned; only a true result is logged.
    bool const decided = approve ? service->approve_device(typed, user_token) : service->deny_device(typed);
    auto const what = std::string(approve ? "approved" : "denied");
    auto const shown = shown_user_code(canonical_user_code(typed));
    if (decided)
        say("sign-in code " + shown + " " + what + " on the verification page");

    // Posts from the control page go back there with the outcome in message, whether or not the
    // code was known.
    if (parameter(call, "back") == "/")
        return redirect_to("/?message=" + encode_component(decided ? "Code " + shown + " " + what + "." : "No agent waits with the code " + typed + "."));
    if (!decided)
        return html_answer(404, html_page("Unknown code", "<p>No agent waits with the code <b>" + escape_html(typed) + "</b>.</p>"));

    std::string body = "<h1>Device " + what + "</h1>\n<p>" + (approve ? "Return to the agent: it signs in within a few seconds." : "The agent shows that access was denied.") + "</p>\n";
    // The sign-in's return address brings the agent's window forward, as the real service does.
    if (auto const redirect = parameter(call, "redirect_uri"); redirect.starts_with("tavrelptc:"))
        body += "<p><a href=\"" + escape_html(redirect) + "\" style=\"color:#93c5fd\">Back to the Tavrel Printer Client</a></p>\n";
    return html_answer(200, html_page("Device " + what, body));
}

Answer Demo::State::print(RouteCall const& call)
{
    // kind comes from the {kind} segment of the route.
    auto const kind = print_kind(parameter(call, "kind"));
    // An unknown kind answers with a JSON 404, even to a browser.
    if (!kind)
        return json_answer(404, { { "message", "Unknown print kind: use receipt or ticket" } });
    auto const sent = send_print(*kind);
    // A browser always gets a 303 back to the control page, with either the success or the error
    // as its message.
    if (wants_html(call.request)) {
        auto const message = sent ? "Sent " + sent->event + " " + sent->order_id + "." : sent.error();
        return redirect_to("/?message=" + encode_component(message));
    }
    // A script gets a 409 when no agent listens, and otherwise a 200 with the event's ids and
    // targets.
    if (!sent)
        return json_answer(409, { { "message", sent.error() } });
    return json_answer(200,
        {
            { "event", sent->event },
            { "eventId", sent->event_id },
            { "organizationId", sent->organization_id },
            { "orderId", sent->order_id },
            { "targetPrinters", sent->payload.at("targetPrinters") },
        });
}

// The routes capture this, so they are valid only while State lives; the destructor resets the
// service before State is destroyed.
void Demo::State::add_routes()
{
    service->add_route("GET", "/", [this](RouteCall const& call) { return control_page(call); });
    service->add_route("GET", "/device", [this](RouteCall const& call) { return verification_page(call); });
    service->add_route("POST", "/device/approve", [this](RouteCall const& call) { return decide(call, true); });
    service->add_route("POST", "/device/deny", [this](RouteCall const& call) { return decide(call, false); });
    service->add_route("POST", "/demo/print/{kind}", [this](RouteCall const& call) { return print(call); });
}

// Private, so only start creates a Demo; start then gives State its service.
Demo::Demo(DemoOptions options)
    : m_state(std::make_unique<State>())
{
    m_state->options = std::move(options);
}

Result<std::unique_ptr<Demo>> Demo::start(DemoOptions options)
{
    // Port 0 asks for a free loopback port; a failure is returned before any Demo exists.
    auto service = TestService::listen(options.port);
    if (!service)
        return forward_error(service);

    std::unique_ptr<Demo> demo(new Demo(std::move(options)));
    auto& state = *demo->m_state;
    state.service = std::move(*service);
    // Configured before any route is added or the watcher runs.
    state.service->set_device_poll_interval(state.options.poll_interval);
    state.service->set_stream_keep_alive(state.options.keep_alive_interval);
    auto const& token_file = state.options.user_token_file;
    // A readable, non-blank token file is reused, so a session an agent stored stays valid;
    // otherwise a new token is made and written to the file when one is set.
    if (auto kept = token_file ? read_trimmed(*token_file) : std::nullopt) {
        state.user_token = *kept;
        state.service->add_user(demo_user, state.user_token);
    } else {
        state.user_token = state.service->add_user(demo_user);
        if (token_file) {
            std::error_code ignored;
            // Errors from creating the directory and from setting permissions are ignored; the
            // demo runs with the new token either way.
            std::filesystem::create_directories(token_file->parent_path(), ignored);
            std::ofstream(*token_file) << state.user_token << "\n";
            // Leaves the file readable and writable by its owner only, applied after the token was
            // written.
            std::filesystem::permissions(*token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
        }
    }
    for (auto const& organization : demo_organizations)
        state.service->add_organization(organization);
    // Routes and the watcher come last, once the user and organizations exist.
    state.add_routes();
    // Captures state by reference; State's address stays fixed when the unique_ptr to Demo is
    // moved out.
    state.watcher = std::thread([&state] { state.watch(); });
    return demo;
}

Demo::~Demo()
{
    auto& state = *m_state;
    {
        std::lock_guard lock(state.stop_mutex);
        state.stopping = true;
    }
    state.stop_changed.notify_all();
    // The watcher uses the service, so it must finish before the service is reset below.
    state.watcher.join();
    // The service goes first: its workers may be running the demo's routes.
    state.service.reset();
}

TestService& Demo::service()
{
    return *m_state->service;
}

std::string Demo::base_url() const
{
    return m_state->service->base_url();
}

std::vector<OrganizationRecord> const& Demo::organizations() const
{
    // A reference to the file's static list, valid for the life of the program.
    return demo_organizations;
}

std::string Demo::printer_channel(OrganizationRecord const& organization)
{
    return "organization:" + organization.id + ":printer";
}

Result<SentPrint> Demo::send_print(PrintKind kind)
{
    return m_state->send_print(kind);
}

std::vector<std::string> Demo::activity() const
{
    std::lock_guard lock(m_state->mutex);
    // A copy made under the lock, oldest first.
    return { m_state->activity.begin(), m_state->activity.end() };
}

} // namespace tavrel::test_service
