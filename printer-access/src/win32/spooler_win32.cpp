#include <tavrel/printer_access/spooler.h>

// The Windows backend: the print spooler's level-2 printer entries (EnumPrintersW) turned into
// Printer records, and raw documents written through the spooler's document calls. Every call
// enumerates afresh; the only thing kept is a handle or a buffer inside one call.

#include <tavrel/result/result.h>
#include <tavrel/text/utf16.h>

#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace tavrel::printer_access {

namespace {

// Windows' wchar_t is 16 bits wide, so its strings are UTF-16 units as they stand.
std::string wide_ptr_to_string(wchar_t const* units)
{
    return text::utf16_to_utf8(text::utf16_up_to_nul(reinterpret_cast<char16_t const*>(units)));
}

wchar_t const* wide(std::u16string const& units)
{
    return reinterpret_cast<wchar_t const*>(units.c_str());
}

// The entries of one enumeration. The spooler writes the records at the start of the buffer and
// the strings they point to after them, so the buffer is kept as records to keep them aligned.
struct SpoolerEntries {
    std::vector<PRINTER_INFO_2W> storage;
    DWORD count { 0 };

    std::span<PRINTER_INFO_2W const> entries() const { return { storage.data(), count }; }
};

SpoolerEntries enum_printers_info2()
{
    constexpr DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD returned = 0;
    // Asked without a buffer, the spooler only reports the size it needs; it succeeds only when
    // there is nothing to report.
    if (EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &returned) || needed == 0)
        return {};

    SpoolerEntries result;
    result.storage.resize((needed + sizeof(PRINTER_INFO_2W) - 1) / sizeof(PRINTER_INFO_2W));
    if (!EnumPrintersW(flags, nullptr, 2, reinterpret_cast<LPBYTE>(result.storage.data()), needed, &needed,
            &returned))
        return {};
    result.count = std::min<DWORD>(returned, static_cast<DWORD>(result.storage.size()));
    return result;
}

bool is_default_printer(wchar_t const* printer_name)
{
    if (printer_name == nullptr)
        return false;
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0)
        return false;
    std::vector<wchar_t> default_name(size, L'\0');
    if (!GetDefaultPrinterW(default_name.data(), &size))
        return false;
    return std::wstring_view(printer_name)
        == std::wstring_view(default_name.data(), wcsnlen(default_name.data(), default_name.size()));
}

Printer printer_from_info2(PRINTER_INFO_2W const& info)
{
    std::vector<std::string> reasons = state_reasons_from_status(info.Status);
    PrinterState const state = state_from_status(info.Status, reasons);
    std::string name = wide_ptr_to_string(info.pPrinterName);
    return Printer {
        .name = name,
        .system_name = name,
        .driver_name = wide_ptr_to_string(info.pDriverName),
        .uri = {},
        .port_name = wide_ptr_to_string(info.pPortName),
        .processor = wide_ptr_to_string(info.pPrintProcessor),
        .data_type = wide_ptr_to_string(info.pDatatype),
        .description = wide_ptr_to_string(info.pComment),
        .location = wide_ptr_to_string(info.pLocation),
        .state_reasons = std::move(reasons),
        .is_default = is_default_printer(info.pPrinterName),
        .is_shared = (info.Attributes & PRINTER_ATTRIBUTE_SHARED) != 0,
        .state = state,
    };
}

struct PrinterHandleCloser {
    void operator()(HANDLE handle) const { ClosePrinter(handle); }
};
using PrinterHandle = std::unique_ptr<void, PrinterHandleCloser>;

std::unexpected<PrinterError> spooler_error(std::string message)
{
    return std::unexpected(PrinterError { .message = std::move(message), .kind = PrinterErrorKind::Spooler });
}

} // namespace

std::vector<Printer> list_local_printers()
{
    SpoolerEntries const enumeration = enum_printers_info2();
    std::vector<Printer> printers;
    printers.reserve(enumeration.count);
    for (PRINTER_INFO_2W const& info : enumeration.entries()) {
        if (info.pPrinterName != nullptr)
            printers.push_back(printer_from_info2(info));
    }
    return printers;
}

std::optional<Printer> get_default_printer()
{
    SpoolerEntries const enumeration = enum_printers_info2();
    for (PRINTER_INFO_2W const& info : enumeration.entries()) {
        if (is_default_printer(info.pPrinterName))
            return printer_from_info2(info);
    }
    return std::nullopt;
}

