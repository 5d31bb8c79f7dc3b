#pragma once

// The account service: where the agent keeps its files, where the service lives, how to talk to
// it, and who is signed in. Built once by the setup hook and shared by every part that talks to
// the service; after construction only the session and the key cache change, each under its own
// lock, held only to copy a value in or out.

#include <tavrel/auth/device_authorization.h>
#include <tavrel/auth/records.h>
#include <tavrel/auth/sealed_files.h>
#include <tavrel/auth/secret_store.h>
#include <tavrel/service_base/url.h>
#include <tavrel/http/client.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/runtime/sync.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::auth {

// Data files of the agent, in its data directory.
inline constexpr std::string_view session_file_name = "auth-session";
inline constexpr std::string_view selected_organization_file_name = "selected-organization";
inline constexpr std::string_view key_file_name = "auth-key";
inline constexpr std::string_view device_id_file_name = "device-id";
// Written and removed again before a sign-in, to learn whether the session could be stored.
inline constexpr std::string_view storage_check_file_name = ".sign-in-check";

// The secret-store entry's user name (its service is the application identifier).
inline constexpr std::string_view key_store_user = "auth-key";

inline constexpr std::string_view missing_address_text = "API_URL environment variable is required. Set it in .env file.";

// The in-memory session. `access_token` is always a copy of the session's token, or absent with it.
struct SessionState {
    std::optional<std::string> access_token;
    std::optional<StoredSession> session;
    bool loaded { false }; // the state is authoritative: loaded from disk, or set by sign-in or sign-out
};

// An answer of the service: every status is an answer; a body that is not JSON reads as null.
struct ApiAnswer {
    std::uint16_t status { 0 };
    nlohmann::json value;
};

// The configured service address: API_URL when it is set to valid UTF-8 (even empty), otherwise
// `built_in`.
std::string configured_service_address(std::string_view built_in);

// A refusal's text: the answer's "message", else its "error_description", else `fallback`.
std::string error_text_from_json(nlohmann::json const& value, std::string_view fallback);

// The pauses between loads of a stored session that awaits the store's key: from the first,
// doubling up to the longest.
struct SessionRetry {
    std::chrono::milliseconds first_pause { std::chrono::seconds(2) };
    std::chrono::milliseconds longest_pause { std::chrono::seconds(60) };
};

struct AuthSettings {
    std::filesystem::path data_dir;
    std::string configured_address;
    std::unique_ptr<SecretStoreEntry> key_store;
    std::shared_ptr<runtime::Runtime> runtime;
    std::chrono::milliseconds request_timeout { std::chrono::seconds(30) };
};

class AuthService : public std::enable_shared_from_this<AuthService> {
public:
    // Derives the two bases from the configured address ("Invalid API_URL: {}" when it is not an
    // absolute URL) and builds the HTTP client.
    static Result<std::shared_ptr<AuthService>> create(AuthSettings settings);

    std::filesystem::path const& data_dir() const { return m_data_dir; }
    // The configured address as configured (base of the printer endpoints and the stream).
    std::optional<std::string> const& api_base_url() const { return m_api_base_url; }
    // The same address parsed, present with it. The printer endpoints and the stream are joined
    // to it (service_base::join_url) as the account base is, so that libcurl gets every address in the
    // parser's form: a configured text with a trailing newline, a tab or a space in its path
    // parses, but libcurl refuses it as it stands.
    std::optional<service_base::Url> const& api_base() const { return m_api_base; }
    // The account base, below which every account path lies.
    std::optional<std::string> const& auth_base_url() const { return m_auth_base_url; }
    runtime::Runtime& runtime() const { return *m_runtime; }

    // One authorised JSON request below the account base (`path` starts with "/").
    runtime::Task<Result<ApiAnswer>> api_request(http::Method method, std::string path,
        std::optional<std::string> token, std::optional<nlohmann::json> body);

    // --- The sealing key and the sealed files. Blocking: run them on the blocking pool.

    // The key from the secret store, resolved once and cached; while the store cannot be used,
    // the "auth-key" fallback file's key, resolved again at every use.
    Result<Key> get_encryption_key();

