/*
 * Checks the update manifest reader, the choice of an update from a manifest, and the Windows
 * installer helpers, each as a table of cases run in a loop. The helpers release and manifest
 * build a nlohmann::json document that every case starts from. Fault cases edit one field of it
 * and dump it to text, so each row differs from a well-formed manifest in one respect only.
 * parse_update_manifest and select_update return expected-style results. Rows compare the error
 * text by prefix for parse faults and in full for selection and command-line faults.
 */
#include <tavrel/shell_updater/updater.h>

#include "deep_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrel::shell {
namespace {

using nlohmann::json;

// One platform entry with the two fields an entry needs. The defaults give the Linux entry; the
// Windows entry passes its own address and signature so the two entries can be told apart.
json release(std::string url = "https://files.example/app.AppImage", std::string signature = "c2ln")
{
    return { { "url", std::move(url) }, { "signature", std::move(signature) } };
}

// A complete manifest with both optional fields and two platform entries. Only the version varies,
// which is all the selection test changes.
json manifest(std::string version = "0.3.0")
{
    return {
        { "version", std::move(version) },
        { "notes", "Faster printing" },
        { "pub_date", "2024-05-01T12:00:00Z" },
        { "platforms", { { "linux-x86_64", release() }, { "windows-x86_64", release("https://files.example/app.msi", "d2lu") } } },
    };
}

TEST(UpdateManifests, AWellFormedManifestIsRead)
{
    // A leading v and a pre-release part are both accepted. version keeps the raw text, while
    // version_text of the parsed value drops the v, as the next two checks show.
    auto parsed = parse_update_manifest(manifest("v0.3.0-rc.2").dump());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->version, "v0.3.0-rc.2");
    EXPECT_EQ(version_text(parsed->parsed_version), "0.3.0-rc.2");
    EXPECT_EQ(parsed->notes, "Faster printing");
    EXPECT_EQ(parsed->pub_date, "2024-05-01T12:00:00Z");
    ASSERT_EQ(parsed->platforms.size(), 2u);
    EXPECT_EQ(parsed->platforms.at("windows-x86_64").url, "https://files.example/app.msi");
    EXPECT_EQ(parsed->platforms.at("windows-x86_64").signature, "d2lu");

    // The smallest accepted manifest is a version and an empty platforms object; missing notes
    // read as empty text.
    auto minimal = parse_update_manifest(R"({"version":"1.0.0","platforms":{}})");
    ASSERT_TRUE(minimal) << "notes and pub_date are optional: " << minimal.error();
    EXPECT_EQ(minimal->notes, "");
}

TEST(UpdateManifests, FaultsAreNamed)
{
    // Applies one edit to a fresh default manifest and returns its text, so an edit never carries
    // over to the next row.
    auto edited = [](auto edit) {
        auto document = manifest();
        edit(document);
        return document.dump();
    };
    struct Case {
        char const* name;
        std::string text;
        std::string expected;
    };
    // A byte-order mark before the JSON and nesting deeper than over_deep_depths[0] both count as
    // invalid JSON rather than as a structural fault. An empty signature text is reported the same
    // way as a missing one. Expected texts are prefixes, so any detail appended after them is left
    // free.
    Case const cases[] = {
        { "HTML page", "<html>Not found</html>", "The update manifest is not valid JSON" },
        { "empty body", "", "The update manifest is not valid JSON" },
        { "byte-order mark first", "\xEF\xBB\xBF" + manifest().dump(), "The update manifest is not valid JSON" },
        { "nested too deep", manifest().dump().insert(1, R"("d":)" + tavrel::test::nested_arrays(tavrel::test::over_deep_depths[0]) + ","),
            "The update manifest is not valid JSON" },
        { "array", "[]", "The update manifest is not a JSON object" },
        { "no version", edited([](json& d) { d.erase("version"); }), "The update manifest has no \"version\" text" },
        { "numeric version", edited([](json& d) { d["version"] = 3; }), "The update manifest has no \"version\" text" },
        { "version not semver", edited([](json& d) { d["version"] = "latest"; }),
            "The update manifest has an invalid version: \"latest\" is not a semantic version" },
        { "notes not text", edited([](json& d) { d["notes"] = json::array(); }), "The update manifest has a \"notes\" that is not a text" },
        { "no platforms", edited([](json& d) { d.erase("platforms"); }), "The update manifest has no \"platforms\" object" },
        { "entry not object", edited([](json& d) { d["platforms"]["linux-x86_64"] = "x"; }),
            "The update manifest entry for \"linux-x86_64\" is not an object" },
        { "entry without url", edited([](json& d) { d["platforms"]["linux-x86_64"].erase("url"); }),
            "The update manifest entry for \"linux-x86_64\" has no \"url\" text" },
        { "entry with empty signature", edited([](json& d) { d["platforms"]["linux-x86_64"]["signature"] = ""; }),
            "The update manifest entry for \"linux-x86_64\" has no \"signature\" text" },
    };
    for (auto const& row : cases) {
        auto parsed = parse_update_manifest(row.text);
        // ASSERT_FALSE leaves the test on an accepted row before error() is read, and error() is
        // only valid on a failure.
        ASSERT_FALSE(parsed) << row.name << " was accepted";
        EXPECT_TRUE(parsed.error().starts_with(row.expected)) << row.name << ": got \"" << parsed.error() << "\", expected \"" << row.expected << "\"";
    }
}

