#pragma once

// The operating system's cryptographic random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavrel::service_base {

// Fills `out` from the OS random source. A source that cannot deliver is a fault of the machine:
// the process ends (there is no sound way to go on without randomness).
void fill_random(std::span<std::uint8_t> out);

template<std::size_t N>
std::array<std::uint8_t, N> random_bytes()
{
    std::array<std::uint8_t, N> bytes {};
    fill_random(bytes);
    return bytes;
}

// A fresh UUID version 4 (RFC 9562) in lower-case hyphenated form, 36 characters.
std::string new_uuid_v4();

} // namespace tavrel::service_base
