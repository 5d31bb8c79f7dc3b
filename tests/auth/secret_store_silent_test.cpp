#include <tavrel/auth/secret_store.h>

// The entry against a secret store that takes every call and never answers (see
// silent_secret_store.h). Without the stop, each call would wait for D-Bus's own time-out.

#include "process.h"
#include "silent_secret_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <stop_token>
#include <string>

namespace tavrel::auth {
namespace {

using namespace std::chrono_literals;

constexpr auto stop_limit = 5s;

std::string g_bus_address;

class SecretStoreSilent : public testing::Test {
protected:
    // Before the first GLib call of the process, so that libsecret's session bus is this one.
    static void SetUpTestSuite()
    {
        g_bus_address = test::PrivateBus::start();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus_address.c_str(), 1);
        ::unsetenv("SECRET_BACKEND");
    }
    static void TearDownTestSuite() { test::PrivateBus::stop(); }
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
    test::SilentSecretStore store(g_bus_address);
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
        ASSERT_TRUE(tavrel::test::eventually([&] { return store.calls() > calls_before; })) << row.name << ": the store was never called";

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
