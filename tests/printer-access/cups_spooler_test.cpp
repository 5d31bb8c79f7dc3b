/*
 * Tests printer enumeration, lookup, default selection and raw printing against a private CUPS
 * scheduler reached through private_cupsd, whose queues the fixture removes before each test. Each
 * test sets up queues, pauses or closes them, groups them into classes or names a default, then
 * compares the printer records the library builds with what the scheduler was told. Further tests
 * cover failed raw jobs, page size from a queue's PPD, and the mapping of IPP printer states and
 * reason keywords to spooler status bits.
 */
#include <tavrel/printer_access/spooler.h>

#include <tavrel/printer_access/cups.h>

#include "cups_environment.h"
#include "process.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace tavrel::printer_access {
namespace {

using test::private_cupsd;

// Names in list order, used for order-sensitive comparisons and for readable failure messages.
std::vector<std::string> names_of(std::vector<Printer> const& printers)
{
    std::vector<std::string> names;
    for (auto const& printer : printers)
        names.push_back(printer.name);
    return names;
}

Printer const* find(std::vector<Printer> const& printers, std::string_view name)
{
    // The projection compares the whole name exactly; the returned pointer is valid only while the
    // vector lives unchanged, and nullptr means no such record.
    auto it = std::ranges::find(printers, name, &Printer::name);
    return it == printers.end() ? nullptr : &*it;
}

// Nothing listens on port 9 of the loopback interface; no test here prints.
constexpr char const* unused_device = "socket://127.0.0.1:9";

class CupsEnumeration : public ::testing::Test {
protected:
    // Removing every queue first keeps one test's printers and default out of the next.
    void SetUp() override { private_cupsd().remove_all_queues(); }
};

TEST_F(CupsEnumeration, NoPrintersAtAll)
{
    EXPECT_TRUE(list_local_printers().empty());
    EXPECT_FALSE(get_default_printer());
    EXPECT_FALSE(get_printer_by_name("Receipt"));
    EXPECT_FALSE(default_printer_name());
}

TEST_F(CupsEnumeration, QueuesBecomePrinterRecords)
{
    auto& cupsd = private_cupsd();
    cupsd.add_queue("Receipt", { .device_uri = unused_device, .info = "Front counter", .location = "Bar" });
    cupsd.add_queue("Kitchen", { .device_uri = unused_device, .shared = true });
    cupsd.add_queue("Kiosk", { .device_uri = unused_device });
    cupsd.add_queue("Paused", { .device_uri = unused_device });
    cupsd.pause("Paused");
    cupsd.add_queue("Closed", { .device_uri = unused_device });
    cupsd.reject_jobs("Closed");
    cupsd.set_default("Kitchen");

    auto printers = list_local_printers();
    // The names are printed so a wrong count shows which queues came back.
    ASSERT_EQ(printers.size(), 5u) << ::testing::PrintToString(names_of(printers));

    for (auto const& printer : printers) {
        SCOPED_TRACE(printer.name);
        EXPECT_EQ(printer.system_name, printer.name);
        EXPECT_EQ(printer.uri, "");
        // Every record carries at least one reason, since an idle queue reports "none" rather than
        // an empty list.
        EXPECT_FALSE(printer.state_reasons.empty());
        // Only the whole name of the default counts, not a shared first letter.
        EXPECT_EQ(printer.is_default, printer.name == "Kitchen");
    }

    auto const* receipt = find(printers, "Receipt");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->port_name, unused_device);
    EXPECT_EQ(receipt->description, "Front counter");
    EXPECT_EQ(receipt->location, "Bar");
    EXPECT_FALSE(receipt->is_shared);
    EXPECT_EQ(receipt->state, PrinterState::Idle);
    EXPECT_EQ(receipt->state_reasons, std::vector<std::string> { "none" });

    auto const* kitchen = find(printers, "Kitchen");
    ASSERT_TRUE(kitchen);
    EXPECT_TRUE(kitchen->is_shared);
    // CUPS gives a queue without a description its name as printer-info.
    EXPECT_EQ(kitchen->description, "Kitchen");
    EXPECT_EQ(kitchen->location, "");

    auto const* paused = find(printers, "Paused");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, PrinterState::Paused);
    EXPECT_EQ(paused->state_reasons, std::vector<std::string> { "paused" });

    auto const* closed = find(printers, "Closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, PrinterState::Offline);
    EXPECT_EQ(closed->state_reasons, std::vector<std::string> { "not_available" });

    auto default_printer = get_default_printer();
    ASSERT_TRUE(default_printer);
    // The default and by-name lookups must give records equal, field by field, to the ones in the
    // list.
    EXPECT_EQ(*default_printer, *kitchen);
    EXPECT_EQ(default_printer_name(), "Kitchen");

    auto found = get_printer_by_name("Receipt");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, *receipt);
}

