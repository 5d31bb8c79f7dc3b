#include <tavrel/auth/secret_store.h>

// The entry with no secret store reachable: the session bus address names a socket that does
// not exist, and without DISPLAY D-Bus cannot launch a bus of its own. Both operations report the
// failure as a text, promptly, and the text never repeats the secret.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace tavrel::auth {
namespace {

constexpr auto prompt_limit = std::chrono::seconds(5);
std::string const secret_text = "absent-store-test-value";

struct Operation {
    char const* name;
    std::function<std::string(SecretStoreEntry&)> failure_text; // empty when it succeeded
};

std::string get_failure(SecretStoreEntry& entry)
{
    auto got = entry.get();
    if (got)
        return "";
    return got.error();
}

std::string set_failure(SecretStoreEntry& entry)
{
    auto stored = entry.set(secret_text);
    if (stored)
        return "";
    return stored.error();
}

void PrintTo(Operation const& row, std::ostream* out) { *out << row.name; }

class SecretStoreAbsent : public testing::TestWithParam<Operation> {
protected:
    // Before the first GLib call of the process, so that no bus connection exists yet.
    static void SetUpTestSuite()
    {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("SECRET_BACKEND");
    }
};

TEST_P(SecretStoreAbsent, FailsPromptlyWithATextWithoutTheSecret)
{
    auto entry = open_secret_store_entry("biz.quillfen.tavrel.test-absent", "device");
    ASSERT_TRUE(entry.has_value()) << "opening needs no store, yet it failed: " << entry.error();

    auto started = std::chrono::steady_clock::now();
    auto failure = GetParam().failure_text(**entry);
    auto took = std::chrono::steady_clock::now() - started;

    EXPECT_NE(failure, "") << GetParam().name << " succeeded with no store reachable";
    EXPECT_EQ(failure.find(secret_text), std::string::npos) << "the failure text repeats the secret";
    EXPECT_LT(took, prompt_limit) << GetParam().name << " took "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Operations, SecretStoreAbsent,
    testing::Values(Operation { "get", get_failure }, Operation { "set", set_failure }));

} // namespace
} // namespace tavrel::auth
