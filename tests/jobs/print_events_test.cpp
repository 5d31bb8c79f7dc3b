/*
 * Tests each step of print-event handling on its own and then whole jobs. The steps are reading
 * targetPrinters, taking the device head of a target's id, writing the status-report body,
 * resolving targets against scheduler queues and posting a report to the loopback service. The
 * whole-job tests drive handle_print_event and handle_user_event on emulated printers. The table
 * tests take rows whose name is both the test name and what PrintTo shows. Fixtures that need
 * printers rebuild the shared private scheduler's queues before every test. PrintEventFlow tests
 * call start() or make_services() before any event; handle_event() blocks until the job's task
 * ends, while the timing tests spawn the job and watch it run.
 */
#include <tavrel/jobs/print_events.h>

#include <tavrel/auth/device_id.h>
#include <tavrel/service_base/base64.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/receipt_printer/emulator.h>

#include "cups_environment.h"
#include "jobs_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <variant>
#include <vector>

namespace tavrel::jobs::test {
namespace {

using namespace std::chrono_literals;
using tavrel::test::eventually;
using tavrel::test::private_cupsd;

// Upper bound for waits on a printer's job and on the service's reports.
constexpr auto print_limit = 20s;
// The path reports for org-1 are posted to, used for counting and for scripting the service's
// answers.
constexpr std::string_view events_path = "/api/printers/org-1/events";
// The target marker that the fixture's new_lines() keeps in each line it returns.
constexpr std::string_view jobs_target = "[tavrel_printer_client_lib::jobs]";

// A log line of the jobs target as the fixture reads it back.
std::string line(std::string_view level, std::string_view message)
{
    return "[" + std::string(level) + "]" + std::string(jobs_target) + " " + std::string(message);
}

// gtest's name generator. Each name in a table must be unique and use only letters, digits and
// underscores.
template<typename Row>
std::string row_name(::testing::TestParamInfo<Row> const& info)
{
    return info.param.name;
}

// ---------------------------------------------------------------------------------------------
// Reading targetPrinters.

struct ReadRow {
    std::string name;
    std::string json;
    // Holds the expected targets when reading should succeed, or the exact error message when it
    // should fail.
    std::variant<std::vector<TargetPrinter>, std::string> expected; // the targets, or the message

    friend void PrintTo(ReadRow const& row, std::ostream* out) { *out << row.name; }
};

class ReadTargetPrinters : public ::testing::TestWithParam<ReadRow> { };

// On success the entries must match in number, order, device id and name. On refusal the reader's
// message must match character for character.
TEST_P(ReadTargetPrinters, GivesTheTargetsOrTheReadersMessage)
{
    auto const& row = GetParam();
    // Every row's json is valid JSON. What is tested is reading the parsed value, not parsing the
    // text.
    auto const read = read_target_printers(nlohmann::json::parse(row.json));
    if (auto const* targets = std::get_if<std::vector<TargetPrinter>>(&row.expected)) {
        ASSERT_TRUE(read) << row.json << " was refused: " << read.error();
        ASSERT_EQ(read->size(), targets->size()) << row.json;
        for (std::size_t i = 0; i < targets->size(); ++i) {
            EXPECT_EQ((*read)[i].device_id, (*targets)[i].device_id) << "entry " << i << " of " << row.json;
            EXPECT_EQ((*read)[i].name, (*targets)[i].name) << "entry " << i << " of " << row.json;
        }
    } else {
        // The streamed message is only built when the assertion fails, that is when read holds a
        // value, so read->size() can be called.
        ASSERT_FALSE(read) << row.json << " was read as " << read->size() << " target(s)";
        EXPECT_EQ(read.error(), std::get<std::string>(row.expected)) << row.json;
    }
}

using Targets = std::vector<TargetPrinter>;

// Entries are accepted as objects with keys in any order or as two-element [deviceId, name]
// arrays, and extra keys are ignored. Each refusal names what was found and what was expected:
// deviceId is reported missing before name, an array of three gives "invalid length 3", one of one
// gives "invalid length 1", and a string is quoted with JSON escapes.
INSTANTIATE_TEST_SUITE_P(Table, ReadTargetPrinters,
    ::testing::Values(
        ReadRow { "Objects", R"([{"deviceId":"d1","name":"Kitchen"},{"name":"Bar","deviceId":"d2::tab"}])",
            Targets { { "d1", "Kitchen" }, { "d2::tab", "Bar" } } },
        ReadRow { "TwoElementArrays", R"([["d1","Kitchen"],{"deviceId":"d2","name":"Bar"}])",
            Targets { { "d1", "Kitchen" }, { "d2", "Bar" } } },
        ReadRow { "ExtraKeysIgnored", R"([{"copies":2,"deviceId":"d1","name":"Kitchen","zone":null}])",
            Targets { { "d1", "Kitchen" } } },
        ReadRow { "EmptyArray", "[]", Targets {} },
        ReadRow { "Null", "null", "invalid type: null, expected a sequence" },
        ReadRow { "Boolean", "true", "invalid type: boolean `true`, expected a sequence" },
        ReadRow { "Integer", "5", "invalid type: integer `5`, expected a sequence" },
        ReadRow { "NegativeInteger", "-3", "invalid type: integer `-3`, expected a sequence" },
        ReadRow { "Float", "1.5", "invalid type: floating point `1.5`, expected a sequence" },
        ReadRow { "String", R"("x")", R"(invalid type: string "x", expected a sequence)" },
        ReadRow { "StringWithQuote", R"("a\"b")", R"(invalid type: string "a\"b", expected a sequence)" },
        // The string is quoted as the JSON writer writes it.
        ReadRow { "StringWithControls", R"("a\tb\u0001\u00e9")", "invalid type: string \"a\\tb\\u0001\xC3\xA9\", expected a sequence" },
        ReadRow { "Map", R"({"deviceId":"d1","name":"Kitchen"})", "invalid type: map, expected a sequence" },
        ReadRow { "EntryInteger", "[5]", "invalid type: integer `5`, expected struct TargetPrinter" },
        ReadRow { "EntryString", R"(["d1"])", R"(invalid type: string "d1", expected struct TargetPrinter)" },
        ReadRow { "LaterEntryNull", R"([{"deviceId":"d1","name":"Kitchen"},null])",
            "invalid type: null, expected struct TargetPrinter" },
        ReadRow { "MissingDeviceId", R"([{"name":"Kitchen"}])", "missing field `deviceId`" },
        ReadRow { "MissingName", R"([{"deviceId":"d1"}])", "missing field `name`" },
        ReadRow { "MissingBoth", R"([{}])", "missing field `deviceId`" },
        ReadRow { "NameNotText", R"([{"deviceId":"d1","name":5}])", "invalid type: integer `5`, expected a string" },
        ReadRow { "DeviceIdNull", R"([{"deviceId":null,"name":"Kitchen"}])", "invalid type: null, expected a string" },
        ReadRow { "ArrayNameNotText", R"([["d1",true]])", "invalid type: boolean `true`, expected a string" },
        ReadRow { "ArrayTooLong", R"([["d1","Kitchen","x"]])", "invalid length 3, expected fewer elements in array" },
        ReadRow { "ArrayTooShort", R"([["d1"]])", "invalid length 1, expected struct TargetPrinter with 2 elements" },
        ReadRow { "ArrayEmpty", "[[]]", "invalid length 0, expected struct TargetPrinter with 2 elements" }),
    row_name<ReadRow>);

// ---------------------------------------------------------------------------------------------
// Which targets are this device's.

struct HeadRow {
    // Row label.
    std::string name;
    // The target's deviceId as it arrives in a payload.
    std::string target_device_id;
    // Whether the head must equal this device's id.
    bool matches;

