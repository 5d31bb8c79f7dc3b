#pragma once

// What the tests of the account service and of its users (printer sync, print jobs) share: a
// runtime, a data folder, a secret-store entry whose answers a test sets (the real store is
// exercised in tests/auth/secret_store_test.cpp and where a test needs it), and the loopback
// service.

#include <tavrel/auth/auth_service.h>
#include <tavrel/auth/secret_store.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/test_service/test_service.h>

#include "process.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrel::auth::test {

// A secret-store entry held in memory, whose failures a test can switch on.
class MemoryStore final : public SecretStoreEntry {
public:
    struct State {
        std::mutex mutex;
        std::optional<std::string> text;
        std::optional<std::string> get_error; // get fails with this text
        std::optional<std::string> set_error; // set fails with this text
        int gets { 0 };
        int sets { 0 };
    };

    explicit MemoryStore(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    Result<std::optional<std::string>> get() override
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->gets;
        if (m_state->get_error)
            return std::unexpected(*m_state->get_error);
        return m_state->text;
    }

    Result<void> set(std::string const& text) override
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->sets;
        if (m_state->set_error)
            return std::unexpected(*m_state->set_error);
        m_state->text = text;
        return {};
    }

private:
    std::shared_ptr<State> m_state;
};

// The failure text of a result, or "<succeeded>".
template<typename T>
std::string error_of(Result<T> const& result)
{
    return result ? std::string("<succeeded>") : result.error();
}

class AuthTest : public ::testing::Test {
protected:
    std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::create();
    tavrel::test::TemporaryFolder folder;
    std::filesystem::path data_dir = folder.path() / "data" / "biz.quillfen.tavrel";
    std::shared_ptr<MemoryStore::State> store = std::make_shared<MemoryStore::State>();
    std::unique_ptr<test_service::TestService> service = test_service::TestService::start();

    ~AuthTest() override { runtime->shutdown(); }

    std::string account_base() const { return service->base_url() + "/api/auth"; }

    std::shared_ptr<AuthService> make_auth(std::optional<std::string> address = std::nullopt,
        std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        AuthSettings settings;
        settings.data_dir = data_dir;
        settings.configured_address = address ? *address : service->base_url();
        settings.key_store = std::make_unique<MemoryStore>(store);
        settings.runtime = runtime;
        settings.request_timeout = timeout;
        auto auth = AuthService::create(std::move(settings));
        EXPECT_TRUE(auth.has_value()) << auth.error();
        return auth ? *auth : nullptr;
    }

    template<typename T>
    T run(runtime::Task<T> task)
    {
        return runtime->block_on(std::move(task));
    }

    std::filesystem::path file(std::string_view name) const { return data_dir / name; }
};

} // namespace tavrel::auth::test
