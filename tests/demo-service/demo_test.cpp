/*
 * Tests the demo service over HTTP, as both the agent and a browser reach it. The demo is covered
 * on four fronts: the device-code sign-in through its verification and control pages, a token kept
 * across a restart, print endpoints that refuse while no agent listens, and device learning. That
 * last case covers the first print learning the device from the agent's received report, after
 * which later prints go to the device's default printer. DemoTest starts a demo with short waits
 * and collects its activity lines under a mutex. Its helpers wrap requests to the demo's base URL,
 * so start() must run before any of them.
 */
#include <tavrel/demo_service/demo.h>

#include "http_peer.h"
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The demo as the agent and a user's browser meet it over HTTP: the sign-in pages, the print
// endpoints, and how an event finds this device's printer.

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::test_service::Demo;
using tavrel::test_service::DemoOptions;
using namespace tavrel::test_service::client;

// Sent as grant_type with every token poll, marking the request as a device-code exchange.
constexpr char const* device_grant = "urn:ietf:params:oauth:grant-type:device_code";
// The /device pages read their fields as a form, so every POST to them carries this header.
httplib::Headers const form { { "Content-Type", "application/x-www-form-urlencoded" } };

// The user events that a stream's text holds so far, in order (connected events left out).
std::vector<json> user_events(std::string const& text)
{
    std::vector<json> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("data: "))
            continue;
        auto event = json::parse(line.substr(6), nullptr, /* allow_exceptions */ false);
        if (event.is_object() && event.contains("event"))
            events.push_back(std::move(event));
    }
    return events;
}

// The code as the agent's window shows an eight-letter code: two halves joined by a hyphen.
std::string shown(std::string const& user_code)
{
    // The code is split after its fourth letter, so "ABCDEFGH" becomes "ABCD-EFGH".
    return user_code.substr(0, 4) + "-" + user_code.substr(4);
}

