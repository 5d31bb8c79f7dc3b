/*
 * Percent-encodes one URL component byte by byte, with the shared hex helper writing the two
 * digits.
 */
#include <tavrel/base/text.h>

#include "src/hex.h"

#include <cstdint>

namespace tavrel::base {

std::string percent_encode(std::string_view text)
{
    std::string out;
    // This is the smallest possible result, since each escaped byte takes three characters.
    out.reserve(text.size());
    for (char c : text) {
        // The unsigned value gives append_hex 0 to 255, so UTF-8 "é" becomes "%C3%A9".
        auto byte = static_cast<std::uint8_t>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            detail::append_hex(out, byte, detail::HexCase::Upper);
        }
    }
    return out;
}

} // namespace tavrel::base
