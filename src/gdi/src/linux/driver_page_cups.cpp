// The driver page on CUPS: the raster becomes a PDF whose pages are the bands a GDI device would
// print (80 mm wide at the queue's resolution, or as wide as its page when that is narrower, cut
// by the page's height), and the PDF is one job on the queue. CUPS's filters, or a PDF device,
// take it from there.
//
// Each page is the band rounded up to whole points, with the band drawn at its exact size at the
// top left: cairo 1.16 clips what is drawn on a page whose size cairo_pdf_surface_set_size gave
// to the whole points below that size, which cut off the band's right-most column and last row.

#include <tavrel/gdi/print_job.h>

#include <tavrel/printer_access/cups.h>
#include <tavrel/result/result.h>

#include <cairo-pdf.h>
#include <cairo.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace tavrel::gdi {

namespace {

// Cairo's one-bit image format keeps the leftmost pixel in the lowest bit on little-endian
// machines and in the highest on big-endian ones; the raster always has it in the highest.
constexpr std::array<std::uint8_t, 256> reversed_bits = [] {
    std::array<std::uint8_t, 256> table {};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (byte & (1u << bit))
                reversed |= 0x80u >> bit;
        table[byte] = static_cast<std::uint8_t>(reversed);
    }
    return table;
}();

bool cairo_a1_is_lsb_first()
{
    std::uint16_t probe = 1;
    return *reinterpret_cast<std::uint8_t const*>(&probe) == 1;
}

// The raster as one cairo A1 buffer (a set bit is an opaque pixel), built once for every page.
struct MaskBuffer {
    int stride { 0 };
    std::vector<std::uint8_t> bytes;
};

MaskBuffer build_mask(Raster raster)
{
    MaskBuffer mask;
    mask.stride = cairo_format_stride_for_width(CAIRO_FORMAT_A1, static_cast<int>(raster.width));
    mask.bytes.assign(static_cast<std::size_t>(mask.stride) * raster.height, 0);
    auto row_bytes = raster_row_bytes(raster.width);
    bool reverse = cairo_a1_is_lsb_first();
    for (std::uint64_t row = 0; row < raster.height; ++row) {
        auto const* source = raster.bytes.data() + row * row_bytes;
        auto* target = mask.bytes.data() + static_cast<std::size_t>(row) * mask.stride;
        for (std::uint64_t i = 0; i < row_bytes; ++i)
            target[i] = reverse ? reversed_bits[source[i]] : source[i];
    }
    return mask;
}

cairo_status_t append_to_vector(void* closure, unsigned char const* data, unsigned int length)
{
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

struct SurfaceDestroy {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};
struct PatternDestroy {
    void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
};

// The pages of `layout` as one PDF document.
Result<std::vector<std::uint8_t>> render_pdf(
    Raster raster, DriverLayout const& layout, int dpi)
{
    double const points_per_pixel = 72.0 / dpi;
    double const page_width = layout.band_width * points_per_pixel;
    auto mask = build_mask(raster);

    std::vector<std::uint8_t> pdf;
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
        cairo_pdf_surface_create_for_stream(append_to_vector, &pdf, std::ceil(page_width), std::ceil(page_width)));
    std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(surface.get()));

    for (auto const& page : layout.pages) {
        double const page_height = page.dest_height * points_per_pixel;
        cairo_pdf_surface_set_size(surface.get(), std::ceil(page_width), std::ceil(page_height));

        cairo_save(cr.get());
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());

        // This page's rows, straight from the shared buffer.
        std::unique_ptr<cairo_surface_t, SurfaceDestroy> rows(cairo_image_surface_create_for_data(
            mask.bytes.data() + static_cast<std::size_t>(page.first_row) * mask.stride, CAIRO_FORMAT_A1,
            static_cast<int>(raster.width), static_cast<int>(page.rows), mask.stride));
        cairo_scale(cr.get(), page_width / raster.width, page_height / page.rows);
        std::unique_ptr<cairo_pattern_t, PatternDestroy> pattern(cairo_pattern_create_for_surface(rows.get()));
        cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_NEAREST);
        cairo_set_source_rgb(cr.get(), 0, 0, 0);
        cairo_mask(cr.get(), pattern.get());
        cairo_restore(cr.get());

        cairo_show_page(cr.get());
    }
    cr.reset();
    cairo_surface_finish(surface.get());
    if (auto status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS)
        return std::unexpected("Could not make the page document: " + std::string(cairo_status_to_string(status)));
    return pdf;
}

} // namespace

Result<printer_access::SpoolerJob> print_bitmap_gdi(
    std::string_view system_name, Raster raster, std::string_view document_name)
{
    if (auto checked = check_raster(raster); !checked)
        return forward_error(checked);

    auto setup = printer_access::cups::page_setup(system_name);
    if (!setup)
        return std::unexpected("Could not open printer \"" + std::string(system_name) + "\"");

    DeviceCaps caps { .dpi = setup->dpi, .horz = setup->width, .vert = setup->height };
    auto layout = driver_layout(caps, raster.width, raster.height);
    auto pdf = render_pdf(raster, layout, caps.dpi < 2 ? 1 : caps.dpi);
    if (!pdf)
        return forward_error(pdf);

    auto job = printer_access::cups::print_document(system_name, *pdf, document_name, "application/pdf");
    if (!job)
        return std::unexpected(std::move(job.error().message));
    return printer_access::SpoolerJob { std::string(system_name), *job };
}

} // namespace tavrel::gdi
