#include <tavrel/base/text.h>

#include "src/hex.h"

#include <array>
#include <cstdint>

namespace tavrel::base {

namespace {

// One step of the UTF-8 decoder of the WHATWG Encoding standard. `length` is the number of bytes
// taken: the whole sequence when `valid`, otherwise the maximal ill-formed subpart (at least one
// byte), which stands for one U+FFFD. The byte that ended an ill-formed subpart is not part of it
// and starts the next step.
struct Utf8Step {
    bool valid;
    std::size_t length;
};

Utf8Step decode_step(std::string_view bytes, std::size_t at)
{
    auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80)
        return { true, 1 };

    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        // E0 would start overlong forms below A0, ED surrogates from A0 on.
        if (lead == 0xE0)
            lower = 0xA0;
        if (lead == 0xED)
            upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        // F0 would start overlong forms below 90, F4 code points above U+10FFFF from 90 on.
        if (lead == 0xF0)
            lower = 0x90;
        if (lead == 0xF4)
            upper = 0x8F;
    } else {
        return { false, 1 };
    }

    std::size_t taken = 1;
    while (taken <= needed) {
        if (at + taken >= bytes.size())
            return { false, taken };
        auto next = static_cast<unsigned char>(bytes[at + taken]);
        if (next < lower || next > upper)
            return { false, taken };
        lower = 0x80;
        upper = 0xBF;
        ++taken;
    }
    return { true, taken };
}

// The UTF-8 forms of the Unicode White_Space characters. Each starts with a byte that is never a
// continuation byte, so a match at either end of arbitrary bytes is a whole, valid character.
constexpr std::array<std::string_view, 25> white_space {
    " ", "\t", "\n", "\v", "\f", "\r",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::size_t leading_white_space(std::string_view text)
{
    for (auto space : white_space)
        if (text.starts_with(space))
            return space.size();
    return 0;
}

std::size_t trailing_white_space(std::string_view text)
{
    for (auto space : white_space)
        if (text.ends_with(space))
            return space.size();
    return 0;
}

} // namespace

std::string percent_encode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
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

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        auto step = decode_step(bytes, at);
        if (!step.valid)
            return false;
        at += step.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes)
{
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto step = decode_step(bytes, at);
        if (step.valid)
            out.append(bytes.substr(at, step.length));
        else
            out.append(replacement);
        at += step.length;
    }
    return out;
}

std::string_view trim(std::string_view text)
{
    while (auto length = leading_white_space(text))
        text.remove_prefix(length);
    while (auto length = trailing_white_space(text))
        text.remove_suffix(length);
    return text;
}

} // namespace tavrel::base
