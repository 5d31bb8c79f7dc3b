#include <tavrel/gdi/print_job.h>

#include <tavrel/escpos/decoder.h>
#include <tavrel/printer_access/cups.h>
#include <tavrel/printer_access/spooler.h>
#include <tavrel/receipt_printer/emulator.h>

#include <cups/cups.h>

#include "cups_environment.h"
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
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
    double const points = 72.0 / 203;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(pages[i].width, 639 * points, 0.01);
    }
    EXPECT_NEAR(pages[0].height, (2139 * 639 / 576) * points, 0.01);
    EXPECT_NEAR(pages[2].height, (722 * 639 / 576) * points, 0.01);
    EXPECT_TRUE(receipt->jobs().empty());
}

TEST_F(PrintJob, DriverPrinterTakesWidthsThatAreNoMultipleOfEight)
{
    auto raster = random_raster(100, 40, 3);
    EXPECT_TRUE(print_bitmap_job("Writer", { raster, 100, 40 }, "Tavrel print.test"));
    EXPECT_EQ(pdf_pages(only_job(*writer)).size(), 1u);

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