    friend void PrintTo(HeadRow const& row, std::ostream* out) { *out << row.name; }
};

class DeviceHead : public ::testing::TestWithParam<HeadRow> { };

// Only an exact, case-sensitive match of the text before the first "::" counts.
TEST_P(DeviceHead, OnlyTheTextBeforeTheFirstSeparatorNamesTheDevice)
{
    // The id this device has, compared against each target's head.
    constexpr std::string_view device = "a1b2-c3";
    auto const& row = GetParam();
    auto const head = device_head(row.target_device_id);
    // A mismatch prints the head that was found, so a failing row shows where the split fell.
    EXPECT_EQ(head == device, row.matches) << "\"" << row.target_device_id << "\" has the head \"" << head << "\"";
}

// "a1b2-c3::" still has the head a1b2-c3, while a single colon is no separator and "x::a1b2-c3"
// has the head x. Case differences, a leading blank and the empty id never match.
INSTANTIATE_TEST_SUITE_P(Table, DeviceHead,
    ::testing::Values(
        HeadRow { "Itself", "a1b2-c3", true },
        HeadRow { "WithSuffix", "a1b2-c3::till-2", true },
        HeadRow { "WithSeparatorAlone", "a1b2-c3::", true },
        HeadRow { "WithTwoSuffixes", "a1b2-c3::till::2", true },
        HeadRow { "OtherCase", "A1B2-C3", false },
        HeadRow { "AfterAnotherDevice", "x::a1b2-c3", false },
        HeadRow { "LeadingBlank", " a1b2-c3", false },
        HeadRow { "SingleColon", "a1b2-c3:till", false },
        HeadRow { "Empty", "", false }),
    row_name<HeadRow>);

// ---------------------------------------------------------------------------------------------
// The report's body.

struct BodyRow {
    // Row label.
    std::string name;
    // The orderId to put in the body.
    std::string order_id;
    // The printerName; the received report uses an empty one.
    std::string printer_name;
    // The status text, written as given.
    std::string status;
    // nullopt leaves the error member out. An empty string still writes "error":"".
    std::optional<std::string> error;
    // The exact body text expected.
    std::string expected;

    friend void PrintTo(BodyRow const& row, std::ostream* out) { *out << row.name; }
};

class PrintStatusBody : public ::testing::TestWithParam<BodyRow> { };

// The body must be compact, with sorted keys both in the envelope and in data.
TEST_P(PrintStatusBody, IsCompactWithSortedKeys)
{
    auto const& row = GetParam();
    // Converted to the string_view form the function takes. The view points into the row, which
    // outlives the call.
    auto const error = row.error ? std::optional<std::string_view>(*row.error) : std::nullopt;
    // Every row uses the same device id, dev-9, so only the row's own fields vary.
    EXPECT_EQ(print_status_body("dev-9", row.order_id, row.printer_name, row.status, error), row.expected);
}

// The Completed row's orderId is "unknown" and is written as is. A quote in a printer name is
// escaped as \" by the JSON writer.
INSTANTIATE_TEST_SUITE_P(Table, PrintStatusBody,
    ::testing::Values(
        BodyRow { "Received", "A-17", "", "received", std::nullopt,
            R"({"channel":"default","data":{"deviceId":"dev-9","orderId":"A-17","printerName":"","status":"received"},"event":"print.status"})" },
        BodyRow { "Printing", "A-17", "Kitchen", "printing", std::nullopt,
            R"({"channel":"default","data":{"deviceId":"dev-9","orderId":"A-17","printerName":"Kitchen","status":"printing"},"event":"print.status"})" },
        BodyRow { "Completed", "unknown", "Kitchen", "completed", std::nullopt,
            R"({"channel":"default","data":{"deviceId":"dev-9","orderId":"unknown","printerName":"Kitchen","status":"completed"},"event":"print.status"})" },
        BodyRow { "Failed", "A-17", "Kitchen", "failed", "Renderer did not respond in time",
            R"({"channel":"default","data":{"deviceId":"dev-9","error":"Renderer did not respond in time","orderId":"A-17","printerName":"Kitchen","status":"failed"},"event":"print.status"})" },
        BodyRow { "FailedWithEmptyError", "A-17", "Bar \"2\"", "failed", "",
            R"({"channel":"default","data":{"deviceId":"dev-9","error":"","orderId":"A-17","printerName":"Bar \"2\"","status":"failed"},"event":"print.status"})" }),
    row_name<BodyRow>);

// ---------------------------------------------------------------------------------------------
// Resolving targets to this device's printers, against the private scheduler.

constexpr std::string_view this_device = "dev-1";
// Nothing listens on port 9 of the loopback interface; resolution prints nothing.
constexpr char const* unused_device = "socket://127.0.0.1:9";

// Whether SetUp makes Front the scheduler's default or leaves no default at all.
enum class DefaultPrinter { Front, None };

// Row for resolution: the default setup, the targets given, and the printers expected in order.
struct ResolveRow {
    std::string name;
    DefaultPrinter default_printer;
    Targets targets;
    // Each resolved printer pairs the queue to print on with the requested name, which is set only
    // when the default stood in.
    std::vector<ResolvedPrinter> expected;

