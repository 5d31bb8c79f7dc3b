/*
 * Converts between UTF-16 and UTF-8, joining surrogate pairs in one direction and splitting code
 * points above U+FFFF in the other. The UTF-8 work is done by append_utf8 and decode_utf8.
 */
#include <tavrel/text/utf16.h>

#include <tavrel/text/unicode.h>

namespace tavrel::text {

namespace {

bool is_high_surrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

std::string utf16_to_utf8(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size());
    for (std::size_t at = 0; at < units.size(); ++at) {
        char32_t unit = units[at];
        // A high half pairs only with a low half right after it: D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = U+1F600.
        if (is_high_surrogate(units[at]) && at + 1 < units.size() && is_low_surrogate(units[at + 1])) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[at + 1] - 0xDC00));
            ++at;
        } else {
            // append_utf8 writes U+FFFD for a surrogate half left on its own.
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string_view utf16_up_to_nul(char16_t const* units)
{
    if (!units)
        return {};
    return std::u16string_view(units);
}

std::u16string utf8_to_utf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto [character, length] = decode_utf8(text, at);
        at += length;
        // decode_utf8 gives U+FFFD for ill-formed input and never a surrogate, so every value
        // below 0x10000 fits in one unit.
        if (character < 0x10000) {
            out += static_cast<char16_t>(character);
        } else {
            // U+1F600 becomes 0xF600, split into D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
            character -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (character >> 10));
            out += static_cast<char16_t>(0xDC00 + (character & 0x3FF));
        }
    }
    return out;
}

} // namespace tavrel::text
