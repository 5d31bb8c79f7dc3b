#include <tavrel/gdi/raster.h>

#include <tavrel/result/result.h>
#include <tavrel/text/unicode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tavrel::gdi {

namespace {

// GS v 0 carries the bytes of a row in 16 bits, so 65535 bytes (524280 pixels) is the widest row
// a printer can be sent; the check itself is on the pixel count.
constexpr std::uint64_t widest_escpos_width = 524287;
constexpr std::uint64_t rows_per_escpos_block = 128;

// 80 mm at one dot per inch, in device pixels: 80 / 25.4.
constexpr double band_pixels_per_dpi = 3.1496062992125986;

void append_u16_le(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// A float to int32 the way a saturating cast does it: out-of-range values stick to the ends and
// not-a-number gives 0.
std::int32_t saturating_int32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// The decimal text of a count that may exceed 64 bits: a row's bytes times the rows.
__extension__ using Count128 = unsigned __int128;
std::string decimal(Count128 value)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// GetDeviceCaps gives 0 (or worse) on devices that do not know a value; such a device is treated
// as one pixel, so that no division by zero and no empty page can follow.
std::int64_t device_value(int value) { return value < 2 ? 1 : value; }

// Whether the text, split at every character that is not a letter or digit, has `word` as a piece.
bool has_word(std::string_view text, std::string_view word)
{
    std::size_t piece_start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto decoded = text::decode_utf8(text, at);
        if (!text::is_alphanumeric(decoded.character)) {
            if (text.substr(piece_start, at - piece_start) == word)
                return true;
            piece_start = at + decoded.length;
        }
        at += decoded.length;
    }
    return text.substr(piece_start) == word;
}

bool names_a_driver_printer(std::string_view name)
{
    if (contains_ignore_case(name, "pdf") || contains_ignore_case(name, "onenote")
        || contains_ignore_case(name, "document writer"))
        return true;
    return has_word(text::to_lower_case(name), "xps");
}

}

std::uint64_t raster_row_bytes(std::uint64_t width) { return width / 8 + (width % 8 != 0 ? 1 : 0); }

Result<void> check_raster(Raster raster)
{
    if (raster.width == 0 || raster.height == 0)
        return std::unexpected("Empty bitmap");
    // Sizes as large as the page may send make a product beyond 64 bits, which no byte count meets.
    auto const expected_bytes = Count128 { raster_row_bytes(raster.width) } * raster.height;
    if (Count128 { raster.bytes.size() } != expected_bytes) {
        return std::unexpected("Bitmap has " + std::to_string(raster.bytes.size()) + " bytes, expected "
            + decimal(expected_bytes) + " for " + std::to_string(raster.width) + "x" + std::to_string(raster.height));
    }
    return {};
}

Result<std::vector<std::uint8_t>> encode_escpos_raster(Raster raster)
{
    if (raster.width == 0 || raster.height == 0)
        return std::unexpected("Empty bitmap");
    if (raster.width % 8 != 0)
        return std::unexpected("Bitmap width " + std::to_string(raster.width) + " is not a multiple of 8");
    if (raster.width > widest_escpos_width)
        return std::unexpected("Bitmap width " + std::to_string(raster.width) + " is too large");
    // With whole bytes a row, the driver-page byte count is exactly the one this stream needs.
    if (auto checked = check_raster(raster); !checked)
        return forward_error(checked);

    std::uint64_t const row_bytes = raster.width / 8;
    std::vector<std::uint8_t> out;
    out.reserve(raster.bytes.size() + 64);
    out.insert(out.end(), { 0x1B, 0x40 });
    for (std::uint64_t first_row = 0; first_row < raster.height; first_row += rows_per_escpos_block) {
        std::uint64_t rows = std::min(rows_per_escpos_block, raster.height - first_row);
        out.insert(out.end(), { 0x1D, 0x76, 0x30, 0x00 });
        append_u16_le(out, row_bytes);
        append_u16_le(out, rows);
        auto block = raster.bytes.subspan(first_row * row_bytes, rows * row_bytes);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.insert(out.end(), { 0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00 });
    return out;
}

bool contains_ignore_case(std::string_view haystack, std::string_view needle)
{
    return text::to_lower_case(haystack).find(needle) != std::string::npos;
}

bool is_driver_printer(printer_access::Printer const& printer)
{
    if (names_a_driver_printer(printer.name) || names_a_driver_printer(printer.driver_name))
        return true;
    auto port = text::to_lower_case(text::trim(printer.port_name));
    return port.starts_with("file:") || port.starts_with("portprompt:") || port.starts_with("nul");
}

DriverLayout driver_layout(DeviceCaps caps, std::uint64_t width, std::uint64_t height)
{
    auto dpi = device_value(caps.dpi);
    auto horz = device_value(caps.horz);
    auto vert = device_value(caps.vert);

    DriverLayout layout;
    auto band = saturating_int32(std::round(static_cast<double>(dpi) * band_pixels_per_dpi));
    layout.band_width = band <= 0 ? 1 : static_cast<std::int32_t>(std::min<std::int64_t>(band, horz));
    std::int64_t const band_width = layout.band_width;
    // A raster that passed check_raster is bounded by its byte count, far below 2^63.
    auto const raster_width = static_cast<std::int64_t>(width);
    auto const raster_height = static_cast<std::int64_t>(height);
    layout.rows_per_page = std::max<std::int64_t>(vert * raster_width / band_width, 1);

    for (std::int64_t first_row = 0; first_row < raster_height; first_row += layout.rows_per_page) {
        auto rows = std::min<std::int64_t>(layout.rows_per_page, raster_height - first_row);
        auto dest_height = std::max<std::int64_t>(rows * band_width / raster_width, 1);
        layout.pages.push_back(DriverPage {
            .first_row = static_cast<std::uint64_t>(first_row),
            .rows = static_cast<std::uint64_t>(rows),
            .dest_height = static_cast<std::int32_t>(
                std::min<std::int64_t>(dest_height, std::numeric_limits<std::int32_t>::max())),
        });
    }
    return layout;
}

std::uint64_t dib_row_bytes(std::uint64_t width) { return (width / 32 + (width % 32 != 0 ? 1 : 0)) * 4; }

std::vector<std::uint8_t> build_dib(Raster raster)
{
    auto const source_row = raster_row_bytes(raster.width);
    auto const dib_row = dib_row_bytes(raster.width);
    std::vector<std::uint8_t> dib(dib_row * raster.height, 0);
    // A raster that failed check_raster is never printed; copying only the whole rows it has keeps
    // a short one from reading past its end.
    auto const rows = source_row == 0 ? 0 : std::min<std::uint64_t>(raster.height, raster.bytes.size() / source_row);
    for (std::uint64_t row = 0; row < rows; ++row)
        std::memcpy(dib.data() + row * dib_row, raster.bytes.data() + row * source_row, source_row);
    return dib;
}

} // namespace tavrel::gdi
