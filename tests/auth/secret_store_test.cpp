#include <tavrel/auth/secret_store.h>
#include <tavrel/result/result.h>

// Runs against the Secret Service of the test session (gnome-keyring, unlocked by
// scripts/in-test-session). Every test uses a service name of its own, so that tests running in
// parallel on the same keyring never share an entry.

#include <process.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::auth {
namespace {

std::string unique_service()
{
    std::random_device random;
    std::ostringstream name;
    name << "biz.quillfen.tavrel.test-" << std::hex << random() << random();
    return name.str();
}

std::unique_ptr<SecretStoreEntry> open_entry(std::string const& service, std::string const& user)
{
    auto entry = open_secret_store_entry(service, user);
    EXPECT_TRUE(entry.has_value()) << "opening failed: " << entry.error();
    return entry ? std::move(*entry) : nullptr;
}

// What get() returned, written for a failure message.
std::string describe(Result<std::optional<std::string>> const& result)
{
    if (!result)
        return "the failure \"" + result.error() + "\"";
    if (!*result)
        return "nothing";
    return "the text \"" + **result + "\"";
}

void expect_text(SecretStoreEntry& entry, std::optional<std::string> const& expected, std::string const& what)
{
    auto got = entry.get();
    EXPECT_TRUE(got.has_value() && *got == expected)
        << what << ": got " << describe(got) << ", expected " << (expected ? "the text \"" + *expected + "\"" : "nothing");
}

void store(SecretStoreEntry& entry, std::string const& text)
{
    auto stored = entry.set(text);
    ASSERT_TRUE(stored.has_value()) << "set failed: " << stored.error();
}

TEST(SecretStore, EntryNeverSetGivesNothing)
{
    auto entry = open_entry(unique_service(), "someone");
    ASSERT_TRUE(entry);
    expect_text(*entry, std::nullopt, "a fresh service");
}

struct TextCase {
    char const* name;
    std::string text;
};

void PrintTo(TextCase const& row, std::ostream* out) { *out << row.name; }

class SecretStoreRoundTrip : public testing::TestWithParam<TextCase> { };

// The text comes back byte for byte, from the same entry object and from a fresh one opened
// later for the same service and user, as after a restart of the agent.
TEST_P(SecretStoreRoundTrip, TextComesBackFromTheSameAndAFreshEntry)
{
    auto const& text = GetParam().text;
    auto service = unique_service();
    auto writer = open_entry(service, "device");
    ASSERT_TRUE(writer);
    ASSERT_NO_FATAL_FAILURE(store(*writer, text));
    expect_text(*writer, text, "the entry that stored it");

    writer.reset();
    auto reader = open_entry(service, "device");
    ASSERT_TRUE(reader);
    expect_text(*reader, text, "a fresh entry for the same service and user");
}

INSTANTIATE_TEST_SUITE_P(Texts, SecretStoreRoundTrip,
    testing::Values(TextCase { "ascii_token", "test-refresh-value-0123456789" },
        TextCase { "non_ascii",
            "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac "
            "\xe1\x9e\x81\xe1\x9f\x92\xe1\x9e\x98\xe1\x9f\x82\xe1\x9e\x9a \xf0\x9f\x96\xa8" },
        TextCase { "json_with_line_breaks", "line one\nline two\ttab {\"json\": \"quoted\"}" },
        TextCase { "four_kilobytes", std::string(4096, 'k') }));

TEST(SecretStore, SetReplacesTheEarlierText)
{
    auto service = unique_service();
    auto entry = open_entry(service, "device");
    ASSERT_TRUE(entry);
    ASSERT_NO_FATAL_FAILURE(store(*entry, "first-test-value"));
    ASSERT_NO_FATAL_FAILURE(store(*entry, "second-test-value"));
    expect_text(*entry, "second-test-value", "after two sets");
    expect_text(*open_entry(service, "device"), "second-test-value", "a fresh entry after two sets");
}

TEST(SecretStore, ServicesAndUsersAreIndependent)
{
    auto service = unique_service();
    auto other_service = unique_service();
    auto alice = open_entry(service, "alice");
    auto bob = open_entry(service, "bob");
    auto alice_elsewhere = open_entry(other_service, "alice");
    ASSERT_TRUE(alice && bob && alice_elsewhere);

    ASSERT_NO_FATAL_FAILURE(store(*alice, "value-of-alice"));
    expect_text(*bob, std::nullopt, "another user of the same service before its own set");
    expect_text(*alice_elsewhere, std::nullopt, "the same user of another service before its own set");

    ASSERT_NO_FATAL_FAILURE(store(*bob, "value-of-bob"));
    ASSERT_NO_FATAL_FAILURE(store(*alice_elsewhere, "value-of-alice-elsewhere"));
    expect_text(*alice, "value-of-alice", "the first entry after the others were set");
    expect_text(*bob, "value-of-bob", "the second user");
    expect_text(*alice_elsewhere, "value-of-alice-elsewhere", "the second service");
}

// The item as other Secret Service clients see it: our schema, the two attributes and the label.
// The secret-tool listing includes the secret itself; that line is dropped before anything is
// compared or printed.
TEST(SecretStore, ItemCarriesTheSchemaAttributesAndLabel)
{
    auto service = unique_service();
    auto entry = open_entry(service, "device");
    ASSERT_TRUE(entry);
    ASSERT_NO_FATAL_FAILURE(store(*entry, "listed-test-value"));

    auto listing = test::command_output("secret-tool search --all service '" + service + "' user device 2>&1");
    std::istringstream lines(listing);
    std::string line;
    std::string shown;
    while (std::getline(lines, line)) {
        if (!line.starts_with("secret = "))
            shown += line + "\n";
    }
    for (auto const& expected : { "label = Tavrel Printer Client: " + service + " (device)",
             std::string("schema = biz.quillfen.tavrel.Secret"), "attribute.service = " + service,
             std::string("attribute.user = device") }) {
        EXPECT_NE(shown.find(expected + "\n"), std::string::npos) << "expected the line \"" << expected << "\" in:\n"
                                                                   << shown;
    }
}

// The agent calls the store from its blocking pool while the window's GLib main loop runs the
// default context on another thread. Calls from several workers at once complete, and the main
// loop still runs work queued to it afterwards: the calls neither take its context nor leave it
// stuck.
class MainLoopThread {
public:
    MainLoopThread()
        : m_loop(g_main_loop_new(nullptr, FALSE))
        , m_thread([loop = m_loop] { g_main_loop_run(loop); })
    {
    }
    ~MainLoopThread()
    {
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
    }

