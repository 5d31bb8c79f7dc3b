#include <tavrel/auth/sealed_files.h>

#include <tavrel/auth/auth_service.h>
#include <tavrel/service_base/base64.h>
#include <tavrel/service_base/files.h>
#include <tavrel/service_base/json.h>
#include <tavrel/service_base/random.h>
#include <tavrel/result/result.h>
#include <tavrel/text/unicode.h>

#include "data_file_text.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace tavrel::auth {
namespace {

constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// OpenSSL takes lengths as int: longer texts are sealed and opened in pieces.
constexpr std::size_t max_piece = INT_MAX / 2;

bool update(EVP_CIPHER_CTX* context, std::uint8_t* out, std::uint8_t const* in, std::size_t size, bool encrypt)
{
    for (std::size_t done = 0; done < size;) {
        auto piece = std::min(size - done, max_piece);
        int written = 0;
        int ok = encrypt ? EVP_EncryptUpdate(context, out + done, &written, in + done, static_cast<int>(piece))
                         : EVP_DecryptUpdate(context, out + done, &written, in + done, static_cast<int>(piece));
        if (ok != 1 || written != static_cast<int>(piece))
            return false;
        done += piece;
    }
    return true;
}

} // namespace

std::optional<std::string> detail::read_data_file_text(std::filesystem::path const& path)
{
    auto contents = service_base::read_file_text(path);
    if (!contents || !text::is_valid_utf8(*contents))
        return std::nullopt;
    auto trimmed = text::trim(*contents);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

Result<std::string> encrypt_payload(Key const& key, std::string_view plaintext)
{
    // GCM's counter allows 2^32 - 2 blocks per nonce.
    constexpr std::uint64_t gcm_limit = (std::uint64_t { 1 } << 36) - 32;
    if (plaintext.size() > gcm_limit)
        return std::unexpected("Encryption failed");

    std::vector<std::uint8_t> sealed(nonce_size + plaintext.size() + tag_size);
    service_base::fill_random(std::span(sealed.data(), nonce_size));

    CipherContext context(EVP_CIPHER_CTX_new());
    int final_size = 0;
    bool ok = context
        && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1
        && update(context.get(), sealed.data() + nonce_size, reinterpret_cast<std::uint8_t const*>(plaintext.data()), plaintext.size(), true)
        && EVP_EncryptFinal_ex(context.get(), sealed.data() + nonce_size + plaintext.size(), &final_size) == 1
        && final_size == 0
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size, sealed.data() + nonce_size + plaintext.size()) == 1;
    if (!ok)
        return std::unexpected("Encryption failed");
    return service_base::encode_base64(sealed);
}

Result<std::string> decrypt_payload(Key const& key, std::string_view text)
{
    auto sealed = service_base::decode_base64(text);
    if (!sealed)
        return forward_error(sealed);
    if (sealed->size() <= nonce_size)
        return std::unexpected("Encrypted payload too short");
    if (sealed->size() < nonce_size + tag_size)
        return std::unexpected("Decryption failed");

    auto const* nonce = sealed->data();
    auto const* ciphertext = nonce + nonce_size;
    auto ciphertext_size = sealed->size() - nonce_size - tag_size;
    auto* tag = sealed->data() + nonce_size + ciphertext_size;

    std::string plaintext(ciphertext_size, '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    int final_size = 0;
    bool ok = context
        && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1
        && update(context.get(), reinterpret_cast<std::uint8_t*>(plaintext.data()), ciphertext, ciphertext_size, false)
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) == 1
        && EVP_DecryptFinal_ex(context.get(), nullptr, &final_size) == 1;
    if (!ok)
        return std::unexpected("Decryption failed");
    return plaintext;
}

std::string encode_key_hex(Key const& key)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(key.size() * 2);
    for (auto byte : key) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