// The rows pin the ordering rules. An equal version is no update, and so is one that differs only
// in build metadata (0.2.0+rebuild against 0.2.0). A release is newer than its own pre-release
// (0.2.0 over 0.2.0-rc.1), and a pre-release of a higher version is offered. A missing entry for
// the target is a failure only when the published version is newer.
TEST(UpdateManifests, OnlyANewerVersionWithAnEntryForTheTargetIsAnUpdate)
{
    struct Case {
        char const* published;
        char const* running;
        char const* target;
        std::optional<std::string> expected_url; // none: no update
        std::string expected_error;             // set: a failure
    };
    Case const cases[] = {
        { "0.3.0", "0.2.0", "linux-x86_64", "https://files.example/app.AppImage", "" },
        { "0.3.0", "0.2.0", "windows-x86_64", "https://files.example/app.msi", "" },
        { "0.2.0", "0.2.0", "linux-x86_64", std::nullopt, "" },
        { "0.2.0+rebuild", "0.2.0", "linux-x86_64", std::nullopt, "" },
        { "0.1.9", "0.2.0", "linux-x86_64", std::nullopt, "" },
        { "0.2.0", "0.2.0-rc.1", "linux-x86_64", "https://files.example/app.AppImage", "" },
        { "0.3.0-beta", "0.2.0", "linux-x86_64", "https://files.example/app.AppImage", "" },
        { "0.3.0", "0.2.0", "linux-aarch64", std::nullopt,
            "The update manifest offers version 0.3.0 but nothing for the platform \"linux-aarch64\"" },
        // An older release without an entry for the target is simply no update.
        { "0.1.0", "0.2.0", "linux-aarch64", std::nullopt, "" },
    };
    for (auto const& row : cases) {
        // value() throws on failure, so every published version in the table must be a valid
        // semantic version.
        auto parsed = parse_update_manifest(manifest(row.published).dump()).value();
        auto running = parse_semantic_version(row.running).value();
        // selected holds an optional update inside a result. The outer level carries failure and
        // the inner one whether an update exists, and the rows check them in that order.
        auto selected = select_update(parsed, running, row.target);
        std::string name = std::string(row.published) + " for " + row.running + " on " + row.target;
        if (!row.expected_error.empty()) {
            ASSERT_FALSE(selected) << name << ": expected a failure";
            EXPECT_EQ(selected.error(), row.expected_error) << name;
            continue;
        }
        ASSERT_TRUE(selected) << name << ": " << selected.error();
        if (!row.expected_url) {
            EXPECT_FALSE(*selected) << name << ": offered " << (*selected)->version;
            continue;
        }
        ASSERT_TRUE(*selected) << name << ": no update offered";
        auto const& update = **selected;
        // The update carries the published version text unchanged and the running version as text,
        // so both compare to the row's strings.
        EXPECT_EQ(update.version, row.published) << name;
        EXPECT_EQ(update.current_version, row.running) << name;
        EXPECT_EQ(update.target, row.target) << name;
        EXPECT_EQ(update.download_url, *row.expected_url) << name;
        EXPECT_EQ(update.notes, "Faster printing") << name;
    }
}

