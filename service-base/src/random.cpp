#include <tavrel/service_base/random.h>

#include "hex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace tavrel::service_base {

void fill_random(std::span<std::uint8_t> out)
{
    // getrandom(2) may deliver less than asked (large requests, signals); it blocks only until
    // the kernel's pool is first seeded, early in boot.
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "The system's random source failed: %s\n", std::strerror(errno));
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::string new_uuid_v4()
{
    auto bytes = random_bytes<16>();
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // variant 10

    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        detail::append_hex(out, bytes[i], detail::HexCase::Lower);
    }
    return out;
}

} // namespace tavrel::service_base
