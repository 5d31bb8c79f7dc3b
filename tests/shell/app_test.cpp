/*
 * Tests the shell's application core. A Responder answers a call once through its callback, by
 * resolve, by reject, or by rejecting when dropped or replaced. A Builder sets up plugins in order
 * and builds an App whose handle holds one managed value per type and dispatches named events to
 * native listeners. The path helpers place data and log folders under XDG_DATA_HOME. Answers
 * records every callback a responder makes. ScratchDataHome gives each path and log test a new
 * folder as XDG_DATA_HOME and restores the old value afterwards.
 */
#include <tavrel/shell/app.h>

#include <tavrel/log/log.h>
#include <tavrel/result/result.h>
#include <tavrel/shell/paths.h>
#include <tavrel/shell/plugins.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tavrel::shell {
namespace {

// The responder's callback captures this, so an Answers must outlive every responder it made. seen
// keeps each (ok, payload) pair in the order received.
struct Answers {
    std::vector<std::pair<bool, std::string>> seen;
    Responder make()
    {
        // The callback's first argument tells resolve (true) from reject (false); the payload is
        // passed as text.
        return Responder([this](bool ok, std::string payload) { seen.emplace_back(ok, std::move(payload)); });
    }
};

TEST(Responder, AnswersExactlyOnce)
{
    Answers answers;
    {
        auto responder = answers.make();
        // Only the first answer reaches the callback. The later resolve and reject are ignored, so
        // seen ends with one entry.
        responder.resolve(R"({"a":1})");
        EXPECT_TRUE(responder.answered());
        responder.resolve("2");
        responder.reject("late");
    }
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_TRUE(answers.seen[0].first);
    EXPECT_EQ(answers.seen[0].second, R"({"a":1})");
}

TEST(Responder, DroppedOrOverwrittenResponderRejects)
{
    Answers answers;
    {
        // The responder leaves scope unanswered. Its destruction rejects with a non-empty message
        // rather than leaving the caller without an answer.
        auto responder = answers.make();
        EXPECT_FALSE(responder.answered());
    }
    ASSERT_EQ(answers.seen.size(), 1u) << "a dropped responder must answer";
    EXPECT_FALSE(answers.seen[0].first);
    EXPECT_FALSE(answers.seen[0].second.empty());

    Answers first, second;
    auto target = first.make();
    // Move-assigning over an unanswered responder rejects the old one once. The new one stays
    // pending until target is destroyed at the end of the test.
    target = second.make();
    ASSERT_EQ(first.seen.size(), 1u) << "the replaced responder must reject";
    EXPECT_FALSE(first.seen[0].first);
    EXPECT_TRUE(second.seen.empty());
}

TEST(Responder, MovedResponderAnswersOnceFromAnotherThread)
{
    Answers answers;
    auto original = answers.make();
    Responder moved(std::move(original));
    // Moving hands over the duty to answer, so the resolve on original at 184 reaches no callback.
    EXPECT_TRUE(original.answered()) << "a moved-from responder has nothing left to answer";
    // The reject runs on a worker thread that is joined before seen is read, so the check does not
    // race the callback.
    std::thread([responder = std::move(moved)]() mutable { responder.reject("from a worker"); }).join();
    original.resolve("ignored");
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_EQ(answers.seen[0], std::pair(false, std::string("from a worker")));
}

TEST(ArgumentTexts, NameKeyAndCommand)
{
    // The text is "invalid args `<key>` for command `<command>`: " followed by the complaint,
    // which repeats the command and key in its own words.
    EXPECT_EQ(invalid_arguments_text("poll_device_auth_status", "deviceCode", missing_key_complaint("poll_device_auth_status", "deviceCode")),
        "invalid args `deviceCode` for command `poll_device_auth_status`: command poll_device_auth_status missing required key deviceCode");
}

// Aborts after recording the failure, so callers can use the returned App without checking it.
App build_app(Builder builder = {}, Context context = {})
{
    auto app = builder.build(std::move(context));
    if (!app) {
        ADD_FAILURE() << "build failed: " << app.error();
        std::abort();
    }
    return std::move(*app);
}

TEST(ManagedState, OneValuePerTypeFirstStays)
{
    auto app = build_app();
    auto handle = app.handle();
    // try_state gives nullptr for a type never managed. manage refuses a second value of the same
    // type and keeps the first, so state<int>() stays 1.
    EXPECT_EQ(handle.try_state<int>(), nullptr);
    EXPECT_TRUE(handle.manage(std::make_shared<int>(1)));
    EXPECT_FALSE(handle.manage(std::make_shared<int>(2)));
    EXPECT_TRUE(handle.manage(std::make_shared<std::string>("text")));
    EXPECT_EQ(*handle.state<int>(), 1);
    EXPECT_EQ(*handle.state<std::string>(), "text");

    // Another thread sees the same values.
    int seen = 0;
    // The thread is joined before seen is compared, so the read of managed state completes first.
    std::thread([&] { seen = *handle.state<int>(); }).join();
    EXPECT_EQ(seen, 1);
}

TEST(ManagedStateDeathTest, StateOfUnmanagedTypeAborts)
{
    // With the threadsafe style, gtest runs the death statement in a newly started copy of the
    // test program instead of a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            auto app = build_app();
            app.handle().state<double>();
        },
        "state\\(\\) called before manage\\(\\)");
}

