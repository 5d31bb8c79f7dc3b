#pragma once

// Printing one rendered raster on one printer: a driver page on driver printers
// (print_bitmap_gdi: GDI on Windows, a PDF job on CUPS), the ESC/POS stream as a raw document on
// every other printer. Synchronous; callers run it on the blocking pool.
//
// Success means the print system has taken the whole job, not that it has printed: the caller
// follows the returned job (printer_access::job_progress) until the print system says it is done.

#include <tavrel/gdi/raster.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>

#include <expected>
#include <string>
#include <string_view>

namespace tavrel::gdi {

// Looks the printer up by name and hands the raster to it as one job; the error text says what
// failed.
Result<printer_access::SpoolerJob> print_bitmap_job(
    std::string_view printer_name, Raster raster, std::string_view document_name);

// The driver page: the raster 80 mm wide at the device's resolution, cut into pages by its height.
// Windows draws it through GDI; CUPS prints it as a PDF of those pages.
Result<printer_access::SpoolerJob> print_bitmap_gdi(
    std::string_view system_name, Raster raster, std::string_view document_name);

} // namespace tavrel::gdi
