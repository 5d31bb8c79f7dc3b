/*
 * Seals and opens the agent's data files with AES-256-GCM through OpenSSL, converts the 32-byte
 * key to and from hex, and resolves that key between the platform secret store and the "auth-key"
 * fallback file. write_encrypted_file and open_encrypted_file both get the key from
 * get_encryption_key, which caches the first successful resolution in m_key_cache and serialises
 * resolutions with m_key_resolution. The sealing functions keep no state and make a fresh cipher
 * context per call.
 */
#include <tavrel/auth/sealed_files.h>

#include <tavrel/auth/auth_service.h>
#include <tavrel/base/base64.h>
#include <tavrel/base/files.h>
#include <tavrel/base/json.h>
#include <tavrel/base/random.h>
#include <tavrel/text/unicode.h>

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace tavrel::auth {
namespace {

constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

// Frees the context when a CipherContext leaves scope, so every early exit from the && chains
// releases it.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// OpenSSL takes lengths as int: longer texts are sealed and opened in pieces.
constexpr std::size_t max_piece = INT_MAX / 2;

// Writes the output at the same offset as the input, so each piece must yield exactly as many
// bytes as it took, and any shortfall fails the call. A 3 GiB input (3221225472 bytes) runs as
// three pieces of 1073741823 bytes and one of 3.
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

std::expected<std::string, std::string> encrypt_payload(Key const& key, std::string_view plaintext)
{
    // GCM's counter allows 2^32 - 2 blocks per nonce.
    constexpr std::uint64_t gcm_limit = (std::uint64_t { 1 } << 36) - 32;
    // 2^36 - 32 bytes is (2^32 - 2) blocks of 16 bytes. A longer plaintext is refused before any
    // buffer is allocated.
    if (plaintext.size() > gcm_limit)
        return std::unexpected("Encryption failed");

    // One buffer holds nonce, ciphertext and tag in that order, so it is Base64-encoded at once.
    // The ciphertext has the plaintext's length.
    std::vector<std::uint8_t> sealed(nonce_size + plaintext.size() + tag_size);
    base::fill_random(std::span(sealed.data(), nonce_size));

    CipherContext context(EVP_CIPHER_CTX_new());
    int final_size = 0;
    // Each step runs only if the one before succeeded. Final must emit no bytes, and the tag lands
    // straight after the ciphertext.
    bool ok = context
        && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1
        && update(context.get(), sealed.data() + nonce_size, reinterpret_cast<std::uint8_t const*>(plaintext.data()), plaintext.size(), true)
        && EVP_EncryptFinal_ex(context.get(), sealed.data() + nonce_size + plaintext.size(), &final_size) == 1
        && final_size == 0
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size, sealed.data() + nonce_size + plaintext.size()) == 1;
    if (!ok)
        return std::unexpected("Encryption failed");
    return base::encode_base64(sealed);
}

std::expected<std::string, std::string> decrypt_payload(Key const& key, std::string_view text)
{
    auto sealed = base::decode_base64(text);
    if (!sealed)
        return std::unexpected(std::move(sealed.error()));
    // Up to 12 bytes is "too short". From 13 to 27 bytes the nonce and tag cannot both fit, which
    // counts as a plain decryption failure.
    if (sealed->size() <= nonce_size)
        return std::unexpected("Encrypted payload too short");
    if (sealed->size() < nonce_size + tag_size)
        return std::unexpected("Decryption failed");

    auto const* nonce = sealed->data();
    auto const* ciphertext = nonce + nonce_size;
    // For a 40-byte decoded payload: bytes 0 to 11 are the nonce, then 12 bytes of ciphertext,
    // then the last 16 bytes are the tag.
    auto ciphertext_size = sealed->size() - nonce_size - tag_size;
    auto* tag = sealed->data() + nonce_size + ciphertext_size;

    std::string plaintext(ciphertext_size, '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    int final_size = 0;
    // The expected tag is set after the ciphertext is fed in, and DecryptFinal checks it. A wrong
    // key or any altered byte fails there, and the filled plaintext is dropped.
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
        // High nibble first, so byte 0xA7 becomes "a7". The result is always 64 lower-case digits.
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
    // Length is checked first. Then any non-hex character among the 64 gives nothing, while upper
    // case decodes too.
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
std::expected<Key, std::string> AuthService::get_encryption_key()
{
    // Fast path without the resolution lock. A failed resolution is never cached, so the next call
    // resolves again.
    if (auto cached = m_key_cache.copy())
        return *cached;
    std::lock_guard resolution(m_key_resolution);
    if (auto cached = m_key_cache.copy())
        return *cached; // resolved by the call that held the resolution before us
    auto key = resolve_encryption_key();
    if (key)
        m_key_cache.set(*key);
    return key;
}

std::expected<Key, std::string> AuthService::resolve_encryption_key()
{
    auto key_file = data_file(key_file_name);
    std::optional<Key> file_key;
    if (auto contents = base::read_file_text(key_file))
        file_key = decode_key_hex(text::trim(*contents));

    // An unreadable store falls back to the file: its key if it decodes, otherwise a new random
    // key written to it.
    auto stored = m_key_store->get();
    if (!stored)
        return store_key_file(file_key, true);

    if (*stored) {
        // A valid key in the store wins, and the file is removed.
        if (auto key = decode_key_hex(text::trim(**stored))) {
            base::remove_file_quietly(key_file);
            return *key;
        }
    }

    // The store is empty or holds no valid key, so the file's key, or a new one, is offered to it.
    // from_file says whether the file already holds that key.
    bool from_file = file_key.has_value();
    Key key = file_key ? *file_key : base::random_bytes<32>();
    if (m_key_store->set(encode_key_hex(key))) {
        base::remove_file_quietly(key_file);
        return key;
    }
    return store_key_file(key, from_file);
}

std::expected<Key, std::string> AuthService::store_key_file(std::optional<Key> key, bool from_file)
{
    // The key already sits in the fallback file, so nothing is written.
    if (key && from_file)
        return *key;
    // If writing the file fails, no key is returned, so nothing is sealed under a key kept
    // nowhere.
    Key chosen = key ? *key : base::random_bytes<32>();
    if (auto created = base::create_data_folder(m_data_dir); !created)
        return std::unexpected(std::move(created.error()));
    if (auto written = base::write_data_file(data_file(key_file_name), encode_key_hex(chosen)); !written)
        return std::unexpected(std::move(written.error()));
    return chosen;
}

void AuthService::remove_data_file(std::string_view file_name) const
{
    base::remove_file_quietly(data_file(file_name));
}

std::optional<nlohmann::json> AuthService::open_encrypted_file(std::string_view file_name)
{
    auto path = data_file(file_name);
    auto contents = base::read_file_text(path);
    // A missing, unreadable, non-UTF-8 or blank file gives nothing and stays in place.
    if (!contents || !text::is_valid_utf8(*contents))
        return std::nullopt;
    auto sealed = text::trim(*contents);
    if (sealed.empty())
        return std::nullopt;

    // A key that cannot be resolved at all (the secret store and the data folder both failing)
    // is a passing fault: the file stays, so that the session comes back once the store works.
    auto key = get_encryption_key();
    if (!key)
        return std::nullopt;

    // With a key at hand, a file that does not open or does not hold strict JSON is deleted.
    auto plaintext = decrypt_payload(*key, sealed);
    if (!plaintext) {
        base::remove_file_quietly(path);
        return std::nullopt;
    }
    auto value = base::parse_json_strict(*plaintext);
    if (!value) {
        base::remove_file_quietly(path);
        return std::nullopt;
    }
    return value;
}

std::expected<void, std::string> AuthService::write_encrypted_file(std::string_view file_name, nlohmann::ordered_json const& record)
{
    // The key is resolved before the folder is created, so a key failure writes nothing.
    auto plaintext = record.dump();
    auto key = get_encryption_key();
    if (!key)
        return std::unexpected(std::move(key.error()));
    auto sealed = encrypt_payload(*key, plaintext);
    if (!sealed)
        return std::unexpected(std::move(sealed.error()));
    if (auto created = base::create_data_folder(m_data_dir); !created)
        return std::unexpected(std::move(created.error()));
    // Each seal takes a fresh nonce, so rewriting the same record gives a different file.
    return base::write_data_file(data_file(file_name), *sealed);
}

} // namespace tavrel::auth
