/*
 * Tests the platform-neutral printer model: spooler status bits turned into reason texts and a
 * PrinterState, the text of each state, the two JSON forms of a Printer, and a spooler job's bits
 * plus its printer's bits turned into a JobState and reason. Each test is driven by a table of
 * rows, and the parameterized status rows are named by their bits in hex.
 */
#include <tavrel/printer_access/printer.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

namespace tavrel::printer_access {

// Lets GoogleTest print a state by its text in a failure message.
void PrintTo(PrinterState state, std::ostream* out) { *out << state_text(state); }

namespace {

using Reasons = std::vector<std::string>;

struct StatusCase {
    std::uint32_t status_bits;
    Reasons reasons;
    PrinterState state;
};

// Shows a row by its bits, 0x400 | 0x1 as "0x401"; sixteen characters hold "0x", eight hex digits
// and the terminator.
void PrintTo(StatusCase const& c, std::ostream* out)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", c.status_bits);
    *out << hex;
}

class StatusBits : public ::testing::TestWithParam<StatusCase> { };

TEST_P(StatusBits, GiveTheReasonsAndTheState)
{
    auto const& row = GetParam();
    auto reasons = state_reasons_from_status(row.status_bits);
    EXPECT_EQ(reasons, row.reasons);
    // The state is computed from the same bits and the reasons just derived from them.
    EXPECT_EQ(state_from_status(row.status_bits, reasons), row.state);
}

// Bit 0x2000000 lies past the 25-entry reason table, so on its own it gives "none" and Unknown.
// Per these rows, with printing set, io_active or processing gives Idle, while paused gives
// Printing.
INSTANTIATE_TEST_SUITE_P(Rows, StatusBits,
    ::testing::Values(
        StatusCase { 0x0, { "none" }, PrinterState::Idle },
        StatusCase { 0x80, { "offline" }, PrinterState::Offline },
        StatusCase { 0x4, { "pending_deletion" }, PrinterState::Offline },
        StatusCase { 0x400 | 0x4000, { "printing", "processing" }, PrinterState::Idle },
        StatusCase { 0x400 | 0x100, { "io_active", "printing" }, PrinterState::Idle },
        StatusCase { 0x400 | 0x1, { "paused", "printing" }, PrinterState::Printing },
        StatusCase { 0x400, { "printing" }, PrinterState::Printing },
        StatusCase { 0x1000, { "not_available" }, PrinterState::Offline },
        StatusCase { 0x400000, { "door_open" }, PrinterState::Offline },
        StatusCase { 0x200, { "busy" }, PrinterState::Unknown },
        StatusCase { 0x2000000, { "none" }, PrinterState::Unknown },
        // Each bit of the paused group, and one just outside it (paper problem).
        StatusCase { 0x1, { "paused" }, PrinterState::Paused },
        StatusCase { 0x2, { "error" }, PrinterState::Paused },
        StatusCase { 0x8, { "paper_jam" }, PrinterState::Paused },
        StatusCase { 0x10, { "paper_out" }, PrinterState::Paused },
        StatusCase { 0x20, { "manual_feed" }, PrinterState::Paused },
        StatusCase { 0x40, { "paper_problem" }, PrinterState::Unknown },
        StatusCase { 0x20000 | 0x2000, { "waiting", "toner_low" }, PrinterState::Unknown },
        // The order of the tests: offline reasons beat idle, paused beats the offline bits.
        StatusCase { 0x80 | 0x4000, { "offline", "processing" }, PrinterState::Offline },
        StatusCase { 0x4 | 0x100, { "pending_deletion", "io_active" }, PrinterState::Offline },
        StatusCase { 0x1 | 0x1000, { "paused", "not_available" }, PrinterState::Paused },
        StatusCase { 0x2000000 | 0x10, { "paper_out" }, PrinterState::Paused }));

TEST(StateReasons, EachBitGivesItsOwnTextAndAllBitsComeInTableOrder)
{
    std::vector<std::string> const names { "paused", "error", "pending_deletion", "paper_jam", "paper_out",
        "manual_feed", "paper_problem", "offline", "io_active", "busy", "printing", "output_bin_full",
        "not_available", "waiting", "processing", "initializing", "warming_up", "toner_low", "no_toner",
        "page_punt", "user_intervention", "out_of_memory", "door_open", "server_unknown", "power_save" };
    // Bit i alone must give exactly names[i], from paused at bit 0 to power_save at bit 24.
    for (std::size_t bit = 0; bit < names.size(); ++bit)
        EXPECT_EQ(state_reasons_from_status(1u << bit), Reasons { names[bit] }) << "bit " << bit;
    // With all 32 bits set the reasons come in table order, and bits 25 to 31 add nothing.
    EXPECT_EQ(state_reasons_from_status(0xFFFFFFFF), names);
}

TEST(StateText, NamesEveryState)
{
    std::pair<PrinterState, std::string_view> const rows[] = {
        { PrinterState::Idle, "idle" },
        { PrinterState::Offline, "offline" },
        { PrinterState::Paused, "paused" },
        { PrinterState::Printing, "printing" },
        { PrinterState::Unknown, "unknown" },
    };
    for (auto const& [state, text] : rows)
        EXPECT_EQ(state_text(state), text);
}

// One record shared by both JSON tests, with every field filled so each key appears.
Printer receipt_printer()
{
    return Printer {
        .name = "Receipt",
        .system_name = "Receipt",
        .driver_name = "Generic / Text Only",
        .uri = "",
        .port_name = "USB001",
        .processor = "winprint",
        .data_type = "RAW",
        .description = "",
        .location = "Counter",
        .state_reasons = { "paused", "printing" },
        .is_default = true,
        .is_shared = false,
        .state = PrinterState::Printing,
    };
}

TEST(PrinterJson, KeepsTheDeclaredKeyOrderForThePage)
{
    // The key order is not the struct's field order: stateReasons comes last, after isDefault,
    // isShared and state.
    EXPECT_EQ(to_json(receipt_printer()).dump(),
        R"({"name":"Receipt","systemName":"Receipt","driverName":"Generic / Text Only","uri":"",)"
        R"("portName":"USB001","processor":"winprint","dataType":"RAW","description":"",)"
        R"("location":"Counter","isDefault":true,"isShared":false,"state":"printing",)"
        R"("stateReasons":["paused","printing"]})");
}

TEST(PrinterJson, SortsTheKeysForTheSync)
{
    // Keys come in plain byte order, so "isDefault" precedes "isShared" and "state" precedes
    // "stateReasons" and "systemName".
    EXPECT_EQ(to_sorted_json(receipt_printer()).dump(),
        R"({"dataType":"RAW","description":"","driverName":"Generic / Text Only","isDefault":true,)"
        R"("isShared":false,"location":"Counter","name":"Receipt","portName":"USB001",)"
        R"("processor":"winprint","state":"printing","stateReasons":["paused","printing"],)"
        R"("systemName":"Receipt","uri":""})");
}

// The Windows spooler's word on a job: printed once it has left the spooler or is marked done;
// failed when the job or its printer cannot go on; waiting otherwise, with the job's own text.
struct SpoolerJobCase {
    std::string name;
    // False means the job is no longer in the spooler's list, which counts as printed.
    bool listed;
    std::uint32_t job_bits;
    std::string job_text;
    std::uint32_t printer_bits;
    JobState state;
    std::string reason;
};

TEST(SpoolerJobProgress, FromTheJobAndPrinterStatus)
{
    // Per these rows, complete or deleting outweighs printing, a job's own text follows a colon
    // only for an offline job, and the printer's stopping reasons appear in parentheses in the bit
    // table's order, so paper_out comes before offline.
    std::vector<SpoolerJobCase> const rows {
        { "gone from the spooler", false, 0, "", 0, JobState::Printed, "" },
        { "printed", true, job_status::printed, "", 0, JobState::Printed, "" },
        { "sent to the device", true, job_status::complete | job_status::printing, "", 0, JobState::Printed, "" },
        { "spooling", true, job_status::spooling, "", 0, JobState::Waiting, "" },
        { "printing, with the port's text", true, job_status::printing, "Sending", 0, JobState::Waiting, "Sending" },
        { "being deleted", true, job_status::deleting | job_status::printing, "", 0, JobState::Failed, "The job was cancelled" },
        { "job offline", true, job_status::offline | job_status::printing, "No answer", 0, JobState::Failed, "The job cannot print: No answer" },
        { "job in error", true, job_status::error, "", 0, JobState::Failed, "The job cannot print" },
        { "job paused", true, job_status::paused, "", 0, JobState::Failed, "The job is paused" },
        { "printer paused", true, job_status::spooling, "", status::paused, JobState::Failed, "The printer cannot print (paused)" },
        { "printer offline, out of paper", true, 0, "", status::offline | status::paper_out, JobState::Failed, "The printer cannot print (paper_out, offline)" },
        // Conditions that do not stop a printer leave the job waiting.
        { "printer busy, toner low", true, job_status::printing, "", status::busy | status::toner_low | status::printing, JobState::Waiting, "" },
    };
    for (auto const& row : rows) {
        auto const progress = job_progress_from_spooler(row.listed, row.job_bits, row.job_text, row.printer_bits);
        // The states are compared as integers because JobState has no printer here and would
        // otherwise show as raw bytes.
        EXPECT_EQ(static_cast<int>(progress.state), static_cast<int>(row.state)) << row.name;
        EXPECT_EQ(progress.reason, row.reason) << row.name;
    }
}

} // namespace
} // namespace tavrel::printer_access
