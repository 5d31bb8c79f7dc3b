/*
 * Checks the command access rules and the core command catalogue. default_access_rights builds a
 * table with one entry per command, and each entry holds grants with a window pattern and a
 * local-only flag. is_command_allowed answers whether a command sent from a given window and
 * origin may run. The tests trace that lookup against the defaults and against a hand-built table.
 * They also check the catalogue's size, its count per module and its name shape, and which
 * window-changing commands are catalogued yet left out of the default set.
 */
#include <tavrel/shell/access.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace tavrel::shell {
namespace {

// Used only in failure messages; any origin other than Local prints as "remote".
std::string origin_text(Origin origin)
{
    return origin == Origin::Local ? "local" : "remote";
}

TEST(AccessRights, DefaultGrantsFollowCommandWindowAndOrigin)
{
    // The defaults are built for the window label "main", so "other" and "Main" show that the
    // window match is exact and case-sensitive.
    auto const rights = default_access_rights("main");
    struct Case {
        std::string command;
        std::string window;
        Origin origin;
        bool allowed;
    };
    // Each row is one lookup. Only local calls from "main" to granted commands pass. Catalogued
    // window-changing commands, unknown names in a known module, unknown modules and a name with a
    // trailing space are all refused.
    std::vector<Case> cases {
        { "core:event|listen", "main", Origin::Local, true },
        { "core:event|listen", "other", Origin::Local, false },
        { "core:event|listen", "Main", Origin::Local, false },
        { "core:event|listen", "main", Origin::Remote, false },
        { "core:window|title", "main", Origin::Local, true },
        { "core:window|hide", "main", Origin::Local, false },
        { "core:window|set_size", "main", Origin::Local, false },
        { "core:window|close", "main", Origin::Local, false },
        { "core:window|no_such_command", "main", Origin::Local, false },
        { "core:nothing|listen", "main", Origin::Local, false },
        { "core:event|listen ", "main", Origin::Local, false },
    };
    // No command of any plugin is granted, from any window.
    for (auto const* command : { "plugin:single-instance|focus", "plugin:log|log", "plugin:deep-link|get_current",
             "plugin:opener|open_url", "plugin:dialog|message", "plugin:updater|check" }) {
        // Each plugin command is added from both windows, which makes twelve refused rows, since
        // the defaults hold only "core:" commands.
        for (auto const* window : { "main", "other" })
            cases.push_back({ command, window, Origin::Local, false });
    }

    for (auto const& c : cases) {
        // The failure message names the command, window and origin, so a wrong row can be found
        // among the generated ones.
        EXPECT_EQ(is_command_allowed(rights, c.command, c.window, c.origin), c.allowed)
            << c.command << " from window " << c.window << " (" << origin_text(c.origin) << ") expected "
            << (c.allowed ? "allowed" : "refused");
    }
}

TEST(AccessRights, GrantMatchesOnlyItsWindowAndHonoursLocalOnly)
{
    // The opener grant is not local-only, so a remote call from "viewer" passes. The emit entry
    // has two local-only grants, and a match on either window is enough. The listen entry has no
    // grants.
    AccessRights const rights {
        { "plugin:opener|open_url", { Grant { .local_only = false, .window_pattern = "viewer" } } },
        { "core:event|emit", { Grant { .local_only = true, .window_pattern = "a" }, Grant { .local_only = true, .window_pattern = "b" } } },
        { "core:event|listen", {} },
    };
    EXPECT_TRUE(is_command_allowed(rights, "plugin:opener|open_url", "viewer", Origin::Remote));
    EXPECT_FALSE(is_command_allowed(rights, "plugin:opener|open_url", "main", Origin::Local));
    EXPECT_TRUE(is_command_allowed(rights, "core:event|emit", "b", Origin::Local));
    EXPECT_FALSE(is_command_allowed(rights, "core:event|emit", "b", Origin::Remote));
    // "c" matches neither grant pattern, so the call is refused even though both grants are
    // local-only and the origin is local.
    EXPECT_FALSE(is_command_allowed(rights, "core:event|emit", "c", Origin::Local));
    EXPECT_FALSE(is_command_allowed(rights, "core:event|listen", "main", Origin::Local)) << "an entry without grants allows nothing";
}

TEST(AccessCatalogue, DefaultSetHas92CommandsInNineModules)
{
    // The expected total is the sum of the module counts below: 8+4+5+22+8+1+12+4+28 = 92.
    auto defaults = core_default_commands();
    EXPECT_EQ(defaults.size(), 92u);

    std::map<std::string, int> per_module;
    std::set<std::string_view> unique;
    for (auto command : defaults) {
        ASSERT_TRUE(command.starts_with("core:")) << command;
        // Each command must look like "core:<module>|<name>", where the name holds only lowercase
        // ASCII letters and underscores.
        auto bar = command.find('|');
        ASSERT_NE(bar, std::string_view::npos) << command;
        auto name = command.substr(bar + 1);
        EXPECT_TRUE(!name.empty() && std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
            << "not snake_case: " << command;
        // The module sits between the five characters of "core:" and the bar. For
        // "core:window|title" the bar is at 11, so substr(5, 6) gives "window".
        ++per_module[std::string(command.substr(5, bar - 5))];
        // The set holds views into the returned strings; a second insert of the same text returns
        // false and reports the duplicate.
        EXPECT_TRUE(unique.insert(command).second) << "listed twice: " << command;
    }
    std::map<std::string, int> const expected {
        { "app", 8 }, { "event", 4 }, { "image", 5 }, { "menu", 22 }, { "path", 8 },
        { "resources", 1 }, { "tray", 12 }, { "webview", 4 }, { "window", 28 },
    };
    EXPECT_EQ(per_module, expected);

    auto const rights = default_access_rights("main");
    // Every default command becomes one entry in the rights table, so both counts are 92.
    EXPECT_EQ(rights.size(), 92u);
}

TEST(AccessCatalogue, WindowChangingCommandsAreKnownButNotDefault)
{
    auto all = core_commands();
    auto defaults = core_default_commands();
    // Linear search for an exact string match; the list is taken by value.
    auto in = [](auto list, std::string_view command) { return std::ranges::find(list, command) != list.end(); };

    for (auto command : defaults)
        EXPECT_TRUE(in(all, command)) << command << " is in the default set but not in the catalogue";
    // Commands that change a window must be in the full catalogue but never in the default grants.
    for (auto const* command : { "core:window|show", "core:window|hide", "core:window|close", "core:window|set_size",
             "core:window|set_position", "core:window|minimize", "core:window|maximize", "core:window|set_title" }) {
        EXPECT_TRUE(in(all, command)) << command << " missing from the catalogue";
        EXPECT_FALSE(in(defaults, command)) << command << " must not be granted by default";
    }
    // Event commands, app queries and the window title query are the read-only part that must be
    // granted by default.
    for (auto const* query : { "core:event|listen", "core:event|unlisten", "core:event|emit", "core:event|emit_to",
             "core:app|name", "core:app|version", "core:app|identifier", "core:window|title" })
        EXPECT_TRUE(in(defaults, query)) << query << " missing from the default set";
}

} // namespace
} // namespace tavrel::shell
