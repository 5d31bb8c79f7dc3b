// The PNG is drawn on an RGB24 surface, one pixel at a time: cairo's own one-bit format (A1) packs
// its pixels least significant bit first on little-endian machines, the opposite of the printer's
// rows, and an alpha-only image would come out as transparency rather than black on white.

#include <tavrel/escpos/decoder.h>
#include <tavrel/result/result.h>

#include <cairo.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>

namespace tavrel::escpos {

namespace {

constexpr std::uint32_t black = 0x000000;
constexpr std::uint32_t white = 0xFFFFFF;

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

} // namespace

Result<void> write_png(std::filesystem::path const& path,
    std::vector<std::uint8_t> const& raster, std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0)
        return std::unexpected(fmt::format("a {}x{} raster has no image to write", width, height));
    std::size_t const row_bytes = (std::size_t { width } + 7) / 8;
    if (raster.size() != row_bytes * height)
        return std::unexpected(fmt::format("a {}x{} raster needs {} bytes, got {}", width, height,
            row_bytes * height, raster.size()));

    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
    if (auto const status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS)
        return std::unexpected(fmt::format("cannot make a {}x{} image: {}", width, height, cairo_status_to_string(status)));

    cairo_surface_flush(surface.get());
    auto* const pixels = cairo_image_surface_get_data(surface.get());
    std::size_t const stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
    for (std::size_t y = 0; y < height; ++y) {
        auto const* const row = raster.data() + y * row_bytes;
        auto* const out = pixels + y * stride;
        for (std::size_t x = 0; x < width; ++x) {
            bool const ink = (row[x / 8] & (0x80u >> (x % 8))) != 0;
            std::uint32_t const pixel = ink ? black : white;
            std::memcpy(out + x * sizeof pixel, &pixel, sizeof pixel);
        }
    }
    cairo_surface_mark_dirty(surface.get());

    if (auto const status = cairo_surface_write_to_png(surface.get(), path.c_str()); status != CAIRO_STATUS_SUCCESS)
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), cairo_status_to_string(status)));
    return {};
}

} // namespace tavrel::escpos
