#include <tavrel/gdi/print_job.h>

// The driver page on Windows: the raster drawn through GDI on the printer's device context, one
// StretchDIBits per page, each page's rows pointing into one bitmap built once for the job.

#include <tavrel/gdi/raster.h>
#include <tavrel/result/result.h>
#include <tavrel/text/utf16.h>

#include <windows.h>

#include <memory>
#include <type_traits>

namespace tavrel::gdi {

namespace {

// BITMAPINFO declares room for one colour; a 1-bit bitmap carries two.
struct MonochromeBitmapInfo {
    BITMAPINFOHEADER header;
    RGBQUAD colours[2];
};

MonochromeBitmapInfo monochrome_bitmap_info(std::uint64_t width)
{
    return MonochromeBitmapInfo {
        .header = {
            .biSize = sizeof(BITMAPINFOHEADER),
            .biWidth = static_cast<LONG>(width),
            .biHeight = 0, // set per page: minus its rows, for top-down rows
            .biPlanes = 1,
            .biBitCount = 1,
            .biCompression = BI_RGB,
            .biSizeImage = 0,
            .biXPelsPerMeter = 0,
            .biYPelsPerMeter = 0,
            .biClrUsed = 2,
            .biClrImportant = 2,
        },
        .colours = {
            { .rgbBlue = 0xFF, .rgbGreen = 0xFF, .rgbRed = 0xFF, .rgbReserved = 0 },
            { .rgbBlue = 0, .rgbGreen = 0, .rgbRed = 0, .rgbReserved = 0 },
        },
    };
}

struct DeviceContextDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
using DeviceContext = std::unique_ptr<std::remove_pointer_t<HDC>, DeviceContextDeleter>;

} // namespace

Result<printer_access::SpoolerJob> print_bitmap_gdi(
    std::string_view system_name, Raster raster, std::string_view document_name)
{
    if (auto checked = check_raster(raster); !checked)
        return forward_error(checked);
    std::vector<std::uint8_t> const bitmap = build_dib(raster);

    std::u16string const device_name = text::utf8_to_utf16(system_name);
    DeviceContext const dc(CreateDCW(nullptr, reinterpret_cast<wchar_t const*>(device_name.c_str()), nullptr, nullptr));
    if (!dc)
        return std::unexpected("Could not open printer \"" + std::string(system_name) + "\"");

    DeviceCaps const caps {
        .dpi = GetDeviceCaps(dc.get(), LOGPIXELSX),
        .horz = GetDeviceCaps(dc.get(), HORZRES),
        .vert = GetDeviceCaps(dc.get(), VERTRES),
    };
    DriverLayout const layout = driver_layout(caps, raster.width, raster.height);

    std::u16string const wide_document_name = text::utf8_to_utf16(document_name);
    DOCINFOW const document {
        .cbSize = sizeof(DOCINFOW),
        .lpszDocName = reinterpret_cast<wchar_t const*>(wide_document_name.c_str()),
        .lpszOutput = nullptr,
        .lpszDatatype = nullptr,
        .fwType = 0,
    };
    // StartDocW's positive result is the spooler's job identifier, which the caller follows.
    int const job_id = StartDocW(dc.get(), &document);
    if (job_id <= 0)
        return std::unexpected("StartDoc failed");

    MonochromeBitmapInfo info = monochrome_bitmap_info(raster.width);
    std::uint64_t const row_bytes = dib_row_bytes(raster.width);
    for (DriverPage const& page : layout.pages) {
        if (StartPage(dc.get()) <= 0) {
            AbortDoc(dc.get());
            return std::unexpected("StartPage failed");
        }
        info.header.biHeight = -static_cast<LONG>(page.rows);
        int const drawn = StretchDIBits(dc.get(), 0, 0, layout.band_width, page.dest_height, 0, 0,
            static_cast<int>(raster.width), static_cast<int>(page.rows), bitmap.data() + page.first_row * row_bytes,
            reinterpret_cast<BITMAPINFO const*>(&info), DIB_RGB_COLORS, SRCCOPY);
        // The page is ended whatever was drawn on it, before a failed drawing abandons the document.
        EndPage(dc.get());
        if (drawn == 0) {
            AbortDoc(dc.get());
            return std::unexpected("StretchDIBits failed");
        }
    }
    EndDoc(dc.get());
    return printer_access::SpoolerJob { std::string(system_name), static_cast<std::uint32_t>(job_id) };
}

} // namespace tavrel::gdi
