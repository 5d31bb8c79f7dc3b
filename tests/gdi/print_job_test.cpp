#include <tavrel/gdi/print_job.h>

#include <tavrel/escpos/decoder.h>
#include <tavrel/printer_access/cups.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/receipt_printer/emulator.h>
#include <tavrel/result/result.h>

#include <cups/cups.h>

#include "cups_environment.h"
#include "process.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <expected>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace tavrel::gdi {
namespace {

using namespace std::chrono_literals;
using test::private_cupsd;

constexpr auto job_limit = 20s;

std::vector<std::uint8_t> random_raster(std::uint32_t width, std::uint32_t height, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(raster_row_bytes(width) * height);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Every job the scheduler remembers, finished ones included.
int job_count()
{
    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(count, jobs);
    return count;
}

// The pages of a PDF that cairo wrote: each page object's MediaBox, in points.
struct PdfPage {
    double width;
    double height;
};

std::vector<PdfPage> pdf_pages(std::vector<std::uint8_t> const& pdf)
{
    std::string text(pdf.begin(), pdf.end());
    std::regex page(R"(/Type /Page\b[^s][\s\S]*?/MediaBox \[ *([-0-9.]+) +([-0-9.]+) +([-0-9.]+) +([-0-9.]+) *\])");
    std::vector<PdfPage> pages;
    for (std::sregex_iterator it(text.begin(), text.end(), page), end; it != end; ++it)
        pages.push_back({ std::stod((*it)[3]) - std::stod((*it)[1]), std::stod((*it)[4]) - std::stod((*it)[2]) });
    return pages;
}

// The top left `width` × `height` pixels of a binary greyscale image (PGM, as pdftoppm writes it)
// as rows of black (true) and white, black being below the middle grey.
Result<std::vector<std::vector<bool>>> read_pgm(
    std::filesystem::path const& path, std::uint32_t width, std::uint32_t height)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    std::uint32_t file_width = 0, file_height = 0, maximum = 0;
    in >> magic >> file_width >> file_height >> maximum;
    in.get(); // the one white-space byte before the pixels
    if (!in || magic != "P5" || maximum != 255)
        return std::unexpected("not an 8-bit binary PGM: " + path.string());
    if (file_width < width || file_height < height)
        return std::unexpected("the image is " + std::to_string(file_width) + "x" + std::to_string(file_height)
            + ", expected at least " + std::to_string(width) + "x" + std::to_string(height));
    std::vector<std::vector<bool>> image(height, std::vector<bool>(width));
    std::vector<char> row(file_width);
    for (auto& pixels : image) {
        if (!in.read(row.data(), file_width))
            return std::unexpected("the image ends early: " + path.string());
        for (std::uint32_t x = 0; x < width; ++x)
            pixels[x] = static_cast<unsigned char>(row[x]) < 128;
    }
    return image;
}

// One page of a driver-page document rendered by poppler's pdftoppm at one output pixel per
// raster pixel: the band, `band_width` × `dest_height` device pixels at `dpi`, holds `width` ×
// `rows` raster pixels, so rendering at width × dpi / band_width across and rows × dpi /
// dest_height down undoes the scale to the band (and the rounding of its height) without
// resampling. The band starts at the page's top left corner, so every output pixel of the band
// lies inside one raster pixel, up to the rounding of the resolutions (far below a millionth of a
// pixel), and is black or white; anti-aliasing is off, so any grey would already be a fault.
struct Band {
    int dpi;
    std::int32_t band_width;
    std::int32_t dest_height;
};

Result<std::vector<std::vector<bool>>> render_pdf_page(
    std::vector<std::uint8_t> const& pdf, int page, Band band, std::uint32_t width, std::uint32_t rows)
{
    // The shortest text that reads back as the same double.
    auto const resolution = [](double value) {
        std::array<char, 32> text {};
        auto const end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
        return std::string(text.data(), end);
    };
    auto const x_resolution = resolution(static_cast<double>(width) * band.dpi / band.band_width);
    auto const y_resolution = resolution(static_cast<double>(rows) * band.dpi / band.dest_height);
    test::TemporaryFolder folder;
    auto const document = folder.path() / "page.pdf";
    std::ofstream(document, std::ios::binary).write(reinterpret_cast<char const*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
    auto const number = std::to_string(page);
    auto renderer = test::ChildProcess::start("/usr/bin/pdftoppm",
        { "-f", number, "-l", number, "-singlefile", "-gray", "-aa", "no", "-aaVector", "no", "-rx", x_resolution, "-ry",
            y_resolution, document.string(), (folder.path() / "page").string() },
        { { "PATH", "/usr/bin:/bin" } }, folder.path());
    auto const status = renderer.wait_for(60s);
    if (!status || !status->exited || status->code != 0)
        return std::unexpected("pdftoppm failed: " + renderer.standard_error());
    return read_pgm(folder.path() / "page.pgm", width, rows);
}

// The raster's rows [first_row, first_row + rows) against an image of the same size: the number of
// pixels that differ and where the first one is.
std::string compare_rows(std::span<std::uint8_t const> raster, std::uint32_t width, std::uint32_t first_row,
    std::vector<std::vector<bool>> const& image)
{
    std::size_t differing = 0;
    std::string first;
    for (std::uint32_t y = 0; y < image.size(); ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto const byte = raster[(first_row + y) * raster_row_bytes(width) + x / 8];
            bool const black = (byte >> (7 - x % 8)) & 1;
            if (image[y][x] != black && differing++ == 0)
                first = "first at x " + std::to_string(x) + ", row " + std::to_string(y) + " (" + (black ? "black" : "white")
                    + " in the raster)";
        }
    }
    return differing == 0 ? "" : std::to_string(differing) + " pixels differ, " + first;
}

// A receipt queue and a driver queue on two emulated printers, made afresh for every test.
class PrintJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& cupsd = private_cupsd();
        cupsd.remove_all_queues();
        receipt = receipt_printer::Emulator::start();
        writer = receipt_printer::Emulator::start();
        cupsd.add_queue("Receipt", { .device_uri = receipt->device_uri() });
        auto ppd = folder.path() / "writer.ppd";
        test_cups::write_pdf_passthrough_ppd(ppd, "Tavrel PDF Writer", 203);
        cupsd.add_queue("Writer", { .device_uri = writer->device_uri(), .ppd = ppd });
    }

    // The job's bytes as the printer received them.
    std::vector<std::uint8_t> only_job(receipt_printer::Emulator const& printer)
    {
        EXPECT_TRUE(printer.wait_for_jobs(1, job_limit)) << "the printer received no job";
        auto jobs = printer.jobs();
        EXPECT_EQ(jobs.size(), 1u);
        return jobs.empty() ? std::vector<std::uint8_t> {} : jobs.front();
    }

    test::TemporaryFolder folder;
    std::unique_ptr<receipt_printer::Emulator> receipt;
    std::unique_ptr<receipt_printer::Emulator> writer;
};

