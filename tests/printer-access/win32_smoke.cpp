/*
 * Runs each spooler check against the queues named in the environment, prints an ok or FAIL line
 * per check through report, and turns the count of failed checks into the exit status. Each check
 * is a plain function that returns its failure messages, so report alone decides the output and
 * the counter. The listing, default and lookup checks query the spooler and compare the answers
 * with the expected names. The raw and driver checks print, then poll the capture directory,
 * reached through wine's Z: drive, for what the queue delivered. The driver check runs only when a
 * driver printer is named.
 */
#include <tavrel/printer_access/spooler.h>

// The Windows spooler backend against a real print system: run under wine, whose spooler maps the
// queues of a private CUPS scheduler (scripts/wine-printer-check sets them up and passes their
// names in the environment). Prints one line per check and exits 0 when every check passed.

#include <tavrel/gdi/print_job.h>
#include <tavrel/gdi/raster.h>
#include <tavrel/text/utf16.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using tavrel::printer_access::Printer;
namespace printer_access = tavrel::printer_access;

// Reported failures of one check; none means it passed.
using Failures = std::vector<std::string>;

// Counted by report and read once at the end of main; any nonzero count gives exit status 1.
int failed_checks = 0;

// The check's name is printed with an explicit length because a string_view need not end in a
// null. Each failure goes on its own indented line under the FAIL line.
void report(std::string_view check, Failures const& failures)
{
    if (failures.empty()) {
        std::printf("ok   %.*s\n", static_cast<int>(check.size()), check.data());
        return;
    }
    ++failed_checks;
    std::printf("FAIL %.*s\n", static_cast<int>(check.size()), check.data());
    for (std::string const& failure : failures)
        std::printf("       %s\n", failure.c_str());
}

