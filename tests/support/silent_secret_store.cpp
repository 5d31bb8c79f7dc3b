/*
 * Starts a private dbus-daemon and takes the Secret Service name on it with a connection that
 * never answers. PrivateBus::start forks the daemon and reads its address from a pipe.
 * SilentSecretStore connects to that address, installs its filter, then requests the name. The
 * filter swallows each incoming method call and counts it in an atomic that can be read from any
 * thread.
 */
#include "silent_secret_store.h"

#include <gio/gio.h>

#include <csignal>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::test {

std::string PrivateBus::start()
{
    int out[2];
    if (::pipe(out) != 0)
        return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(out[0]);
        // The daemon inherits the pipe's write end by number and prints its address there,
        // followed by a newline.
        auto print_address = "--print-address=" + std::to_string(out[1]);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", print_address.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    s_pid = child;
    std::string address;
    char c = 0;
    // Reads up to the newline; when the daemon never starts, the child's exit closes the last
    // write end, read returns 0 and the address stays empty.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        address += c;
    ::close(out[0]);
    return address;
}

void PrivateBus::stop()
{
    if (s_pid > 0) {
        ::kill(s_pid, SIGTERM);
        ::waitpid(s_pid, nullptr, 0);
        s_pid = -1;
    }
}

struct SilentSecretStore::Filter {
    // Runs on GDBus's worker thread for every message that arrives; a call addressed to the
    // store is counted and dropped, so its caller waits.
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data)
    {
        // Replies and signals pass, among them the reply to RequestName, which arrives after this
        // filter is installed.
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        ++static_cast<SilentSecretStore*>(data)->m_calls;
        // A filter that returns null owns the message it was given and must release it.
        g_object_unref(message);
        return nullptr;
    }
};

SilentSecretStore::SilentSecretStore(std::string const& address)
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
    g_dbus_connection_add_filter(m_connection, &Filter::drop_calls, this, nullptr);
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
    // 1 is the bus's reply for the primary owner; with do-not-queue, any other value means the
    // name stayed with another connection.
    if (result != 1)
        m_fault = "the name is owned by another";
}

SilentSecretStore::~SilentSecretStore()
{
    if (m_connection)
        g_object_unref(m_connection);
}

} // namespace tavrel::test