    // Queues work to the default context and waits for the loop to run it.
    bool runs_queued_work()
    {
        int before = m_runs;
        g_idle_add(
            [](gpointer runs) -> gboolean {
                ++*static_cast<std::atomic<int>*>(runs);
                return G_SOURCE_REMOVE;
            },
            &m_runs);
        return test::eventually([&] { return m_runs > before; }, std::chrono::seconds(5));
    }

private:
    std::atomic<int> m_runs { 0 };
    GMainLoop* m_loop;
    std::thread m_thread;
};

TEST(SecretStore, WorkersUseTheStoreWhileAMainLoopRuns)
{
    MainLoopThread main_loop;
    ASSERT_TRUE(main_loop.runs_queued_work()) << "the main loop did not start";

    constexpr int worker_count = 4;
    constexpr int rounds = 5;
    std::vector<std::string> failures(worker_count);
    std::vector<std::thread> workers;
    for (int w = 0; w < worker_count; ++w) {
        workers.emplace_back([w, &failures] {
            auto opened = open_secret_store_entry(unique_service(), "worker");
            if (!opened) {
                failures[w] = "open: " + opened.error();
                return;
            }
            auto& entry = **opened;
            for (int round = 0; round < rounds; ++round) {
                auto text = "worker-" + std::to_string(w) + "-round-" + std::to_string(round);
                if (auto stored = entry.set(text); !stored) {
                    failures[w] = "set: " + stored.error();
                    return;
                }
                if (auto got = entry.get(); !got || *got != text) {
                    failures[w] = "got " + describe(got) + ", expected the text \"" + text + "\"";
                    return;
                }
            }
        });
    }
    for (auto& worker : workers)
        worker.join();

    EXPECT_TRUE(main_loop.runs_queued_work()) << "work queued to the main loop after the calls did not run";
    for (int w = 0; w < worker_count; ++w)
        EXPECT_EQ(failures[w], "") << "worker " << w;
}

} // namespace
} // namespace tavrel::auth