    friend void PrintTo(ResolveRow const& row, std::ostream* out) { *out << row.name; }
};

// Kitchen and Front exist in every row. Only the default changes.
class ResolveTargetPrinters : public ::testing::TestWithParam<ResolveRow> {
protected:
    void SetUp() override
    {
        auto& cupsd = private_cupsd();
        cupsd.remove_all_queues();
        cupsd.add_queue("Kitchen", { .device_uri = unused_device });
        cupsd.add_queue("Front", { .device_uri = unused_device });
        if (GetParam().default_printer == DefaultPrinter::Front)
            cupsd.set_default("Front");
        // Confirms the scheduler reports a default exactly when the row set one, so a resolution
        // failure cannot come from stale scheduler state.
        ASSERT_EQ(printer_access::default_printer_name().has_value(), GetParam().default_printer == DefaultPrinter::Front);
    }
};

// Failure text. For example, one fallback for Patio reads [ {Front for "Patio"} ].
std::string describe(std::vector<ResolvedPrinter> const& printers)
{
    std::string text = "[";
    for (auto const& printer : printers)
        text += " {" + printer.printer_name + (printer.requested_name ? " for \"" + *printer.requested_name + "\"" : "") + "}";
    return text + " ]";
}

// The result must match the expected list entry by entry, order included.
TEST_P(ResolveTargetPrinters, KeepsTargetOrderAndStandsTheDefaultInForMissingPrinters)
{
    auto const& row = GetParam();
    // Resolution asks the live scheduler which queues exist and which is the default.
    auto const resolved = resolve_target_printers(row.targets, this_device);
    EXPECT_EQ(resolved, row.expected) << "got " << describe(resolved) << ", expected " << describe(row.expected);
}

// A std::string copy of the id, so suffixes such as "::till" can be appended to it in the rows.
std::string const here(this_device);

// Targets are kept only when their head is exactly dev-1, and their order is kept. A name with no
// queue, including the empty name and a name differing only in case, becomes Front with the
// requested name recorded. Without a default such a target is dropped. Duplicate targets give
// duplicate entries.
INSTANTIATE_TEST_SUITE_P(Table, ResolveTargetPrinters,
    ::testing::Values(
        ResolveRow { "Present", DefaultPrinter::Front, { { here, "Kitchen" } }, { { "Kitchen", std::nullopt } } },
        ResolveRow { "MissingWithDefault", DefaultPrinter::Front, { { here + "::till", "Patio" } }, { { "Front", "Patio" } } },
        ResolveRow { "MissingWithoutDefaultDropped", DefaultPrinter::None, { { here, "Patio" }, { here, "Kitchen" } },
            { { "Kitchen", std::nullopt } } },
        ResolveRow { "DuplicatesKept", DefaultPrinter::Front, { { here, "Kitchen" }, { here + "::b", "Kitchen" } },
            { { "Kitchen", std::nullopt }, { "Kitchen", std::nullopt } } },
        ResolveRow { "EmptyNameFallsBack", DefaultPrinter::Front, { { here, "" } }, { { "Front", "" } } },
        ResolveRow { "NameMatchedExactly", DefaultPrinter::Front, { { here, "kitchen" } }, { { "Front", "kitchen" } } },
        ResolveRow { "OtherDevicesSkipped", DefaultPrinter::Front,
            { { "dev-2", "Kitchen" }, { "DEV-1", "Patio" }, { "x::dev-1", "Kitchen" }, { "", "Kitchen" } }, {} },
        ResolveRow { "MixedInTargetOrder", DefaultPrinter::Front,
            { { here, "Front" }, { "dev-2", "Kitchen" }, { here, "Patio" }, { here, "Kitchen" } },
            { { "Front", std::nullopt }, { "Front", "Patio" }, { "Kitchen", std::nullopt } } }),
    row_name<ResolveRow>);

// ---------------------------------------------------------------------------------------------
// The status report against the loopback service.

class ReportPrintStatus : public JobsTest {
protected:
    // The id contains a space, a colon and a non-ASCII letter. The events path built from it must
    // reach the service as the raw text "/api/printers/org 1:ü/events", as the failure test's path
    // shows.
    auth::OrganizationInfo const organization { "org 1:ü", "Noodle Bar", "noodle-bar" };

    // Signs in against the configured address and loads the session, as a running agent has it.
    std::string signed_in(std::optional<std::string> address = std::nullopt)
    {
        // Builds both services for the given address, or for the loopback service when none is
        // given.
        make_services(std::move(address));
        auto token = sign_in(organization);
        // Loads the stored session, as a running agent would have it before any report.
        run(auth->ensure_session_loaded());
        // Discards the lines written so far, so a test sees only the lines its report writes.
        new_lines();
        return token;
    }

    // Reports Kitchen printing for order A-17 with no error.
    void report_printing()
    {
        run(report_print_status(print, organization, "A-17", "Kitchen", "printing", std::nullopt));
    }
};

// Besides the body, this checks the method, the content type and the bearer token on the single
// request.
TEST_F(ReportPrintStatus, PostsTheBodyWithTheTokenToTheOrganizationsEventsPath)
{
    auto const token = signed_in();
    // run() blocks until the report's task ends, so the service has already recorded the request
    // when the checks below run.
    run(report_print_status(print, organization, "A-17", "Kitchen", "failed", "Paper out"));

    auto const reports = service->print_status_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].organization_id, organization.id);
    auto const device = auth::get_or_create_device_id(data_dir);
    // The body must be exactly print_status_body's text for the device id stored in the data
    // directory.
    EXPECT_EQ(reports[0].body, print_status_body(device, "A-17", "Kitchen", "failed", "Paper out"));

    // Exactly one request reached the organization's events path.
    auto const requests = service->requests("/api/printers/" + organization.id + "/events");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Compared without printing: a failure must not show the token.
    EXPECT_TRUE(requests[0].header("Authorization") == "Bearer " + token)
        << "the Authorization header does not carry the session's token";
    // A successful report writes no line of the jobs target.
    EXPECT_EQ(new_lines(), std::vector<std::string> {});
}

