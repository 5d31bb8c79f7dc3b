#include <tavrel/lib/setup.h>

#include "app_child.h"

#include <tavrel/result/result.h>
#include <tavrel/session/application.h>
#include <tavrel/shell/plugins.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// The setup hook's callbacks in a running application: links of the agent's scheme, a second
// start and the window rule. Each test runs one application in a child (see app_child.h) and
// reports what it saw, one line per case.

namespace tavrel::lib {
namespace {

using test::write_report;

// Runs `scenario` on the main thread of an application with the deep-link plugin and the agent's
// scheme; the scenario reports and the child ends with code 0.
test::ChildOutcome in_application(std::function<void(shell::AppHandle const&)> scenario)
{
    return test::run_in_child([&] {
        shell::Builder builder;
        builder.plugin(std::make_unique<shell::DeepLinkPlugin>());
        builder.on_window_event(on_window_event);
        builder.setup([&](shell::AppHandle const& app) -> Result<void> {
            test::arm_loop_time_limit(app);
            scenario(app);
            app.exit(0);
            return {};
        });
        auto context = test::test_context();
        context.plugin_config["deep-link"] = { { "desktop", { { "schemes", { "tavrelptc" } } } } };
        auto app = builder.build(std::move(context));
        if (!app)
            shell::fatal("build failed: " + app.error());
        app->run();
    });
}

bool main_window_visible(shell::AppHandle const& app)
{
    return app.window("main")->is_visible();
}

TEST(DeepLinks, OnlyALinkOfTheSchemeWithHostAuthBringsTheWindowForward)
{
    struct Case {
        char const* payload;
        bool shows;
    };
    Case const cases[] = {
        { R"(["tavrelptc://auth/callback"])", true },
        { R"( [ "tavrelptc://auth/callback?code=1" ] )", true },
        // The scheme is compared in lower case; the host of a scheme that is not special keeps
        // its case, so "AUTH" names another link.
        { R"(["TAVRELPTC://auth/callback"])", true },
        { R"(["tavrelptc://AUTH/callback"])", false },
        { R"(["TavrelPTC://Auth/callback"])", false },
        { R"(["https://example.com/", "tavrelptc://auth/callback", "tavrelptc://other"])", true },
        { R"(["tavrelptc://other/callback"])", false },
        { R"(["https://auth/callback"])", false },
        { R"([])", false },
        { R"("tavrelptc://auth/callback")", false },
        { R"({"url": "tavrelptc://auth/callback"})", false },
        { R"(["tavrelptc://auth/callback", 7])", false },
        { R"(["tavrelptc://auth/callback", "not a url"])", false },
        { R"(["tavrelptc://auth/callback"] trailing)", false },
        { "not json", false },
    };
    auto outcome = in_application([&](shell::AppHandle const& app) {
        for (auto const& row : cases) {
            (void)app.window("main")->hide();
            on_deep_link(app, row.payload);
            write_report(std::string(main_window_visible(app) ? "shown" : "hidden") + "\n");
        }
    });
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    std::string expected;
    for (auto const& row : cases)
        expected += std::string(row.shows ? "shown" : "hidden") + "\n";
    EXPECT_EQ(outcome.report, expected) << "one line per payload, in order";
}

TEST(DeepLinks, ASecondStartHandsOverOneLinkOfTheSchemeAndBringsTheWindowForward)
{
    struct Case {
        std::vector<std::string> arguments;
        char const* emitted; // the event's payload, or empty for none
    };
    std::vector<Case> const cases = {
        { { "/opt/agent", "tavrelptc://auth/callback" }, R"(["tavrelptc://auth/callback"])" },
        { { "/opt/agent", "TavrelPTC://auth/callback" }, R"(["TavrelPTC://auth/callback"])" },
        { { "/opt/agent" }, "" },
        { { "/opt/agent", "tavrelptc://auth/callback", "--extra" }, "" },
        { { "/opt/agent", "https://example.com/" }, "" },
        { { "/opt/agent", "--minimized" }, "" },
    };
    auto outcome = in_application([&](shell::AppHandle const& app) {
        std::string last_event;
        auto listener = app.listen(std::string(shell::deep_link_event), [&](std::string const& payload) { last_event = payload; });
        for (auto const& row : cases) {
            (void)app.window("main")->hide();
            last_event.clear();
            on_second_instance(app, row.arguments, "/tmp");
            write_report((main_window_visible(app) ? "shown " : "hidden ") + last_event + "\n");
        }
        auto current = app.plugin<shell::DeepLinkPlugin>()->current();
        write_report("current " + current.value_or("none") + "\n");
        app.unlisten(listener);
    });
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    std::string expected;
    for (auto const& row : cases)
        expected += std::string("shown ") + row.emitted + "\n";
    expected += "current TavrelPTC://auth/callback\n";
    EXPECT_EQ(outcome.report, expected);
}

TEST(MainWindow, ShowMainWindowShowsRestoresAndFocusesAndTheCloseRequestOnlyHides)
{
    auto outcome = in_application([](shell::AppHandle const& app) {
        auto window = *app.window("main");
        (void)window.hide();
        session::show_main_window(app);
        write_report(std::string("after show: ") + (window.is_visible() ? "visible" : "hidden") + "\n");

        // The close request as the window system delivers it to the window-event handlers.
        shell::CloseRequested close;
        on_window_event(window, close);
        write_report(std::string("after close: ") + (window.is_visible() ? "visible" : "hidden")
            + (*close.m_prevented ? ", close prevented" : ", closed") + "\n");

        shell::Focused focus { .focused = true };
        on_window_event(window, focus);
        write_report(std::string("after focus: ") + (window.is_visible() ? "visible" : "hidden") + "\n");
    });
    ASSERT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "after show: visible\nafter close: hidden, close prevented\nafter focus: hidden\n");
}

} // namespace
} // namespace tavrel::lib
