/*
 * Tests for the print-jobs listener: restarting it against the session starts, replaces or stops
 * the realtime client, and connection status changes become log lines, "connectionStatusChanged"
 * events and tray refreshes. Each test builds the services through the JobsTest fixture, usually
 * via Listener::start, which must come before restart_and_connect because it creates the services
 * and starts recording events. Calls to new_lines drop what was logged so far, so later
 * expectations see only the lines from the step under test. The parameterised suites check which
 * channel and stream address the listener uses, given the session and the REALTIME_* environment.
 */
#include <tavrel/jobs/print_service.h>

#include <tavrel/service_base/url.h>
#include <tavrel/jobs/print_events.h>
#include <tavrel/runtime/notify.h>

#include "address_forms.h"
#include "jobs_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::jobs::test {
namespace {

using realtime::ConnectionStatus;
using tavrel::test::eventually;

// Upper bound for every wait on requests, live streams, events and tray refreshes in this file.
constexpr auto connect_limit = 10s;
// Channel expected after signing in with the default organization "org-1", in the same
// "organization:<id>:printer" form that the channel rows expect.
std::string const organization_channel = "organization:org-1:printer";

// Builds a whole Info-level line in the fixture's log format, so that expectations compare
// complete lines rather than substrings.
std::string info(std::string_view message)
{
    return jobs_line(log::Level::Info, message);
}

std::string status_payload(std::string_view wire)
{
    // Event body for one status, using the lowercase wire name: "connected" gives
    // {"status":"connected"}.
    return R"({"status":")" + std::string(wire) + R"("})";
}

using ::tavrel::test::ScopedEnvironment;

// A listener that connects and then holds its stream: no idle reconnects during a test, and the
// service's keep-alive lines let it notice a connection the agent closed.
PrintServiceSettings held_connection()
{
    auto settings = short_waits();
    settings.realtime_timings.head_timeout = 5s;
    // Sixty seconds is well beyond connect_limit of ten, so a test ends long before the idle
    // timeout could fire.
    settings.realtime_timings.idle_timeout = 60s;
    return settings;
}

class Listener : public JobsTest {
protected:
    // Builds the services, signed in (with the default organization) when asked, and records the
    // status events from the start.
    void start(bool signed_in = true)
    {
        // Set before make_services so that the first stream the listener opens already carries
        // 50ms keep-alive lines.
        service->set_stream_keep_alive(50ms);
        make_services(std::nullopt, held_connection());
        if (signed_in)
            sign_in();
        // Recording starts after sign-in, so status_events holds only the payloads emitted by
        // later steps, in order.
        events.record(*application, "connectionStatusChanged");
    }

    // Restarts the listener and waits until the client it started is connected and both of its
    // status changes are through: the tray refresh is the last step of each, after the restart's
    // own one.
    void restart_and_connect()
    {
        // One more stream request than the service has seen so far.
        auto const connects = service->requests("/api/realtime").size() + 1;
        // A restart refreshes the tray once and so does each of its Connecting and Connected
        // changes, hence +3: from a fresh start with 0 refreshes the target is 3, and a second
        // call raises it to 6.
        auto const refreshes = tray_count() + 3;
        run(restart_listener(print));
        // An ASSERT here leaves only this helper; the calling test carries on and reports the
        // failure.
        ASSERT_TRUE(service->wait_for_requests("/api/realtime", connects, connect_limit));
        ASSERT_TRUE(eventually([&] { return tray_count() >= refreshes; }, connect_limit))
            << "the listener did not connect; tray refreshes " << tray_count() << ", expected " << refreshes;
        // Checked only after the refresh count is reached, because the tray refresh is the last
        // step of the Connected change.
        ASSERT_EQ(connection_status(*print), ConnectionStatus::Connected);
    }

    int tray_count()
    {
        return application->tray_refreshes();
    }

