#include <tavrel/shell/dialog.h>

#include "app_child.h"
#include "dialog_answerer.h"

#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/shell/plugins.h>

#include <gtest/gtest.h>

// Message dialogs on the real GTK loop, answered by the test as a user would.

namespace tavrel::shell {
namespace {

using test::run_in_child;
using test::write_report;

// How the caller waits for the answer: on a thread of its own, or as a task of the runtime that
// no thread waits for.
enum class Wait {
    blocking,
    awaited,
};

char const* answer_text(DialogAnswer answer)
{
    return answer == DialogAnswer::Accepted ? "accepted" : answer == DialogAnswer::Cancelled ? "cancelled" : "closed";
}

runtime::Task<void> ask_in_task(AppHandle app, MessageDialog dialog)
{
    auto answer = co_await show_message_until_closed(app, std::move(dialog));
    write_report(answer_text(answer));
    app.exit(0);
}

// Shows `dialog` in an application with (or without) the dialog plugin, waiting as `wait` says;
// the answerer presses `press` (none: closes the window). Reports what was seen and the answer,
// then ends the child.
test::ChildOutcome ask(MessageDialog dialog, std::optional<std::string> press, Wait wait, bool with_plugin = true)
{
    return run_in_child([&] {
        Builder builder;
        if (with_plugin)
            builder.plugin(std::make_unique<DialogPlugin>());
        builder.setup([&](AppHandle const& app) -> Result<void> {
            test::arm_loop_time_limit(app);
            test::answer_dialogs([press](test::SeenDialog const& seen) {
                write_report(test::describe(seen) + "\n");
                return press;
            });
            if (wait == Wait::awaited) {
                app.runtime().spawn(ask_in_task(app, dialog));
                return {};
            }
            auto ask = [app, dialog] {
                write_report(answer_text(show_message_blocking(app, dialog)));
                app.exit(0);
            };
            std::thread(std::move(ask)).detach();
            return {};
        });
        auto app = builder.build(test::windowless_test_context());
        if (!app)
            fatal("build failed: " + app.error());
        app->run();
    });
}

struct DialogCase {
    char const* name;
    MessageDialog dialog;
    std::optional<std::string> press;
    std::string expected;
};

DialogCase const dialog_cases[] = {
    { "OkDialog", { "About", "Version: 0.2.0\n\nText", MessageKind::Info, {} }, "OK",
        "info [About] Version: 0.2.0\n\nText {OK}\naccepted" },
    { "QuestionAnsweredYes", { "Update Available", "Install?", MessageKind::Info, { "Yes", "No" } }, "Yes",
        "info [Update Available] Install? {No|Yes}\naccepted" },
    { "QuestionAnsweredNo", { "Update Available", "Install?", MessageKind::Info, { "Yes", "No" } }, "No",
        "info [Update Available] Install? {No|Yes}\ncancelled" },
    { "QuestionClosed", { "Update Available", "Install?", MessageKind::Info, { "Yes", "No" } }, std::nullopt,
        "info [Update Available] Install? {No|Yes}\nclosed" },
    { "Warning", { "Sync Printers", "Rate limited.", MessageKind::Warning, {} }, "OK",
        "warning [Sync Printers] Rate limited. {OK}\naccepted" },
    { "Error", { "Check for Updates", "Failed", MessageKind::Error, {} }, "OK",
        "error [Check for Updates] Failed {OK}\naccepted" },
};

// One child program per case, so that a slow start on a busy machine is one case's time.
class MessageDialogs : public testing::TestWithParam<std::tuple<Wait, DialogCase>> { };

TEST_P(MessageDialogs, ShowTitleTextKindAndButtonsAndReportTheAnswer)
{
    auto const& [wait, row] = GetParam();
    auto outcome = ask(row.dialog, row.press, wait);
    EXPECT_TRUE(outcome.exited_with(0)) << row.name << ": " << outcome.describe();
    EXPECT_EQ(outcome.report, row.expected) << row.name;
}

std::string case_name(testing::TestParamInfo<std::tuple<Wait, DialogCase>> const& info)
{
    auto const wait = std::get<Wait>(info.param);
    return std::string(std::get<DialogCase>(info.param).name) + (wait == Wait::blocking ? "Blocking" : "Awaited");
}

INSTANTIATE_TEST_SUITE_P(EveryCase, MessageDialogs,
    testing::Combine(testing::Values(Wait::blocking, Wait::awaited), testing::ValuesIn(dialog_cases)), case_name);

TEST(MessageDialogsWithoutPlugin, NothingIsShown)
{
    for (auto wait : { Wait::blocking, Wait::awaited }) {
        auto outcome = ask({ "About", "text", MessageKind::Info, {} }, "OK", wait, false);
        EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
        EXPECT_EQ(outcome.report, "closed");
    }
}

} // namespace
} // namespace tavrel::shell
