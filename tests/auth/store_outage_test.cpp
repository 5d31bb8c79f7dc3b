#include <tavrel/auth/auth_service.h>

// The stored session when the secret store is out of reach as the agent starts, against the real
// gnome-keyring: a login keyring still locked (the desktop unlocks it a moment after the agent
// has started) or no Secret Service on the bus yet. The session sealed under the store's key must
// survive the outage and come back once the store answers, by the agent's own retries; a file that
// the store's key does not open is still dropped.
//
// libsecret keeps the Secret Service it first reached for the rest of the process, tied to that
// daemon's bus name, so each scenario runs in a process of its own that has not talked to a store
// before: a fork of the test program with its own D-Bus daemon (without service activation, so
// that nothing starts a keyring behind the test's back), its own keyring daemon and data folders,
// and its own loopback service. The child reports what it saw as one line; the parent compares.

#include <tavrel/auth/sealed_files.h>
#include <tavrel/auth/secret_store.h>
#include <tavrel/service_base/base64.h>
#include <tavrel/service_base/files.h>
#include <tavrel/service_base/random.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/test_service/test_service.h>
#include <tavrel/text/unicode.h>

#include "process.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace tavrel::auth::test {
namespace {

using namespace std::chrono_literals;
using tavrel::test::ChildProcess;
using tavrel::test::eventually;

std::string const keyring_password = "outage-test";
std::string const entry_service = "biz.quillfen.tavrel.test-outage";
std::filesystem::path const dbus_daemon = "/usr/bin/dbus-daemon";
std::filesystem::path const keyring_daemon = "/usr/bin/gnome-keyring-daemon";
std::filesystem::path const secret_tool = "/usr/bin/secret-tool";

void write_text(std::filesystem::path const& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs `scenario` in a forked child in a process group of its own and returns its report. The
// group is killed afterwards, so that no daemon the child started outlives it.
std::string run_in_fresh_process(std::function<std::string()> const& scenario)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        ::setpgid(0, 0);
        ::close(pipe_ends[0]);
        ::alarm(90); // a scenario that hangs ends here rather than stalling the run
        std::string report;
        try {
            report = scenario();
        } catch (std::exception const& error) {
            report = std::string("exception: ") + error.what();
        }
        for (std::string_view rest = report; !rest.empty();) {
            auto written = ::write(pipe_ends[1], rest.data(), rest.size());
            if (written <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        std::_Exit(0);
    }
    ::setpgid(pid, pid);
    ::close(pipe_ends[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGKILL);
    if (!WIFEXITED(status))
        report += " [the scenario's process ended by signal " + std::to_string(WTERMSIG(status)) + "]";
    return report;
}

// A session bus of the scenario's own, and gnome-keyring's Secret Service on it.
class PrivateSecretStore {
public:
    explicit PrivateSecretStore(std::filesystem::path root)
        : m_root(std::move(root))
    {
        std::filesystem::create_directories(m_root / "runtime");
        ::chmod((m_root / "runtime").c_str(), 0700);
        std::filesystem::create_directories(m_root / "service-files");
        write_text(m_root / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path="
                + (m_root / "bus").string() + "</listen><servicedir>" + (m_root / "service-files").string()
                + "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        write_text(m_root / "password", keyring_password);
        m_bus.emplace(ChildProcess::start(dbus_daemon, { "--nofork", "--config-file=" + (m_root / "bus.conf").string() }, {}, m_root));
    }

    std::string bus_address() const { return "unix:path=" + (m_root / "bus").string(); }

    Result<void> wait_for_bus()
    {
        if (!eventually([&] { return std::filesystem::exists(m_root / "bus"); }))
            return std::unexpected("the private D-Bus daemon did not start: " + m_bus->standard_error());
        return {};
    }

    // Starts the keyring; `unlocked` gives it the login password at once, as a desktop login does.
    Result<void> start_keyring(bool unlocked)
    {
        std::string command = "exec " + keyring_daemon.string() + " --foreground --components=secrets";
        if (unlocked)
            command += " --unlock < " + (m_root / "password").string();
        m_keyring.emplace(ChildProcess::start("/bin/sh", { "-c", command }, environment(), m_root));
        if (!eventually([&] { return secrets_on_bus(); }))
            return std::unexpected("gnome-keyring did not serve the secret store: " + m_keyring->standard_error());
        return {};
    }

    Result<void> stop_keyring()
    {
        m_keyring->signal(SIGTERM);
        if (!m_keyring->wait_for(20s))
            return std::unexpected(std::string("gnome-keyring did not end"));
        m_keyring.reset();
        if (!eventually([&] { return !secrets_on_bus(); }))
            return std::unexpected(std::string("the secret store stayed on the bus"));
        return {};
    }

    // Stores `text` as the agent's key entry with secret-tool, a process of its own, so that this
    // process has not reached the store before the scenario's agent does.
    Result<void> store_entry(std::string const& text)
    {
        write_text(m_root / "entry", text);
        auto tool = ChildProcess::start("/bin/sh",
            { "-c", "exec " + secret_tool.string() + " store --label=outage xdg:schema biz.quillfen.tavrel.Secret service " + entry_service + " user auth-key < " + (m_root / "entry").string() },
            environment(), m_root);
        auto status = tool.wait_for(20s);
        if (!status || !status->exited || status->code != 0)
            return std::unexpected("secret-tool could not store the entry: " + tool.standard_error());
        return {};
    }

    // Unlocks the running keyring's login collection with its password, as the desktop does once
    // the user has logged in. The password travels in a "plain" session of this connection.
    Result<void> unlock_keyring()
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus)
            return failure("no session bus", error);
        GVariant* opened = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
            G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!opened) {
            g_object_unref(bus);
            return failure("OpenSession failed", error);
        }
        GVariant* ignored = nullptr;
        gchar* session = nullptr;
        g_variant_get(opened, "(vo)", &ignored, &session);
        g_variant_unref(ignored);
        g_variant_unref(opened);

        GVariant* secret = g_variant_new("(o@ay@ays)", session,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, keyring_password.data(), keyring_password.size(), 1), "text/plain");
        GVariant* unlocked = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        g_free(session);
        g_object_unref(bus);
        if (!unlocked)
            return failure("UnlockWithMasterPassword failed", error);
        g_variant_unref(unlocked);
        return {};
    }

private:
    std::map<std::string, std::string> environment() const
    {
        return {
            { "PATH", "/usr/bin:/bin" },
            { "HOME", (m_root / "home").string() },
            { "XDG_DATA_HOME", (m_root / "keyring-data").string() },
            { "XDG_RUNTIME_DIR", (m_root / "runtime").string() },
            { "DBUS_SESSION_BUS_ADDRESS", bus_address() },
        };
    }