TEST_F(ReportPrintStatus, TextsInBrokenUtf8GoOutWithReplacementCharacters)
{
    // Printer names and error texts come from the printing system, which may hand over Latin-1
    // or a UTF-8 sequence cut short.
    signed_in();
    // The literal is split so that the hex escape stops before "che". Otherwise the following
    // letter c would be read as part of the escape.
    run(report_print_status(print, organization, "A-\xC3", "K\xFC" "che", "failed", "Papier \xE9puis\xE9"));

    auto const reports = service->print_status_reports();
    ASSERT_EQ(reports.size(), 1u) << "the report was lost";
    auto const device = auth::get_or_create_device_id(data_dir);
    auto const expected = nlohmann::json {
        { "channel", "default" },
        { "data",
            {
                { "deviceId", device },
                { "error", "Papier \uFFFDpuis\uFFFD" },
                { "orderId", "A-\uFFFD" },
                { "printerName", "K\uFFFDche" },
                { "status", "failed" },
            } },
        { "event", "print.status" },
    };
    // Each invalid byte must arrive as U+FFFD. dump() writes compact text with sorted keys, the
    // same form as a report body.
    EXPECT_EQ(reports[0].body, expected.dump());
    EXPECT_EQ(new_lines(), std::vector<std::string> {});
}

// Each report must read the device id again rather than keep the first one.
TEST_F(ReportPrintStatus, ReadsTheDeviceIdAfreshForEveryReport)
{
    signed_in();
    report_printing();
    // Removing the id file makes the next lookup create a new id, so the second report has to
    // carry a different value.
    std::filesystem::remove(data_dir / auth::device_id_file_name);
    report_printing();

    auto const reports = service->print_status_reports();
    ASSERT_EQ(reports.size(), 2u);
    auto const device_of = [](test_service::PrintStatusRecord const& record) {
        return nlohmann::json::parse(record.body)["data"]["deviceId"].get<std::string>();
    };
    // Different ids show the second report did not reuse the first one's value.
    EXPECT_NE(device_of(reports[0]), device_of(reports[1]));
    // The second id must be the one now stored in the data directory.
    EXPECT_EQ(device_of(reports[1]), auth::get_or_create_device_id(data_dir));
}

// How the report is set up to fail or to be skipped.
enum class ReportSetup { Refused, Unreachable, NoToken, NoBase };

struct ReportRow {
    std::string name;
    ReportSetup setup;
    std::size_t requests; // that reach the events path
    // A regex the only new log line must match. nullopt means no line at all.
    std::optional<std::string> line_pattern;

    friend void PrintTo(ReportRow const& row, std::ostream* out) { *out << row.name; }
};

class ReportPrintStatusFailure : public ReportPrintStatus, public ::testing::WithParamInterface<ReportRow> { };

// Whatever goes wrong, report_printing() must return normally, and the service must accept no
// report.
TEST_P(ReportPrintStatusFailure, IsLoggedOrSkippedAndNeverFails)
{
    auto const& row = GetParam();
    // The raw path the organization's id gives, used for scripting and for counting requests.
    std::string const path = "/api/printers/org 1:ü/events";
    std::string token;
    switch (row.setup) {
    case ReportSetup::Refused:
        token = signed_in();
        // The service answers 500, so the post is made and refused.
        service->script("POST", path, { .status = 500, .body = R"({"message":"boom"})" });
        break;
    // A service started and shut down again gives an address that is expected to refuse
    // connections.
    case ReportSetup::Unreachable: {
        auto gone = test_service::TestService::start();
        auto const address = gone->base_url();
        gone.reset();
        token = signed_in(address);
        break;
    }
    // No session is stored, so there is no token to send. The report is skipped without writing a
    // line.
    case ReportSetup::NoToken:
        make_services();
        run(auth->ensure_session_loaded());
        new_lines();
        break;
    case ReportSetup::NoBase:
        // An empty configured address leaves no API base URL, which the next line asserts, so
        // there is nowhere to post.
        token = signed_in("");
        ASSERT_FALSE(auth->api_base_url());
        break;
    }

    // The same printing report for every row.
    report_printing();

    // Only the Refused row reaches the path, with one request.
    EXPECT_EQ(service->requests(path).size(), row.requests);
    // No row may have its report accepted.
    EXPECT_EQ(service->print_status_reports().size(), 0u);
    auto const lines = new_lines();
    if (row.line_pattern) {
        ASSERT_EQ(lines.size(), 1u) << "expected one line like " << *row.line_pattern;
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(*row.line_pattern))) << lines[0] << "\ndoes not match\n" << *row.line_pattern;
    } else {
        EXPECT_EQ(lines, std::vector<std::string> {});
    }
    // Refused and Unreachable hold a token; neither row's error line may contain it.
    if (!token.empty()) {
        for (auto const& text : lines)
            EXPECT_EQ(text.find(token), std::string::npos) << "a log line carries the access token";
    }
}

// Unreachable allows several wordings of a connection failure. NoToken and NoBase expect no line.
INSTANTIATE_TEST_SUITE_P(Table, ReportPrintStatusFailure,
    ::testing::Values(
        ReportRow { "Refused", ReportSetup::Refused, 1,
            R"(\[ERROR\]\[tavrel_printer_client_lib::jobs\] \[print-jobs\] Failed to emit print status: HTTP 500 Internal Server Error)" },
        ReportRow { "Unreachable", ReportSetup::Unreachable, 0,
            R"(\[ERROR\]\[tavrel_printer_client_lib::jobs\] \[print-jobs\] Failed to emit print status: .*(Couldn't|Could not|Failed to) connect.*)" },
        ReportRow { "NoToken", ReportSetup::NoToken, 0, std::nullopt },
        ReportRow { "NoBase", ReportSetup::NoBase, 0, std::nullopt }),
    row_name<ReportRow>);

// ---------------------------------------------------------------------------------------------
// Whole jobs, awaited directly: three receipt printers behind the private scheduler, Front the
// default, and a page that answers with a small raster unless a test says otherwise.

constexpr std::uint32_t raster_width = 64;
// With raster_width 64 the small raster is 64 / 8 × 8 = 64 bytes.
constexpr std::uint32_t raster_height = 8;

// The same bytes every time. Echoing the request's jobId lets complete_render match the answer to
// its pending render.
RenderResult raster_for(nlohmann::json const& request)
{
    std::vector<std::uint8_t> bytes(raster_width / 8 * raster_height, 0x5a);
    return RenderRaster { request.at("jobId").get<std::string>(), service_base::encode_base64(bytes), raster_width, raster_height };
}