    std::vector<std::string> status_events() const { return events.payloads("connectionStatusChanged"); }
};

TEST_F(Listener, SignOutWhileConnectedStopsTheListener)
{
    start();
    restart_and_connect();
    // One live stream on the organization channel shows the connection is held on the service side
    // before sign-out is tested.
    ASSERT_TRUE(service->wait_for_live_streams(organization_channel, 1, connect_limit));
    EXPECT_EQ(new_lines(), (std::vector<std::string> {
                               info(R"([print-jobs] Starting listener on channel "organization:org-1:printer")"),
                               info("[print-jobs] Realtime connection status: Connecting"),
                               info("[print-jobs] Realtime connection status: Connected"),
                           }));

    run(auth->end_session());
    // A restart after the session ends is what stops the client; ending the session alone does not
    // appear among the expected lines.
    run(restart_listener(print));

    EXPECT_EQ(new_lines(), (std::vector<std::string> {
                               info("[print-jobs] Stopped listener"),
                               info("[print-jobs] Realtime connection status: Disconnected"),
                           }));
    EXPECT_EQ(status_events(), (std::vector<std::string> {
                                   status_payload("connecting"), status_payload("connected"), status_payload("disconnected") }));
    EXPECT_EQ(connection_status(*print), ConnectionStatus::Disconnected);
    // The listener slot is emptied, not just the status reset.
    EXPECT_FALSE(print->listener.with([](auto const& slot) { return slot.has_value(); }));
    // The service-side count dropping to zero shows the client's connection actually closed.
    EXPECT_TRUE(service->wait_for_live_streams(organization_channel, 0, connect_limit))
        << "the stopped client still holds " << service->live_stream_count(organization_channel) << " connection(s)";
    // Two restarts and three status changes.
    EXPECT_EQ(tray_count(), 5);
}

TEST_F(Listener, RestartWhileSignedOutWithNothingRunningIsQuiet)
{
    start(false);
    // Signed out with an empty slot: the restart does nothing visible except one tray refresh.
    run(restart_listener(print));

    EXPECT_EQ(new_lines(), std::vector<std::string> {});
    EXPECT_EQ(status_events(), std::vector<std::string> {});
    // Status was already Disconnected, so no change is reported and no event is emitted.
    EXPECT_EQ(connection_status(*print), ConnectionStatus::Disconnected);
    EXPECT_TRUE(service->requests("/api/realtime").empty());
    // The restart's own refresh is the only one: 1.
    EXPECT_EQ(tray_count(), 1);
}

TEST_F(Listener, RestartWhileSignedInReplacesTheClient)
{
    start();
    restart_and_connect();
    // Drops the first start's lines so that only the second restart is compared.
    new_lines();

    restart_and_connect();
    // Replacing a running client logs no "Stopped listener" line, only the new start and its two
    // status changes.
    EXPECT_EQ(new_lines(), (std::vector<std::string> {
                               info(R"([print-jobs] Starting listener on channel "organization:org-1:printer")"),
                               info("[print-jobs] Realtime connection status: Connecting"),
                               info("[print-jobs] Realtime connection status: Connected"),
                           }));
    EXPECT_EQ(status_events(), (std::vector<std::string> {
                                   status_payload("connecting"), status_payload("connected"),
                                   status_payload("connecting"), status_payload("connected") }));
    // Back to exactly one live stream: the replaced client's connection closed when the new one
    // opened.
    EXPECT_TRUE(service->wait_for_live_streams(organization_channel, 1, connect_limit))
        << "live connections: " << service->live_stream_count(organization_channel);
    EXPECT_EQ(service->requests("/api/realtime").size(), 2u);
    // Two restarts at three refreshes each: 6.
    EXPECT_EQ(tray_count(), 6);
}

TEST_F(Listener, ManualReconnectEndsTheConnectionAndConnectsAgain)
{
    start();
    restart_and_connect();
    new_lines();

    manual_reconnect(*print);
    // A second stream request shows the same listener connected again.
    ASSERT_TRUE(service->wait_for_requests("/api/realtime", 2, connect_limit));
    // Four events means connecting and connected from the start, plus at least one more change and
    // the final connected.
    ASSERT_TRUE(eventually([&] { return status_events().size() == 4; }, connect_limit)) << status_events().size();
    EXPECT_EQ(status_events().back(), status_payload("connected"));
    auto const lines = new_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), info("[print-jobs] Manual reconnect requested"));
    // A manual reconnect goes through the running client; it does not stop the listener.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), info("[print-jobs] Stopped listener")), 0);
}