    bool secrets_on_bus() const
    {
        auto dbus_send = ChildProcess::start("/usr/bin/dbus-send",
            { "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets" },
            environment(), m_root);
        auto status = dbus_send.wait_for(10s);
        return status && status->exited && status->code == 0 && dbus_send.standard_output().find("boolean true") != std::string::npos;
    }

    static std::unexpected<std::string> failure(std::string what, GError* error)
    {
        if (error) {
            what += std::string(": ") + error->message;
            g_error_free(error);
        }
        return std::unexpected(std::move(what));
    }

    std::filesystem::path m_root;
    std::optional<ChildProcess> m_bus;
    std::optional<ChildProcess> m_keyring;
};

enum class StoreAtStart {
    Unlocked,
    Locked, // the login keyring exists, its password not yet given
    // Locked, and unlocked right after the agent's first look-up has had its answer: before
    // whatever the agent does next with that answer.
    UnlockedJustAfterTheFirstLookUp,
    Absent, // no Secret Service on the bus
};

// The agent's real entry, with the unlock the desktop does at login put right after the first
// look-up, so that the agent meets the moment the store changes under it every time.
class UnlockAfterTheFirstLookUp final : public SecretStoreEntry {
public:
    UnlockAfterTheFirstLookUp(std::unique_ptr<SecretStoreEntry> entry, std::function<Result<void>()> unlock)
        : m_entry(std::move(entry))
        , m_unlock(std::move(unlock))
    {
    }

