#pragma once

// The portable half of raster printing: the checks of a one-bit raster, the ESC/POS raster
// stream, which printers are driver printers, and the page geometry of a driver page.
//
// A raster is `height` rows, top row first, of ceil(width / 8) bytes each without padding; the
// most significant bit of a byte is the leftmost pixel, and a 1 bit is black.

#include <tavrel/printer_access/printer.h>
#include <tavrel/result/result.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::gdi {

// The sizes are the page's, as sent, so that every check judges and names the values the page
// gave; a raster that passes check_raster has sizes bounded by its byte count.
struct Raster {
    std::span<std::uint8_t const> bytes;
    std::uint64_t width { 0 };
    std::uint64_t height { 0 };
};

// ceil(width / 8): the bytes of one raster row.
std::uint64_t raster_row_bytes(std::uint64_t width);

// The driver-page checks: "Empty bitmap", or "Bitmap has {} bytes, expected {} for {}x{}".
Result<void> check_raster(Raster raster);

// ESC @, the rows in GS v 0 blocks of at most 128 rows, ESC d 4, GS V 66 0. Fails with "Empty
// bitmap", "Bitmap width {} is not a multiple of 8", "Bitmap width {} is too large" or the byte
// count text, the first that applies.
Result<std::vector<std::uint8_t>> encode_escpos_raster(Raster raster);

// Whether `haystack`, lower-cased by the full Unicode rules, contains `needle` (given in lower case).
bool contains_ignore_case(std::string_view haystack, std::string_view needle);

// A PDF or XPS writer, OneNote, a document writer, or a printer on a file, port-prompt or NUL
// port: it gets a driver page, every other printer the ESC/POS stream.
bool is_driver_printer(printer_access::Printer const& printer);

// The device as GetDeviceCaps reports it: LOGPIXELSX, HORZRES, VERTRES.
struct DeviceCaps {
    int dpi { 0 };
    int horz { 0 };
    int vert { 0 };
};

// One driver page: raster rows [first_row, first_row + rows), drawn `dest_height` device pixels high.
struct DriverPage {
    std::uint64_t first_row { 0 };
    std::uint64_t rows { 0 };
    std::int32_t dest_height { 0 };
};

// The raster at the page's left edge, 80 mm wide (narrower when the device is), its aspect ratio
// kept, cut into pages by the device's height.
struct DriverLayout {
    std::int32_t band_width { 0 };    // W, in device pixels
    std::int64_t rows_per_page { 0 }; // R
    std::vector<DriverPage> pages;
};

// Device values below 2 count as 1. `width` and `height` must not be 0 (check_raster first).
DriverLayout driver_layout(DeviceCaps caps, std::uint64_t width, std::uint64_t height);

// The raster as a 1-bit device-independent bitmap: rows of ceil(width / 32) × 4 bytes, each
// source row at the start of its zero-filled bitmap row.
std::uint64_t dib_row_bytes(std::uint64_t width);
std::vector<std::uint8_t> build_dib(Raster raster);

} // namespace tavrel::gdi
