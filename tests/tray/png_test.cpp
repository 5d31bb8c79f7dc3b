#include <tavrel/shell/tray.h>

#include "process.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// PNG decoding for tray icons: the agent's own icon, images with and without an alpha channel,
// and bytes that are no PNG image.

namespace tavrel::shell {
namespace {

std::span<std::byte const> bytes_of(std::string const& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// A PNG file of the pixels (rows of `width` pixels of 3 or 4 bytes), written by GdkPixbuf.
std::string encode_png(std::vector<std::uint8_t> pixels, int width, int height, bool alpha)
{
    int const channels = alpha ? 4 : 3;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, alpha, 8, width, height, width * channels,
        nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    EXPECT_TRUE(saved) << (error ? error->message : "");
    std::string png(buffer ? buffer : "", size);
    g_free(buffer);
    if (error)
        g_error_free(error);
    return png;
}

TEST(DecodePng, ReadsTheAgentsTrayIcon)
{
    auto const png = tavrel::test::read_file(TAVREL_TRAY_ICON);
    auto icon = decode_png(bytes_of(png));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 44);
    EXPECT_EQ(icon->height, 44);
    EXPECT_EQ(icon->rgba.size(), 44u * 44u * 4u);
}

TEST(DecodePng, KeepsEveryPixelOfAnRgbaImage)
{
    // Two rows of three pixels, with alpha values from clear to opaque.
    std::vector<std::uint8_t> const pixels {
        255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
        10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120,
    };
    auto icon = decode_png(bytes_of(encode_png(pixels, 3, 2, true)));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 3);
    EXPECT_EQ(icon->height, 2);
    EXPECT_EQ(icon->rgba, pixels);
}

TEST(DecodePng, MakesAnImageWithoutAlphaOpaque)
{
    // Three pixels in a row; the row's length (9 bytes) is padded inside GdkPixbuf.
    std::vector<std::uint8_t> const pixels { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    auto icon = decode_png(bytes_of(encode_png(pixels, 3, 1, false)));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->rgba, (std::vector<std::uint8_t> { 1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255 }));
}

TEST(DecodePng, FailsWithTheDecodersText)
{
    auto const valid = encode_png({ 1, 2, 3 }, 1, 1, false);
    struct Row {
        char const* name;
        std::string bytes;
        std::string error;
    };
    std::vector<Row> const rows {
        { "empty", "", "Premature end-of-file encountered" },
        { "not an image", "GIF89a, or rather not", "Fatal error reading PNG image file: Not a PNG file" },
        { "cut short", valid.substr(0, valid.size() / 2), "Premature end-of-file encountered" },
    };
    for (auto const& row : rows) {
        auto icon = decode_png(bytes_of(row.bytes));
        ASSERT_FALSE(icon) << row.name << ": decoded a " << icon->width << "x" << icon->height << " image";
        EXPECT_EQ(icon.error(), row.error) << row.name;
    }
}

} // namespace
} // namespace tavrel::shell
