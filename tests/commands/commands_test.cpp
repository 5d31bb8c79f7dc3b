#include <tavrel/commands/commands.h>

#include "command_app.h"
#include "cups_environment.h"
#include "deep_json.h"

#include <tavrel/auth/device_id.h>
#include <tavrel/commands/arguments.h>
#include <tavrel/commands/printers_json.h>
#include <tavrel/printer_access/spooler.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

// The command surface in a running application: every call goes through invoke_handler on the
// main thread as the shell delivers it, against the loopback service, the private CUPS scheduler,
// a private home and a stand-in browser (command_app.h).

namespace tavrel::commands {
namespace {

using nlohmann::json;
using test::AppSetup;
using test::Call;
using test::call_commands;
using test::described;

// Gives the whole describe() text of a rejection for an unreadable argument, so it can be compared
// directly with Answer::describe().
std::string invalid(std::string_view command, std::string_view key, std::string_view complaint)
{
    return "rejected " + shell::invalid_arguments_text(command, key, complaint);
}

// The missing-key case: the shell's complaint names the command and key, and invalid then wraps
// that complaint in the invalid-arguments text.
std::string missing(std::string_view command, std::string_view key)
{
    return invalid(command, key, shell::missing_key_complaint(command, key));
}

// One row of a table run in one application: the call and the answer it must get.
struct Row {
    Call call;
    // The full describe() text: "resolved <JSON>", "rejected <text>" or "not handled".
    std::string expected;
};

// Runs the rows' calls in one application and compares each answer with its row.
void expect_answers(std::vector<Row> const& rows, AppSetup const& setup = {})
{
    // The calls are gathered first because call_commands starts one application for the whole
    // list; answers come back in call order and are matched to rows by position.
    std::vector<Call> calls;
    for (auto const& row : rows)
        calls.push_back(row.call);
    auto outcome = call_commands(calls, setup);
    // ok() needs the child to exit with code 0 and at least one answer; a child stopped by its
    // time limit ends with code 3 and fails here, with the whole outcome printed.
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    // Checked before the loop, which indexes answers by row position and would otherwise read past
    // the end.
    ASSERT_EQ(outcome.answers.size(), rows.size()) << outcome.describe();
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(outcome.answers[i].describe(), rows[i].expected) << rows[i].call.command << " " << rows[i].call.arguments;
}

// --- Dispatch.

// Every command of the table is handled, inline ones answer inside the dispatch on the main
// thread and task ones later from the runtime; any other name, letter case included, is left to
// the shell.
TEST(Dispatch, PlacesEachCommandInlineOrInATask)
{
    // One name: whether invoke_handler must take it at all, and whether its answer must come
    // during the dispatch.
    struct Placement {
        Call call;
        bool handled;
        bool inline_answer;
    };
    // Every call uses the default "{}" arguments, so some handled commands may reject, which still
    // counts as handled. The last five rows differ from real names only by naming style, letter
    // case, a trailing space or being empty. They also expect during_dispatch to be true, because
    // a name left to the shell is answered during the dispatch.
    std::vector<Placement> const rows {
        { { "get_printers" }, true, true },
        { { "set_auto_start" }, true, true },
        { { "get_auto_start_enabled" }, true, true },
        { { "submit_render_result" }, true, true },
        { { "reconnect_realtime" }, true, true },
        { { "get_connection_status" }, true, true },
        { { "open_external_url" }, true, true },
        { { "get_device_id" }, true, true },
        { { "sync_printers" }, true, false },
        { { "get_session" }, true, false },
        { { "request_device_code" }, true, false },
        { { "poll_device_auth_status" }, true, false },
        { { "get_organizations" }, true, false },
        { { "get_selected_organization" }, true, false },
        { { "set_selected_organization" }, true, false },
        { { "clear_selected_organization" }, true, false },
        { { "sign_out" }, true, false },
        { { "print_test_page" }, true, false },
        { { "getPrinters" }, false, true },
        { { "Get_printers" }, false, true },
        { { "GET_SESSION" }, false, true },
        { { "get_printers " }, false, true },
        { { "" }, false, true },
    };
    // Built as in expect_answers, but the check below looks at kind and timing instead of the
    // answer's text.
    std::vector<Call> calls;
    for (auto const& row : rows)
        calls.push_back(row.call);
    auto outcome = call_commands(calls);
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    ASSERT_EQ(outcome.answers.size(), rows.size()) << outcome.describe();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& answer = outcome.answers[i];
        auto const& row = rows[i];
        // Any kind but NotHandled counts as handled, so Resolved and Rejected both pass.
        EXPECT_EQ(answer.kind != test::Answer::Kind::NotHandled, row.handled) << '"' << row.call.command << "\": " << answer.describe();
        // during_dispatch tells an inline command, answered on the main thread before
        // invoke_handler returned, from a task answered later.
        EXPECT_EQ(answer.during_dispatch, row.inline_answer)
            << '"' << row.call.command << "\" answered " << (answer.during_dispatch ? "inline" : "from a task") << ": " << answer.describe();
    }
}

// The first argument that cannot be read rejects the call with the shell's text, naming the key
// and the command; the complaint is the missing-key text or the JSON library's description.
TEST(Dispatch, RejectsTheFirstUnreadableArgument)
{
    // The key lookup is case-sensitive: "Enabled" counts as a missing "enabled". The truncated
    // text {"url": has seven characters, so the parser reports the end of input at column 8. Both
    // a result that is not an object and one whose members do not form a render result get the
    // same render_result_complaint. print_test_page accepts data as an object or as a two-element
    // array, and the three-element array is refused by its length.
    expect_answers({
        { { "set_auto_start", "{}" }, missing("set_auto_start", "enabled") },
        { { "set_auto_start", R"({"enabled":"yes"})" },
            invalid("set_auto_start", "enabled", "[json.exception.type_error.302] type must be boolean, but is string") },
        { { "set_auto_start", R"({"Enabled":true})" }, missing("set_auto_start", "enabled") },
        { { "open_external_url", R"({"url":5})" },
            invalid("open_external_url", "url", "[json.exception.type_error.302] type must be string, but is number") },
        { { "open_external_url", "[]" }, invalid("open_external_url", "url", "[json.exception.type_error.304] cannot use at() with array") },
        { { "open_external_url", "{\"url\":" },
            invalid("open_external_url", "url",
                "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing value - unexpected "
                "end of input; expected '[', '{', or a literal") },
        { { "poll_device_auth_status", "{}" }, missing("poll_device_auth_status", "deviceCode") },
        { { "set_selected_organization", R"({"organizationId":null})" },
            invalid("set_selected_organization", "organizationId", "[json.exception.type_error.302] type must be string, but is null") },
        { { "submit_render_result", "{}" }, missing("submit_render_result", "result") },
        { { "submit_render_result", R"({"result":[]})" }, invalid("submit_render_result", "result", render_result_complaint) },
        { { "submit_render_result", R"({"result":{"jobId":"j1","bitmapBase64":"","width":576.0,"height":1}})" },
            invalid("submit_render_result", "result", render_result_complaint) },
        { { "print_test_page", R"({"data":{"type":"receipt"}})" },
            invalid("print_test_page", "data", "missing field `payload` of struct PrintTestParams") },
        { { "print_test_page", R"({"data":["receipt",{},3]})" },
            invalid("print_test_page", "data", "invalid length 3, expected struct PrintTestParams with 2 elements") },
        // Commands that read no JSON member do not look at the arguments at all.
        { { "get_connection_status", "not JSON" }, R"(resolved {"status":"disconnected"})" },
    });
}

// Arguments that nest deeper than the agent can copy and write, or that carry a byte-order mark
// before the object, are refused like any text that does not parse: at the first JSON member the
// command reads, before any value is built.
TEST(Dispatch, RefusesOverDeepArgumentsAndAByteOrderMark)
{
    // The one complaint that every over-deep row expects, whichever command and key it reaches.
    std::string const too_deep = "JSON value nested deeper than 64 levels";
    // The byte-order mark row is refused even though the JSON after the mark is a valid object
    // with a valid url.
    std::vector<Row> rows {
        { { "open_external_url", "\xEF\xBB\xBF{\"url\":\"https://example.com/\"}" },
            invalid("open_external_url", "url", "a byte-order mark before the JSON value") },
        // With the arguments object and data, 65 levels.
        { { "print_test_page", R"({"data":{"type":"receipt","payload":)" + tavrel::test::nested_arrays(63) + "}}" },
            invalid("print_test_page", "data", too_deep) },
    };
    // Each depth from over_deep_depths gets four rows: data given as an object, data given as an
    // array, a render result, and an extra member that open_external_url never reads.
    for (auto depth : tavrel::test::over_deep_depths) {
        auto const deep = tavrel::test::nested_arrays(depth);
        rows.push_back({ { "print_test_page", R"({"data":{"type":"receipt","payload":)" + deep + "}}" },
            invalid("print_test_page", "data", too_deep) });
        // The array form of data reaches the same depth check as the object form.
        rows.push_back({ { "print_test_page", R"({"data":["receipt",)" + deep + "]}" }, invalid("print_test_page", "data", too_deep) });
        rows.push_back({ { "submit_render_result", R"({"result":)" + deep + "}" }, invalid("submit_render_result", "result", too_deep) });
        // The url itself is valid and only the unread "extra" member is too deep. The rejection
        // still names url, the first key the command reads, so the depth is checked over the whole
        // arguments text.
        rows.push_back({ { "open_external_url", R"({"url":"https://example.com/","extra":)" + deep + "}" },
            invalid("open_external_url", "url", too_deep) });
    }
    // All these rows run in one application, so a refused deep call must leave the next calls
    // unaffected.
    expect_answers(rows);
}

// Managed services are read in their place in the order: a missing one rejects the call before
// a later JSON member is looked at.
TEST(Dispatch, ReadsManagedServicesInTheirPlace)
{
    // Gives the rejection text for a call whose managed state the application was not given; key
    // is the state's name, such as autoStart, print or auth.
    auto missing_state = [](std::string_view command, std::string_view key) {
        return "rejected command " + std::string(command) + " needs the managed state `" + std::string(key)
            + "`, which the application does not hold";
    };
    // The "yes" argument would be rejected on its own, but the autoStart complaint comes first, so
    // the state is read before the enabled member. get_connection_status needs none of the
    // withheld states and still resolves.
    expect_answers(
        {
            { { "set_auto_start", R"({"enabled":"yes"})" }, missing_state("set_auto_start", "autoStart") },
            { { "get_auto_start_enabled" }, missing_state("get_auto_start_enabled", "autoStart") },
            { { "get_connection_status" }, R"(resolved {"status":"disconnected"})" },
        },
        { .manage_auto_start = false });
    // poll_device_auth_status with "{}" gets the print complaint, not the missing deviceCode text:
    // its print state is read before its argument.
    expect_answers(
        {
            { { "submit_render_result", R"({"result":[]})" }, missing_state("submit_render_result", "print") },
            { { "poll_device_auth_status", "{}" }, missing_state("poll_device_auth_status", "print") },
            { { "set_selected_organization", "{}" }, missing_state("set_selected_organization", "print") },
            { { "clear_selected_organization" }, missing_state("clear_selected_organization", "print") },
        },
        { .manage_print = false });
    // With print held but auth withheld, the same poll call now names auth. So both states come
    // before deviceCode, and these rows do not show which of the two is read first.
    expect_answers(
        {
            { { "poll_device_auth_status", "{}" }, missing_state("poll_device_auth_status", "auth") },
            { { "sync_printers" }, missing_state("sync_printers", "auth") },
            { { "get_device_id" }, missing_state("get_device_id", "auth") },
        },
        { .manage_auth = false });
}

// --- submit_render_result.

runtime::Task<void> wait_for_job_7(test::Scene& scene)
{
    // The pair's first half is stored under "job-7" among the print service's pending renders,
    // where submit_render_result looks the job up. The second half is the receiver, kept in the
    // scene until the inspect hook awaits it.
    auto channel = runtime::make_oneshot<jobs::RenderResult>();
    // insert_or_assign replaces any entry already waiting under the same job id.
    scene.print->pending_renders.with([&](auto& pending) { pending.insert_or_assign("job-7", std::move(channel.first)); });
    scene.waiting_render.emplace(std::move(channel.second));
    co_return;
}

runtime::Task<std::string> what_job_7_received(test::Scene& scene)
{
    // Awaited only after the last call, so by then the submitted result has been sent. An empty
    // value is reported as "nothing".
    auto received = co_await scene.waiting_render->receive();
    // Counted after delivery; the expected "pending 0" shows that handing over a result also
    // removes its job from the map.
    std::size_t const still_pending = scene.print->pending_renders.with([](auto& pending) { return pending.size(); });
    std::string text = "pending " + std::to_string(still_pending) + ", ";
    if (!received)
        co_return text + "nothing";
    // The result is either a raster or a failure, giving text such as "pending 0, raster job-7
    // AAAA 8x3".
    if (auto const* raster = std::get_if<jobs::RenderRaster>(&*received))
        co_return text + "raster " + raster->job_id + " " + raster->bitmap_base64 + " " + std::to_string(raster->width) + "x"
            + std::to_string(raster->height);
    co_return text + "failed " + std::get<jobs::RenderFailed>(*received).error;
}

TEST(SubmitRenderResult, HandsTheResultToTheWaitingRender)
{
    // This result carries bitmap data and also an error member; the expected raster shows that
    // here the error does not turn it into a failure.
    auto outcome = call_commands(
        { { "submit_render_result", R"({"result":{"jobId":"job-7","bitmapBase64":"AAAA","width":8,"height":3,"error":"x"}})" } },
        { .prepare = wait_for_job_7, .inspect = what_job_7_received });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    EXPECT_EQ(described(outcome.answers), std::vector<std::string> { "resolved null" });
    EXPECT_EQ(outcome.inspection, "pending 0, raster job-7 AAAA 8x3");
    // A delivered result must log nothing.
    EXPECT_EQ(outcome.log_lines, std::vector<std::string> {});
}

TEST(SubmitRenderResult, AnswersNullForAnUnknownJobAndWarns)
{
    // Neither job is pending, so each call still resolves null and logs one warning; the empty
    // jobId leaves the second line ending in a space. The second result, with empty data and zero
    // size, is read without complaint, unlike the 576.0 width row in the unreadable-argument
    // table.
    auto outcome = call_commands({
        { "submit_render_result", R"({"result":{"jobId":"job-8","error":"Render returned no data"}})" },
        { "submit_render_result", R"({"result":{"jobId":"","bitmapBase64":"","width":0,"height":0}})" },
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    EXPECT_EQ(described(outcome.answers), (std::vector<std::string> { "resolved null", "resolved null" }));
    EXPECT_EQ(outcome.log_lines, (std::vector<std::string> {
                                     "[WARN][tavrel_printer_client_lib::jobs] [print-jobs] Render result for unknown job job-8",
                                     "[WARN][tavrel_printer_client_lib::jobs] [print-jobs] Render result for unknown job ",
                                 }));
}

// --- open_external_url.

TEST(OpenExternalUrl, OpensOnlyWebAddressesInTheirNormalisedForm)
{
    // A relative path, an address without a scheme and an empty string all get "Bad scheme", and a
    // space in the host gets "Bad hostname". The next four parse but are refused by scheme, named
    // in lower case ("JavaScript" becomes "javascript"). Only the last two, http and https, are
    // opened: leading spaces are dropped and the space in the query is sent as %20.
    auto outcome = call_commands({
        { "open_external_url", R"({"url":"/sign-in"})" },
        { "open_external_url", R"({"url":"example.com"})" },
        { "open_external_url", R"({"url":""})" },
        { "open_external_url", R"({"url":"https://exa mple.com/"})" },
        { "open_external_url", R"({"url":"mailto:support@example.com"})" },
        { "open_external_url", R"({"url":"file:///etc/passwd"})" },
        { "open_external_url", R"x({"url":"JavaScript:alert(1)"})x" },
        { "open_external_url", R"({"url":"tavrelptc://auth/callback"})" },
        { "open_external_url", R"({"url":"HTTPS://Example.COM:443/device?code=AB CD"})" },
        { "open_external_url", R"({"url":"  Http://Example.com"})" },
    });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    EXPECT_EQ(described(outcome.answers), (std::vector<std::string> {
                                              "rejected Invalid URL: Bad scheme",
                                              "rejected Invalid URL: Bad scheme",
                                              "rejected Invalid URL: Bad scheme",
                                              "rejected Invalid URL: Bad hostname",
                                              "rejected Refusing to open mailto URL",
                                              "rejected Refusing to open file URL",
                                              "rejected Refusing to open javascript URL",
                                              "rejected Refusing to open tavrelptc URL",
                                              "resolved null",
                                              "resolved null",
                                          }));
    // The browser gets the parser's text: scheme and host lower-cased, default port dropped. The
    // two browsers run side by side and may write in either order.
    auto opened = outcome.opened_urls;
    std::ranges::sort(opened);
    EXPECT_EQ(opened, (std::vector<std::string> { "http://example.com/", "https://example.com/device?code=AB%20CD" }));
}

TEST(OpenExternalUrl, PassesTheOpenersFailureOn)
{
    auto outcome = call_commands({ { "open_external_url", R"({"url":"https://example.com/"})" } }, { .browser = false });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    EXPECT_EQ(described(outcome.answers),
        std::vector<std::string> { "rejected Operation not supported" });
    EXPECT_EQ(outcome.opened_urls, std::vector<std::string> {});
}

// --- get_printers.

// Nothing listens on port 9 of the loopback interface; nothing here prints.
constexpr char const* unused_device = "socket://127.0.0.1:9";

// Empties the scheduler before each test, so the queue counts below are exact.
class GetPrinters : public ::testing::Test {
protected:
    void SetUp() override { tavrel::test::private_cupsd().remove_all_queues(); }
};

TEST_F(GetPrinters, AnswersTheEnumerationAsRecordsInDeclaredOrder)
{
    auto& cupsd = tavrel::test::private_cupsd();
    // The quotes in the description check that the JSON escaping of the answer round-trips.
    cupsd.add_queue("Receipt", { .device_uri = unused_device, .info = "Front \"counter\"", .location = "Bar" });
    cupsd.add_queue("Kitchen", { .device_uri = unused_device, .shared = true });
    cupsd.add_queue("Paused", { .device_uri = unused_device });
    // A paused queue must report state "paused" below.
    cupsd.pause("Paused");
    cupsd.set_default("Kitchen");

    auto outcome = call_commands({ { "get_printers" } });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    ASSERT_EQ(outcome.answers.size(), 1u);
    ASSERT_EQ(outcome.answers[0].kind, test::Answer::Kind::Resolved) << outcome.answers[0].describe();

    // The test process enumerates the same private scheduler itself; printers_json of that list
    // must match the answer byte for byte.
    auto const enumerated = printer_access::list_local_printers();
    EXPECT_EQ(outcome.answers[0].payload, printers_json(enumerated));
    // ordered_json keeps the members in the order they were written, so the keys can be compared
    // with the declared order.
    auto const answer = nlohmann::ordered_json::parse(outcome.answers[0].payload);
    ASSERT_TRUE(answer.is_array());
    ASSERT_EQ(answer.size(), 3u) << answer.dump();
    // Thirteen members, in the order every printer record must list them.
    std::vector<std::string> const declared { "name", "systemName", "driverName", "uri", "portName", "processor", "dataType",
        "description", "location", "isDefault", "isShared", "state", "stateReasons" };
    std::vector<std::string> names;
    for (auto const& printer : answer) {
        std::vector<std::string> keys;
        for (auto const& [key, value] : printer.items())
            keys.push_back(key);
        EXPECT_EQ(keys, declared) << printer.dump();
        names.push_back(printer.value("name", ""));
    }
    std::vector<std::string> enumerated_names;
    for (auto const& printer : enumerated)
        enumerated_names.push_back(printer.name);
    // Records come in the enumeration's order, not sorted by name or default.
    EXPECT_EQ(names, enumerated_names);
    for (auto const& printer : answer) {
        auto const name = printer.value("name", "");
        // Only Kitchen, the queue set as default, may have isDefault true.
        EXPECT_EQ(printer.value("isDefault", false), name == "Kitchen") << printer.dump();
        if (name == "Receipt") {
            EXPECT_EQ(printer.value("description", "") + " / " + printer.value("location", ""), "Front \"counter\" / Bar");
        }
        if (name == "Paused") {
            EXPECT_EQ(printer.value("state", ""), "paused") << printer.dump();
        }
    }
}

TEST_F(GetPrinters, AnswersAnEmptyListWithoutPrinters)
{
    // SetUp left no queues, so the answer is an empty array rather than null or a rejection.
    auto outcome = call_commands({ { "get_printers" } });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    EXPECT_EQ(described(outcome.answers), std::vector<std::string> { "resolved []" });
}

// --- sync_printers.

class SyncPrinters : public ::testing::Test {
protected:
    // Two queues, so a successful sync reports synced 2 and a failed one reports failed 2.
    void SetUp() override
    {
        auto& cupsd = tavrel::test::private_cupsd();
        cupsd.remove_all_queues();
        cupsd.add_queue("Receipt", { .device_uri = unused_device });
        cupsd.add_queue("Kitchen", { .device_uri = unused_device });
    }
};

// The first two POSTs to the organization's printers path get 429; only the first carries
// X-RateLimit-Remaining 30. Later requests are no longer scripted and succeed.
runtime::Task<void> rate_limit_twice(test::Scene& scene)
{
    auto const path = "/api/printers/" + std::string(test::known_organization_id);
    // This header is why the first answer below carries retryAfter 30.
    scene.service.script("POST", path, { .status = 429, .body = "{}", .headers = { { "X-RateLimit-Remaining", "30" } } });
    scene.service.script("POST", path, { .status = 429, .body = "{}" });
    co_return;
}

runtime::Task<std::string> sync_user_agents(test::Scene& scene)
{
    std::string text;
    // One entry per request sent to the printers path; a request without the header is shown as
    // "no User-Agent".
    for (auto const& request : scene.service.requests("/api/printers/" + std::string(test::known_organization_id)))
        text += "[" + request.header("User-Agent").value_or("no User-Agent") + "]";
    co_return text;
}

TEST_F(SyncPrinters, NeedsASignedInUserAndAnOrganization)
{
    // The default setup stores no session; with a session but no selected organization, the next
    // check is reached.
    expect_answers({ { { "sync_printers" }, "rejected Not authenticated" } });
    expect_answers({ { { "sync_printers" }, "rejected No organization selected" } }, { .signed_in = true });
}

TEST_F(SyncPrinters, AnswersRateLimitMembersOnlyWhenSet)
{
    auto outcome = call_commands({ { "sync_printers" }, { "sync_printers" }, { "sync_printers" } },
        { .signed_in = true, .organization_selected = true, .prepare = rate_limit_twice, .inspect = sync_user_agents });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    // Three calls give three requests, one POST per sync. A rate-limited POST counts both queues
    // as failed, and retryAfter appears only when the service sent the header.
    EXPECT_EQ(described(outcome.answers), (std::vector<std::string> {
                                              R"(resolved {"success":false,"synced":0,"failed":2,"rateLimited":true,"retryAfter":30})",
                                              R"(resolved {"success":false,"synced":0,"failed":2,"rateLimited":true})",
                                              R"(resolved {"success":true,"synced":2,"failed":0})",
                                          }));
    // A client of the call's own, not the account service's with its User-Agent.
    EXPECT_EQ(outcome.inspection, "[no User-Agent][no User-Agent][no User-Agent]");
}

// --- The session and the organization.

runtime::Task<std::string> data_files(test::Scene& scene)
{
    // Reports whether the session file and the selected-organization file still exist in the
    // account data folder.
    std::string text;
    for (auto const* name : { "auth-session", "selected-organization" })
        text += std::string(name) + (std::filesystem::exists(scene.auth->data_dir() / name) ? " kept; " : " gone; ");
    co_return text;
}

TEST(Session, AnswersNullWhileNobodyIsSignedIn)
{
    // A selected-organization file without a session is not read.
    auto outcome = call_commands(
        {
            { "get_session" },
            { "get_selected_organization" },
            { "get_connection_status" },
            { "reconnect_realtime" },
            { "clear_selected_organization" },
            { "sign_out" },
        },
        { .organization_selected = true, .inspect = data_files });
    // The selected-organization file exists, yet get_selected_organization answers null, because
    // it is not read without a session.
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    EXPECT_EQ(described(outcome.answers), (std::vector<std::string> {
                                              "resolved null",
                                              "resolved null",
                                              R"(resolved {"status":"disconnected"})",
                                              "resolved null",
                                              "resolved null",
                                              "resolved null",
                                          }));
    // Even with nobody signed in, sign_out announces one sessionChanged with a null user.
    EXPECT_EQ(outcome.session_events, std::vector<std::string> { R"({"user":null})" });
    // Both files are gone after the calls, including the selected-organization file that the setup
    // wrote.
    EXPECT_EQ(outcome.inspection, "auth-session gone; selected-organization gone; ");
}

TEST(Session, AnswersTheSignedInUserAndOrganizations)
{
    auto outcome = call_commands(
        {
            { "get_session" },
            { "get_selected_organization" },
            { "get_organizations" },
            { "clear_selected_organization" },
            { "get_selected_organization" },
            { "set_selected_organization", R"({"organizationId":"org-9"})" },
            { "get_selected_organization" },
            { "sign_out" },
            { "get_session" },
        },
        { .signed_in = true, .organization_selected = true, .inspect = data_files });
    // The order shows that clear_selected_organization makes the next get answer null, and
    // set_selected_organization answers with the organization it selected.
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    std::string const organization = R"({"id":"org-9","name":"Noodle Bar","slug":"noodle-bar"})";
    EXPECT_EQ(described(outcome.answers), (std::vector<std::string> {
                                              R"(resolved {"id":"u7","name":"Sreyleak","email":"sreyleak@example.com"})",
                                              "resolved " + organization,
                                              "resolved [" + organization + "]",
                                              "resolved null",
                                              "resolved null",
                                              "resolved " + organization,
                                              "resolved " + organization,
                                              "resolved null",
                                              "resolved null",
                                          }));
    // Only sign_out emits sessionChanged; selecting or clearing an organization emits nothing.
    EXPECT_EQ(outcome.session_events, std::vector<std::string> { R"({"user":null})" });
    EXPECT_EQ(outcome.inspection, "auth-session gone; selected-organization gone; ");
}

runtime::Task<void> grant_device_code(test::Scene& scene)
{
    // The token endpoint answers the poll with the known user's token from the scene, so polling
    // signs that user in.
    scene.service.script("POST", "/api/auth/device/token", { .body = json { { "access_token", scene.token } }.dump() });
    co_return;
}

TEST(Session, DeviceSignInIsAnnouncedBeforeThePollAnswers)
{
    auto outcome = call_commands({ { "poll_device_auth_status", R"({"deviceCode":"dc-1"})" }, { "get_session" } },
        { .prepare = grant_device_code });
    // The poll answer embeds the user in member order id, name, email, while the sessionChanged
    // payload lists the same members alphabetically, so the two strings differ even though they
    // hold the same data.
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    std::string const user = R"({"id":"u7","name":"Sreyleak","email":"sreyleak@example.com"})";
    EXPECT_EQ(described(outcome.answers),
        (std::vector<std::string> { R"(resolved {"status":"authorized","user":)" + user + "}", "resolved " + user }));
    EXPECT_EQ(outcome.session_events,
        std::vector<std::string> { R"({"user":{"email":"sreyleak@example.com","id":"u7","name":"Sreyleak"}})" });
}

TEST(Session, DeviceCodeComesFromTheService)
{
    // Nothing is scripted, so this answer comes from the service's own device-code reply.
    auto outcome = call_commands({ { "request_device_code" } });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    ASSERT_EQ(outcome.answers.size(), 1u);
    ASSERT_EQ(outcome.answers[0].kind, test::Answer::Kind::Resolved) << outcome.answers[0].describe();
    auto const answer = nlohmann::ordered_json::parse(outcome.answers[0].payload);
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    // ordered_json keeps member order, so this checks that userCode is written first.
    EXPECT_EQ(answer.begin().key(), "userCode") << answer.dump();
    EXPECT_TRUE(answer.contains("deviceCode")) << answer.dump();
}

// --- Start at login and the device identifier.

runtime::Task<std::string> autostart_entry(test::Scene& scene)
{
    // The private home sits beside the account data folder, one level up from data_dir, and the
    // login entry lives under its .config/autostart.
    auto const entry = std::filesystem::path(scene.auth->data_dir()).parent_path() / "home" / ".config" / "autostart"
        / "biz.example.commandstest.desktop";
    co_return std::filesystem::exists(entry) ? "entry kept" : "entry gone";
}

TEST(AutoStart, SwitchesTheLoginEntryOfThePrivateHome)
{
    auto outcome = call_commands(
        {
            { "get_auto_start_enabled" },
            { "set_auto_start", R"({"enabled":true})" },
            { "set_auto_start", R"({"enabled":true})" },
            { "get_auto_start_enabled" },
            { "set_auto_start", R"({"enabled":false})" },
            { "get_auto_start_enabled" },
            { "set_auto_start", R"({"enabled":false})" },
            { "set_auto_start", R"({"enabled":true})" },
        },
        { .inspect = autostart_entry });
    // Enabling twice and disabling twice each resolve null, so repeating a state is not an error;
    // the final enable leaves the entry in place.
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    EXPECT_EQ(described(outcome.answers), (std::vector<std::string> {
                                              "resolved false",
                                              "resolved null",
                                              "resolved null",
                                              "resolved true",
                                              "resolved null",
                                              "resolved false",
                                              "resolved null",
                                              "resolved null",
                                          }));
    EXPECT_EQ(outcome.inspection, "entry kept");
}

runtime::Task<std::string> stored_device_id(test::Scene& scene)
{
    // Called after both calls, it must find the identifier already stored and return it instead of
    // creating a new one.
    co_return auth::get_or_create_device_id(scene.auth->data_dir());
}

TEST(DeviceId, IsStableAndStored)
{
    auto outcome = call_commands({ { "get_device_id" }, { "get_device_id" } }, { .inspect = stored_device_id });
    ASSERT_TRUE(outcome.ok()) << outcome.describe();
    ASSERT_EQ(outcome.answers.size(), 2u);
    auto const first = outcome.answers[0].describe();
    // A version-4 UUID in lower-case hex: the third group starts with 4, and the fourth starts
    // with 8, 9, a or b.
    static std::regex const uuid_answer(R"(resolved "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
    EXPECT_TRUE(std::regex_match(first, uuid_answer)) << first;
    EXPECT_EQ(outcome.answers[1].describe(), first);
    // The stored identifier must equal the one the command answered.
    EXPECT_EQ("resolved \"" + outcome.inspection + "\"", first);
}

// --- print_test_page.

class PrintTestPage : public ::testing::Test {
protected:
    // Each print test starts with no queues and no default.
    void SetUp() override { tavrel::test::private_cupsd().remove_all_queues(); }
};

// The page's side: every printRender is answered with a failure through submit_render_result,
// as the renderer does when it cannot draw.
runtime::Task<void> page_that_cannot_render(test::Scene& scene)
{
    // The handle is copied into both lambdas, so they do not refer to the scene.
    auto app = scene.app;
    scene.app.listen("printRender", [app](std::string const& payload) {
        // Each printRender event carries the job id that the waiting print_test_page call
        // registered.
        auto const job_id = json::parse(payload).value("jobId", "");
        // invoke_handler is called on the main thread, as the shell delivers calls.
        app.run_on_main_thread([app, job_id] {
            // The responder throws the answer away; the failure reaches the print_test_page call
            // through its pending render, not through this answer.
            shell::InvokeCall call { "submit_render_result",
                json { { "result", { { "jobId", job_id }, { "error", "Render returned no data" } } } }.dump(), "main", app.core(),
                shell::Responder([](bool, std::string) { }) };
            invoke_handler(call);
        });
    });
    co_return;
}

TEST_F(PrintTestPage, NeedsADefaultPrinter)
{
    tavrel::test::private_cupsd().add_queue("Receipt", { .device_uri = unused_device });
    // A queue exists but none is the default. The 62-level payload passes the depth check, unlike
    // the 63-level one in the deep-argument table, and reaches the same default-printer rejection.
    expect_answers({
        { { "print_test_page", R"({"data":{"type":"receipt","payload":{}}})" }, "rejected No default printer" },
        // With the arguments object and data, the 64 levels that every reader takes.
        { { "print_test_page", R"({"data":{"type":"receipt","payload":)" + tavrel::test::nested_arrays(62) + "}}" },
            "rejected No default printer" },
    });
}

TEST_F(PrintTestPage, AnswersThePagesRenderFailure)
{
    auto& cupsd = tavrel::test::private_cupsd();
    cupsd.add_queue("Receipt", { .device_uri = unused_device });
    cupsd.set_default("Receipt");
    // Data is given in array form. The page's failure text, sent through submit_render_result,
    // becomes the rejection of print_test_page.
    expect_answers({ { { "print_test_page", R"({"data":["ticket",{"title":"Test"}]})" }, "rejected Render returned no data" } },
        { .prepare = page_that_cannot_render });
}

} // namespace
} // namespace tavrel::commands