TEST_F(Listener, RepeatedStatusIsReportedOnce)
{
    // Signed out, so nothing starts and only the direct status reports below change the state.
    start(false);
    // The service starts disconnected, so the first report changes nothing.
    for (auto status : { ConnectionStatus::Disconnected, ConnectionStatus::Connecting, ConnectionStatus::Connecting,
             ConnectionStatus::Connected, ConnectionStatus::Connected, ConnectionStatus::Error, ConnectionStatus::Error,
             ConnectionStatus::Disconnected })
        on_connection_status(*print, status);

    // Eight reports with repeats collapse to four changes, and each change gives exactly one line,
    // one event and one tray refresh: 4.
    EXPECT_EQ(new_lines(), (std::vector<std::string> {
                               info("[print-jobs] Realtime connection status: Connecting"),
                               info("[print-jobs] Realtime connection status: Connected"),
                               info("[print-jobs] Realtime connection status: Error"),
                               info("[print-jobs] Realtime connection status: Disconnected"),
                           }));
    EXPECT_EQ(status_events(), (std::vector<std::string> {
                                   status_payload("connecting"), status_payload("connected"),
                                   status_payload("error"), status_payload("disconnected") }));
    EXPECT_EQ(tray_count(), 4);
}

// A stand-in for a running client: a task that ends when its reconnect signal fires.
struct WaitingClient {
    // Shared with the ListenerHandle placed in the slot, so a manual reconnect fires the very
    // signal this task waits on.
    std::shared_ptr<realtime::ReconnectSignal> signal = std::make_shared<realtime::ReconnectSignal>();
    // Shared so the test can read it after the task has ended or been aborted.
    std::shared_ptr<std::atomic<bool>> woken = std::make_shared<std::atomic<bool>>(false);

    runtime::TaskHandle spawn(runtime::Runtime& runtime) const
    {
        // Taken as coroutine parameters rather than lambda captures: the lambda object dies after
        // this call, while parameters are copied into the coroutine frame and live as long as the
        // task.
        return runtime.spawn([](std::shared_ptr<realtime::ReconnectSignal> signal, std::shared_ptr<std::atomic<bool>> woken) -> runtime::Task<void> {
            // Only a fired signal sets woken; an aborted task leaves it false.
            co_await signal->wait();
            *woken = true;
        }(signal, woken));
    }
};

TEST_F(Listener, ManualReconnectSignalsTheListenerInTheSlot)
{
    start(false);
    WaitingClient client;
    auto task = client.spawn(runtime());
    print->listener.set(ListenerHandle(task, client.signal));

    manual_reconnect(*print);
    // Waits with the default limit of eventually.
    EXPECT_TRUE(eventually([&] { return client.woken->load(); })) << "the signal did not reach the client";
    EXPECT_EQ(new_lines(), std::vector<std::string> { info("[print-jobs] Manual reconnect requested") });
}

TEST_F(Listener, ManualReconnectWithoutListenerOnlyLogs)
{
    start(false);
    manual_reconnect(*print);

    EXPECT_EQ(new_lines(), std::vector<std::string> { info("[print-jobs] Manual reconnect requested") });
    EXPECT_EQ(status_events(), std::vector<std::string> {});
    // Manual reconnect refreshes the tray only through status changes, and here there are none.
    EXPECT_EQ(tray_count(), 0);
}

TEST_F(Listener, DroppingOrReplacingTheHandleAbortsItsTask)
{
    start(false);
    WaitingClient first;
    WaitingClient second;
    auto first_task = first.spawn(runtime());
    auto second_task = second.spawn(runtime());

    print->listener.set(ListenerHandle(first_task, first.signal));
    // Setting a new handle drops the first, which must abort its task.
    print->listener.set(ListenerHandle(second_task, second.signal));
    EXPECT_TRUE(eventually([&] { return first_task.is_finished(); })) << "the replaced client still runs";
    EXPECT_FALSE(second_task.is_finished());

    // Emptying the slot aborts the remaining task.
    print->listener.set(std::nullopt);
    EXPECT_TRUE(eventually([&] { return second_task.is_finished(); })) << "the dropped client still runs";
    // Both still false: the tasks ended by abort, not by their signals firing.
    EXPECT_FALSE(first.woken->load());
    EXPECT_FALSE(second.woken->load());
}

