#include <tavrel/gdi/print_job.h>

#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/result/result.h>

namespace tavrel::gdi {

namespace {

// A printer that cannot be found because the print system does not answer is reported as that.
std::unexpected<std::string> not_found(std::string_view printer_name)
{
    if (auto unavailable = printer_access::print_system_unavailable())
        return std::unexpected(std::move(*unavailable));
    return std::unexpected("Printer not found: " + std::string(printer_name));
}

} // namespace

Result<printer_access::SpoolerJob> print_bitmap_job(
    std::string_view printer_name, Raster raster, std::string_view document_name)
{
    auto printer = printer_access::get_printer_by_name(printer_name);
    if (!printer)
        return not_found(printer_name);

    if (is_driver_printer(*printer)) {
        log::debug(identity::log_target::jobs, "[print-jobs] {} is a driver printer, printing via GDI", printer_name);
        return print_bitmap_gdi(printer->system_name, raster, document_name);
    }

    auto stream = encode_escpos_raster(raster);
    if (!stream)
        return forward_error(stream);

    // The printer is looked up again right before the document goes out: it may have gone since.
    auto target = printer_access::get_printer_by_name(printer_name);
    if (!target)
        return not_found(printer_name);

    auto job = printer_access::print_raw_document(target->system_name, *stream, document_name);
    if (!job)
        return std::unexpected(std::move(job.error().message));
    log::debug(identity::log_target::jobs, "[print-jobs] Created print job {}", *job);
    return printer_access::SpoolerJob { target->system_name, *job };
}

} // namespace tavrel::gdi
