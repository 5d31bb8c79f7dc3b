#include <tavrel/text/unicode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace tavrel::text {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

// The tables of unicode_tables.inc, each sorted by code point for a binary search.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Every `stride`-th code point from `first` to `last` lower-cases to itself plus `delta`.
struct LowerCaseRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;
};

// A lower-case mapping of up to three characters, padded with zeros.
struct LowerCaseExpansion {
    char32_t character;
    std::array<char32_t, 3> mapping;
};

#include "unicode_tables.inc"

// The entry of `table` whose range starts at or before `character`, if any; the caller checks
// the end of the range.
template<typename Entry>
Entry const* last_starting_at_or_before(std::span<Entry const> table, char32_t character)
{
    auto after = std::upper_bound(table.begin(), table.end(), character,
        [](char32_t wanted, Entry const& entry) { return wanted < entry.first; });
    return after == table.begin() ? nullptr : &*(after - 1);
}

bool in_ranges(std::span<CodePointRange const> ranges, char32_t character)
{
    auto range = last_starting_at_or_before(ranges, character);
    return range && character <= range->last;
}

bool is_cased(char32_t character)
{
    return in_ranges(cased_ranges, character);
}

bool is_case_ignorable(char32_t character)
{
    return in_ranges(case_ignorable_ranges, character);
}

// One step of the UTF-8 decoder of the WHATWG Encoding standard. `length` is the number of bytes
// taken: the whole sequence when `valid`, otherwise the maximal ill-formed subpart (at least one
// byte), which stands for one U+FFFD. The byte that ended an ill-formed subpart is not part of it
// and starts the next step.
struct Utf8Step {
    bool valid;
    std::size_t length;
    char32_t character;
};

Utf8Step decode_step(std::string_view bytes, std::size_t at)
{
    auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80)
        return { true, 1, lead };

    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    char32_t character = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        character = lead & 0x0F;
        // E0 would start overlong forms below A0, ED surrogates from A0 on.
        if (lead == 0xE0)
            lower = 0xA0;
        if (lead == 0xED)
            upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        character = lead & 0x07;
        // F0 would start overlong forms below 90, F4 code points above U+10FFFF from 90 on.
        if (lead == 0xF0)
            lower = 0x90;
        if (lead == 0xF4)
            upper = 0x8F;
    } else {
        return { false, 1, replacement_character };
    }

    std::size_t taken = 1;
    while (taken <= needed) {
        if (at + taken >= bytes.size())
            return { false, taken, replacement_character };
        auto next = static_cast<unsigned char>(bytes[at + taken]);
        if (next < lower || next > upper)
            return { false, taken, replacement_character };
        character = (character << 6) | (next & 0x3F);
        lower = 0x80;
        upper = 0xBF;
        ++taken;
    }
    return { true, taken, character };
}

// The Unicode White_Space characters, in order.
constexpr std::array<char32_t, 25> white_space {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
    0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// The length of the well-formed white-space character that `text` starts with, or 0.
std::size_t leading_white_space(std::string_view text)
{
    if (text.empty())
        return 0;
    auto step = decode_step(text, 0);
    return step.valid && is_white_space(step.character) ? step.length : 0;
}

// The length of the well-formed white-space character that `text` ends with, or 0. A character
// ends the text only if it starts at the last lead byte, at most four bytes from the end.
std::size_t trailing_white_space(std::string_view text)
{
    auto is_continuation = [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; };
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4) {
        --start;
        if (!is_continuation(text[start]))
            break;
    }
    if (start == text.size())
        return 0;
    auto step = decode_step(text, start);
    bool ends_text = start + step.length == text.size();
    return step.valid && ends_text && is_white_space(step.character) ? step.length : 0;
}

void append_lower_case(std::string& out, char32_t character)
{
    auto expansion = std::ranges::find(lower_case_expansions, character, &LowerCaseExpansion::character);
    if (expansion != std::ranges::end(lower_case_expansions)) {
        for (char32_t part : expansion->mapping)
            if (part != 0)
                append_utf8(out, part);
        return;
    }
    auto run = last_starting_at_or_before(std::span<LowerCaseRun const>(lower_case_runs), character);
    if (run && character <= run->last && (character - run->first) % run->stride == 0)
        character = static_cast<char32_t>(static_cast<std::int32_t>(character) + run->delta);
    append_utf8(out, character);
}

// Whether a capital sigma followed by `rest` ends a word in the sense of Final_Sigma's second
// half: the first character after it that is not case-ignorable is not cased (or there is none).
bool no_cased_character_follows(std::string_view rest)
{
    for (std::size_t at = 0; at < rest.size();) {
        auto [character, length] = decode_utf8(rest, at);
        if (!is_case_ignorable(character))
            return !is_cased(character);
        at += length;
    }
    return true;
}

} // namespace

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

DecodedCharacter decode_utf8(std::string_view bytes, std::size_t at)
{
    auto step = decode_step(bytes, at);
    return { step.character, step.length };
}

void append_utf8(std::string& out, char32_t character)
{
    bool scalar_value = character <= 0x10FFFF && (character < 0xD800 || character > 0xDFFF);
    if (!scalar_value)
        character = replacement_character;
    if (character < 0x80) {
        out += static_cast<char>(character);
    } else if (character < 0x800) {
        out += static_cast<char>(0xC0 | (character >> 6));
        out += static_cast<char>(0x80 | (character & 0x3F));
    } else if (character < 0x10000) {
        out += static_cast<char>(0xE0 | (character >> 12));
        out += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (character & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (character >> 18));
        out += static_cast<char>(0x80 | ((character >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (character & 0x3F));
    }
}

std::string to_lower_case(std::string_view text)
{
    constexpr char32_t capital_sigma = 0x03A3;
    constexpr char32_t small_sigma = 0x03C3;
    constexpr char32_t final_sigma = 0x03C2;

    std::string out;
    out.reserve(text.size());
    // Final_Sigma looks back past case-ignorable characters to the nearest other one; carrying
    // whether that one was cased keeps the whole pass linear.
    bool cased_before = false;
    for (std::size_t at = 0; at < text.size();) {
        auto [character, length] = decode_utf8(text, at);
        at += length;
        if (character == capital_sigma)
            append_utf8(out, cased_before && no_cased_character_follows(text.substr(at)) ? final_sigma : small_sigma);
        else if (character < 0x80)
            out += static_cast<char>(character >= 'A' && character <= 'Z' ? character + ('a' - 'A') : character);
        else
            append_lower_case(out, character);
        if (!is_case_ignorable(character))
            cased_before = is_cased(character);
    }
    return out;
}

bool is_alphanumeric(char32_t character)
{
    if (character < 0x80)
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9');
    return in_ranges(alphanumeric_ranges, character);
}

bool is_white_space(char32_t character)
{
    return std::ranges::binary_search(white_space, character);
}

} // namespace tavrel::text