TEST_F(Listener, WithoutApiBaseTheRunningClientIsLeftAlone)
{
    // An empty API base leaves auth without an API base URL, which the ASSERT on the next line
    // confirms.
    make_services(std::string());
    ASSERT_FALSE(auth->api_base_url());
    sign_in();
    events.record(*application, "connectionStatusChanged");
    // Pretends a client is already connected, so the test can show that the restart leaves this
    // state untouched.
    on_connection_status(*print, ConnectionStatus::Connected);
    new_lines();
    WaitingClient client;
    auto task = client.spawn(runtime());
    print->listener.set(ListenerHandle(task, client.signal));

    // With no API base the restart only logs an error at Error level; it neither stops the client
    // in the slot nor changes the status.
    run(restart_listener(print));

    EXPECT_EQ(new_lines(), std::vector<std::string> {
                               jobs_line(log::Level::Error, "[print-jobs] API_URL is not configured; listener not started") });
    EXPECT_FALSE(task.is_finished()) << "the running client was stopped";
    EXPECT_TRUE(print->listener.with([](auto const& slot) { return slot.has_value(); }));
    EXPECT_EQ(connection_status(*print), ConnectionStatus::Connected);
    // Only the pre-set Connected change is recorded; the restart adds nothing.
    EXPECT_EQ(status_events(), std::vector<std::string> { status_payload("connected") });
}

// --- Where the listener connects: channel and stream address, from the session and environment.

struct ChannelRow {
    // Also the test-name suffix, through the name generator of the instantiation.
    std::string name;
    // Signs in with organization "abc" when true, with no organization otherwise.
    bool with_organization;
    std::optional<std::string> realtime_channel; // REALTIME_CHANNEL, unset when empty
    // Channel expected both in the start line and, percent-encoded, as the first query parameter.
    std::string channel;
};

class ListenerChannel : public Listener, public ::testing::WithParamInterface<ChannelRow> { };

TEST_P(ListenerChannel, StartsOnTheExpectedChannel)
{
    auto const& row = GetParam();
    // Unset so that the stream goes to the default /api/realtime at the service.
    ScopedEnvironment realtime_url("REALTIME_API_URL", std::nullopt);
    ScopedEnvironment realtime_channel("REALTIME_CHANNEL", row.realtime_channel);
    make_services(std::nullopt, held_connection());
    if (row.with_organization)
        sign_in(auth::OrganizationInfo { "abc", "Noodle Bar", "noodle-bar" });
    else
        sign_in(std::nullopt);

    run(restart_listener(print));
    ASSERT_TRUE(service->wait_for_requests("/api/realtime", 1, connect_limit));
    // Emptying the slot aborts the client once its first request has arrived, so it does not keep
    // connecting.
    print->listener.set(std::nullopt);

    EXPECT_EQ(new_lines().front(), info(fmt::format(R"([print-jobs] Starting listener on channel "{}")", row.channel)));
    auto const query = service->requests("/api/realtime").front().query;
    // For example "organization:abc:printer" must appear as "organization%3Aabc%3Aprinter",
    // followed by "&" because more parameters come after the channel.
    auto const expected_start = "channel=" + service_base::percent_encode(row.channel) + "&";
    EXPECT_TRUE(query.starts_with(expected_start)) << "query " << query << ", expected it to start with " << expected_start;
}

// An organization wins over REALTIME_CHANNEL; without one, a valid REALTIME_CHANNEL is used as
// given, even when empty, and a non-UTF-8 value falls back to "print".
INSTANTIATE_TEST_SUITE_P(Rows, ListenerChannel,
    ::testing::Values(
        ChannelRow { "Organization", true, std::nullopt, "organization:abc:printer" },
        ChannelRow { "OrganizationOverRealtimeChannel", true, "kitchen", "organization:abc:printer" },
        ChannelRow { "NoOrganization", false, std::nullopt, "print" },
        ChannelRow { "RealtimeChannel", false, "kitchen", "kitchen" },
        ChannelRow { "EmptyRealtimeChannel", false, "", "" },
        ChannelRow { "RealtimeChannelNotUtf8", false, "kitchen\xff", "print" }),
    [](auto const& info) { return info.param.name; });

struct AddressRow {
    std::string name;
    std::optional<std::string> realtime_api_url; // "{service}" stands for the service's address
    std::string path;                            // where the stream request arrives
};

class ListenerAddress : public Listener, public ::testing::WithParamInterface<AddressRow> { };

