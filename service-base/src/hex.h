#pragma once

// Two hexadecimal digits per byte, as the module's text forms (percent escapes, UUIDs, error
// texts, file names) write them.

#include <cstdint>
#include <string>

namespace tavrel::service_base::detail {

enum class HexCase { Lower, Upper };

inline void append_hex(std::string& out, std::uint8_t byte, HexCase letter_case)
{
    char const* digits = letter_case == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

} // namespace tavrel::service_base::detail
