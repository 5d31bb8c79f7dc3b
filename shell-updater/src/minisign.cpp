/*
 * Reads minisign public keys and checks minisign signatures over a byte span with libsodium's
 * Ed25519 verification. A key is one Base64 line whose 42 decoded bytes hold a two-byte algorithm
 * tag, an eight-byte key id and the 32-byte public key. verify_minisign reads the four-line
 * signature file and checks that its key id matches the key. It then verifies the signature over
 * the data or over its BLAKE2b-512 digest, and last verifies the global signature. The only state
 * shared between calls is libsodium's one-time initialisation.
 */
#include <tavrel/shell_updater/minisign.h>

#include <tavrel/service_base/base64.h>
#include <tavrel/result/result.h>

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace tavrel::shell {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t algorithm_size = 2;
constexpr std::size_t key_id_size = 8;
constexpr std::size_t public_key_size = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_size = crypto_sign_BYTES;
constexpr std::size_t prehash_size = crypto_generichash_BYTES_MAX; // BLAKE2b-512

// Splits on '\n' and drops one '\r' before it, so CRLF files read the same. Empty text gives no
// lines, a final newline adds no empty line, and blank lines in between stay as empty entries. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The key id as minisign prints it: the little-endian number in upper-case hexadecimal.
std::string key_id_text(std::span<std::uint8_t const> id)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Walks the bytes from last to first, so id bytes 0x01 to 0x08 in that order print as
    // "0807060504030201".
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += digits[*byte >> 4];
        text += digits[*byte & 0xF];
    }
    return text;
}

Result<void> ensure_sodium()
{
    // The function-local static runs sodium_init once, on the first call from any thread. Its
    // result is kept, so a failed initialisation is not retried; sodium_init returns -1 on failure
    // and 0 or 1 on success.
    static int const initialised = sodium_init();
    if (initialised < 0)
        return std::unexpected(std::string("libsodium could not be initialised"));
    return {};
}

} // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text)
{
    // The key line is the first line that is not the untrusted comment; a bare key line (as
    // `minisign -P` takes it) is accepted too.
    std::string_view key_line;
    // Only the untrusted comment is skipped. Any other first non-blank line is taken as the key
    // line and must then pass the Base64 and length checks.
    for (auto line : lines_of(file_text)) {
        line = trim(line);
        if (!line.empty() && !line.starts_with(untrusted_prefix)) {
            key_line = line;
            break;
        }
    }
    if (key_line.empty())
        return std::unexpected(std::string("The public key has no key line"));
    auto bytes = service_base::decode_base64(key_line);
    if (!bytes)
        return std::unexpected("The public key is not valid Base64: " + bytes.error());
    // Exactly 2 + 8 + 32 = 42 bytes with the tag "Ed" are accepted.
    if (bytes->size() != algorithm_size + key_id_size + public_key_size || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(std::string("The public key is not a minisign Ed25519 key"));

    MinisignPublicKey key;
    std::copy_n(bytes->begin() + algorithm_size, key_id_size, key.key_id.begin());
    std::copy_n(bytes->begin() + algorithm_size + key_id_size, public_key_size, key.key.begin());
    return key;
}

Result<void> verify_minisign(std::span<std::uint8_t const> data, std::string_view signature_file_text, MinisignPublicKey const& key)
{
    if (auto ready = ensure_sodium(); !ready)
        return ready;

    auto lines = lines_of(signature_file_text);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("The signature is not a minisign signature file"));

    auto signature_line = service_base::decode_base64(trim(lines[1]));
    if (!signature_line)
        return std::unexpected("The signature is not valid Base64: " + signature_line.error());
    if (signature_line->size() != algorithm_size + key_id_size + signature_size)
        return std::unexpected(std::string("The signature has the wrong length"));
    auto const& raw = *signature_line;
    // The tag decides what was signed: "ED" signs the BLAKE2b-512 digest of the data and "Ed"
    // signs the data itself.
    bool const prehashed = raw[0] == 'E' && raw[1] == 'D';
    bool const legacy = raw[0] == 'E' && raw[1] == 'd';
    if (!prehashed && !legacy)
        return std::unexpected(std::string("The signature uses an unknown algorithm"));

    std::span<std::uint8_t const> key_id(raw.data() + algorithm_size, key_id_size);
    // The key id is compared before any signature work, so a file signed with another key gets a
    // fault that names both ids.
    if (!std::ranges::equal(key_id, key.key_id))
        return std::unexpected("The signature was made with another key (key id " + key_id_text(key_id) + ", expected " + key_id_text(key.key_id) + ")");

    std::span<std::uint8_t const> signature(raw.data() + algorithm_size + key_id_size, signature_size);
    std::array<std::uint8_t, prehash_size> digest {};
    std::span<std::uint8_t const> message = data;
    if (prehashed) {
        // Unkeyed BLAKE2b with a 64-byte output, whose digest replaces the data as the message
        // verified below.
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        message = digest;
    }
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) != 0)
        return std::unexpected(std::string("The signature does not match the file"));

    // The global signature covers the signature and the trusted comment, so that the comment
    // cannot be changed without the key.
    auto global = service_base::decode_base64(trim(lines[3]));
    if (!global || global->size() != signature_size)
        return std::unexpected(std::string("The signature's trusted comment has no valid signature line"));
    auto comment = lines[2].substr(trusted_prefix.size());
    // The global message is the 64 signature bytes followed directly by the comment's bytes, with
    // no separator.
    std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
        return std::unexpected(std::string("The signature's trusted comment does not match its signature"));
    return {};
}

} // namespace tavrel::shell
