#pragma once

// Builds ESC/POS streams the way the agent prints a receipt, and reads PNG files back, for the
// tests of the decoder and the emulator.

#include <cairo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::test {

using Bytes = std::vector<std::uint8_t>;

// Rows of `bytes_per_row` bytes whose bits follow no simple pattern, so that a row put in the
// wrong place or a byte read twice shows.
inline Bytes scrambled_raster(std::size_t bytes_per_row, std::size_t rows)
{
    Bytes raster(bytes_per_row * rows);
    std::uint32_t value = 0x2545F491;
    for (auto& byte : raster) {
        value ^= value << 13;
        value ^= value >> 17;
        value ^= value << 5;
        byte = static_cast<std::uint8_t>(value >> 24);
    }
    return raster;
}

// GS v 0 with its mode, size and the block's rows.
inline void append_raster_block(Bytes& stream, std::uint8_t mode, std::size_t bytes_per_row, std::size_t rows,
    std::uint8_t const* data)
{
    stream.insert(stream.end(),
        { 0x1D, 0x76, 0x30, mode, static_cast<std::uint8_t>(bytes_per_row & 0xFF),
            static_cast<std::uint8_t>(bytes_per_row >> 8), static_cast<std::uint8_t>(rows & 0xFF),
            static_cast<std::uint8_t>(rows >> 8) });
    stream.insert(stream.end(), data, data + bytes_per_row * rows);
}

inline Bytes const agent_tail { 0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00 }; // ESC d 4, GS V 66 0

// ESC @, the raster in blocks of at most `block_rows` rows, then `tail`.
inline Bytes receipt_stream(Bytes const& raster, std::size_t bytes_per_row, Bytes const& tail = agent_tail,
    std::uint8_t mode = 0, std::size_t block_rows = 128)
{
    Bytes stream { 0x1B, 0x40 };
    std::size_t const rows = raster.size() / bytes_per_row;
    for (std::size_t first = 0; first < rows; first += block_rows) {
        std::size_t const count = std::min(block_rows, rows - first);
        append_raster_block(stream, mode, bytes_per_row, count, raster.data() + first * bytes_per_row);
    }
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
}

// "" when the two are equal; otherwise where they first differ, for a failure message that does
// not print thousands of bytes.
inline std::string first_difference(Bytes const& got, Bytes const& expected)
{
    if (got.size() != expected.size())
        return "got " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size());
    auto const [at, _] = std::ranges::mismatch(got, expected);
    if (at == got.end())
        return {};
    return "first difference at byte " + std::to_string(at - got.begin());
}

// A PNG read back with cairo, with its pixels as 0xRRGGBB.
struct Picture {
    int width { 0 };
    int height { 0 };
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

inline std::optional<Picture> read_png(std::filesystem::path const& path)
{
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    cairo_surface_flush(surface);
    Picture picture { cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface), {} };
    auto const* data = cairo_image_surface_get_data(surface);
    int const stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < picture.height; ++y) {
        auto const* row = reinterpret_cast<std::uint32_t const*>(data + y * stride);
        for (int x = 0; x < picture.width; ++x)
            picture.pixels.push_back(row[x] & 0xFFFFFF);
    }
    cairo_surface_destroy(surface);
    return picture;
}

} // namespace tavrel::test