// Front, Kitchen and Bar emulators behind the private scheduler, with Front the default, and a
// page that answers every render with raster_for.
class PrintEventFlow : public JobsTest {
protected:
    std::unique_ptr<receipt_printer::Emulator> front = receipt_printer::Emulator::start();
    std::unique_ptr<receipt_printer::Emulator> kitchen = receipt_printer::Emulator::start();
    std::unique_ptr<receipt_printer::Emulator> bar = receipt_printer::Emulator::start();
    std::string device_id;
    std::string token;

    // Emulators start first because members are initialised before the constructor body runs. The
    // queues are rebuilt because the scheduler is shared.
    PrintEventFlow()
    {
        auto& cupsd = private_cupsd();
        cupsd.remove_all_queues();
        cupsd.add_queue("Front", { .device_uri = front->device_uri() });
        cupsd.add_queue("Kitchen", { .device_uri = kitchen->device_uri() });
        cupsd.add_queue("Bar", { .device_uri = bar->device_uri() });
        cupsd.set_default("Front");
        // A test may replace this answer, or set none, before or after start().
        page.set_answer(raster_for);
    }

    // The services, signed in with org-1 selected; the device id this agent reports.
    void start(PrintServiceSettings settings = short_waits())
    {
        // start() takes the settings so that a test can lengthen render_wait or print_wait first.
        make_services(std::nullopt, std::move(settings));
        // The token is kept; sign_in also selects org-1.
        token = sign_in();
        // The same id the agent reports, so targets built from it count as this device's.
        device_id = auth::get_or_create_device_id(data_dir);
        // Discards the lines written while starting up.
        new_lines();
    }

    // A payload that passes the organization check, carrying the given targets and orderId and one
    // item.
    nlohmann::json payload(nlohmann::json targets, nlohmann::json order_id = "A-17") const
    {
        return {
            { "organizationId", "org-1" },
            { "orderId", std::move(order_id) },
            { "targetPrinters", std::move(targets) },
            { "items", { { { "name", "Num pang" }, { "quantity", 2 } } } },
        };
    }

    // One target in object form.
    nlohmann::json target(std::string device, std::string name) const
    {
        return { { "deviceId", std::move(device) }, { "name", std::move(name) } };
    }

    // The expected data of one report of this device.
    nlohmann::json report(std::string printer, std::string status, std::optional<std::string> error = std::nullopt,
        std::string order_id = "A-17") const
    {
        // The error member is added only when given. nlohmann objects keep their keys sorted, so
        // the comparison is by content alone.
        nlohmann::json data {
            { "deviceId", device_id },
            { "orderId", std::move(order_id) },
            { "printerName", std::move(printer) },
            { "status", std::move(status) },
        };
        if (error)
            data["error"] = *error;
        return data;
    }

    // The data of every report the service accepted, in order; each body must have the report's form.
    std::vector<nlohmann::json> reports() const
    {
        // Only the data objects are returned, in the order the service recorded them.
        std::vector<nlohmann::json> data;
        for (auto const& record : service->print_status_reports()) {
            auto const body = nlohmann::json::parse(record.body);
            EXPECT_EQ(record.organization_id, "org-1");
            EXPECT_EQ(body.value("channel", ""), "default") << record.body;
            EXPECT_EQ(body.value("event", ""), "print.status") << record.body;
            data.push_back(body.value("data", nlohmann::json()));
        }
        return data;
    }

    // The new lines of the jobs target at level info and above: the printing layer adds debug
    // lines of its own, which the program does not write at its level.
    std::vector<std::string> printing_lines()
    {
        // Only DEBUG lines are dropped; INFO, WARN and ERROR stay.
        auto lines = new_lines();
        std::erase_if(lines, [](std::string const& text) { return text.starts_with("[DEBUG]"); });
        return lines;
    }

    // Blocks until handle_print_event's task ends. The slow-service test shows that this task also
    // waits for the reports.
    void handle_event(std::string event_name, nlohmann::json data)
    {
        // Each event takes the next number from the render queue, as the listener's events do.
        run(handle_print_event(print, std::move(event_name), std::move(data), print->render_queue.take_event_number()));
    }
};

// Who is signed in, and whether an organization is selected, when the event arrives.
enum class Session { SignedIn, NobodySignedIn, NoOrganization };

// Row for events that end before any report. expected_line is the only line the event may write.
struct EndRow {
    std::string name;
    Session session;
    std::string event_name;
    std::string payload;
    std::string expected_line;

    friend void PrintTo(EndRow const& row, std::ostream* out) { *out << row.name; }
};

class PrintEventEnd : public PrintEventFlow, public ::testing::WithParamInterface<EndRow> { };

// These events must end with their one line, with no report and no render.
TEST_P(PrintEventEnd, EndsWithItsLineBeforeAnyReport)
{
    auto const& row = GetParam();
    // Services are built without a session; each row then decides what to sign in.
    make_services();
    if (row.session != Session::NobodySignedIn)
        sign_in(row.session == Session::SignedIn ? std::optional(auth::OrganizationInfo { "org-1", "Noodle Bar", "noodle-bar" }) : std::nullopt);
    // Discards the lines written during setup.
    new_lines();

    // Each payload is valid JSON, and the event name decides the kind used in the line.
    handle_event(row.event_name, nlohmann::json::parse(row.payload));

    // Exactly one line is expected, so any further step of the job would show up here.
    EXPECT_EQ(new_lines(), std::vector<std::string> { row.expected_line });
    // No report may reach the events path.
    EXPECT_EQ(service->requests(events_path).size(), 0u) << "a report was sent";
    // No render may be requested.
    EXPECT_EQ(page.requests().size(), 0u) << "a render was requested";
}

// Its only target is on another device, so if the event got past the organization checks it would
// end with a received report alone.
constexpr char const* valid_payload = R"({"organizationId":"org-1","orderId":"A-17","targetPrinters":[{"deviceId":"elsewhere","name":"Kitchen"}]})";