TEST(Events, NamesAreCheckedAndNativeListenersGetThePayload)
{
    auto app = build_app();
    auto handle = app.handle();
    std::vector<std::string> got;
    // The returned id is what unlisten takes later; the second listener is never removed.
    auto id = handle.listen("deep-link://new-url", [&](std::string const& payload) { got.push_back(payload); });
    handle.listen("other", [&](std::string const& payload) { got.push_back("other:" + payload); });

    struct Case {
        std::string name;
        bool valid;
    };
    // Accepted names here use letters, digits and "-", "/", ":", "_". The empty name, a space, a
    // dot, non-ASCII bytes and a semicolon are each refused by emit.
    std::vector<Case> const cases {
        { "deep-link://new-url", true },
        { "printRender", true },
        { "a_b:c/d-1", true },
        { "", false },
        { "with space", false },
        { "dot.name", false },
        { "caf\xc3\xa9", false },
        { "semi;colon", false },
    };
    for (auto const& c : cases) {
        auto sent = handle.emit(c.name, "[]");
        EXPECT_EQ(sent.has_value(), c.valid) << "event name \"" << c.name << "\": " << (sent ? "accepted" : sent.error());
    }
    EXPECT_EQ(got, std::vector<std::string> { "[]" });

    // Besides the name, emit also parses the payload as JSON and refuses it when that fails.
    EXPECT_FALSE(handle.emit("deep-link://new-url", "{not json")) << "a payload that is not JSON must be refused";

    handle.unlisten(id);
    ASSERT_TRUE(handle.emit("deep-link://new-url", R"(["tavrelptc://auth/callback"])"));
    // The emit still succeeds, but the removed handler is not called, so got keeps one entry.
    EXPECT_EQ(got.size(), 1u) << "an unlistened handler was called";
}

// Appends its name to a shared list when set up and returns a fixed outcome. It holds the list by
// reference, so the list must outlive the plugin.
class RecordingPlugin final : public Plugin {
public:
    RecordingPlugin(std::string name, std::vector<std::string>& order, Result<void> outcome)
        : m_name(std::move(name))
        , m_order(order)
        , m_outcome(std::move(outcome))
    {
    }
    std::string_view name() const override { return m_name; }
    Result<void> setup(AppHandle const&) override
    {
        m_order.push_back(m_name);
        return m_outcome;
    }

private:
    std::string m_name;
    std::vector<std::string>& m_order;
    Result<void> m_outcome;
};

TEST(Builder, SetsUpPluginsInOrderAndStopsAtTheFirstFailure)
{
    std::vector<std::string> order;
    Builder ok;
    // plugin() returns the builder, so registrations chain; setup follows registration order.
    ok.plugin(std::make_unique<RecordingPlugin>("a", order, Result<void> {}))
        .plugin(std::make_unique<RecordingPlugin>("b", order, Result<void> {}))
        .plugin(std::make_unique<RecordingPlugin>("c", order, Result<void> {}));
    EXPECT_TRUE(ok.build({}));
    EXPECT_EQ(order, (std::vector<std::string> { "a", "b", "c" }));

    order.clear();
    Builder failing;
    failing.plugin(std::make_unique<RecordingPlugin>("a", order, Result<void> {}))
        .plugin(std::make_unique<RecordingPlugin>("b", order, std::unexpected(std::string("b broke"))))
        .plugin(std::make_unique<RecordingPlugin>("c", order, Result<void> {}));
    // b's error ends the build unchanged as the build's error, and c is never set up.
    auto built = failing.build({});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "b broke");
    EXPECT_EQ(order, (std::vector<std::string> { "a", "b" }));
}

TEST(Builder, InvokeKeyIsFreshPerBuilder)
{
    Builder first, second;
    // Each builder makes its own 20-character invoke key, so two builders never share one here.
    EXPECT_EQ(first.invoke_key().size(), 20u);
    EXPECT_NE(first.invoke_key(), second.invoke_key());
}

// Points XDG_DATA_HOME at a fresh folder for one test.
class ScratchDataHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A folder of its own from mkdtemp: a name cut from an invoke key could hold "/" or ".".
        auto pattern = (std::filesystem::temp_directory_path() / "tavrel-shell-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer in place, so pattern holds the created folder's
        // name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
        m_root = pattern;
        // The previous value is kept so that TearDown can restore it, or unset the variable if
        // there was none.
        if (auto const* old = std::getenv("XDG_DATA_HOME"))
            m_old = old;
        ::setenv("XDG_DATA_HOME", m_root.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_old)
            ::setenv("XDG_DATA_HOME", m_old->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        // The scratch folder is removed only after XDG_DATA_HOME no longer points at it.
        std::filesystem::remove_all(m_root);
    }
    std::filesystem::path m_root;
    std::optional<std::string> m_old;
};

using Paths = ScratchDataHome;

TEST_F(Paths, FollowTheDataHomeAndRefuseIdentifiersThatAreNotOneFolder)
{
    // The data folder is XDG_DATA_HOME plus the identifier, and the log folder is that plus
    // "logs".
    EXPECT_EQ(app_data_dir("biz.example.app").value(), m_root / "biz.example.app");
    EXPECT_EQ(app_log_dir("biz.example.app").value(), m_root / "biz.example.app" / "logs");
    // An identifier must name exactly one folder, so the empty name, "..", and names with "/" are
    // refused.
    for (auto const* bad : { "", "..", "a/b", "../up" })
        EXPECT_FALSE(app_data_dir(bad)) << "identifier \"" << bad << "\" accepted";

    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    auto home = home_dir().value();
    // With a relative XDG_DATA_HOME, the path falls back to the home folder's .local/share.
    EXPECT_EQ(app_data_dir("x").value(), home / ".local" / "share" / "x") << "a relative XDG_DATA_HOME must be ignored";
}

using LogPluginTest = ScratchDataHome;

TEST_F(LogPluginTest, OpensThePackageLogInTheLogFolder)
{
    Context context;
    context.identifier = "biz.example.logtest";
    context.package.name = "Example Client";
    Builder builder;
    // to_stdout is false, so the line is looked for only in the file.
    builder.plugin(std::make_unique<LogPlugin>(LogOptions { .to_stdout = false }));
    ASSERT_TRUE(builder.build(context));

    log::info("shell_test", "[test] hello");
    // The log is shut down before the file is read, so the line written above is in the file by
    // then.
    log::shutdown();
    // The file is named after the package name, spaces kept, under the identifier's logs folder.
    auto file = m_root / "biz.example.logtest" / "logs" / "Example Client.log";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[test] hello"), std::string::npos) << "log file " << file << " holds: " << text;
}

// A plain file named "blocker" is made the data home, so creating the log folder under it fails.
// LogPlugin's setup then fails the whole build with a non-empty error.
TEST_F(LogPluginTest, FolderThatCannotBeMadeFailsTheBuild)
{
    std::ofstream(m_root / "blocker") << "a file where a folder should be";
    ::setenv("XDG_DATA_HOME", (m_root / "blocker").c_str(), 1);
    Context context;
    context.identifier = "biz.example.logtest";
    context.package.name = "Example Client";
    Builder builder;
    builder.plugin(std::make_unique<LogPlugin>(LogOptions { .to_stdout = false }));
    auto built = builder.build(context);
    ASSERT_FALSE(built) << "building with a log folder under a file succeeded";
    EXPECT_FALSE(built.error().empty());
}

} // namespace
} // namespace tavrel::shell
