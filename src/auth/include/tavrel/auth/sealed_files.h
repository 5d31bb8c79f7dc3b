#pragma once

// The sealed-file format: the whole file is one line, the Base64 (standard, padded) of a 12-byte
// nonce, the AES-256-GCM ciphertext of the record's compact JSON, and the 16-byte tag. No
// associated data. One 32-byte key seals every file of the agent; its text form is 64 lower-case
// hexadecimal digits.

#include <tavrel/result/result.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::auth {

using Key = std::array<std::uint8_t, 32>;

// Seals with a fresh nonce from the OS random source; "Encryption failed" when sealing fails.
Result<std::string> encrypt_payload(Key const& key, std::string_view plaintext);

// Opens a sealed text: the Base64 decoder's description, "Encrypted payload too short" (12 bytes
// or fewer) or "Decryption failed" (wrong key, altered or truncated). The plaintext is not checked
// for UTF-8 here.
Result<std::string> decrypt_payload(Key const& key, std::string_view text);

std::string encode_key_hex(Key const& key);
// Exactly 64 hexadecimal digits of either case; nothing otherwise.
std::optional<Key> decode_key_hex(std::string_view text);

} // namespace tavrel::auth
