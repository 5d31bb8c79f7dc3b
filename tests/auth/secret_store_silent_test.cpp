#include <tavrel/auth/secret_store.h>

// The entry against a secret store that takes every call and never answers, as a keyring does
// while its unlock prompt waits for a user who is not there. The store here is a name on a
// private session bus whose owner drops every call it is sent; libsecret and D-Bus are the real
// ones. Without the stop, each call would wait for D-Bus's own time-out of 25 seconds.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::auth {
namespace {

using namespace std::chrono_literals;

constexpr auto stop_limit = 5s;

// A dbus-daemon of the test program's own; it ends with the program.
class PrivateBus {
public:
    // On the main thread before any other thread exists, so that the death signal follows the
    // program itself.
    static std::string start()
    {
        int out[2];
        if (::pipe(out) != 0)
            return {};
        pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(out[0]);
            auto print_address = "--print-address=" + std::to_string(out[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", print_address.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        s_pid = child;
        std::string address;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            address += c;
        ::close(out[0]);
        return address;
    }

    static void stop()
    {
        if (s_pid > 0) {
            ::kill(s_pid, SIGTERM);
            ::waitpid(s_pid, nullptr, 0);
            s_pid = -1;
        }
    }

private:
    static inline pid_t s_pid = -1;
};

// Owns the Secret Service's name on the bus and drops every call sent to it unanswered.
class SilentStore {
public:
    explicit SilentStore(std::string const& address)
    {
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_connection) {
            m_fault = error ? error->message : "no connection";
            g_clear_error(&error);
            return;
        }
        g_dbus_connection_add_filter(m_connection, &drop_calls, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            m_fault = error ? error->message : "the name was not given";
            g_clear_error(&error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1)
            m_fault = "the name is owned by another";
    }

    ~SilentStore()
    {
        if (m_connection)
            g_object_unref(m_connection);
    }

    std::string const& fault() const { return m_fault; }
    int calls() const { return m_calls; }

private:
    // Runs on GDBus's worker thread for every message that arrives; a call addressed to the
    // store is counted and dropped, so its caller waits.
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data)
    {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        ++static_cast<SilentStore*>(data)->m_calls;
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* m_connection { nullptr };
    std::string m_fault;
    std::atomic<int> m_calls { 0 };
};

std::string g_bus_address;

class SecretStoreSilent : public testing::Test {
protected:
    // Before the first GLib call of the process, so that libsecret's session bus is this one.
    static void SetUpTestSuite()
    {
        g_bus_address = PrivateBus::start();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus_address.c_str(), 1);
        ::unsetenv("SECRET_BACKEND");
    }
    static void TearDownTestSuite() { PrivateBus::stop(); }
};

using Call = std::function<std::string(SecretStoreEntry&)>; // the failure text; empty on success

std::string get_failure(SecretStoreEntry& entry)
{
    auto got = entry.get();
    return got ? std::string() : got.error();
}

std::string set_failure(SecretStoreEntry& entry)
{
    auto stored = entry.set("silent-store-test-value");
    return stored ? std::string() : stored.error();
}

TEST_F(SecretStoreSilent, TheStopEndsCallsTheStoreNeverAnswers)
{
    ASSERT_FALSE(g_bus_address.empty()) << "the private bus did not start";
    SilentStore store(g_bus_address);
    ASSERT_EQ(store.fault(), "") << "the silent store could not take the name";

    struct Row {
        char const* name;
        Call call;
    };
    Row const rows[] = { { "get", &get_failure }, { "set", &set_failure } };
    for (auto const& row : rows) {
        std::stop_source stop;
        auto entry = open_secret_store_entry("biz.quillfen.tavrel.test-silent", "device", stop.get_token());
        ASSERT_TRUE(entry.has_value()) << entry.error();
        auto calls_before = store.calls();
        auto pending = std::async(std::launch::async, [&entry, &row] { return row.call(**entry); });
        for (auto deadline = std::chrono::steady_clock::now() + 20s; store.calls() == calls_before && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(store.calls(), calls_before) << row.name << ": the store was never called";

        auto started = std::chrono::steady_clock::now();
        stop.request_stop();
        auto failure = pending.get();
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_NE(failure, "") << row.name << " succeeded against a silent store";
        EXPECT_LT(took, stop_limit) << row.name << " went on for "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the stop";

        // Once stopped, the entry does not wait for the store again.
        started = std::chrono::steady_clock::now();
        auto later = row.call(**entry);
        took = std::chrono::steady_clock::now() - started;
        EXPECT_NE(later, "") << row.name << " after the stop succeeded";
        EXPECT_LT(took, stop_limit) << row.name << " after the stop waited";
    }
}

} // namespace
} // namespace tavrel::auth