TEST_P(ListenerAddress, StreamGoesToTheExpectedAddress)
{
    auto const& row = GetParam();
    auto value = row.realtime_api_url;
    // Replaces only a leading "{service}": "{service}/elsewhere/stream" becomes the service's base
    // URL followed by "/elsewhere/stream".
    if (value && value->starts_with("{service}"))
        value = service->base_url() + value->substr(std::string_view("{service}").size());
    ScopedEnvironment realtime_url("REALTIME_API_URL", value);
    ScopedEnvironment realtime_channel("REALTIME_CHANNEL", std::nullopt);
    make_services(std::nullopt, held_connection());
    sign_in();

    run(restart_listener(print));
    EXPECT_TRUE(service->wait_for_requests(row.path, 1, connect_limit)) << "no stream request at " << row.path;
    print->listener.set(std::nullopt);
    auto const request = service->requests(row.path);
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(request.front().method, "GET");
    // The channel stays the default organization's whichever address is used.
    EXPECT_TRUE(request.front().query.starts_with("channel=organization%3Aorg-1%3Aprinter&")) << request.front().query;
}

// An unset or non-UTF-8 REALTIME_API_URL falls back to the default path; a trailing newline is
// trimmed, and a space in the path still reaches the service.
INSTANTIATE_TEST_SUITE_P(Rows, ListenerAddress,
    ::testing::Values(
        AddressRow { "Unset", std::nullopt, "/api/realtime" },
        AddressRow { "Set", "{service}/elsewhere/stream", "/elsewhere/stream" },
        AddressRow { "NotUtf8", "{service}/elsewhere\xff", "/api/realtime" },
        // Parsed like the service address, so that libcurl takes it.
        AddressRow { "SetWithTrailingNewline", "{service}/else where/stream\n", "/else where/stream" }),
    [](auto const& info) { return info.param.name; });

// The stream and the status reports reach the service however the configured address that
// parsed at start-up is written.
class ServiceAddress : public Listener, public ::testing::WithParamInterface<auth::test::AddressForm> { };

TEST_P(ServiceAddress, StreamAndStatusReportsReachTheService)
{
    auto const& form = GetParam();
    ScopedEnvironment realtime_url("REALTIME_API_URL", std::nullopt);
    ScopedEnvironment realtime_channel("REALTIME_CHANNEL", std::nullopt);
    // Builds the configured service address in one of the written forms for this port; form.prefix
    // is the path that form puts in front of every API path.
    make_services(form.address(service->port()), held_connection());
    sign_in();

    auto const stream_path = std::string(form.prefix) + "/api/realtime";
    run(restart_listener(print));
    EXPECT_TRUE(service->wait_for_requests(stream_path, 1, connect_limit)) << "no stream request at " << stream_path;
    print->listener.set(std::nullopt);

    auto const report_path = std::string(form.prefix) + "/api/printers/org-1/events";
    // A status report goes to /api/printers/<organization id>/events under the same prefix as the
    // stream.
    run(report_print_status(print, { "org-1", "Noodle Bar", "noodle-bar" }, "A-17", "Kitchen", "printing", std::nullopt));
    EXPECT_EQ(service->requests(report_path).size(), 1u) << "no status report at " << report_path;
}

INSTANTIATE_TEST_SUITE_P(Forms, ServiceAddress, ::testing::ValuesIn(auth::test::address_forms),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Listener, EmptyRealtimeAddressKeepsFailingWithBackOff)
{
    // Set but empty, unlike unset, which would fall back to the default address.
    ScopedEnvironment realtime_url("REALTIME_API_URL", "");
    start();
    run(restart_listener(print));

    // Connecting, then disconnected with a back-off, then connecting again: it keeps trying.
    ASSERT_TRUE(eventually([&] { return status_events().size() >= 3; }, connect_limit)) << status_events().size();
    // Stops the retry loop before the recorded events and requests are read.
    print->listener.set(std::nullopt);
    auto const statuses = status_events();
    EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 3),
        (std::vector<std::string> { status_payload("connecting"), status_payload("disconnected"), status_payload("connecting") }));
    // Only the sign-in's /api/auth/ requests reach the service: an empty address never falls back
    // to the default stream path.
    for (auto const& request : service->requests())
        EXPECT_TRUE(request.path.starts_with("/api/auth/")) << "a stream request reached the service at " << request.path;
}

} // namespace
} // namespace tavrel::jobs::test