// The kind is the text after "print.". A numeric organizationId counts as missing, a missing
// targetPrinters reads as null, and organizations are compared case-sensitively, with a mismatch
// logged at DEBUG.
INSTANTIATE_TEST_SUITE_P(Table, PrintEventEnd,
    ::testing::Values(
        EndRow { "NoOrganizationId", Session::SignedIn, "print.receipt", R"({"targetPrinters":[]})",
            line("WARN", "[print-jobs] receipt payload has no organizationId") },
        EndRow { "OrganizationIdNumber", Session::SignedIn, "print.receipt", R"({"organizationId":7,"targetPrinters":[]})",
            line("WARN", "[print-jobs] receipt payload has no organizationId") },
        EndRow { "PayloadNull", Session::SignedIn, "print.ticket", "null",
            line("WARN", "[print-jobs] ticket payload has no organizationId") },
        EndRow { "TargetsMissing", Session::SignedIn, "print.bill", R"({"organizationId":"org-1"})",
            line("WARN", "[print-jobs] Invalid bill targetPrinters: invalid type: null, expected a sequence") },
        EndRow { "TargetsMap", Session::SignedIn, "print.receipt", R"({"organizationId":"org-1","targetPrinters":{}})",
            line("WARN", "[print-jobs] Invalid receipt targetPrinters: invalid type: map, expected a sequence") },
        EndRow { "TargetEntryInteger", Session::SignedIn, "print.label", R"({"organizationId":"org-1","targetPrinters":[5]})",
            line("WARN", "[print-jobs] Invalid label targetPrinters: invalid type: integer `5`, expected struct TargetPrinter") },
        EndRow { "TargetWithoutName", Session::SignedIn, "print.receipt", R"({"organizationId":"org-1","targetPrinters":[{"deviceId":"d"}]})",
            line("WARN", "[print-jobs] Invalid receipt targetPrinters: missing field `name`") },
        EndRow { "NobodySignedIn", Session::NobodySignedIn, "print.receipt", valid_payload,
            line("WARN", "[print-jobs] No organization selected, skipping") },
        EndRow { "NoOrganizationSelected", Session::NoOrganization, "print.receipt", valid_payload,
            line("WARN", "[print-jobs] No organization selected, skipping") },
        EndRow { "OtherOrganization", Session::SignedIn, "print.receipt",
            R"({"organizationId":"org-2","targetPrinters":[{"deviceId":"elsewhere","name":"Kitchen"}]})",
            line("DEBUG", "[print-jobs] Event org mismatch: org-2 !== org-1") },
        EndRow { "OrganizationIdOtherCase", Session::SignedIn, "print.receipt",
            R"({"organizationId":"ORG-1","targetPrinters":[]})",
            line("DEBUG", "[print-jobs] Event org mismatch: ORG-1 !== org-1") }),
    row_name<EndRow>);

// Row for events whose targets resolve to no printer of this device.
struct ReceivedOnlyRow {
    std::string name;
    std::string targets;
    std::string order_id_json;
    // A non-string orderId, whether a number or null, is reported as "unknown".
    std::string reported_order_id;

    friend void PrintTo(ReceivedOnlyRow const& row, std::ostream* out) { *out << row.name; }
};

class PrintEventReceivedOnly : public PrintEventFlow, public ::testing::WithParamInterface<ReceivedOnlyRow> { };

// Received is reported, then the job warns that no printer matched, and no render is asked.
TEST_P(PrintEventReceivedOnly, ReportsReceivedThenFindsNoPrinter)
{
    auto const& row = GetParam();
    start();

    // The orderId is set from JSON text, so a row can give a number or null.
    handle_event("print.receipt", payload(nlohmann::json::parse(row.targets), nlohmann::json::parse(row.order_id_json)));

    // Only the received report goes out, carrying the orderId as reported.
    EXPECT_EQ(reports(), std::vector<nlohmann::json> { report("", "received", std::nullopt, row.reported_order_id) });
    // The only line is the warning that no printer matched.
    EXPECT_EQ(new_lines(), std::vector<std::string> { line("WARN", "[print-jobs] No matching printers for receipt") });
    // No render is asked when no printer matched.
    EXPECT_EQ(page.requests().size(), 0u);
}

// The two-element array form works for targets too; its target is on another device.
INSTANTIATE_TEST_SUITE_P(Table, PrintEventReceivedOnly,
    ::testing::Values(
        ReceivedOnlyRow { "AllTargetsOnOtherDevices",
            R"([{"deviceId":"other-device","name":"Kitchen"},["x::other","Front"]])", R"("A-17")", "A-17" },
        ReceivedOnlyRow { "EmptyTargets", "[]", R"("A-17")", "A-17" },
        ReceivedOnlyRow { "OrderIdNumber", "[]", "42", "unknown" },
        ReceivedOnlyRow { "OrderIdNull", "[]", "null", "unknown" }),
    row_name<ReceivedOnlyRow>);

// The Bar render fails while Kitchen and Front print. Every target is expected to end with its own
// final report.
TEST_F(PrintEventFlow, ThreePrintersWithTheSecondFailingReportEachInTurn)
{
    start();
    // Atomic because renders may be answered on different runtime threads.
    std::atomic<int> answered { 0 };
    page.set_answer([&](nlohmann::json const& request) -> std::optional<RenderResult> {
        // The second answer is the failure, and the expected reports show that it lands on Bar.
        if (++answered == 2)
            return RenderFailed { request.at("jobId").get<std::string>(), "Render returned no data" };
        return raster_for(request);
    });
    // Bar's id carries a "::till-2" suffix and still counts as this device.
    auto const data = payload({ target(device_id, "Kitchen"), target(device_id + "::till-2", "Bar"), target(device_id, "Front") });

    handle_event("print.receipt", data);

    // std::identity serves as data_of, since reports() already returns the data objects.
    EXPECT_EQ(in_print_order(reports(), std::identity {}), (std::vector<nlohmann::json> {
                             report("", "received"),
                             report("Kitchen", "printing"),
                             report("Kitchen", "completed"),
                             report("Bar", "printing"),
                             report("Bar", "failed", "Render returned no data"),
                             report("Front", "printing"),
                             report("Front", "completed"),
                         }));
    // Each print's line comes when it ends, and the prints end on their own.
    EXPECT_THAT(printing_lines(), ::testing::UnorderedElementsAre(
                                      line("INFO", "[print-jobs] receipt printed successfully on Kitchen"),
                                      line("ERROR", "[print-jobs] Failed to print receipt on Bar: Render returned no data"),
                                      line("INFO", "[print-jobs] receipt printed successfully on Front")));

    // One render per printer, each with its own job id and the whole payload.
    auto const requests = page.requests();
    // One request for each of the three printers.
    ASSERT_EQ(requests.size(), 3u);
    for (auto const& request : requests) {
        EXPECT_EQ(request.value("event", ""), "receipt");
        EXPECT_EQ(request.value("data", nlohmann::json()), data);
    }
    // Neighbouring requests must carry different job ids, so each answer reaches its own render.
    EXPECT_NE(requests[0]["jobId"], requests[1]["jobId"]);
    EXPECT_NE(requests[1]["jobId"], requests[2]["jobId"]);

    // Kitchen must receive its job.
    EXPECT_TRUE(kitchen->wait_for_jobs(1, print_limit));
    // Front must receive its job.
    EXPECT_TRUE(front->wait_for_jobs(1, print_limit));
    // Bar's render failed, so nothing may reach Bar.
    EXPECT_EQ(bar->jobs().size(), 0u) << "the printer whose render failed printed";
}

