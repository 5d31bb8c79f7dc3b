#pragma once

// The agent's entry in the platform secret store: one text under a service and a user name.
// Linux keeps it in the Secret Service (libsecret, the login keyring), Windows in the Credential
// Manager. Both keep it across restarts of the agent and of the machine.

#include <tavrel/result/result.h>

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tavrel::auth {

class SecretStoreEntry {
public:
    virtual ~SecretStoreEntry() = default;

    // The stored text; nothing when the store has no such entry; the store's description of
    // every other failure (no store running, a locked collection, access refused).
    virtual Result<std::optional<std::string>> get() = 0;

    // Stores `text`, replacing any earlier one; or the store's description of the failure.
    virtual Result<void> set(std::string const& text) = 0;
};

// The platform store's entry for (service, user). Opening does not talk to the store yet; the
// failure text is the store's own when even that is refused. Once `stop` is requested (the
// runtime's shutdown), a call that waits for the store (an unlock prompt nobody answers, a store
// that never replies) ends with a failure, and so does every later call.
Result<std::unique_ptr<SecretStoreEntry>> open_secret_store_entry(
    std::string const& service, std::string const& user, std::stop_token stop = {});

} // namespace tavrel::auth
