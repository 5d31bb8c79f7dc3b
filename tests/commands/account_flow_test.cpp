#include <tavrel/commands/account.h>

#include "app_child.h"

#include <tavrel/auth/secret_store.h>
#include <tavrel/base/random.h>
#include <tavrel/test_service/test_service.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

// The account flows as the page starts them, in a running application: what the page is told
// (sessionChanged) and what the service sees. The application runs in a child (see app_child.h);
// the loopback service runs there too, since a process that forks must not have threads of its
// own running.

namespace tavrel::commands {
namespace {

using nlohmann::json;

TEST(AccountFlows, SignInAndSignOutAreAnnouncedToThePage)
{
    auto key_service = "biz.quillfen.tavrel.test-" + base::new_uuid_v4();
    auto data_dir = std::filesystem::temp_directory_path() / ("tavrel-account-flow-" + base::new_uuid_v4());

    auto outcome = test::run_in_child([&] {
        // Kept for the child's whole life: the process ends inside the event loop.
        static auto* service = test_service::TestService::start().release();
        static auto token = service->add_user({ "u7", "Sreyleak", "sreyleak@example.com" });
        service->script("POST", "/api/auth/device/token", { .body = json { { "access_token", token } }.dump() });
        auto base_url = service->base_url();
        shell::Builder builder;
        builder.setup([&, base_url](shell::AppHandle const& app) -> shell::Result<> {
            test::arm_loop_time_limit(app);
            auto auth = auth::AuthService::create({
                .data_dir = data_dir,
                .configured_address = base_url,
                .key_store = auth::open_secret_store_entry(key_service, "auth-key").value(),
                .runtime = app.shared_runtime(),
            });
            if (!auth)
                return std::unexpected(auth.error());
            app.manage(*auth);
            app.listen("sessionChanged", [](std::string const& payload) { test::write_report("event " + payload + "\n"); });

            auto flow = [](shell::AppHandle app, std::shared_ptr<auth::AuthService> auth) -> runtime::Task<void> {
                auto status = co_await poll_device_auth_status(app, auth, "dc-1");
                test::write_report("status " + auth::to_json(status).dump() + "\n");
                test::write_report(std::string("stored ") + (std::filesystem::exists(auth->data_dir() / "auth-session") ? "yes" : "no") + "\n");
                co_await perform_sign_out(app);
                test::write_report(std::string("after ") + (auth->current_user() ? "signed in" : "signed out") + "\n");
                for (auto const& request : service->requests("/api/auth/sign-out"))
                    test::write_report(std::string("sign-out ") + (request.header("Authorization") == "Bearer " + token ? "with the token" : "without it") + "\n");
                app.exit(0);
            };
            app.runtime().spawn(flow(app, *auth));
            return {};
        });
        auto app = builder.build(test::test_context());
        if (!app)
            shell::fatal("build failed: " + app.error());
        app->run();
    });
    std::filesystem::remove_all(data_dir);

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

} // namespace
} // namespace tavrel::commands