// Row for a name with no queue, such as Patio or the empty name.
struct FallbackRow {
    std::string name;
    std::string requested_name;

    friend void PrintTo(FallbackRow const& row, std::ostream* out) { *out << row.name; }
};

class PrintEventFallback : public PrintEventFlow, public ::testing::WithParamInterface<FallbackRow> { };

// The fallback notice must reach the page before the printing report is sent.
TEST_P(PrintEventFallback, TellsThePageBeforeThePrintingReport)
{
    auto const& row = GetParam();
    start();
    std::mutex mutex;
    std::vector<std::string> fallbacks;
    std::vector<std::size_t> reports_before;
    // Records how many reports the service had accepted at the moment the notice arrived.
    application->listen("printerFallback", [&](std::string const& json) {
        std::lock_guard lock(mutex);
        fallbacks.push_back(json);
        reports_before.push_back(service->print_status_reports().size());
    });

    // "print.ticket" gives the kind "ticket", which shows in the success line.
    handle_event("print.ticket", payload({ target(device_id, row.requested_name) }));

    // Compact and sorted, the form the listener hears.
    nlohmann::json const expected { { "fallbackName", "Front" }, { "requestedName", row.requested_name } };
    // The lock is held to the end of the test, so the listener cannot change the vectors during
    // the checks.
    std::lock_guard lock(mutex);
    EXPECT_EQ(fallbacks, std::vector<std::string> { expected.dump() });
    // The received report may still be on its way; the printing report must not have gone yet.
    ASSERT_EQ(reports_before.size(), 1u);
    // Zero or one report is allowed at that moment, which means the printing report had not gone
    // yet.
    EXPECT_LE(reports_before.front(), 1u) << "the printing report went before the page heard of the fallback";
    // The queue printed on is named in both the printing and the completed report.
    EXPECT_EQ(reports(), (std::vector<nlohmann::json> { report("", "received"), report("Front", "printing"), report("Front", "completed") }));
    // The warning names the requested printer, and the success line names Front.
    EXPECT_EQ(printing_lines(), (std::vector<std::string> {
                                    line("WARN", "[print-jobs] Target printer \"" + row.requested_name + "\" not found, using default"),
                                    line("INFO", "[print-jobs] ticket printed successfully on Front"),
                                }));
    // Front must receive its job.
    EXPECT_TRUE(front->wait_for_jobs(1, print_limit));
}

INSTANTIATE_TEST_SUITE_P(Table, PrintEventFallback,
    ::testing::Values(FallbackRow { "MissingPrinter", "Patio" }, FallbackRow { "EmptyName", "" }),
    row_name<FallbackRow>);

// Signing out in the middle of a job must not stop the print; it only drops the reports that
// remain.
TEST_F(PrintEventFlow, SignOutDuringAJobSkipsTheRemainingReportsButNotThePrint)
{
    auto settings = short_waits();
    // 20 s keeps the render pending long enough for the sign-out to happen first.
    settings.render_wait = 20s;
    start(settings);
    // Without an answer, the request is only recorded; the test answers it by hand below.
    page.set_answer(nullptr);
    // Spawned so the test can act while the job waits for its render.
    auto job = runtime().spawn(
        handle_print_event(print, "print.receipt", payload({ target(device_id, "Kitchen") }), print->render_queue.take_event_number()));

    // eventually polls until the request has been recorded.
    ASSERT_TRUE(eventually([&] { return page.requests().size() == 1; })) << "no render was requested";
    // The reports go out beside the job: the sign-out comes once the printing report is in.
    ASSERT_TRUE(service->wait_for_print_status_reports(2, print_limit)) << "reports: " << service->print_status_reports().size();
    // Ends the session while the render is still pending.
    run(auth->end_session());
    // Answers the recorded request by its jobId, which releases the job.
    complete_render(*print, raster_for(page.requests()[0]));

    // The job must end once the render is answered.
    ASSERT_TRUE(eventually([&] { return job.is_finished(); })) << "the job did not end";
    EXPECT_TRUE(kitchen->wait_for_jobs(1, print_limit)) << "the print did not go on";
    // The completed report is missing because there was no session left to send it with.
    EXPECT_EQ(reports(), (std::vector<nlohmann::json> { report("", "received"), report("Kitchen", "printing") }));
    // The success line is still written after the sign-out.
    EXPECT_EQ(printing_lines(), std::vector<std::string> { line("INFO", "[print-jobs] receipt printed successfully on Kitchen") });
}

// A printer that is switched off keeps its job waiting until the print wait runs out. The
// event's next printer neither waits for that nor for its report: it prints, and reports
// completed, while the first one still waits.
TEST_F(PrintEventFlow, ASwitchedOffPrinterHoldsUpNoOtherTargetOfTheEvent)
{
    // Started only to get an address. Once it is reset, nothing listens behind the Dark queue.
    auto off = receipt_printer::Emulator::start();
    private_cupsd().add_queue("Dark", { .device_uri = off->device_uri() });
    off.reset();
    auto settings = short_waits();
    // Far longer than every wait here, so Dark is still waiting when the test ends.
    settings.print_wait = 120s;
    start(settings);

    // Dark comes first in the targets, so a job that waited on each target in turn would hold
    // Kitchen back.
    auto job = runtime().spawn(handle_print_event(print, "print.receipt",
        payload({ target(device_id, "Dark"), target(device_id, "Kitchen") }), print->render_queue.take_event_number()));

    // Kitchen must print while Dark still waits.
    EXPECT_TRUE(kitchen->wait_for_jobs(1, print_limit)) << "the second printer did not print";
    // Four reports: received, both printing reports and Kitchen's completed. Dark's final report
    // has not come yet.
    ASSERT_TRUE(service->wait_for_print_status_reports(4, print_limit)) << "reports: " << service->print_status_reports().size();
    EXPECT_EQ(reports(), (std::vector<nlohmann::json> {
                             report("", "received"),
                             report("Dark", "printing"),
                             report("Kitchen", "printing"),
                             report("Kitchen", "completed"),
                         }));
    // The job must still be waiting on Dark's print.
    EXPECT_FALSE(job.is_finished()) << "the job ended before its switched-off printer's print did";
}