TEST_F(PrintJob, RawDocumentArrivesUnchangedUnderItsName)
{
    std::vector<std::uint8_t> bytes;
    for (int round = 0; round < 40; ++round)
        for (int value = 0; value < 256; ++value)
            bytes.push_back(static_cast<std::uint8_t>(value));

    auto job = printer_access::print_raw_document("Receipt", bytes, "Tavrel receipt");
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(only_job(*receipt), bytes);

    auto listed = private_cupsd().wait_for_job_end(*job, job_limit);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "Tavrel receipt");
    EXPECT_EQ(listed->state, "completed");
}

TEST_F(PrintJob, ReceiptPrinterGetsTheEscPosStreamOfTheRaster)
{
    auto raster = random_raster(576, 300, 1);
    auto printed = print_bitmap_job("Receipt", { raster, 576, 300 }, "Tavrel print.receipt");
    ASSERT_TRUE(printed) << printed.error();

    auto captured = only_job(*receipt);
    EXPECT_EQ(captured.size(), 21633u);
    auto decoded = escpos::decode(captured);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 576u);
    EXPECT_EQ(decoded->height, 300u);
    EXPECT_TRUE(decoded->raster == raster) << "the decoded raster differs from the printed one";
    EXPECT_TRUE(writer->jobs().empty());
}