std::optional<Key> decode_key_hex(std::string_view text)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    Key key {};
    if (text.size() != key.size() * 2)
        return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i) {
        int high = digit(text[2 * i]);
        int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

// Key resolution. The store wins whenever it holds a valid key; a key that exists only as the
// fallback file moves into the store at the first resolution that can write the store, and the
// file goes; the file is written only while the store cannot be written. The whole resolution is
// serialised, so that two first uses at once cannot each make a key of their own.
//
// Only the store's key is cached. While the store cannot be used (no Secret Service yet at login,
// or a collection still locked), the fallback file's key stands in and every use asks the store
// again, so that the store's key, which sealed the files of earlier runs, is taken as soon as the
// store answers.
Result<Key> AuthService::get_encryption_key()
{
    auto resolved = resolve_key();
    if (!resolved)
        return forward_error(resolved);
    return resolved->key;
}

Result<AuthService::ResolvedKey> AuthService::resolve_key()
{
    if (auto cached = m_key_cache.copy())
        return ResolvedKey { *cached, KeyOrigin::SecretStore };
    std::lock_guard resolution(m_key_resolution);
    if (auto cached = m_key_cache.copy())
        return ResolvedKey { *cached, KeyOrigin::SecretStore }; // resolved by the call that held the resolution before us
    auto resolved = resolve_encryption_key();
    if (resolved && resolved->origin == KeyOrigin::SecretStore)
        m_key_cache.set(resolved->key);
    return resolved;
}

std::optional<Key> AuthService::read_key_file() const
{
    auto text = detail::read_data_file_text(data_file(key_file_name));
    if (!text)
        return std::nullopt;
    return decode_key_hex(*text);
}

Result<AuthService::ResolvedKey> AuthService::resolve_encryption_key()
{
    auto key_file = data_file(key_file_name);
    auto file_key = read_key_file();
    auto from_fallback = [](Result<Key> key) -> Result<ResolvedKey> {
        if (!key)
            return forward_error(key);
        return ResolvedKey { *key, KeyOrigin::FallbackFile };
    };

    auto stored = m_key_store->get();
    if (!stored)
        return from_fallback(store_key_file(file_key, true));

    if (*stored) {
        if (auto key = decode_key_hex(text::trim(**stored))) {
            // Files sealed under the fallback key while the store could not be used are sealed
            // again under the store's key first; while one of them cannot be rewritten, the
            // fallback file stays, and with it the key that still opens that file.
            if (!file_key || *file_key == *key || reseal_files(*file_key, *key))
                service_base::remove_file_quietly(key_file);
            return ResolvedKey { *key, KeyOrigin::SecretStore };
        }
    }

    bool from_file = file_key.has_value();
    Key key = file_key ? *file_key : service_base::random_bytes<32>();
    if (m_key_store->set(encode_key_hex(key))) {
        service_base::remove_file_quietly(key_file);
        return ResolvedKey { key, KeyOrigin::SecretStore };
    }
    // A locked collection that lacks the entry refuses the write; one that holds it answered
    // the look-up with a failure above.
    return from_fallback(store_key_file(key, from_file));
}

bool AuthService::reseal_files(Key const& from, Key const& to) const
{
    bool all_sealed_under_to = true;
    for (auto name : { session_file_name, selected_organization_file_name }) {
        auto path = data_file(name);
        auto sealed = detail::read_data_file_text(path);
        if (!sealed || decrypt_payload(to, *sealed))
            continue;
        auto plaintext = decrypt_payload(from, *sealed);
        if (!plaintext)
            continue; // sealed under neither key: its reader decides
        auto resealed = encrypt_payload(to, *plaintext);
        if (!resealed || !service_base::write_data_file(path, *resealed))
            all_sealed_under_to = false;
    }
    return all_sealed_under_to;
}

Result<Key> AuthService::store_key_file(std::optional<Key> key, bool from_file)
{
    if (key && from_file)
        return *key;
    Key chosen = key ? *key : service_base::random_bytes<32>();
    if (auto created = service_base::create_data_folder(m_data_dir); !created)
        return forward_error(created);
    if (auto written = service_base::write_data_file(data_file(key_file_name), encode_key_hex(chosen)); !written)
        return forward_error(written);
    return chosen;
}

void AuthService::remove_data_file(std::string_view file_name) const
{
    service_base::remove_file_quietly(data_file(file_name));
}

AuthService::SealedRecord<nlohmann::json> AuthService::open_encrypted_file(std::string_view file_name)
{
    auto path = data_file(file_name);
    if (!detail::read_data_file_text(path))
        return {};

    // A key that cannot be resolved at all (the secret store and the data folder both failing)
    // is a passing fault: the file stays, so that the session comes back once the store works.
    auto key = resolve_key();
    if (!key)
        return { std::nullopt, true };
    // The resolution may just have sealed the file again under the store's key.
    auto sealed = detail::read_data_file_text(path);
    if (!sealed)
        return {};

    auto plaintext = decrypt_payload(key->key, *sealed);
    if (!plaintext && key->origin == KeyOrigin::SecretStore) {
        // A fallback file left beside the store's key holds the key of a file that could not be
        // sealed again yet.
        if (auto fallback = read_key_file(); fallback && *fallback != key->key) {
            if (auto opened = decrypt_payload(*fallback, *sealed))
                plaintext = std::move(opened);
        }
    }
    if (!plaintext) {
        // Under the fallback key, a file that does not open proves nothing: the store's key,
        // out of reach for now, may well open it.
        if (key->origin == KeyOrigin::FallbackFile)
            return { std::nullopt, true };
        service_base::remove_file_quietly(path);
        return {};
    }
    auto value = service_base::parse_json_strict(*plaintext);
    if (!value) {
        service_base::remove_file_quietly(path);
        return {};
    }
    return { std::move(value), false };
}

Result<void> AuthService::write_encrypted_file(std::string_view file_name, nlohmann::ordered_json const& record)
{
    auto plaintext = record.dump();
    auto key = get_encryption_key();
    if (!key)
        return forward_error(key);
    auto sealed = encrypt_payload(*key, plaintext);
    if (!sealed)
        return forward_error(sealed);
    if (auto created = service_base::create_data_folder(m_data_dir); !created)
        return forward_error(created);
    return service_base::write_data_file(data_file(file_name), *sealed);
}

} // namespace tavrel::auth