// The reports go out in order beside the job: a service that takes a minute to answer the
// received report holds up the later reports, not the print.
TEST_F(PrintEventFlow, AServiceSlowToTakeReportsHoldsUpNoPrint)
{
    // The service delays its answers below, not the start-up.
    start();
    // Every answer on the events path is delayed by 60 s, far beyond print_limit.
    service->script("POST", std::string(events_path), { .status = 200, .body = "{}", .delay = 60s });

    // Spawned because its reports will not finish within the test.
    auto job = runtime().spawn(handle_print_event(
        print, "print.receipt", payload({ target(device_id, "Kitchen") }), print->render_queue.take_event_number()));

    // The print must arrive within 20 s despite the delay.
    EXPECT_TRUE(kitchen->wait_for_jobs(1, print_limit)) << "the print waited for the report";
    // The single expected line is the success line.
    EXPECT_TRUE(eventually([&] { return printing_lines().size() == 1; })) << "the print did not end";
    // No report is accepted, because the later ones queue behind the delayed received report.
    EXPECT_EQ(reports(), std::vector<nlohmann::json> {}) << "a report overtook the received one";
    // The job must still be sending its reports.
    EXPECT_FALSE(job.is_finished()) << "the job ended before its reports were sent";
}

TEST_F(PrintEventFlow, StatusReportRefusedLeavesTheJobGoingOn)
{
    start();
    // Every post to the events path is scripted to get a 500.
    service->script("POST", std::string(events_path), { .status = 500, .body = "{}" });

    // Blocks until the job and its reports are done.
    handle_event("print.receipt", payload({ target(device_id, "Kitchen") }));

    // The refused received report is lost; the job still prints and reports the rest.
    EXPECT_EQ(reports(), (std::vector<nlohmann::json> { report("Kitchen", "printing"), report("Kitchen", "completed") }));
    // A single ERROR line shows that only the received report met the refusal, and it comes before
    // the success line.
    EXPECT_EQ(printing_lines(), (std::vector<std::string> {
                                    line("ERROR", "[print-jobs] Failed to emit print status: HTTP 500 Internal Server Error"),
                                    line("INFO", "[print-jobs] receipt printed successfully on Kitchen"),
                                }));
    // Kitchen must still receive its job.
    EXPECT_TRUE(kitchen->wait_for_jobs(1, print_limit));
}

// ---------------------------------------------------------------------------------------------
// The user-event callback: which event names become jobs.

realtime::UserEvent user_event(std::string name, nlohmann::json data)
{
    // Fixed id and channel; only the name and data vary between calls.
    realtime::UserEvent event;
    event.id = "ev-1";
    event.event = std::move(name);
    event.channel = "organization:org-1:printer";
    event.data = std::move(data);
    return event;
}

// Only exact, case-sensitive matches of the five print event names may start a job.
TEST_F(PrintEventFlow, OnlyTheFivePrintEventNamesStartJobs)
{
    // No sign-in is needed, because every job ends at the organizationId check.
    make_services();
    new_lines();
    // A payload without organizationId makes every job that starts say its kind at once.
    for (std::string name : { "Print.receipt", "PRINT.RECEIPT", "print.Receipt", "print.receipts", "print.receipt.x",
             "print.receipt ", " print.receipt", "print.", "print", "receipt", "print.status", "" })
        handle_user_event(print, user_event(name, nlohmann::json::object()));
    // The names from print_event_names must each start a job.
    for (auto name : print_event_names)
        handle_user_event(print, user_event(std::string(name), nlohmann::json::object()));

    std::vector<std::string> lines;
    // handle_user_event starts jobs without waiting for them, so lines are gathered over repeated
    // calls until five have arrived.
    auto const five_lines = [&] {
        auto more = new_lines();
        lines.insert(lines.end(), more.begin(), more.end());
        return lines.size() >= 5;
    };
    // Waits up to 10 s for the five lines.
    EXPECT_TRUE(eventually(five_lines, 10s)) << "only " << lines.size() << " job(s) started";
    // Sorted because the jobs may finish in any order. A sixth line, from a name that should not
    // start a job, would make the comparison fail.
    std::ranges::sort(lines);
    EXPECT_EQ(lines, (std::vector<std::string> {
                         line("WARN", "[print-jobs] bill payload has no organizationId"),
                         line("WARN", "[print-jobs] label payload has no organizationId"),
                         line("WARN", "[print-jobs] receipt payload has no organizationId"),
                         line("WARN", "[print-jobs] reprint payload has no organizationId"),
                         line("WARN", "[print-jobs] ticket payload has no organizationId"),
                     }));
}

// A reprint event runs a full job whose kind is reprint.
TEST_F(PrintEventFlow, ReprintEventPrintsAJobOfKindReprint)
{
    start();
    // Through the user-event callback, which starts the job without waiting for it.
    handle_user_event(print, user_event("print.reprint", payload({ target(device_id, "Kitchen") })));

    // Waits for all three reports, since the callback returned before the job ended.
    ASSERT_TRUE(service->wait_for_print_status_reports(3, print_limit)) << "reports: " << service->print_status_reports().size();
    // The usual reports: received, then printing and completed for Kitchen.
    EXPECT_EQ(reports(), (std::vector<nlohmann::json> { report("", "received"), report("Kitchen", "printing"), report("Kitchen", "completed") }));
    auto const requests = page.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The kind comes from the text after "print.".
    EXPECT_EQ(requests[0].value("event", ""), "reprint");
    // The success line names the kind "reprint".
    EXPECT_EQ(printing_lines(), std::vector<std::string> { line("INFO", "[print-jobs] reprint printed successfully on Kitchen") });
}

} // namespace
} // namespace tavrel::jobs::test
