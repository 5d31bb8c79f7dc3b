/*
 * Table-driven tests of the tray's pure functions. tray_menu_entries is checked through its
 * rendered text and entry count, about_text through its whole text, and sync_outcome_message
 * through its text and message kind. Each parameterized suite has a PrintTo overload so that a
 * failing case names its row.
 */
#include <tavrel/result/result.h>
#include <tavrel/tray/tray.h>

#include "menu_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// The tray's pure parts: the menu for every session and connection status, the About text and
// the Sync Printers dialog for every outcome of a sync.

namespace tavrel::tray {
namespace {

using realtime::ConnectionStatus;
using test::menu_text;
using test::signed_in_menu;
using test::signed_out_menu;

// One menu case. The entry count is checked apart from the rendered text, so a change in the
// number of entries fails even when the text still matches.
struct MenuRow {
    SessionState session;
    ConnectionStatus status;
    std::string expected;
    std::size_t entries;
};

// gtest finds this overload by argument-dependent lookup and uses it to name a failing parameter,
// as "signed in, " or "signed out, " followed by the status's log text.
void PrintTo(MenuRow const& row, std::ostream* out)
{
    *out << (row.session == SessionState::SignedIn ? "signed in, " : "signed out, ") << realtime::log_text(row.status);
}

// Holds no state and only carries the parameter type for TEST_P.
class TrayMenuEntries : public ::testing::TestWithParam<MenuRow> { };

TEST_P(TrayMenuEntries, FollowTheSessionAndTheStatus)
{
    auto const& row = GetParam();
    // Built once, then compared both as text and by size.
    auto const entries = tray_menu_entries(row.session, row.status);
    EXPECT_EQ(menu_text(entries), row.expected);
    EXPECT_EQ(entries.size(), row.entries);
}

// The three signed-in rows other than Connected pass true to signed_in_menu and expect one entry
// more than the Connected row (14 against 13). Both signed-out rows expect the same menu and 9
// entries for different statuses.
INSTANTIATE_TEST_SUITE_P(EverySituation, TrayMenuEntries,
    ::testing::Values(
        MenuRow { SessionState::SignedIn, ConnectionStatus::Connected, signed_in_menu("Status: Connected", false), 13 },
        MenuRow { SessionState::SignedIn, ConnectionStatus::Connecting, signed_in_menu("Status: Connecting...", true), 14 },
        MenuRow { SessionState::SignedIn, ConnectionStatus::Disconnected, signed_in_menu("Status: Disconnected", true), 14 },
        MenuRow { SessionState::SignedIn, ConnectionStatus::Error, signed_in_menu("Status: Error", true), 14 },
        // Signed out, the connection status shows nowhere.
        MenuRow { SessionState::SignedOut, ConnectionStatus::Connected, signed_out_menu, 9 },
        MenuRow { SessionState::SignedOut, ConnectionStatus::Error, signed_out_menu, 9 }));

struct AboutRow {
    shell::SemanticVersion version;
    std::string first_line;
};

TEST(TrayAboutText, IsTheVersionLineAnEmptyLineAndTheDescription)
{
    std::string const description
        = "Tavrel Printer is a cross-platform printing client that automatically prints receipts and documents when connected to Tavrel POS.";
    // Rows with an empty prerelease and build get no suffix, a prerelease alone adds "-beta.2",
    // and both add "-rc.1+build.7", so {1, 10, 3, "beta.2", ""} gives "Version: 1.10.3-beta.2".
    std::vector<AboutRow> const rows {
        { { 0, 2, 0, "", "" }, "Version: 0.2.0" },
        { { 1, 10, 3, "beta.2", "" }, "Version: 1.10.3-beta.2" },
        { { 2, 0, 0, "rc.1", "build.7" }, "Version: 2.0.0-rc.1+build.7" },
    };
    // The whole text is compared: the version line, one blank line, then the fixed description.
    for (auto const& row : rows)
        EXPECT_EQ(about_text(row.version), row.first_line + "\n\n" + description);
}

// The name serves both PrintTo and the generated test name, so it must be a unique gtest
// identifier made of letters, digits and underscores.
struct SyncRow {
    char const* name;
    Result<sync::SyncResult> outcome;
    shell::MessageKind kind;
    std::string text;
};

// Both optional fields default to empty, so only the rate-limited rows set them.
sync::SyncResult result(bool success, std::uint64_t synced, std::uint64_t failed,
    std::optional<bool> rate_limited = std::nullopt, std::optional<std::int64_t> retry_after = std::nullopt)
{
    return { .success = success, .synced = synced, .failed = failed, .rate_limited = rate_limited, .retry_after = retry_after };
}

void PrintTo(SyncRow const& row, std::ostream* out)
{
    *out << row.name;
}

class TraySyncMessage : public ::testing::TestWithParam<SyncRow> { };

TEST_P(TraySyncMessage, TellsTheOutcome)
{
    auto const& row = GetParam();
    auto const message = sync_outcome_message(row.outcome);
    EXPECT_EQ(message.text, row.text);
    // The text is streamed into the failure message, so a wrong kind shows which message it came
    // with.
    EXPECT_EQ(message.kind, row.kind) << "for \"" << message.text << "\"";
}

// An error Result gives an Error with the error string appended. A success gives Info with the
// synced count, zero included. A rate limit gives a Warning that prints retry_after as is, even
// -5, or says "later" when it is empty. The last lambda names each test after the row.
INSTANTIATE_TEST_SUITE_P(EveryOutcome, TraySyncMessage,
    ::testing::Values(
        SyncRow { "Error", std::unexpected(std::string("No organization selected")), shell::MessageKind::Error,
            "Failed to sync printers: No organization selected" },
        SyncRow { "Synced", result(true, 3, 0), shell::MessageKind::Info, "Successfully synced 3 printer(s)." },
        SyncRow { "NothingToSync", result(true, 0, 0), shell::MessageKind::Info, "Successfully synced 0 printer(s)." },
        SyncRow { "RateLimitedWithRetry", result(false, 0, 2, true, 30), shell::MessageKind::Warning,
            "Rate limited. Please try again in 30 second(s)." },
        SyncRow { "RateLimitedWithNegativeRetry", result(false, 0, 2, true, -5), shell::MessageKind::Warning,
            "Rate limited. Please try again in -5 second(s)." },
        SyncRow { "RateLimitedWithoutRetry", result(false, 0, 2, true), shell::MessageKind::Warning,
            "Rate limited. Please try again later." },
        // The failed count is told, whatever the synced count holds.
        SyncRow { "Refused", result(false, 4, 2), shell::MessageKind::Error,
            "Failed to sync printers. 2 printer(s) could not be synced." }),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrel::tray