TEST_F(CupsEnumeration, ClassesAreNotPrinters)
{
    // A class's device reads file:///dev/null, which would make it a driver printer, and CUPS
    // hands what it is sent unchanged to a member: a receipt printer would get a PDF.
    auto& cupsd = private_cupsd();
    cupsd.add_queue("Receipt", { .device_uri = unused_device });
    cupsd.add_class("Counter", "Receipt");
    cupsd.set_default("Counter");

    // Only the member queue is listed; a class named as default gives no default at all, and its
    // member does not become the default.
    EXPECT_EQ(names_of(list_local_printers()), std::vector<std::string> { "Receipt" });
    EXPECT_FALSE(get_printer_by_name("Counter"));
    EXPECT_FALSE(get_default_printer());
    EXPECT_FALSE(default_printer_name());
    auto receipt = get_printer_by_name("Receipt");
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->is_default);
}

TEST_F(CupsEnumeration, LookupComparesTheWholeNameExactly)
{
    private_cupsd().add_queue("Receipt", { .device_uri = unused_device });
    // Case, surrounding spaces, a prefix and the empty name all fail to match.
    for (std::string_view name : { "receipt", "RECEIPT", "Receipt ", " Receipt", "Receip", "" })
        EXPECT_FALSE(get_printer_by_name(name)) << "\"" << name << "\"";
    EXPECT_TRUE(get_printer_by_name("Receipt"));
}

TEST_F(CupsEnumeration, WithoutADefaultNoRecordIsTheDefault)
{
    auto& cupsd = private_cupsd();
    cupsd.add_queue("Receipt", { .device_uri = unused_device });
    cupsd.add_queue("Spare", { .device_uri = unused_device });
    // The default goes with the queue that held it.
    cupsd.set_default("Spare");
    cupsd.remove_queue("Spare");

    auto printers = list_local_printers();
    ASSERT_EQ(names_of(printers), std::vector<std::string> { "Receipt" });
    EXPECT_FALSE(printers[0].is_default);
    EXPECT_FALSE(get_default_printer());
    EXPECT_FALSE(default_printer_name());
}

// The default printer is the one libcups's cupsGetDefault2 names, which the environment can
// choose over the scheduler's default.
TEST_F(CupsEnumeration, TheDefaultIsTheOneLibcupsNamesWhateverTheEnvironmentSays)
{
    // A null member means that variable is unset for the row.
    struct Row {
        char const* lpdest;
        char const* printer;
        char const* expected;
    };
    auto& cupsd = private_cupsd();
    for (auto const* name : { "Receipt", "Kitchen", "Kiosk" })
        cupsd.add_queue(name, { .device_uri = unused_device });
    cupsd.set_default("Kitchen");

    // Per these rows: with neither variable set the scheduler's default wins, LPDEST beats
    // PRINTER, PRINTER set to "lp" falls back to the scheduler's default, and an LPDEST naming no
    // queue leaves no default at all.
    for (auto const& row : { Row { nullptr, nullptr, "Kitchen" }, Row { "Receipt", nullptr, "Receipt" },
             Row { nullptr, "Kiosk", "Kiosk" }, Row { nullptr, "lp", "Kitchen" }, Row { "Receipt", "Kiosk", "Receipt" },
             Row { "Nowhere", nullptr, nullptr } }) {
        SCOPED_TRACE(std::string("LPDEST=") + (row.lpdest ? row.lpdest : "(unset)") + " PRINTER=" + (row.printer ? row.printer : "(unset)"));
        for (auto const& [variable, value] : { std::pair { "LPDEST", row.lpdest }, std::pair { "PRINTER", row.printer } }) {
            if (value)
                ::setenv(variable, value, 1);
            else
                ::unsetenv(variable);
        }
        char const* libcups = cupsGetDefault2(CUPS_HTTP_DEFAULT);
        // libcups is checked first, so a failure shows whether libcups or the library disagrees
        // with the row; for the "Nowhere" row libcups still returns that name.
        EXPECT_STREQ(libcups, row.expected ? row.expected : "Nowhere");
        EXPECT_EQ(default_printer_name(), row.expected ? std::optional<std::string>(row.expected) : std::nullopt);
        auto const printers = list_local_printers();
        // Exactly one record is marked default when a default exists, and none otherwise.
        EXPECT_EQ(std::ranges::count_if(printers, [](auto const& printer) { return printer.is_default; }), row.expected ? 1 : 0);
    }
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
}

