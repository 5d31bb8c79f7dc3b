#pragma once

// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
//
// Decoding is strict: the length must be a multiple of four, padding must be present and
// canonical (at most two "=", only at the end, and the unused bits of the last symbol zero), and
// every other character must belong to the alphabet. White space is not skipped; callers trim.

#include <tavrel/result/result.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::service_base {

std::string encode_base64(std::span<std::uint8_t const> bytes);
std::string encode_base64(std::string_view bytes);

// The decoded bytes, or a description of the first fault (its kind and byte offset).
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

} // namespace tavrel::service_base
