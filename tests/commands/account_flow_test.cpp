#include <tavrel/session/account.h>

#include "app_child.h"
#include "command_app.h"

#include <tavrel/auth/secret_store.h>
#include <tavrel/service_base/random.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/result/result.h>
#include <tavrel/session/application.h>
#include <tavrel/test_service/test_service.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

// The account flows (the session layer's) as the page starts them, in a running application: what the page is told
// (sessionChanged) and what the service sees. The application runs in a child (see app_child.h);
// the loopback service runs there too, since a process that forks must not have threads of its
// own running.

namespace tavrel::commands {
namespace {

using session::clear_selected_organization;
using session::emit_session_changed;
using session::perform_sign_out;
using session::poll_device_auth_status;
using session::select_organization;

using nlohmann::json;

// A flow of the test, run as a task of the application once it is set up. The service and the
// user's token live as long as the child.
using Flow = runtime::Task<void> (*)(shell::AppHandle app, std::shared_ptr<auth::AuthService> auth,
    test_service::TestService& service, std::string token);

// Runs `flow` in an application of a child process, whose setup makes the account and print
// services as the setup hook does, against a loopback service that knows one user and one
// organization and grants the device code "dc-1". The flow ends the application.
tavrel::test::ChildOutcome run_account_flow(Flow flow)
{
    auto key_service = "biz.quillfen.tavrel.test-" + service_base::new_uuid_v4();
    auto data_dir = std::filesystem::temp_directory_path() / ("tavrel-account-flow-" + service_base::new_uuid_v4());

    auto outcome = tavrel::test::run_in_child([&] {
        // Kept for the child's whole life: the process ends inside the event loop.
        static auto* service = test_service::TestService::start().release();
        static auto token = service->add_user({ "u7", "Sreyleak", "sreyleak@example.com" });
        service->add_organization({ "org-9", "Noodle Bar", "noodle-bar" });
        service->script("POST", "/api/auth/device/token", { .body = json { { "access_token", token } }.dump() });
        shell::Builder builder;
        builder.setup([&](shell::AppHandle const& app) -> Result<void> {
            test::arm_child_time_limit(app);
            auto auth = auth::AuthService::create({
                .data_dir = data_dir,
                .configured_address = service->base_url(),
                .key_store = auth::open_secret_store_entry(key_service, "auth-key").value(),
                .runtime = app.shared_runtime(),
            });
            if (!auth)
                return forward_error(auth);
            app.manage(*auth);
            auto print = jobs::PrintService::create(session::print_application(app), *auth);
            if (!print)
                return forward_error(print);
            app.manage(*print);
            app.runtime().spawn(flow(app, *auth, *service, token));
            return {};
        });
        auto app = builder.build(tavrel::test::test_context());
        if (!app)
            shell::fatal("build failed: " + app.error());
        app->run();
    });
    std::filesystem::remove_all(data_dir);
    return outcome;
}

runtime::Task<void> sign_in_and_out(shell::AppHandle app, std::shared_ptr<auth::AuthService> auth,
    test_service::TestService& service, std::string token)
{
    app.listen("sessionChanged", [](std::string const& payload) { tavrel::test::write_report("event " + payload + "\n"); });
    auto status = co_await poll_device_auth_status(app, auth, "dc-1");
    tavrel::test::write_report("status " + auth::to_json(status).dump() + "\n");
    tavrel::test::write_report(std::string("stored ") + (std::filesystem::exists(auth->data_dir() / "auth-session") ? "yes" : "no") + "\n");
    co_await perform_sign_out(app);
    tavrel::test::write_report(std::string("after ") + (auth->current_user() ? "signed in" : "signed out") + "\n");
    for (auto const& request : service.requests("/api/auth/sign-out"))
        tavrel::test::write_report(std::string("sign-out ") + (request.header("Authorization") == "Bearer " + token ? "with the token" : "without it") + "\n");
    test::end_child(0);
}

TEST(AccountFlows, SignInAndSignOutAreAnnouncedToThePage)
{
    auto outcome = run_account_flow(&sign_in_and_out);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    // The page hears of the sign-in before the poll answers; the event's user is a sorted map.
    EXPECT_EQ(outcome.report,
        "event {\"user\":{\"email\":\"sreyleak@example.com\",\"id\":\"u7\",\"name\":\"Sreyleak\"}}\n"
        "status {\"status\":\"authorized\",\"user\":{\"id\":\"u7\",\"name\":\"Sreyleak\",\"email\":\"sreyleak@example.com\"}}\n"
        "stored yes\n"
        "event {\"user\":null}\n"
        "after signed out\n"
        "sign-out with the token\n")
        << outcome.describe();
}

runtime::Task<void> announce_unsendable_user(shell::AppHandle app, std::shared_ptr<auth::AuthService>,
    test_service::TestService&, std::string)
{
    app.listen("sessionChanged", [](std::string const& payload) { tavrel::test::write_report("event " + payload + "\n"); });
    // A name that is not UTF-8 cannot be written as JSON: that emit fails, and is ignored.
    emit_session_changed(app, auth::UserInfo { .id = "u8", .name = "Bad \xff name", .email = "bad@example.com" });
    emit_session_changed(app, auth::UserInfo { .id = "u7", .name = "Sreyleak", .email = "sreyleak@example.com" });
    test::end_child(0);
    co_return;
}

TEST(AccountFlows, AnAnnouncementThatCannotBeSentIsDropped)
{
    auto outcome = run_account_flow(&announce_unsendable_user);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "event {\"user\":{\"email\":\"sreyleak@example.com\",\"id\":\"u7\",\"name\":\"Sreyleak\"}}\n")
        << outcome.describe();
}

// The agent's open event streams per channel once they have settled at the expected counts.
runtime::Task<std::string> open_streams(shell::AppHandle const& app, test_service::TestService& service,
    std::size_t print_count, std::size_t organization_count)
{
    auto wait = [&service, print_count, organization_count] {
        bool const settled = service.wait_for_live_streams("print", print_count, std::chrono::seconds(10))
            && service.wait_for_live_streams("organization:org-9:printer", organization_count, std::chrono::seconds(10));
        return std::string(settled ? "" : "(not settled) ") + "print " + std::to_string(service.live_stream_count("print"))
            + ", organization " + std::to_string(service.live_stream_count("organization:org-9:printer"));
    };
    co_return co_await app.runtime().spawn_blocking(std::move(wait));
}

runtime::Task<void> move_the_listener(shell::AppHandle app, std::shared_ptr<auth::AuthService> auth,
    test_service::TestService& service, std::string)
{
    co_await poll_device_auth_status(app, auth, "dc-1");
    tavrel::test::write_report("signed in: " + co_await open_streams(app, service, 1, 0) + "\n");
    auto selected = co_await select_organization(app, "org-9");
    tavrel::test::write_report("selected " + (selected ? selected->id : selected.error()) + ": " + co_await open_streams(app, service, 0, 1) + "\n");
    co_await clear_selected_organization(app);
    tavrel::test::write_report("cleared: " + co_await open_streams(app, service, 1, 0) + "\n");
    co_await perform_sign_out(app);
    tavrel::test::write_report("signed out: " + co_await open_streams(app, service, 0, 0) + "\n");
    test::end_child(0);
}

// Every change of the signed-in state or of the organization moves the print listener: the
// loopback service sees which channel the agent's event stream is open on.
TEST(AccountFlows, TheListenerFollowsSignInOrganizationAndSignOut)
{
    auto outcome = run_account_flow(&move_the_listener);
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report,
        "signed in: print 1, organization 0\n"
        "selected org-9: print 0, organization 1\n"
        "cleared: print 1, organization 0\n"
        "signed out: print 0, organization 0\n")
        << outcome.describe();
}

} // namespace
} // namespace tavrel::commands
