#include <tavrel/session/application.h>

#include <tavrel/runtime/runtime.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::session {
namespace {

// A built application (not running: no window, no event loop) and the payloads its native
// listeners heard, per event.
class ShellSide : public ::testing::Test {
protected:
    ShellSide()
    {
        shell::Builder builder;
        auto built = builder.build(shell::Context {});
        if (!built) {
            ADD_FAILURE() << "the application was not built: " << built.error();
            std::abort();
        }
        app.emplace(std::move(*built));
    }

    ~ShellSide() override
    {
        if (app)
            app->handle().runtime().shutdown();
    }

    shell::AppHandle handle() const { return app->handle(); }

    void record(std::string event)
    {
        handle().listen(event, [this, event](std::string const& payload) {
            std::lock_guard lock(m_mutex);
            m_heard[event].push_back(payload);
        });
    }

    std::vector<std::string> payloads(std::string const& event) const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_heard.find(event);
        return found == m_heard.end() ? std::vector<std::string> {} : found->second;
    }

    std::optional<shell::App> app;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<std::string>> m_heard;
};

using EmitEvent = ShellSide;

TEST_F(EmitEvent, SendsCompactJsonWithSortedKeysOrFails)
{
    struct Row {
        std::string event;
        nlohmann::json payload;
        std::optional<std::string> heard; // none: the emission fails and nobody hears it
    };
    std::vector<Row> const rows {
        { "sample", { { "b", 1 }, { "a", { { "d", "x y" }, { "c", nullptr } } } }, R"({"a":{"c":null,"d":"x y"},"b":1})" },
        { "sample", "\xe1\x9e\x80", "\"\xe1\x9e\x80\"" },
        { "sample", { { "text", "caf\xe9" } }, std::nullopt },
        { "bad name", { { "a", 1 } }, std::nullopt },
    };
    record("sample");
    record("bad name");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.event + " " + (row.heard ? *row.heard : "<fails>"));
        auto const heard_before = payloads(row.event).size();
        auto emitted = emit_event(handle(), row.event, row.payload);
        auto const heard = payloads(row.event);
        if (row.heard) {
            ASSERT_TRUE(emitted) << emitted.error();
            ASSERT_EQ(heard.size(), heard_before + 1);
            EXPECT_EQ(heard.back(), *row.heard);
        } else {
            EXPECT_FALSE(emitted);
            EXPECT_EQ(heard.size(), heard_before);
        }
    }
}

using PrintApplication = ShellSide;

// The print service's view: the application's runtime, its events, the tray refresh it was given.
TEST_F(PrintApplication, CarriesOutEventsRefreshesAndTheRuntime)
{
    int refreshes = 0;
    auto print_app = print_application(handle(), [&](shell::AppHandle const& refreshed) {
        EXPECT_EQ(refreshed.core(), handle().core());
        ++refreshes;
    });
    EXPECT_EQ(print_app->runtime(), handle().shared_runtime());

    record("connectionStatusChanged");
    auto emitted = print_app->emit_event("connectionStatusChanged", { { "status", "connected" } });
    ASSERT_TRUE(emitted) << emitted.error();
    EXPECT_EQ(payloads("connectionStatusChanged"), std::vector<std::string> { R"({"status":"connected"})" });
    EXPECT_FALSE(print_app->emit_event("bad name", nullptr));

    print_app->refresh_tray();
    EXPECT_EQ(refreshes, 1);
    print_application(handle())->refresh_tray(); // without a refresh: nothing
}

// The application's managed state holds the print service, which holds its application: that
// hold is weak, so the application ends with its last handle.
TEST_F(PrintApplication, DoesNotKeepTheApplication)
{
    int refreshes = 0;
    auto print_app = print_application(handle(), [&](shell::AppHandle const&) { ++refreshes; });
    std::weak_ptr<shell::AppCore> core = handle().core();
    auto runtime = handle().shared_runtime();
    runtime->shutdown();
    app.reset();

    EXPECT_TRUE(core.expired());
    auto emitted = print_app->emit_event("sample", { { "a", 1 } });
    ASSERT_FALSE(emitted);
    EXPECT_EQ(emitted.error(), "The application has ended; event sample was not sent");
    print_app->refresh_tray();
    EXPECT_EQ(refreshes, 0);
}

} // namespace
} // namespace tavrel::session