TEST_F(PrintJob, DriverPrinterGetsPagesEightyMillimetresWide)
{
    // At 203 dpi on A4: W = 639 device pixels, 2374 pixels a page, so R = 2374 × 576 / 639 = 2139
    // rows a page and 5000 rows make three pages.
    auto raster = random_raster(576, 5000, 2);
    auto printed = print_bitmap_job("Writer", { raster, 576, 5000 }, "Tavrel print.ticket");
    ASSERT_TRUE(printed) << printed.error();

    auto pdf = only_job(*writer);
    ASSERT_GT(pdf.size(), 4u);
    EXPECT_EQ(std::string(pdf.begin(), pdf.begin() + 5), "%PDF-");
    auto pages = pdf_pages(pdf);
    ASSERT_EQ(pages.size(), 3u);
    // Each page is the band rounded up to whole points.
    double const points = 72.0 / 203;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].width, std::ceil(639 * points));
    }
    EXPECT_EQ(pages[0].height, std::ceil((2139 * 639 / 576) * points));
    EXPECT_EQ(pages[2].height, std::ceil((722 * 639 / 576) * points));
    EXPECT_TRUE(receipt->jobs().empty());

    // Each page shows its rows of the raster, neither mirrored nor inverted nor shifted.
    std::uint32_t const page_rows[] = { 2139, 2139, 722 };
    std::uint32_t first_row = 0;
    for (int page = 0; page < 3; ++page) {
        SCOPED_TRACE("page " + std::to_string(page + 1));
        auto const image = render_pdf_page(
            pdf, page + 1, { 203, 639, static_cast<std::int32_t>(page_rows[page] * 639 / 576) }, 576, page_rows[page]);
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(compare_rows(raster, 576, first_row, *image), "");
        first_row += page_rows[page];
    }
}

TEST_F(PrintJob, DriverPrinterTakesWidthsThatAreNoMultipleOfEight)
{
    auto raster = random_raster(100, 40, 3);
    EXPECT_TRUE(print_bitmap_job("Writer", { raster, 100, 40 }, "Tavrel print.test"));
    auto const pdf = only_job(*writer);
    EXPECT_EQ(pdf_pages(pdf).size(), 1u);
    // The bits of each row's last byte beyond the width are not drawn.
    // 100 pixels become the band of 639, 40 rows 255 device pixels.
    auto const image = render_pdf_page(pdf, 1, { 203, 639, 40 * 639 / 100 }, 100, 40);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(compare_rows(raster, 100, 0, *image), "");

    auto refused = print_bitmap_job("Receipt", { raster, 100, 40 }, "Tavrel print.test");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bitmap width 100 is not a multiple of 8");
}

TEST_F(PrintJob, FailuresBeforeAnyJob)
{
    std::vector<std::uint8_t> raster(72 * 10);
    auto jobs_before = job_count();
    struct Row {
        std::string printer;
        Raster raster;
        std::string error;
    };
    std::vector<Row> const rows {
        { "Nowhere", { raster, 576, 10 }, "Printer not found: Nowhere" },
        { "receipt", { raster, 576, 10 }, "Printer not found: receipt" },
        { "Receipt", { raster, 0, 10 }, "Empty bitmap" },
        { "Writer", { raster, 576, 0 }, "Empty bitmap" },
        { "Receipt", { std::span(raster).first(719), 576, 10 }, "Bitmap has 719 bytes, expected 720 for 576x10" },
        { "Writer", { std::span(raster).first(719), 576, 10 }, "Bitmap has 719 bytes, expected 720 for 576x10" },
    };
    for (auto const& row : rows) {
        auto printed = print_bitmap_job(row.printer, row.raster, "Tavrel print.receipt");
        ASSERT_FALSE(printed) << row.printer << " " << row.raster.width << "x" << row.raster.height;
        EXPECT_EQ(printed.error(), row.error);
    }
    EXPECT_EQ(job_count(), jobs_before) << "a failed check still made a job";
}

TEST_F(PrintJob, QueueThatRefusesTheJobFailsIt)
{
    private_cupsd().reject_jobs("Receipt");
    private_cupsd().reject_jobs("Writer");
    auto raster = random_raster(576, 20, 4);
    for (std::string printer : { "Receipt", "Writer" }) {
        auto printed = print_bitmap_job(printer, { raster, 576, 20 }, "Tavrel print.receipt");
        ASSERT_FALSE(printed) << printer;
        EXPECT_TRUE(printed.error().starts_with("CUPS refused the job: ")) << printed.error();
    }
}

} // namespace
} // namespace tavrel::gdi