    Result<std::optional<std::string>> get() override
    {
        auto answer = m_entry->get();
        if (m_unlock)
            m_unlock_result = std::exchange(m_unlock, nullptr)();
        return answer;
    }

    Result<void> set(std::string const& text) override { return m_entry->set(text); }

    Result<void> unlock_result() const { return m_unlock_result; }

private:
    std::unique_ptr<SecretStoreEntry> m_entry;
    std::function<Result<void>()> m_unlock;
    Result<void> m_unlock_result = std::unexpected(std::string("the agent never looked the entry up"));
};

enum class SessionFile {
    SealedUnderTheStoresKey,
    Damaged, // sealed under the store's key, then one byte altered
};

struct OutageCase {
    char const* name;
    StoreAtStart store;
    SessionFile file;
    bool sign_in_anew_meanwhile; // the user signs in again while the store is out of reach
    char const* expected;
};

void PrintTo(OutageCase const& row, std::ostream* out) { *out << row.name; }

class StoreOutage : public ::testing::TestWithParam<OutageCase> { };

// The scenario, in the fresh process: what the agent shows at start, and once the store is back.
std::string run_outage(OutageCase const& row, std::filesystem::path const& root)
{
    PrivateSecretStore store(root / "store");
    if (auto up = store.wait_for_bus(); !up)
        return "setup failed: " + up.error();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", store.bus_address().c_str(), 1);
    ::unsetenv("DISPLAY");

    // An earlier run, with the store unlocked, left the store's key and the session sealed under it.
    auto store_key = service_base::random_bytes<32>();
    if (auto up = store.start_keyring(true); !up)
        return "setup failed: " + up.error();
    if (auto stored = store.store_entry(encode_key_hex(store_key)); !stored)
        return "setup failed: " + stored.error();

    auto service = test_service::TestService::start();
    auto token = service->add_user({ "u1", "Dara", "dara@example.com" });
    auto data_dir = root / "data" / "biz.quillfen.tavrel";
    auto session_file = data_dir / session_file_name;
    auto sealed = encrypt_payload(store_key, to_json(StoredSession { token, { "u1", "Dara", "dara@example.com" } }).dump()).value();
    if (row.file == SessionFile::Damaged) {
        auto bytes = service_base::decode_base64(sealed).value();
        bytes[20] ^= 0x01;
        sealed = service_base::encode_base64(bytes);
    }
    write_text(session_file, sealed);

    if (row.store != StoreAtStart::Unlocked) {
        if (auto down = store.stop_keyring(); !down)
            return "setup failed: " + down.error();
        if (row.store != StoreAtStart::Absent) {
            if (auto up = store.start_keyring(false); !up)
                return "setup failed: " + up.error();
        }
    }

    auto runtime = runtime::Runtime::create();
    AuthSettings settings;
    settings.data_dir = data_dir;
    settings.configured_address = service->base_url();
    settings.key_store = open_secret_store_entry(entry_service, "auth-key").value();
    UnlockAfterTheFirstLookUp* unlocking_entry = nullptr;
    if (row.store == StoreAtStart::UnlockedJustAfterTheFirstLookUp) {
        auto entry = std::make_unique<UnlockAfterTheFirstLookUp>(std::move(settings.key_store), [&store] { return store.unlock_keyring(); });
        unlocking_entry = entry.get();
        settings.key_store = std::move(entry);
    }
    settings.runtime = runtime;
    auto auth = AuthService::create(std::move(settings)).value();

    auto signed_in = [&] {
        auto user = auth->current_user();
        return user ? "signed in as " + user->name : std::string("signed out");
    };
    auto file_state = [&] {
        auto contents = service_base::read_file_text(session_file);
        if (!contents)
            return std::string("gone");
        if (*contents == sealed)
            return std::string("kept");
        return decrypt_payload(store_key, text::trim(*contents)) ? std::string("sealed under the store's key") : std::string("sealed otherwise");
    };

    runtime->block_on(auth->ensure_session_loaded());
    std::string report = "start: " + signed_in() + ", session file " + file_state();

    if (row.sign_in_anew_meanwhile) {
        auto new_token = service->add_user({ "u2", "Sokha", "sokha@example.com" });
        if (auto persisted = auth->persist_session({ new_token, { "u2", "Sokha", "sokha@example.com" } }); !persisted)
            report += "; signing in anew failed: " + persisted.error();
    }

    // The agent loads the session again with pauses until the store answers, as its start does.
    // It starts before the store is back, so that its loads meet the outage too; after a sign-in
    // while the store is out (which this test writes without making the session authoritative)
    // it starts once the store is back, where the agent's own sign-in would have needed none.
    std::promise<bool> retried;
    auto retry = [&] {
        runtime->spawn([](std::shared_ptr<AuthService> auth, std::promise<bool>& retried) -> runtime::Task<void> {
            retried.set_value(co_await auth->retry_session_load({ .first_pause = 10ms, .longest_pause = 100ms }));
        }(auth, retried));
    };
    if (!row.sign_in_anew_meanwhile)
        retry();

    if (row.store == StoreAtStart::Locked) {
        if (auto unlocked = store.unlock_keyring(); !unlocked)
            return report + "; unlocking failed: " + unlocked.error();
    } else if (unlocking_entry) {
        if (auto unlocked = unlocking_entry->unlock_result(); !unlocked)
            return report + "; unlocking failed: " + unlocked.error();
    } else if (row.store == StoreAtStart::Absent) {
        if (auto up = store.start_keyring(true); !up)
            return report + "; restarting the store failed: " + up.error();
    }

    if (row.sign_in_anew_meanwhile)
        retry();
    auto loaded = retried.get_future();
    if (loaded.wait_for(60s) != std::future_status::ready)
        return report + "; the session was not loaded again once the store was back";
    report += loaded.get() ? "; loaded again" : "; loaded at start";
    report += "; back: " + signed_in() + ", session file " + file_state() + ", key file "
        + (std::filesystem::exists(data_dir / key_file_name) ? "present" : "gone");
    runtime->shutdown();
    return report;
}