std::optional<Printer> get_printer_by_name(std::string_view name)
{
    SpoolerEntries const enumeration = enum_printers_info2();
    for (PRINTER_INFO_2W const& info : enumeration.entries()) {
        if (info.pPrinterName != nullptr && wide_ptr_to_string(info.pPrinterName) == name)
            return printer_from_info2(info);
    }
    return std::nullopt;
}

std::optional<std::string> default_printer_name()
{
    std::optional<Printer> printer = get_default_printer();
    if (!printer)
        return std::nullopt;
    return std::move(printer->name);
}

std::optional<std::string> print_system_unavailable()
{
    // The spooler is part of the system; a call that fails is reported where it is made.
    return std::nullopt;
}

namespace {

PrinterHandle open_printer(std::string_view printer_name)
{
    std::u16string const wide_printer_name = text::utf8_to_utf16(printer_name);
    HANDLE opened = nullptr;
    if (!OpenPrinterW(const_cast<wchar_t*>(wide(wide_printer_name)), &opened, nullptr))
        return PrinterHandle();
    return PrinterHandle(opened);
}

// A spooler record read with the usual two calls: the size it needs, then the record. Kept as
// 8-byte units so that the record at its start is aligned.
template<typename Get>
std::vector<std::uint64_t> spooler_record(Get get)
{
    DWORD needed = 0;
    get(nullptr, 0, &needed);
    if (needed == 0)
        return {};
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!get(reinterpret_cast<LPBYTE>(buffer.data()), needed, &needed))
        return {};
    return buffer;
}

} // namespace

JobProgress job_progress(SpoolerJob const& job)
{
    PrinterHandle const printer = open_printer(job.printer);
    if (!printer)
        return { JobState::Failed, "OpenPrinterW failed" };
    auto const job_record = spooler_record([&](LPBYTE buffer, DWORD size, DWORD* needed) {
        return GetJobW(printer.get(), job.id, 1, buffer, size, needed);
    });
    if (job_record.empty())
        return job_progress_from_spooler(false, 0, {}, 0);
    auto const& info = *reinterpret_cast<JOB_INFO_1W const*>(job_record.data());
    auto const printer_record = spooler_record([&](LPBYTE buffer, DWORD size, DWORD* needed) {
        return GetPrinterW(printer.get(), 2, buffer, size, needed);
    });
    DWORD const printer_bits = printer_record.empty() ? 0 : reinterpret_cast<PRINTER_INFO_2W const*>(printer_record.data())->Status;
    return job_progress_from_spooler(true, info.Status, wide_ptr_to_string(info.pStatus), printer_bits);
}

bool cancel_job(SpoolerJob const& job)
{
    PrinterHandle const printer = open_printer(job.printer);
    if (!printer)
        return false;
    // A job that has left the spooler cannot be deleted, and needs not be.
    SetJobW(printer.get(), job.id, 0, nullptr, JOB_CONTROL_DELETE);
    return true;
}

Result<std::uint32_t, PrinterError> print_raw_document(
    std::string_view printer_name, std::span<std::uint8_t const> data, std::string_view document_name)
{
    PrinterHandle const printer = open_printer(printer_name);
    if (!printer)
        return spooler_error("OpenPrinterW failed");

    std::u16string const wide_document_name = text::utf8_to_utf16(document_name);
    std::u16string const raw_data_type = u"RAW";
    DOC_INFO_1W document {
        .pDocName = const_cast<wchar_t*>(wide(wide_document_name)),
        .pOutputFile = nullptr,
        .pDatatype = const_cast<wchar_t*>(wide(raw_data_type)),
    };
    DWORD const job_id = StartDocPrinterW(printer.get(), 1, reinterpret_cast<LPBYTE>(&document));
    if (job_id == 0)
        return spooler_error("StartDocPrinterW failed");

    // A document whose bytes did not all reach the spooler is not a printed job: it is deleted
    // (AbortPrinter also ends it) rather than left to print in part and reported as done.
    auto const abandon = [&printer](std::string message) {
        AbortPrinter(printer.get());
        return spooler_error(std::move(message));
    };
    if (!StartPagePrinter(printer.get()))
        return abandon("StartPagePrinter failed");
    DWORD const size = static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WritePrinter(printer.get(), const_cast<std::uint8_t*>(data.data()), size, &written))
        return abandon("WritePrinter failed");
    if (written != data.size())
        return abandon("WritePrinter wrote " + std::to_string(written) + " of " + std::to_string(data.size()) + " bytes");
    if (!EndPagePrinter(printer.get()))
        return abandon("EndPagePrinter failed");
    if (!EndDocPrinter(printer.get()))
        return spooler_error("EndDocPrinter failed");
    return job_id;
}

} // namespace tavrel::printer_access
