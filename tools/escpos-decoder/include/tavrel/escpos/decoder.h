#pragma once

// Reads an ESC/POS stream as a receipt printer would and turns its raster images back into one
// one-bit raster, with a list of the commands it met. Used by tests and the demo to look at what
// a printer was sent.
//
// Commands it knows: ESC @ (initialise), GS v 0 (raster image, modes 0 to 3), ESC d n (feed n
// lines), GS V m [n] (cut; m 65 and 66 carry n, m 0, 1, 48 and 49 do not) and LF.

#include <tavrel/result/result.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::escpos {

struct Command {
    std::string name;    // "ESC @", "GS v 0", "ESC d", "GS V", "LF"
    std::size_t offset;  // of its first byte in the stream
    std::vector<std::uint32_t> arguments; // GS v 0: mode, bytes per row, rows; ESC d: lines; GS V: m [, n]
};

// The raster of every GS v 0 block, top to bottom, in the layout the agent prints from: rows of
// `width` / 8 bytes, most significant bit leftmost, 1 = black.
struct DecodedStream {
    std::vector<Command> commands;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::vector<std::uint8_t> raster;
};

// Fails with a text naming the offset on a command it does not know (and its byte values), a
// truncated command or block, or blocks of different widths.
Result<DecodedStream> decode(std::vector<std::uint8_t> const& stream);

// One line for a command: its offset, name and arguments, as in "2 GS v 0 mode=0 x=72 y=128".
std::string describe(Command const& command);

// Writes a one-bit raster (rows of (width + 7) / 8 bytes, as above) as a PNG, black on white.
Result<void> write_png(std::filesystem::path const& path,
    std::vector<std::uint8_t> const& raster, std::uint32_t width, std::uint32_t height);

} // namespace tavrel::escpos