    // What a sealed file gave: its record, or nothing. `awaiting_key` says that the file was kept
    // because no key that could have sealed it was at hand: no key at all, or only the fallback
    // file's while the store (which may hold the sealing key) cannot be used.
    template<typename Record>
    struct SealedRecord {
        std::optional<Record> record;
        bool awaiting_key { false };
    };
    // The record in a sealed file. A file that does not open under the key that sealed it, or does
    // not hold the record, is deleted; one that awaits the store's key is kept.
    template<typename Record>
    SealedRecord<Record> read_encrypted_file(std::string_view file_name, std::optional<Record> (*read)(nlohmann::json const&))
    {
        auto opened = open_encrypted_file(file_name);
        if (!opened.record)
            return { std::nullopt, opened.awaiting_key };
        auto record = read(*opened.record);
        if (!record)
            remove_data_file(file_name);
        return { std::move(record), false };
    }
    Result<void> write_encrypted_file(std::string_view file_name, nlohmann::ordered_json const& record);

    // --- The stored session.

    // Makes the in-memory session authoritative: loads "auth-session" once and checks its token
    // with the service (a fresh user replaces the stored one; a refusal keeps the stored session).
    // While the file awaits the store's key it stays unread and the state not loaded (signed out
    // for the accessors): a later load tries again.
    runtime::Task<void> ensure_session_loaded();
    // Whether the in-memory session is authoritative (see SessionState::loaded).
    bool session_loaded() const;
    // Loads the stored session again, with growing pauses, for as long as it awaits the store's
    // key (at login the store answers a moment after the agent starts, and nothing else may ask
    // for the session meanwhile). True when one of these loads made the session authoritative;
    // false when it already was, or a sign-in or sign-out made it so during a pause.
    runtime::Task<bool> retry_session_load(SessionRetry retry);
    // The user behind `token`, nothing when the service names none, or the refusal's text.
    runtime::Task<Result<std::optional<UserInfo>>> validate_session(std::string token);
    std::optional<std::string> current_access_token() const;
    std::optional<UserInfo> current_user() const;
    Result<void> persist_session(StoredSession const& session);
    void delete_session();

    // --- Organizations.

    runtime::Task<Result<std::vector<OrganizationInfo>>> fetch_organizations();
    // Selects the organization on the service and stores the selection.
    runtime::Task<Result<OrganizationInfo>> set_active_organization(std::string organization_id);
    // The organization the signed-in user selected, read on the blocking pool once the session has
    // loaded; none when nobody is signed in (no file is read then, whatever one holds).
    runtime::Task<std::optional<OrganizationInfo>> selected_organization();
    // Blocking, short.
    std::optional<OrganizationInfo> load_selected_organization();
    Result<void> save_selected_organization(OrganizationInfo const& organization);
    void delete_selected_organization();

    // --- Device sign-in and sign-out.

    runtime::Task<Result<DeviceCodeResponse>> start_device_authorization();
    // Asks for the token once; on a grant fetches the user, stores the session and signs in.
    runtime::Task<DeviceAuthStatus> poll_device_token(std::string device_code);
    // Tells the service (when a token is held), forgets the session and deletes both files.
    runtime::Task<void> end_session();

private:
    AuthService(AuthSettings&&, std::optional<service_base::Url> api_base, std::optional<std::string> auth_base,
        std::shared_ptr<http::Client> client);

    // Where a resolved key came from. The fallback file's key only stands in while the store
    // cannot be used: the store may hold another key, the one that sealed the files.
    enum class KeyOrigin {
        SecretStore,
        FallbackFile,
    };
    struct ResolvedKey {
        Key key;
        KeyOrigin origin;
    };

    std::filesystem::path data_file(std::string_view name) const { return m_data_dir / name; }
    // The JSON value in a sealed file (see read_encrypted_file).
    SealedRecord<nlohmann::json> open_encrypted_file(std::string_view file_name);
    void remove_data_file(std::string_view file_name) const;
    Result<ResolvedKey> resolve_key();
    Result<ResolvedKey> resolve_encryption_key();
    std::optional<Key> read_key_file() const;
    Result<Key> store_key_file(std::optional<Key> key, bool from_file);
    bool reseal_files(Key const& from, Key const& to) const;
    void sign_in(StoredSession session);
    // Whether a file can be written in the data folder now (blocking); the OS error's text if not.
    Result<void> check_session_storage() const;

    std::filesystem::path m_data_dir;
    std::optional<std::string> m_api_base_url;
    std::optional<service_base::Url> m_api_base;
    std::optional<std::string> m_auth_base_url;
    std::shared_ptr<http::Client> m_client;
    std::unique_ptr<SecretStoreEntry> m_key_store;
    std::shared_ptr<runtime::Runtime> m_runtime;

    runtime::Guarded<SessionState> m_session_state;
    runtime::Guarded<std::optional<Key>> m_key_cache;
    // Serialises whole key resolutions, so that two first uses at once agree on one key.
    std::mutex m_key_resolution;
};

} // namespace tavrel::auth