std::string lower(std::string text)
{
    // Each char is passed to tolower as unsigned char, since tolower is undefined for negative
    // values other than EOF.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class DemoTest : public testing::Test {
protected:
    // The demo's threads report to the lines below until the demo has stopped.
    ~DemoTest() override { demo.reset(); }

    void start(DemoOptions options = {})
    {
        options.poll_interval = 1s;
        options.introduction_wait = 3s;
        // This callback is called from the demo's threads, so every access to m_lines takes
        // m_mutex.
        options.on_activity = [this](std::string const& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        };
        auto started = Demo::start(std::move(options));
        // On failure this returns only from start(), and demo stays null.
        ASSERT_TRUE(started.has_value()) << started.error();
        demo = std::move(*started);
    }

    Reply call(std::string method, std::string target, std::string body = {}, httplib::Headers headers = {})
    {
        return tavrel::test_service::client::call(demo->base_url(), std::move(method), std::move(target), std::move(body), std::move(headers));
    }

    json request_device_code()
    {
        auto const reply = call("POST", "/api/auth/device/code", R"({"client_id":"tavrel-printer-client","scope":"openid"})");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.parsed();
    }

    json poll(json const& code)
    {
        // value() gives an empty device code when the reply has none, and the service then answers
        // that poll with an error.
        json const body { { "client_id", "tavrel-printer-client" }, { "device_code", code.value("device_code", "") }, { "grant_type", device_grant } };
        return call("POST", "/api/auth/device/token", body.dump()).parsed();
    }

    // Signs in as the agent does, approving on the verification page as the user does.
    std::string sign_in()
    {
        // The user approves with the code exactly as issued, with no hyphen. The result is the
        // access token, or empty if the poll returned an error.
        auto const code = request_device_code();
        auto const user_code = code.value("user_code", "");
        EXPECT_EQ(call("POST", "/device/approve", "user_code=" + user_code, form).status, 200);
        return poll(code).value("access_token", "");
    }

    // An event stream on the printer channel of the demo's organization `index`, as the agent holds it.
    std::unique_ptr<StreamReader> listen(std::string const& token, std::size_t index)
    {
        // at() throws when the demo has fewer than index + 1 organizations.
        auto const channel = Demo::printer_channel(demo->organizations().at(index));
        auto reader = std::make_unique<StreamReader>(demo->base_url(), "/api/realtime?channel=" + channel, bearer(token));
        // Waiting until the service counts one live stream ensures that events published after
        // this call reach the reader rather than going out before it subscribes.
        EXPECT_TRUE(demo->service().wait_for_live_streams(channel, 1, 5s));
        return reader;
    }

    void report_received(std::string const& token, std::string const& organization_id, std::string const& order_id, std::string const& device_id)
    {
        // This imitates the agent's acknowledgement of an event: status "received" with no printer
        // name. Its deviceId is how the demo learns which device answered that order.
        json const report {
            { "channel", "default" },
            { "data", { { "deviceId", device_id }, { "orderId", order_id }, { "printerName", "" }, { "status", "received" } } },
            { "event", "print.status" },
        };
        auto const reply = call("POST", "/api/printers/" + organization_id + "/events", report.dump(), bearer(token));
        EXPECT_EQ(reply.status, 200) << reply.body;
    }

    // The search runs under the lock, because demo threads may append lines while it scans them.
    bool said(std::string_view part) const
    {
        std::lock_guard lock(m_mutex);
        return std::ranges::any_of(m_lines, [&](auto const& line) { return line.find(part) != std::string::npos; });
    }
    std::string lines() const
    {
        std::lock_guard lock(m_mutex);
        std::string all;
        for (auto const& line : m_lines)
            all += line + "\n";
        return all;
    }

    // demo is declared before m_mutex and m_lines, so it would be destroyed after them. The
    // destructor resets it first so that its threads never call back into members already gone.
    std::unique_ptr<Demo> demo;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST_F(DemoTest, TheVerificationPageApprovesOrDeniesTheCodeTheAgentShows)
{
    start();
    struct Row {
        char const* name;
        char const* button;
        std::string (*typed)(std::string const& user_code); // what the user enters on the pages
        char const* poll_error;                             // none: a token
    };
    // The page must accept the code with a hyphen, in lower case, and as issued. It must also show
    // the code hyphenated and carry it as issued in the form.
    Row const rows[] {
        { "approved as the window shows it", "approve", shown, nullptr },
        { "denied in lower case", "deny", [](std::string const& code) { return lower(shown(code)); }, "access_denied" },
        { "approved as issued, from the link", "approve", [](std::string const& code) { return code; }, nullptr },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const code = request_device_code();
        auto const user_code = code.value("user_code", "");
        ASSERT_TRUE(std::regex_match(user_code, std::regex("[A-Z]{8}"))) << "eight letters without a hyphen: " << user_code;
        EXPECT_EQ(code.value("interval", 0), 1);
        // Before anyone decides, the poll must say the request is still pending rather than issue
        // a token or fail.
        EXPECT_EQ(poll(code).value("error", ""), "authorization_pending");
        EXPECT_TRUE(tavrel::test::eventually([&] { return said(shown(user_code) + " waits for approval"); })) << lines();

        // The typed code goes through query encoding, because the same text is placed in the query
        // and in the form body.
        auto const typed = httplib::detail::encode_query_param(row.typed(user_code));
        auto const page = call("GET", "/device?user_code=" + typed + "&redirect_uri=tavrelptc%3A%2F%2Fauth%2Fcallback");
        EXPECT_EQ(page.status, 200) << page.body;
        EXPECT_NE(page.body.find(">" + shown(user_code) + "<"), std::string::npos) << page.body;
        // Whatever the user typed, the hidden form value holds the code as issued, eight letters
        // with no hyphen.
        EXPECT_NE(page.body.find("value=\"" + user_code + "\""), std::string::npos) << page.body;
        EXPECT_NE(page.body.find("action=\"/device/" + std::string(row.button) + "\""), std::string::npos) << page.body;

        auto const decided = call("POST", "/device/" + std::string(row.button), "user_code=" + typed + "&redirect_uri=tavrelptc%3A%2F%2Fauth%2Fcallback", form);
        EXPECT_EQ(decided.status, 200) << decided.body;
        auto const answer = poll(code);
        if (row.poll_error) {
            EXPECT_EQ(answer.value("error", ""), row.poll_error) << answer;
            // A denied code gets no token, so there is no session or sign-in line to check.
            continue;
        }
        // After approval, the page links back to the redirect_uri given in the query, decoded.
        EXPECT_NE(decided.body.find("href=\"tavrelptc://auth/callback\""), std::string::npos) << decided.body;
        auto const session = call("GET", "/api/auth/get-session", {}, bearer(answer.value("access_token", "")));
        EXPECT_EQ(session.parsed()["user"].value("name", ""), "Dara Sok") << session.body;
        EXPECT_TRUE(tavrel::test::eventually([&] { return said("signed in with code " + shown(user_code)); })) << lines();
    }
    // Unknown codes get 404 from both the decision endpoint and the page.
    EXPECT_EQ(call("POST", "/device/approve", "user_code=NONE-SUCH", form).status, 404);
    EXPECT_EQ(call("GET", "/device?user_code=NONE-SUCH").status, 404);
}

TEST_F(DemoTest, ApprovedAtOnceTheAgentSignsInWithoutAVisit)
{
    // With approve_at_once, polling alone must eventually yield a token, with no page visit and no
    // POST.
    start({ .approve_at_once = true });
    auto const code = request_device_code();
    json answer;
    EXPECT_TRUE(tavrel::test::eventually([&] {
        answer = poll(code);
        return answer.contains("access_token");
    })) << answer;
}

TEST_F(DemoTest, AKeptTokenStaysValidWhenTheDemoStartsAgain)
{
    tavrel::test::TemporaryFolder folder;
    auto const token_file = folder.path() / "demo" / "token";
    start({ .user_token_file = token_file });
    auto const token = sign_in();
    // The first demo is stopped before the second starts, so the second must take the token from
    // the file.
    demo.reset();

    start({ .user_token_file = token_file });
    auto const session = call("GET", "/api/auth/get-session", {}, bearer(token));
    EXPECT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(sign_in(), token) << "the next sign-in hands out the same token";
    // Masking with perms::all keeps only the permission bits. The file must be readable and
    // writable by its owner and by nobody else.
    EXPECT_EQ(std::filesystem::status(token_file).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(DemoTest, APrintIsRefusedWhileNoAgentListensAndForAnUnknownKind)
{
    start();
    auto const refused = call("POST", "/demo/print/receipt");
    // 409 means the print kind is known but no agent listens. An unknown kind gets 404 before that
    // check is made.
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.parsed().value("message", "").find("No agent listens"), std::string::npos) << refused.body;
    EXPECT_EQ(call("POST", "/demo/print/bill").status, 404);
}

TEST_F(DemoTest, TheFirstPrintLearnsTheDeviceFromItsReceivedReportThenNamesItsDefaultPrinter)
{
    start();
    auto const token = sign_in();
    auto const organization = demo->organizations().at(1);
    auto const stream = listen(token, 1);

    // The call is made in the background because the demo answers only after the device is known.
    // It first sends an introduction event and waits for the agent's report of it.
    auto sending = std::async(std::launch::async, [this] { return call("POST", "/demo/print/receipt"); });
    ASSERT_TRUE(stream->wait_for_text("-hello")) << stream->text();
    // The introduction is the first user event, and its order id ends in "-hello". It carries no
    // target printers, because no device has reported yet.
    auto const introduction = user_events(stream->text()).at(0);
    EXPECT_EQ(introduction["data"]["targetPrinters"], json::array());
    // Reporting receipt of the introduction under device-7 is what releases the pending call.
    report_received(token, organization.id, introduction["data"].value("orderId", ""), "device-7");

    auto const sent = sending.get();
    ASSERT_EQ(sent.status, 200) << sent.body;
    auto const answer = sent.parsed();
    EXPECT_EQ(answer.value("organizationId", ""), organization.id);
    // With no printer list from the device yet, the target uses the name "Receipt".
    EXPECT_EQ(answer["targetPrinters"], json::parse(R"([{"deviceId":"device-7","name":"Receipt"}])"));
    ASSERT_TRUE(stream->wait_for_text(answer.value("eventId", "?"))) << stream->text();
    auto const receipt = user_events(stream->text()).back();
    EXPECT_EQ(receipt.value("event", ""), "print.receipt");
    EXPECT_EQ(receipt["data"].value("organizationId", ""), organization.id);
    EXPECT_EQ(receipt["data"]["header"].value("businessName", ""), organization.name);
    EXPECT_EQ(receipt["data"]["targetPrinters"], answer["targetPrinters"]);

    // Its printer list names the device's default printer; the next print goes there at once.
    json const printers {
        { "deviceId", "device-7" },
        { "printers", { { { "name", "Bar" }, { "isDefault", false } }, { { "name", "Kitchen" }, { "isDefault", true } } } },
    };
    ASSERT_EQ(call("POST", "/api/printers/" + organization.id, printers.dump(), bearer(token)).status, 200);
    // The demo logs the device's printers, marking the default one, once it has them.
    EXPECT_TRUE(tavrel::test::eventually([&] { return said("Bar, Kitchen (default)"); })) << lines();
    auto const ticket = call("POST", "/demo/print/ticket").parsed();
    EXPECT_EQ(ticket["targetPrinters"], json::parse(R"([{"deviceId":"device-7","name":"Kitchen"}])")) << ticket;
    ASSERT_TRUE(stream->wait_for_text(ticket.value("eventId", "?")));
    // Three user events: the introduction, the receipt, and now the ticket. A known device gets no
    // second introduction.
    EXPECT_EQ(user_events(stream->text()).size(), 3u) << "the ticket went out without an introduction";
    EXPECT_EQ(user_events(stream->text()).back()["data"].value("station", ""), "kitchen");
}

TEST_F(DemoTest, TheDeviceIdFileIsReadForEveryPrint)
{
    tavrel::test::TemporaryFolder folder;
    auto const file = folder.path() / "device-id";
    start({ .device_id_file = file, .printer_name = "Counter" });
    auto const token = sign_in();
    auto const stream = listen(token, 0);

    for (auto const* id : { "device-a", "device-b" }) {
        // The surrounding spaces and newline must be trimmed. Rewriting the file before each print
        // shows that it is read each time, not once at start.
        std::ofstream(file) << "  " << id << "\n";
        auto const sent = call("POST", "/demo/print/receipt").parsed();
        EXPECT_EQ(sent["targetPrinters"], json::array({ { { "deviceId", id }, { "name", "Counter" } } })) << sent;
    }
    // With a device id in the file, no print may go out without targets.
    EXPECT_FALSE(said("without target printers")) << lines();
}

TEST_F(DemoTest, TheControlPageShowsTheWaitingCodeAndItsButtonsSendAndComeBack)
{
    start();
    auto const user_code = request_device_code().value("user_code", "");
    auto const page = call("GET", "/");
    EXPECT_EQ(page.status, 200);
    for (auto const& part : { ">" + shown(user_code) + "<", std::string("action=\"/device/approve\""), std::string("<button>Send receipt</button>"),
             std::string("<button>Send ticket</button>") })
        EXPECT_NE(page.body.find(part), std::string::npos) << part << " is not on the page:\n" << page.body;

    // With back=/, the approval answers with a 303 redirect to the control page instead of a page
    // of its own.
    auto const approved = call("POST", "/device/approve", "user_code=" + user_code + "&back=%2F", form);
    EXPECT_EQ(approved.status, 303);
    // httplib's client hands over the Location header percent-decoded.
    EXPECT_EQ(approved.header("Location"), "/?message=Code " + shown(user_code) + " approved.");

    httplib::Headers browser = form;
    // An Accept header asking for HTML makes the print endpoint redirect to the control page with
    // its message, rather than answer with a JSON 409.
    browser.emplace("Accept", "text/html,application/xhtml+xml");
    auto const sent = call("POST", "/demo/print/receipt", "", browser);
    EXPECT_EQ(sent.status, 303);
    auto const location = sent.header("Location");
    EXPECT_TRUE(location.starts_with("/?message=No agent listens")) << location;
    auto const back = call("GET", "/?message=%3Cb%3Ehi");
    // The message from the query must be HTML-escaped, so the tag shows as text.
    EXPECT_NE(back.body.find("&lt;b&gt;hi"), std::string::npos) << "the message is shown as text";
}

} // namespace