TEST_P(StoreOutage, TheStoresSessionSurvivesAndReturns)
{
    for (auto const& program : { dbus_daemon, keyring_daemon, secret_tool }) {
        if (!std::filesystem::exists(program))
            GTEST_SKIP() << program << " is not installed";
    }
    tavrel::test::TemporaryFolder folder;
    auto const& row = GetParam();
    EXPECT_EQ(run_in_fresh_process([&] { return run_outage(row, folder.path()); }), row.expected);
}

INSTANTIATE_TEST_SUITE_P(StoreStates, StoreOutage,
    ::testing::Values(
        OutageCase { "LockedAtStartThenUnlocked", StoreAtStart::Locked, SessionFile::SealedUnderTheStoresKey, false,
            "start: signed out, session file kept; loaded again; back: signed in as Dara, session file kept, key file gone" },
        OutageCase { "UnlockedJustAfterTheFirstLookUp", StoreAtStart::UnlockedJustAfterTheFirstLookUp, SessionFile::SealedUnderTheStoresKey, false,
            "start: signed out, session file kept; loaded again; back: signed in as Dara, session file kept, key file gone" },
        OutageCase { "AbsentAtStartThenPresent", StoreAtStart::Absent, SessionFile::SealedUnderTheStoresKey, false,
            "start: signed out, session file kept; loaded again; back: signed in as Dara, session file kept, key file gone" },
        OutageCase { "SignedInAnewWhileLocked", StoreAtStart::Locked, SessionFile::SealedUnderTheStoresKey, true,
            "start: signed out, session file kept; loaded again; back: signed in as Sokha, session file sealed under the store's key, key file gone" },
        OutageCase { "DamagedWhileAbsent", StoreAtStart::Absent, SessionFile::Damaged, false,
            "start: signed out, session file kept; loaded again; back: signed out, session file gone, key file gone" },
        OutageCase { "DamagedUnderTheStoresKey", StoreAtStart::Unlocked, SessionFile::Damaged, false,
            "start: signed out, session file gone; loaded at start; back: signed out, session file gone, key file gone" }),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::auth::test
