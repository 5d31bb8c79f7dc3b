#pragma once

// What the CUPS backend offers beyond the portable interface: documents of any format, and the
// page a queue prints on. Linux only.

#include <tavrel/printer_access/printer.h>
#include <tavrel/result/result.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::printer_access::cups {

// The device a queue prints on, in device pixels, from the queue's IPP attributes (its default
// resolution and default media size).
struct PageSetup {
    int dpi { 0 };
    int width { 0 };  // the page's width in device pixels
    int height { 0 }; // the page's height in device pixels
};

// The queue's page; a queue that reports no resolution counts as 300 dpi, and one without a media
// size as ISO A4. None when the scheduler does not know the queue or cannot be reached.
std::optional<PageSetup> page_setup(std::string_view queue);

// Submits `data` as one job of `document_format` ("application/vnd.cups-raw", "application/pdf")
// with `document_name` as its job name. The job identifier once the scheduler has taken the whole
// document; an error when the queue is unknown, refuses the job, or cancels or aborts it before
// it was accepted.
Result<std::uint32_t, PrinterError> print_document(std::string_view queue,
    std::span<std::uint8_t const> data, std::string_view document_name, std::string_view document_format);

// How long each wait for an answer from the scheduler may last before the call gives up (ten
// seconds unless set), for tests that cannot wait that long for a scheduler that never answers.
void set_answer_limit(std::chrono::milliseconds limit);

// The spooler status bits (printer.h) that stand for an IPP printer-state (3 idle, 4 processing,
// 5 stopped), its printer-state-reasons keywords (with or without a "-report", "-warning" or
// "-error" suffix) and whether it accepts jobs.
std::uint32_t status_bits_from_ipp(int printer_state, std::span<std::string const> reasons, bool accepting_jobs);

} // namespace tavrel::printer_access::cups
