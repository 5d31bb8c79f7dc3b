/*
 * Checks the exact text that format_line builds for one log line: a bracketed date, time, level
 * and target, then one space, the message as given, and a closing newline. A table of rows drives
 * one comparison each, and a second table checks level_text for the five levels.
 */
#include <tavrel/log/detail/line.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono;
using tavrel::log::Level;
using tavrel::log::detail::format_line;

struct LineCase {
    char const* name;
    system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view expected;
};

// sys_days counts whole days from the epoch and the time of day is added on top, so at(1970y / 1 /
// 1, 0h, 0min, 0s) is the epoch itself; milliseconds default to zero.
system_clock::time_point at(year_month_day date, hours h, minutes m, seconds s, milliseconds ms = {})
{
    return sys_days { date } + h + m + s + ms;
}

TEST(LogLine, HasTheExactFormat)
{
    // The 999 ms row would print 2000-01-01 00:00:00 if seconds were rounded, so it pins
    // truncation; the last row shows that "\n" and "\r\n" inside a message are neither escaped nor
    // split, so one call can yield several physical lines.
    LineCase const cases[] = {
        { "zero-padded fields", at(2024y / 3 / 5, 7h, 8min, 9s), Level::Info, "tavrel_printer_client_lib::jobs",
            "[print-jobs] job 12 printed",
            "[2024-03-05][07:08:09][INFO][tavrel_printer_client_lib::jobs] [print-jobs] job 12 printed\n" },
        { "fractions are cut, not rounded", at(1999y / 12 / 31, 23h, 59min, 59s, 999ms), Level::Warn,
            "tavrel_printer_client_lib::auth", "[auth] token expired",
            "[1999-12-31][23:59:59][WARN][tavrel_printer_client_lib::auth] [auth] token expired\n" },
        { "the epoch", at(1970y / 1 / 1, 0h, 0min, 0s), Level::Error, "tavrel_printer_client_lib", "start",
            "[1970-01-01][00:00:00][ERROR][tavrel_printer_client_lib] start\n" },
        { "a leap day late in the evening", at(2028y / 2 / 29, 22h, 0min, 1s), Level::Debug, "t", "d",
            "[2028-02-29][22:00:01][DEBUG][t] d\n" },
        { "empty message keeps the space", at(2030y / 10 / 20, 12h, 30min, 45s), Level::Trace, "t", "",
            "[2030-10-20][12:30:45][TRACE][t] \n" },
        { "a message is written as given", at(2024y / 1 / 2, 3h, 4min, 5s), Level::Info, "t",
            "first\nsecond\r\nthird", "[2024-01-02][03:04:05][INFO][t] first\nsecond\r\nthird\n" },
    };
    for (auto const& row : cases) {
        auto const line = format_line(row.time, row.level, row.target, row.message);
        // The row's name is streamed into the failure text because every row reports from this
        // same source line.
        EXPECT_EQ(line, row.expected) << "case: " << row.name;
    }
}

TEST(LogLine, LevelTexts)
{
    struct {
        Level level;
        std::string_view text;
    } const cases[] = {
        { Level::Error, "ERROR" },
        { Level::Warn, "WARN" },
        { Level::Info, "INFO" },
        { Level::Debug, "DEBUG" },
        { Level::Trace, "TRACE" },
    };
    for (auto const& row : cases)
        EXPECT_EQ(tavrel::log::level_text(row.level), row.text);
}

} // namespace
