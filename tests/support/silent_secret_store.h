#pragma once

// A secret store that takes every call and never answers, as a keyring does while its unlock
// prompt waits for a user who is not there: a dbus-daemon of the test program's own, on which a
// connection owns the Secret Service's name and drops every call sent to it. Clients are the
// real libsecret and D-Bus; each call of theirs waits for D-Bus's own time-out of 25 seconds.

#include <atomic>
#include <string>

#include <sys/types.h>

typedef struct _GDBusConnection GDBusConnection;

namespace tavrel::test {

// A session bus of the test program's own; it ends with the program. Start it on the main
// thread, so that the death signal follows the program itself.
class PrivateBus {
public:
    // The bus's address, or empty when it did not start.
    static std::string start();
    static void stop();

private:
    static inline pid_t s_pid = -1;
};

// Owns the name "org.freedesktop.secrets" on the bus at `address` and drops every call sent to it.
class SilentSecretStore {
public:
    explicit SilentSecretStore(std::string const& address);
    ~SilentSecretStore();
    SilentSecretStore(SilentSecretStore const&) = delete;
    SilentSecretStore& operator=(SilentSecretStore const&) = delete;

    // Empty once the name is held; else what went wrong.
    std::string const& fault() const { return m_fault; }
    // The calls dropped so far.
    int calls() const { return m_calls; }

private:
    struct Filter;
    GDBusConnection* m_connection { nullptr };
    std::string m_fault;
    std::atomic<int> m_calls { 0 };
};

} // namespace tavrel::test
