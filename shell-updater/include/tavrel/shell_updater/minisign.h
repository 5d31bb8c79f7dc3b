#pragma once

// minisign signatures (Ed25519), checked with libsodium.
//
// A public-key file is an untrusted comment line and a Base64 line of "Ed", the 8-byte key id
// and the 32-byte key. A signature file is an untrusted comment line, a Base64 line of the
// algorithm ("Ed": Ed25519 over the file itself; "ED": Ed25519 over the file's BLAKE2b-512
// digest), the key id and the 64-byte signature, then a "trusted comment: " line and a Base64
// line of the global signature over the signature bytes followed by the trusted comment's text.
//
//   MinisignPublicKey           key id and key
//   parse_minisign_public_key   reads a public-key file's text (or its bare key line)
//   verify_minisign             checks a file's bytes against a signature file's text

#include <tavrel/result/result.h>
#include <tavrel/shell/app.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrel::shell {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// Succeeds when the signature was made by `key` over `data` and its trusted comment is
// unchanged. Each fault has its own text: a malformed file, another key's id, a signature that
// does not match the data, a global signature that does not match the trusted comment.
Result<void> verify_minisign(std::span<std::uint8_t const> data, std::string_view signature_file_text, MinisignPublicKey const& key);

} // namespace tavrel::shell
