/*
 * Makes the per-run invoke key from 16 OS random bytes, encoded as text through a base-85
 * alphabet, four bytes to five characters.
 */
#include <tavrel/shell/invoke_key.h>

#include <tavrel/shell/app.h>

#include <array>

namespace tavrel::shell {

namespace {
constexpr std::string_view z85_alphabet = "0123456789abcdefghijklmnopqrstuvwxyz"
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85_encode(std::span<std::uint8_t const> bytes)
{
    if (bytes.size() % 4 != 0)
        fatal("z85_encode: the input length is not a multiple of 4");

    std::string text;
    text.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // Reads the four bytes big-endian; each group becomes five digits, the most significant
        // first: bytes 0,0,0,85 give "00010".
        std::uint32_t value = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16)
            | (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]);
        std::array<char, 5> group {};
        for (int digit = 4; digit >= 0; --digit) {
            group[digit] = z85_alphabet[value % 85];
            value /= 85;
        }
        text.append(group.data(), group.size());
    }
    return text;
}

std::string make_invoke_key()
{
    // 16 bytes give a 20-character key; a failure of os_random_bytes goes to fatal with its error
    // text.
    std::array<std::uint8_t, 16> bytes {};
    if (auto random = os_random_bytes(bytes); !random)
        fatal("Failed to create the invoke key: " + random.error());
    return z85_encode(bytes);
}

} // namespace tavrel::shell
