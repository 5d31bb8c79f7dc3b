#pragma once

// The built page, embedded in the executable. Every file of the page's build output is stored
// Brotli-compressed under its path from the page's origin ("/index.html", "/assets/...") and is
// looked up by that exact path when the window's web view asks for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel::assets {

// One embedded file: its path (with the leading "/") and its Brotli-compressed bytes.
struct Entry {
    std::string_view path;
    std::span<std::uint8_t const> compressed;
};

// Every embedded file, in ascending byte order of path; each path occurs once.
std::span<Entry const> entries();

// The decompressed bytes of the file whose path equals `path` byte for byte, or none.
std::optional<std::vector<std::byte>> lookup(std::string_view path);

// The content-security hash source of each script file of the page, computed from its bytes when
// the table was made: a single quote, "sha256-", the Base64 of the SHA-256 digest and a single
// quote. The page holds no inline scripts, so there are no hashes per page.
std::span<std::string_view const> script_hashes();

// Decodes one complete Brotli stream. Aborts the process when the bytes are not exactly one valid
// stream: the embedded data is made at build time, so a bad stream is a fault of the build.
std::vector<std::byte> decompress(std::span<std::uint8_t const> compressed);

}
