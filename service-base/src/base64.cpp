#include <tavrel/service_base/base64.h>
#include <tavrel/result/result.h>

#include "hex.h"

#include <array>

namespace tavrel::service_base {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol values by byte; `invalid` marks bytes outside the alphabet, "=" included, so that the
// main loop needs one table look-up per symbol and no branches on the kind of character.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table()
{
    std::array<std::uint8_t, 256> table {};
    table.fill(invalid);
    for (std::uint8_t value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(alphabet[value])] = value;
    return table;
}

constexpr auto decode_table = make_decode_table();

// The fault at `offset`, a byte that the data part of a Base64 text may not hold.
std::string symbol_fault(std::string_view text, std::size_t offset)
{
    if (text[offset] == '=')
        return "Invalid Base64 padding";
    std::string fault = "Invalid Base64 symbol 0x";
    detail::append_hex(fault, static_cast<std::uint8_t>(text[offset]), detail::HexCase::Upper);
    return fault + " at offset " + std::to_string(offset);
}

std::string encode(unsigned char const* bytes, std::size_t size)
{
    std::string out;
    out.resize((size + 2) / 3 * 4);
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t group = (std::uint32_t { bytes[i] } << 16) | (std::uint32_t { bytes[i + 1] } << 8) | bytes[i + 2];
        *o++ = alphabet[(group >> 18) & 0x3F];
        *o++ = alphabet[(group >> 12) & 0x3F];
        *o++ = alphabet[(group >> 6) & 0x3F];
        *o++ = alphabet[group & 0x3F];
    }
    if (std::size_t rest = size - i; rest > 0) {
        std::uint32_t group = std::uint32_t { bytes[i] } << 16;
        if (rest == 2)
            group |= std::uint32_t { bytes[i + 1] } << 8;
        *o++ = alphabet[(group >> 18) & 0x3F];
        *o++ = alphabet[(group >> 12) & 0x3F];
        *o++ = rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        *o++ = '=';
    }
    return out;
}

} // namespace

std::string encode_base64(std::span<std::uint8_t const> bytes)
{
    return encode(bytes.data(), bytes.size());
}

std::string encode_base64(std::string_view bytes)
{
    return encode(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::unexpected("Invalid Base64 length " + std::to_string(text.size()));
    if (text.empty())
        return std::vector<std::uint8_t> {};

    // Only the last group may carry padding: "xx==" or "xxx=".
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t data_symbols = text.size() - padding;

    std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding);
    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    std::uint8_t* o = out.data();

    std::size_t full_groups_end = data_symbols / 4 * 4;
    for (std::size_t i = 0; i < full_groups_end; i += 4) {
        std::uint8_t a = decode_table[in[i]];
        std::uint8_t b = decode_table[in[i + 1]];
        std::uint8_t c = decode_table[in[i + 2]];
        std::uint8_t d = decode_table[in[i + 3]];
        // Valid symbols are below 64, so one test on the combined bits finds any invalid one.
        if (((a | b | c | d) & 0xC0) != 0) {
            for (std::size_t k = i;; ++k)
                if (decode_table[in[k]] == invalid)
                    return std::unexpected(symbol_fault(text, k));
        }
        std::uint32_t group = (std::uint32_t { a } << 18) | (std::uint32_t { b } << 12) | (std::uint32_t { c } << 6) | d;
        *o++ = static_cast<std::uint8_t>(group >> 16);
        *o++ = static_cast<std::uint8_t>(group >> 8);
        *o++ = static_cast<std::uint8_t>(group);
    }

    if (padding == 0)
        return out;

    // The last group holds two or three data symbols; the bits they carry beyond the last whole
    // byte must be zero, or two different texts would decode to the same bytes.
    std::uint32_t group = 0;
    for (std::size_t k = full_groups_end; k < data_symbols; ++k) {
        std::uint8_t value = decode_table[in[k]];
        if (value == invalid)
            return std::unexpected(symbol_fault(text, k));
        group = (group << 6) | value;
    }
    std::size_t last = data_symbols - 1;
    if (padding == 2) {
        if ((group & 0x0F) != 0)
            return std::unexpected("Invalid Base64 trailing bits at offset " + std::to_string(last));
        *o++ = static_cast<std::uint8_t>(group >> 4);
    } else {
        if ((group & 0x03) != 0)
            return std::unexpected("Invalid Base64 trailing bits at offset " + std::to_string(last));
        *o++ = static_cast<std::uint8_t>(group >> 10);
        *o++ = static_cast<std::uint8_t>(group >> 2);
    }
    return out;
}

} // namespace tavrel::service_base
