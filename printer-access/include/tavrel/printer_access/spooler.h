#pragma once

// The machine's printers, as the platform's print system reports them: the Windows spooler
// (spooler_win32.cpp) or CUPS (spooler_cups.cpp).
//
// Nothing is cached: every call asks the print system afresh, so two calls in a row may disagree
// when printers change in between. Every call is synchronous, may block in the print system, and
// may run on any thread, several at once. An enumeration that fails yields no printers.

#include <tavrel/printer_access/printer.h>
#include <tavrel/result/result.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::printer_access {

// Why the print system cannot be asked at all (no CUPS scheduler answers), or none when it
// answers. An enumeration that yields no printers is told apart from one that could not ask.
std::optional<std::string> print_system_unavailable();

// Every local and connected printer in the print system's order; entries without a name are
// left out.
std::vector<Printer> list_local_printers();

// The first printer, in the print system's order, whose name is the default printer's name.
std::optional<Printer> get_default_printer();

// The first printer whose name equals `name` exactly (same bytes: no case folding, no trimming).
std::optional<Printer> get_printer_by_name(std::string_view name);

// The `name` of get_default_printer(), or none.
std::optional<std::string> default_printer_name();

// Hands `data` to the printer `printer_name` (its `system_name`) as one raw document, untouched by
// any driver, under `document_name` in the queue. The result is the print system's job
// identifier. The bytes have reached the print system when it succeeds: a document that could not
// be written whole is an error, not a job.
Result<std::uint32_t, PrinterError> print_raw_document(
    std::string_view printer_name, std::span<std::uint8_t const> data, std::string_view document_name);

// A job that the print system has taken, as print_raw_document and the driver page return it.
struct SpoolerJob {
    std::string printer; // the printer's `system_name`
    std::uint32_t id { 0 };
};

// One short look at a job: a few quick requests, never a wait for the job itself. A print system
// that does not answer leaves the job waiting (it may come back and go on), with a reason that
// says so.
JobProgress job_progress(SpoolerJob const& job);

// Deletes the job from the print system, so that it cannot come out later; a job that has ended
// already is left alone. False when the print system could not be asked, so that the caller may
// try again.
bool cancel_job(SpoolerJob const& job);

} // namespace tavrel::printer_access