// The lookup sees a queue added or removed just before it, so the queues are not cached between
// calls.
TEST_F(CupsEnumeration, EveryCallSeesTheQueuesOfThatMoment)
{
    auto& cupsd = private_cupsd();
    EXPECT_FALSE(get_printer_by_name("Late"));
    cupsd.add_queue("Late", { .device_uri = unused_device });
    EXPECT_TRUE(get_printer_by_name("Late"));
    cupsd.remove_queue("Late");
    EXPECT_FALSE(get_printer_by_name("Late"));
}

TEST_F(CupsEnumeration, RawDocumentToAnUnknownQueueFails)
{
    // Two arbitrary bytes; the job is refused before anything is sent.
    std::vector<std::uint8_t> bytes { 0x1B, 0x40 };
    auto job = print_raw_document("Nowhere", bytes, "Tavrel receipt");
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message, "CUPS does not know the printer \"Nowhere\"");
}

TEST_F(CupsEnumeration, RawDocumentToARejectingQueueFails)
{
    auto& cupsd = private_cupsd();
    cupsd.add_queue("Closed", { .device_uri = unused_device });
    cupsd.reject_jobs("Closed");
    std::vector<std::uint8_t> bytes { 0x1B, 0x40 };
    auto job = print_raw_document("Closed", bytes, "Tavrel receipt");
    ASSERT_FALSE(job);
    // Only the fixed prefix is checked because the rest is the reason libcups gives.
    EXPECT_TRUE(job.error().message.starts_with("CUPS refused the job: ")) << job.error().message;
}

TEST_F(CupsEnumeration, PageSetupFromTheQueuesDriver)
{
    test::TemporaryFolder folder;
    auto ppd = folder.path() / "writer.ppd";
    test_cups::write_pdf_passthrough_ppd(ppd, "Tavrel PDF Writer", 203);
    private_cupsd().add_queue("Writer", { .device_uri = unused_device, .ppd = ppd });

    auto writer = get_printer_by_name("Writer");
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->driver_name, "Tavrel PDF Writer");

    auto setup = cups::page_setup("Writer");
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->dpi, 203);
    // ISO A4, 210 mm × 297 mm, at 203 dpi.
    EXPECT_EQ(setup->width, 1678);
    EXPECT_EQ(setup->height, 2374);

    // A queue the scheduler does not know yields no page setup.
    EXPECT_FALSE(cups::page_setup("Nowhere"));
}

struct IppStatusRow {
    // The IPP printer-state value: 3 is idle, 4 is processing, 5 is stopped.
    int printer_state;
    std::vector<std::string> reasons;
    bool accepting;
    std::uint32_t bits;
};

TEST(CupsStatusBits, IppStatesAndReasonsBecomeSpoolerBits)
{
    // Per these rows, the -report, -warning and -error endings do not change the bit, processing
    // sets printing, stopped sets paused, a queue that rejects jobs gets not_available, and
    // unknown keywords such as "something-new" add nothing.
    std::vector<IppStatusRow> const rows {
        { 3, { "none" }, true, 0 },
        { 3, {}, true, 0 },
        { 4, { "none" }, true, status::printing },
        { 5, { "paused" }, true, status::paused },
        { 5, {}, true, status::paused },
        { 3, { "offline-report" }, true, status::offline },
        { 3, { "offline" }, true, status::offline },
        { 3, { "media-jam-error" }, true, status::paper_jam },
        { 3, { "media-empty-error", "media-needed-report" }, true, status::paper_out },
        { 3, { "door-open-warning" }, true, status::door_open },
        { 3, { "cover-open" }, true, status::door_open },
        { 3, { "toner-low-report", "marker-supply-empty-warning" }, true, status::toner_low | status::no_toner },
        { 3, { "output-area-full" }, true, status::output_bin_full },
        { 3, { "none" }, false, status::not_available },
        { 3, { "cups-missing-filter-warning" }, true, status::error },
        { 4, { "connecting-to-device", "something-new" }, true, status::printing },
        // A keyword that only starts like a known one is another keyword.
        { 3, { "offline-ish" }, true, 0 },
    };
    for (auto const& row : rows) {
        EXPECT_EQ(cups::status_bits_from_ipp(row.printer_state, row.reasons, row.accepting), row.bits)
            << "state " << row.printer_state << ", reasons " << ::testing::PrintToString(row.reasons)
            << (row.accepting ? "" : ", rejecting");
    }
}

} // namespace
} // namespace tavrel::printer_access
