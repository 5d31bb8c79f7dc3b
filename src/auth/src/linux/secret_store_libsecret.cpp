// The secret-store entry on Linux: one item in the Secret Service's default collection, found by
// our own schema's two attributes, through libsecret's synchronous calls.
//
// The agent calls these from its blocking pool while the GTK main loop runs on the main thread.
// That is safe: each synchronous libsecret call makes a fresh GMainContext, pushes it as the
// calling thread's default, iterates only that context until its D-Bus reply arrives and pops it
// again, so it never iterates or blocks the main thread's context. The shared session-bus
// connection and libsecret's cached service object are made for use from several threads.
//
// A call can wait without end: an unlock prompt that nobody answers, or a store that takes the
// call and never replies. Every call takes the entry's GCancellable, which is cancelled when the
// runtime stops, so that the blocking pool (and with it the program's exit) is never held by the
// store.

#include <tavrel/auth/secret_store.h>
#include <tavrel/result/result.h>

#include <libsecret/secret.h>

#include <memory>
#include <stop_token>
#include <utility>

namespace tavrel::auth {
namespace {

// The schema name and the two attributes are how the keyring finds our item again, after a
// restart of the agent or of the machine: changing them would lose the entries already stored.
SecretSchema const* entry_schema()
{
    static SecretSchema const schema {
        "biz.quillfen.tavrel.Secret",
        SECRET_SCHEMA_NONE,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "user", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
    };
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPointer = std::unique_ptr<GError, ErrorFree>;

// The store's own description; libsecret's messages never contain the secret.
std::string describe(ErrorPointer const& error)
{
    if (error->message && *error->message)
        return error->message;
    return "the secret store failed without a description";
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using CancellablePointer = std::unique_ptr<GCancellable, ObjectUnref>;
using ServicePointer = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPointer = std::unique_ptr<SecretCollection, ObjectUnref>;

// Cancels the entry's calls from the thread that requests the stop.
struct CancelCalls {
    GCancellable* cancellable;
    void operator()() const { g_cancellable_cancel(cancellable); }
};

class LibsecretEntry final : public SecretStoreEntry {
public:
    LibsecretEntry(std::string service, std::string user, std::stop_token const& stop)
        : m_service(std::move(service))
        , m_user(std::move(user))
        , m_cancellable(g_cancellable_new())
        , m_cancel_on_stop(stop, CancelCalls { m_cancellable.get() })
    {
    }

    Result<std::optional<std::string>> get() override
    {
        // Asked before the look-up: a collection unlocked in between lets the look-up find the
        // entry, while one asked after could have been unlocked since the look-up found nothing.
        auto locked = default_collection_locked();
        if (!locked)
            return forward_error(locked);
        GError* raw_error = nullptr;
        gchar* password = secret_password_lookup_sync(entry_schema(), m_cancellable.get(), &raw_error,
            "service", m_service.c_str(), "user", m_user.c_str(), nullptr);
        ErrorPointer error(raw_error);
        if (error) {
            secret_password_free(password);
            return std::unexpected(describe(error));
        }
        if (!password && *locked)
            return std::unexpected(std::string("the secret store's collection is locked"));
        if (!password)
            return std::optional<std::string>();
        std::string text(password);
        // secret_password_free clears the store's copy before releasing it.
        secret_password_free(password);
        return std::optional<std::string>(std::move(text));
    }

    Result<void> set(std::string const& text) override
    {
        std::string label = "Tavrel Printer Client: " + m_service + " (" + m_user + ")";
        GError* raw_error = nullptr;
        gboolean stored = secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
            text.c_str(), m_cancellable.get(), &raw_error, "service", m_service.c_str(), "user", m_user.c_str(), nullptr);
        ErrorPointer error(raw_error);
        if (error)
            return std::unexpected(describe(error));
        if (!stored)
            return std::unexpected("the secret store did not keep the entry");
        return {};
    }

private:
    // Whether the collection that new entries go to is locked. A look-up reads only unlocked
    // items, so while it is locked, finding nothing says nothing about the entry; and the
    // Secret Service does not list the items of a locked collection either.
    Result<bool> default_collection_locked()
    {
        GError* raw_error = nullptr;
        ServicePointer service(secret_service_get_sync(SECRET_SERVICE_NONE, m_cancellable.get(), &raw_error));
        ErrorPointer error(raw_error);
        if (error)
            return std::unexpected(describe(error));
        CollectionPointer collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
            SECRET_COLLECTION_NONE, m_cancellable.get(), &raw_error));
        error.reset(raw_error);
        if (error)
            return std::unexpected(describe(error));
        // A store without a default collection yet makes one at the first write.
        return collection && secret_collection_get_locked(collection.get());
    }

    std::string m_service;
    std::string m_user;
    // Declared before the stop callback, so that it outlives it.
    CancellablePointer m_cancellable;
    std::stop_callback<CancelCalls> m_cancel_on_stop;
};

} // namespace

Result<std::unique_ptr<SecretStoreEntry>> open_secret_store_entry(
    std::string const& service, std::string const& user, std::stop_token stop)
{
    return std::make_unique<LibsecretEntry>(service, user, stop);
}

} // namespace tavrel::auth
