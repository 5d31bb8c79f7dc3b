/*
 * Checks printers_json in two ways. First, its text must equal the compact dump of an ordered JSON
 * array built from printer_access::to_json of each printer, in list order. Second, ill-formed
 * UTF-8 in a field must be replaced so that the whole output still parses as JSON.
 */
#include <tavrel/commands/printers_json.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace tavrel::commands {
namespace {

using printer_access::Printer;
using printer_access::PrinterState;

// The name is copied into name before it is moved into system_name, so these two lines must stay
// in this order. state_reasons gets one entry, so no record starts with an empty list.
Printer printer_named(std::string name)
{
    Printer printer;
    printer.name = name;
    printer.system_name = std::move(name);
    printer.state_reasons = { "none" };
    return printer;
}

// The answer is the text the JSON library writes for the same records.
TEST(PrintersJson, IsTheTextOfTheRecordsInOrder)
{
    // The quote and the backslash here, and in the driver name, must come out escaped exactly as
    // the JSON library escapes them.
    Printer full = printer_named("Front \"Counter\"");
    full.driver_name = "Generic / Text\\Only";
    full.port_name = "socket://127.0.0.1:9100";
    full.processor = "winprint";
    full.data_type = "RAW";
    // Control characters, including DEL, test the escaping of every kind of byte the description
    // can carry.
    full.description = "Line one\nline two\ttab\r\b\f\x01\x1f\x7f";
    full.location = "Cuisine \xC3\xA0 c\xC3\xB4t\xC3\xA9 \xE1\x9E\x80 \xF0\x9F\x96\xA8";
    full.state_reasons = { "paused", "offline" };
    full.is_default = true;
    full.is_shared = true;
    full.state = PrinterState::Paused;
    Printer plain = printer_named("Kitchen");
    plain.state = PrinterState::Idle;

    // An empty list must give the library's empty-array text. The two orders of the same pair show
    // that the output follows the input order rather than sorting the printers.
    std::vector<std::vector<Printer>> const lists { {}, { plain }, { full, plain }, { plain, full } };
    for (auto const& list : lists) {
        auto expected = nlohmann::ordered_json::array();
        for (auto const& printer : list)
            expected.push_back(printer_access::to_json(printer));
        // dump() with no indent is compact, so any spacing the printer adds makes the texts
        // differ.
        EXPECT_EQ(printers_json(list), expected.dump()) << list.size() << " printers";
    }
}

TEST(PrintersJson, ReplacesIllFormedUtf8)
{
    struct Row {
        std::string text;
        std::string json;
    };
    Row const rows[] = {
        { "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\"" },
        { "\xC3", "\"\xEF\xBF\xBD\"" },
        { "\xE1\x9E", "\"\xEF\xBF\xBD\"" },
        { "\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\"" },
        { "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"" },
    };
    for (auto const& row : rows) {
        Printer printer = printer_named("Front");
        printer.location = row.text;
        auto const out = printers_json(std::vector<Printer> { printer });
        // The trailing comma means the location member must be written in full and followed by
        // another member, not cut short after the replaced bytes.
        auto const member = "\"location\":" + row.json + ",";
        EXPECT_NE(out.find(member), std::string::npos) << out;
        // The output is also parsed as a whole, so a replacement that leaves stray bytes elsewhere
        // still fails the test.
        EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    }
}

} // namespace
} // namespace tavrel::commands
