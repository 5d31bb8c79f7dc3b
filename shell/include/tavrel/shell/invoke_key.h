#pragma once

#include <tavrel/result/result.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tavrel::shell {

// Fills `out` from the operating system's random source.
Result<void> os_random_bytes(std::span<std::uint8_t> out);

// Z85 (ZeroMQ RFC 32) of a byte string whose length is a multiple of 4.
std::string z85_encode(std::span<std::uint8_t const> bytes);

// A fresh invoke key: 16 random bytes as 20 Z85 characters. Aborts when no randomness is to be had.
std::string make_invoke_key();

} // namespace tavrel::shell