// The installer file name is the last path segment of the address, percent-decoded, with query and
// fragment dropped. For example, the first row turns %20 into a space and removes ?sig=1#top.
// Every std::nullopt row must be refused: no path, an empty last segment, a .. segment, an encoded
// slash or backslash, an invalid escape, or a drive-style colon.
TEST(WindowsInstaller, FileNameIsTheAddressLastSegment)
{
    struct Case {
        char const* url;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "https://files.example/stable/0.3.0/Tavrel%20Printer%20Client_0.3.0_x64_en-US.msi?sig=1#top",
            "Tavrel Printer Client_0.3.0_x64_en-US.msi" },
        { "https://files.example/setup.exe", "setup.exe" },
        { "https://files.example", std::nullopt },
        { "https://files.example/", std::nullopt },
        { "https://files.example/a/..", std::nullopt },
        { "https://files.example/a%2Fb.msi", std::nullopt },
        { "https://files.example/a%5Cb.msi", std::nullopt },
        { "https://files.example/bad%zz.msi", std::nullopt },
        { "https://files.example/c:evil.msi", std::nullopt },
    };
    for (auto const& row : cases) {
        auto name = installer_file_name(row.url);
        if (row.expected) {
            ASSERT_TRUE(name) << row.url << ": " << name.error();
            EXPECT_EQ(*name, *row.expected) << row.url;
        } else {
            // value_or keeps the failure message printable when a name was wrongly produced.
            EXPECT_FALSE(name) << row.url << " named " << name.value_or("");
        }
    }
}

// An .msi runs through msiexec.exe with /passive, /qb or /quiet by mode, and a setup .exe runs
// itself with /P, nothing or /S. The path is quoted whole, so the space in the msi path stays one
// argument. The uppercase .EXE shows that the extension check ignores case.
TEST(WindowsInstaller, CommandLinePerKindAndMode)
{
    std::string const msi = R"(C:\Users\A B\AppData\Local\Temp\Tavrel_0.3.0_x64.msi)";
    std::string const exe = R"(C:\Temp\Tavrel_0.3.0_x64-setup.EXE)";
    struct Case {
        std::string path;
        WindowsInstallMode mode;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { msi, WindowsInstallMode::Passive, "msiexec.exe /i \"" + msi + "\" /passive" },
        { msi, WindowsInstallMode::BasicUi, "msiexec.exe /i \"" + msi + "\" /qb" },
        { msi, WindowsInstallMode::Quiet, "msiexec.exe /i \"" + msi + "\" /quiet" },
        { exe, WindowsInstallMode::Passive, "\"" + exe + "\" /P" },
        { exe, WindowsInstallMode::BasicUi, "\"" + exe + "\"" },
        { exe, WindowsInstallMode::Quiet, "\"" + exe + "\" /S" },
        { R"(C:\Temp\update.zip)", WindowsInstallMode::Passive, std::nullopt },
    };
    for (auto const& row : cases) {
        auto command = installer_command_line(row.path, row.mode);
        if (row.expected) {
            ASSERT_TRUE(command) << row.path << ": " << command.error();
            EXPECT_EQ(*command, *row.expected);
        } else {
            ASSERT_FALSE(command) << row.path << " gave " << command.value_or("");
            // Unlike the prefix checks elsewhere, this text is matched in full, with the rejected
            // path appended.
            EXPECT_EQ(command.error(), "The update is neither an .msi package nor a setup .exe: " + row.path);
        }
    }
}

} // namespace
} // namespace tavrel::shell