// An unset variable reads as the empty string, so main treats it the same as one that is set but
// empty.
std::string environment(char const* name)
{
    char const* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Skips empty items: a comma at the start of what is left adds nothing, so "a,,b" gives a and b. A
// trailing comma leaves the list empty and ends the loop, so "a," gives only a. Items are not
// trimmed.
std::vector<std::string> split_at_commas(std::string_view list)
{
    std::vector<std::string> items;
    while (!list.empty()) {
        std::size_t const comma = list.find(',');
        if (comma != 0)
            items.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return items;
}

// An absent value prints as none without quotes, so it cannot be mistaken for a printer named
// "none".
std::string quoted(std::optional<std::string> const& text)
{
    return text ? "\"" + *text + "\"" : "none";
}

// Reduces a printer to its name, so that both overloads print an absent result the same way.
std::string quoted(std::optional<Printer> const& printer)
{
    return quoted(printer ? std::optional(printer->name) : std::nullopt);
}

std::string names_of(std::vector<Printer> const& printers)
{
    // names.size() > 1 means something already follows the opening bracket, so only the second and
    // later names get a comma. Printers A and B give ["A", "B"], and no printers give [].
    std::string names = "[";
    for (Printer const& printer : printers)
        names += (names.size() > 1 ? ", \"" : "\"") + printer.name + "\"";
    return names + "]";
}

// Swaps only ASCII letters and leaves digits, spaces and other bytes alone, so "Office-2" becomes
// "oFFICE-2". Used to build a near miss for the exact-name lookup.
std::string with_letter_case_swapped(std::string name)
{
    for (char& c : name) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// For each expected name, finds the listed printer with that name and reports each field that
// differs from what the backend must give: system_name equal to the name, an empty uri, and at
// least one state reason. Listed printers that are not expected are not reported.
Failures check_listing(std::vector<Printer> const& printers, std::vector<std::string> const& expected)
{
    Failures failures;
    for (std::string const& name : expected) {
        auto const found = std::ranges::find(printers, name, &Printer::name);
        if (found == printers.end()) {
            failures.push_back("\"" + name + "\" is missing from " + names_of(printers));
            // Without a listed printer nothing more can be checked, and found would be the end
            // iterator.
            continue;
        }
        if (found->system_name != name)
            failures.push_back("\"" + name + "\" has system_name \"" + found->system_name + "\", expected the name");
        if (!found->uri.empty())
            failures.push_back("\"" + name + "\" has uri \"" + found->uri + "\", expected \"\"");
        if (found->state_reasons.empty())
            failures.push_back("\"" + name + "\" has no state reasons, expected at least one");
    }
    return failures;
}

// Passes only when exactly one printer is flagged and it is the expected default. No flag, two
// flags, or the flag on another queue all fail, and the message lists the flagged names.
Failures check_default_flags(std::vector<Printer> const& printers, std::string const& default_name)
{
    std::vector<Printer> flagged;
    std::ranges::copy_if(printers, std::back_inserter(flagged), &Printer::is_default);
    if (flagged.size() == 1 && flagged.front().name == default_name)
        return {};
    return { "is_default is set on " + names_of(flagged) + ", expected only on \"" + default_name + "\"" };
}

// The two default lookups are checked separately, so a failure of one does not hide the result of
// the other.
Failures check_default_lookups(std::string const& default_name)
{
    Failures failures;
    std::optional<Printer> const printer = printer_access::get_default_printer();
    // A printer found under the right name but without is_default still fails, and the message
    // says so.
    if (!printer || printer->name != default_name || !printer->is_default)
        failures.push_back("get_default_printer gave " + quoted(printer)
            + (printer && !printer->is_default ? " without is_default" : "") + ", expected \"" + default_name + "\"");
    std::optional<std::string> const name = printer_access::default_printer_name();
    if (name != default_name)
        failures.push_back("default_printer_name gave " + quoted(name) + ", expected \"" + default_name + "\"");
    return failures;
}

// Each expected name must resolve to itself. Two near misses, the name with its letter case
// swapped and the name with a trailing space, must resolve to nothing, which shows the lookup
// neither folds case nor trims.
Failures check_lookup_by_name(std::vector<std::string> const& expected)
{
    Failures failures;
    for (std::string const& name : expected) {
        std::optional<Printer> const printer = printer_access::get_printer_by_name(name);
        if (!printer || printer->name != name)
            failures.push_back("get_printer_by_name(\"" + name + "\") gave "
                + quoted(printer) + ", expected \"" + name + "\"");
        for (std::string const& near_miss : { with_letter_case_swapped(name), name + " " }) {
            if (std::optional<Printer> const wrong = printer_access::get_printer_by_name(near_miss))
                failures.push_back("get_printer_by_name(\"" + near_miss + "\") found \"" + wrong->name
                    + "\", expected none");
        }
    }
    return failures;
}

// Every byte value once, then a few kilobytes more, so that any byte the path changes, drops or
// adds shows up in the comparison.
std::vector<std::uint8_t> raw_test_document()
{
    std::vector<std::uint8_t> bytes;
    for (int value = 0; value < 256; ++value)
        bytes.push_back(static_cast<std::uint8_t>(value));
    std::uint32_t state = 0x2545F491;
    for (int i = 0; i < 12 * 1024; ++i) {
        // A linear congruential step. Only the top eight bits of each state are kept, because the
        // low bits of such a generator repeat with short periods. The fixed seed makes the
        // document the same on every run.
        state = state * 1664525 + 1013904223;
        bytes.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    return bytes;
}

// Reads the whole file in binary mode; a file that cannot be opened reads as empty.
std::vector<std::uint8_t> read_file(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// The error_code overload makes a missing or unreadable directory give an empty set instead of
// throwing. The set keeps the paths in order.
std::set<std::filesystem::path> files_in(std::filesystem::path const& directory)
{
    std::set<std::filesystem::path> files;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(directory, error))
        files.insert(entry.path());
    return files;
}

// Waits for a file in `directory` holding exactly `expected`; describes the files seen otherwise.
std::optional<std::string> await_capture(std::filesystem::path const& directory, std::vector<std::uint8_t> const& expected)
{
    // Polls every 100 ms for up to 20 s. seen is rebuilt on each pass, so the message lists the
    // files and sizes of the last pass only. The deadline is checked after a scan, so a file that
    // matches right at the deadline still counts.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string seen;
    while (true) {
        seen.clear();
        for (std::filesystem::path const& file : files_in(directory)) {
            std::vector<std::uint8_t> const content = read_file(file);
            if (content == expected)
                return std::nullopt;
            seen += " " + file.filename().string() + " (" + std::to_string(content.size()) + " bytes)";
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "no file in " + directory.string() + " holds the " + std::to_string(expected.size())
        + " bytes sent within 20 s; files:" + (seen.empty() ? " none" : seen);
}

// Sends the test document raw, then requires a nonzero job id, a captured file holding exactly the
// bytes sent, and a printed state from the spooler. A failed send returns at once, since none of
// the later steps would have a job to examine.
Failures check_raw_document(std::string const& printer_name, std::filesystem::path const& capture_directory)
{
    std::vector<std::uint8_t> const document = raw_test_document();
    auto const job = printer_access::print_raw_document(printer_name, document, "Tavrel smoke raw");
    if (!job)
        return { "print_raw_document on \"" + printer_name + "\" failed: " + job.error().message };
    Failures failures;
    if (*job == 0)
        failures.push_back("print_raw_document gave job id 0, expected the spooler's job id");
    if (std::optional<std::string> const missing = await_capture(capture_directory, document))
        failures.push_back(*missing);
    // Once the bytes are at the device, the spooler's word on the job must be that it printed.
    printer_access::SpoolerJob const spooled { printer_name, *job };
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    printer_access::JobProgress progress = printer_access::job_progress(spooled);
    // Polls job_progress while it reads Waiting, for up to 20 s; Printed or Failed ends the loop
    // at once.
    while (progress.state == printer_access::JobState::Waiting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        progress = printer_access::job_progress(spooled);
    }
    if (progress.state != printer_access::JobState::Printed)
        failures.push_back("job_progress after the print reads " + std::string(progress.state == printer_access::JobState::Failed ? "failed" : "waiting")
            + " (" + progress.reason + "), expected printed");
    // Called for every job that was sent; a false result is reported as the spooler being
    // unreachable.
    if (!printer_access::cancel_job(spooled))
        failures.push_back("cancel_job could not reach the spooler");
    return failures;
}

// The device values the driver page is laid out by, read as print_bitmap_gdi reads them.
std::optional<tavrel::gdi::DeviceCaps> device_caps(std::string const& printer_name)
{
    // The name goes to CreateDCW as UTF-16, and the reinterpret_cast passes it as wchar_t because
    // both are 16-bit on Windows. The DC is deleted before the values are returned.
    std::u16string const device = tavrel::text::utf8_to_utf16(printer_name);
    HDC const dc = CreateDCW(nullptr, reinterpret_cast<wchar_t const*>(device.c_str()), nullptr, nullptr);
    if (dc == nullptr)
        return std::nullopt;
    tavrel::gdi::DeviceCaps const caps {
        .dpi = GetDeviceCaps(dc, LOGPIXELSX),
        .horz = GetDeviceCaps(dc, HORZRES),
        .vert = GetDeviceCaps(dc, VERTRES),
    };
    DeleteDC(dc);
    return caps;
}

// Waits for a file in `directory` that is not among `before` to hold a whole PostScript
// document (its trailer ends it); what arrived by the deadline otherwise, possibly nothing.
std::string await_postscript_document(std::filesystem::path const& directory, std::set<std::filesystem::path> const& before)
{
    // Sleeps before each scan and rereads every file not in before on each pass, so a file still
    // being written is read again until its trailer appears. With several new files, the last in
    // path order wins. An empty result means nothing new arrived by the deadline.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string document;
    while (document.find("%%EOF") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (std::filesystem::path const& file : files_in(directory)) {
            if (!before.contains(file)) {
                std::vector<std::uint8_t> const content = read_file(file);
                document.assign(content.begin(), content.end());
            }
        }
    }
    return document;
}

// Writes the raster as a binary PBM image, whose rows are laid out as the raster's (most
// significant bit leftmost, 1 black); false when the file cannot be written.
bool write_pbm(std::filesystem::path const& path, std::vector<std::uint8_t> const& raster, std::uint32_t width,
    std::uint32_t height)
{
    // P4 packs eight pixels per byte and pads each row to a whole byte. The width used here, 576,
    // is a multiple of 8, so raster rows of width/8 bytes need no padding.
    std::ofstream out(path, std::ios::binary);
    out << "P4\n" << width << " " << height << "\n";
    out.write(reinterpret_cast<char const*>(raster.data()), static_cast<std::streamsize>(raster.size()));
    return static_cast<bool>(out);
}

// Wine's spooler gives every printer its PostScript driver, so a driver page arrives as a
// PostScript document: one image per page, each scaled to the band width and the page's
// destination height. A raster ten rows taller than a page makes two pages. The raster is also
// written to `raster_file` (when one is given), so that scripts/wine-printer-check can render
// the document and compare its pixels with it.
Failures check_driver_page(std::string const& printer_name, std::filesystem::path const& capture_directory,
    std::optional<std::filesystem::path> const& raster_file)
{
    std::optional<tavrel::gdi::DeviceCaps> const caps = device_caps(printer_name);
    if (!caps)
        return { "CreateDCW(\"" + printer_name + "\") failed, expected a device context" };
    // A one-row layout gives the rows of a full page. Ten rows more make a second page holding
    // only those ten, so the real layout has two pages. Both layouts use the device values read as
    // print_bitmap_gdi reads them.
    std::uint32_t const width = 576;
    std::uint32_t const height
        = static_cast<std::uint32_t>(tavrel::gdi::driver_layout(*caps, width, 1).rows_per_page) + 10;
    tavrel::gdi::DriverLayout const layout = tavrel::gdi::driver_layout(*caps, width, height);
    // Random bits, so that a page mirrored, flipped, inverted or shifted by a pixel differs.
    std::vector<std::uint8_t> raster(width / 8 * height);
    // The fixed seed gives the same raster on every run; each byte takes the low eight bits of one
    // draw.
    std::mt19937 generator(7);
    for (std::uint8_t& byte : raster)
        byte = static_cast<std::uint8_t>(generator());
    if (raster_file && !write_pbm(*raster_file, raster, width, height))
        return { "could not write the raster to " + raster_file->string() };

    // Taken before printing, so the new document can be told apart from files left by the raw
    // check or by earlier runs.
    std::set<std::filesystem::path> const before = files_in(capture_directory);
    auto const printed = tavrel::gdi::print_bitmap_gdi(printer_name, { raster, width, height }, "Tavrel smoke page");
    if (!printed)
        return { "print_bitmap_gdi on \"" + printer_name + "\" failed: " + printed.error() };

    // The lines must appear in this order: the title; then, for each page, the scale to band width
    // and destination height, and the image's width and row count; then the page count in the
    // trailer.
    std::vector<std::string> expected { "%%Title: Tavrel smoke page" };
    for (tavrel::gdi::DriverPage const& page : layout.pages) {
        expected.push_back(std::to_string(layout.band_width) + " " + std::to_string(page.dest_height) + " scale");
        expected.push_back("/Width " + std::to_string(width));
        expected.push_back("/Height " + std::to_string(page.rows));
    }
    expected.push_back("%%Pages: " + std::to_string(layout.pages.size()));

    std::string const document = await_postscript_document(capture_directory, before);
    if (document.empty())
        return { "no new file in " + capture_directory.string() + " within 20 s after print_bitmap_gdi" };

    Failures failures;
    // Each search starts after the previous match, which enforces the order. The first line not
    // found stops the loop, so a single message gives the byte reached and the device values the
    // layout came from.
    std::size_t position = 0;
    for (std::string const& line : expected) {
        std::size_t const found = document.find(line, position);
        if (found == std::string::npos) {
            failures.push_back("the PostScript document (" + std::to_string(document.size()) + " bytes) lacks \"" + line
                + "\" after byte " + std::to_string(position) + " (device " + std::to_string(caps->dpi) + " dpi, "
                + std::to_string(caps->horz) + "x" + std::to_string(caps->vert) + ")");
            break;
        }
        position = found + line.size();
    }
    return failures;
}

Failures check_raw_document_on_unknown_printer()
{
    std::uint8_t const byte = 0x1B;
    auto const job = printer_access::print_raw_document("Tavrel No Such Printer", { &byte, 1 }, "Tavrel smoke");
    if (job)
        return { "print_raw_document on an unknown printer gave job " + std::to_string(*job)
            + ", expected \"OpenPrinterW failed\"" };
    // Both the message and the kind must match, so a failure from another spooler step or of
    // another kind is also reported.
    if (job.error().message != "OpenPrinterW failed" || job.error().kind != printer_access::PrinterErrorKind::Spooler)
        return { "print_raw_document on an unknown printer failed with \"" + job.error().message
            + "\", expected the spooler error \"OpenPrinterW failed\"" };
    return {};
}

} // namespace

// Exit status 2 means the environment is incomplete, 1 that a check failed, and 0 that every check
// ran and passed.
int main()
{
    std::vector<std::string> const expected = split_at_commas(environment("TAVREL_EXPECT_PRINTERS"));
    std::string const default_name = environment("TAVREL_EXPECT_DEFAULT");
    std::string const raw_printer = environment("TAVREL_RAW_PRINTER");
    std::string const capture_directory = environment("TAVREL_CAPTURE_DIR");
    std::string const driver_printer = environment("TAVREL_DRIVER_PRINTER");
    std::string const driver_raster = environment("TAVREL_DRIVER_RASTER");
    // Only the four values the mandatory checks need are required; the driver printer and the
    // raster file are optional.
    if (expected.empty() || default_name.empty() || raw_printer.empty() || capture_directory.empty()) {
        std::printf("FAIL set TAVREL_EXPECT_PRINTERS, TAVREL_EXPECT_DEFAULT, TAVREL_RAW_PRINTER and "
                    "TAVREL_CAPTURE_DIR (scripts/wine-printer-check does)\n");
        return 2;
    }

    std::vector<Printer> const printers = printer_access::list_local_printers();
    report("list_local_printers lists every queue with its name as system_name, no uri and its state reasons",
        check_listing(printers, expected));
    report("only the default queue has is_default", check_default_flags(printers, default_name));
    report("get_default_printer and default_printer_name give the default queue", check_default_lookups(default_name));
    report("get_printer_by_name finds each queue by its exact name only", check_lookup_by_name(expected));
    // The capture directory is a Linux path; wine shows the Linux root as drive Z:.
    report("print_raw_document delivers every byte unchanged",
        check_raw_document(raw_printer, std::filesystem::path("Z:" + capture_directory)));
    if (driver_printer.empty())
        std::printf("skip print_bitmap_gdi (TAVREL_DRIVER_PRINTER is not set)\n");
    else
        report("print_bitmap_gdi draws the raster in pages of the band width through the printer's driver",
            check_driver_page(driver_printer, std::filesystem::path("Z:" + capture_directory),
                driver_raster.empty() ? std::nullopt : std::optional(std::filesystem::path("Z:" + driver_raster))));
    report("print_raw_document on an unknown printer fails with \"OpenPrinterW failed\"",
        check_raw_document_on_unknown_printer());

    if (failed_checks != 0) {
        std::printf("%d check(s) failed\n", failed_checks);
        return 1;
    }
    return 0;
}
