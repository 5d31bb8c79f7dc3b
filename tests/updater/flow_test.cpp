/*
 * Runs one whole Check for Updates per scenario in a child process, then checks the dialogs shown,
 * the download count, the updater's log lines and what happened on disk. SetUp writes an old
 * script as the installed target. run_flow serves a manifest and a download from an UpdateHost,
 * builds an application with the dialog and updater plugins, answers each dialog, and writes every
 * dialog and the final download count to the child's report. The tests compare that report with
 * report_of, the log with expect_log, and the target and restart marker with the scenario. Only
 * the accepted update may replace the target and start it.
 */
#include <tavrel/updater/updater.h>

#include "app_child.h"
#include "dialog_answerer.h"
#include "signing.h"
#include "update_host.h"

#include <process.h>

#include <tavrel/service_base/base64.h>
#include <tavrel/identity/identity.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>
#include <tavrel/shell/plugins.h>
#include <tavrel/shell_updater/updater.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

// Check for Updates in a running application: the dialogs the user sees (answered as a user
// would), the log lines, and what happens to the installed file and the process. The
// application and its update host run in a child (see app_child.h); the host is started there,
// since a process that forks must not have threads of its own running.

namespace tavrel::updater {
namespace {

using namespace std::chrono_literals;
using test::Answer;

// Served by the host; the endpoint points here whenever the scenario is reachable.
constexpr char manifest_path[] = "/stable/latest/latest.json";
// The manifest's url points here, and the number of requests the host saw on this path becomes the
// report's last line.
constexpr char download_path[] = "/files/tavrel-printer-client_0.3.0_amd64.AppImage";
// Written in describe's form: kind, [title], text, then {buttons}. With two buttons, the answerer
// replies with scenario.answer.
constexpr char question[] = "info [Update Available] A new version (0.3.0) is available. Do you want to download and install it now? {No|Yes}";

// The defaults describe a reachable host that offers 0.3.0 with a 200 download, answered Yes; each
// case changes only what it tests.
struct Scenario {
    char const* name;
    bool reachable { true };
    std::string published_version { "0.3.0" };
    // The status the host returns for the download; the body is the new script whatever the
    // status.
    int download_status { 200 };
    std::string signature;       // Base64 of the .minisig text, as published
    std::string answer { "Yes" }; // to the question
    std::vector<std::string> expected_dialogs;
    std::vector<std::string> expected_log; // "LEVEL message"; a trailing '*' matches any rest
    // Zero when the flow stops before any download request.
    int expected_downloads { 0 };
};

class UpdateFlow : public test::SignedUpdateTest {
protected:
    void SetUp() override
    {
        // owner_all gives the owner read, write and execute permissions, so the old target is an
        // executable file like the update that may replace it.
        std::ofstream(target(), std::ios::binary) << old_bytes;
        std::filesystem::permissions(target(), std::filesystem::perms::owner_all);
    }

    // Passed to the UpdaterPlugin as install_target; every failing scenario expects it to still
    // hold old_bytes afterwards.
    std::filesystem::path target() const { return m_folder.path() / "tavrel-printer-client"; }
    // Appears only when the new script has run, that is, after a restart into the installed
    // update.
    std::filesystem::path marker() const { return m_folder.path() / "restarted"; }
    // Removed before each scenario, so expect_log sees only that run's lines.
    std::filesystem::path log_folder() const { return m_folder.path() / "logs"; }

    // The update: a script that records the arguments it was started with, so that the restart
    // into the installed file is seen.
    std::string new_bytes() const
    {
        auto file = marker().string();
        // The script writes to a .part file and then renames it, so the marker appears only once
        // complete and the polling test never reads it half-written.
        return "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > '" + file + ".part'\nmv '" + file + ".part' '" + file + "'\n";
    }

    // The manifest's signature field carries the minisig text in base64.
    static std::string published(std::string const& minisig) { return service_base::encode_base64(minisig); }

    // Runs one Check for Updates in an application of a child process. The report holds every
    // dialog seen and the number of download requests once the flow has ended.
    tavrel::test::ChildOutcome run_flow(Scenario const& scenario)
    {
        // Computed before the child starts and captured by reference into the child's function.
        auto bytes = new_bytes();
        return tavrel::test::run_in_child([&] {
            // Held in a static pointer and never deleted, so it outlives the application loop and
            // the coroutine that later reads its request count without capturing it.
            static auto* host = new test::UpdateHost;
            nlohmann::json release = { { "url", host->url(download_path) }, { "signature", scenario.signature } };
            nlohmann::json manifest = { { "version", scenario.published_version }, { "platforms", { { "linux-x86_64", release } } } };
            host->serve(manifest_path, { 200, manifest.dump() });
            host->serve(download_path, { scenario.download_status, bytes });
            // When unreachable, the endpoint is a loopback URL with the same path on the port
            // closed_loopback_port gives.
            auto endpoint = scenario.reachable ? host->url(manifest_path)
                                               : "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + manifest_path;
            // Logging goes to updater.log in log_folder and not to stdout; updater_log reads that
            // file after the child ends.
            if (auto opened = log::init({ .directory = log_folder(), .file_name = "updater.log", .to_stdout = false }); !opened)
                shell::fatal("log: " + opened.error());

            shell::Builder builder;
            builder.plugin(std::make_unique<shell::DialogPlugin>())
                .plugin(std::make_unique<shell::UpdaterPlugin>(shell::UpdaterOptions { .install_target = target(), .target = "linux-x86_64" }));
            builder.setup([&](shell::AppHandle const& app) -> Result<void> {
                tavrel::test::arm_loop_time_limit(app);
                tavrel::test::answer_dialogs([&](tavrel::test::SeenDialog const& seen) -> std::optional<std::string> {
                    tavrel::test::write_report(tavrel::test::describe(seen) + "\n");
                    // The report line is written before the answer, so the report lists dialogs in
                    // the order shown. A dialog with one button gets that button, and any with
                    // more gets the scenario's answer.
                    return seen.buttons.size() > 1 ? std::optional(scenario.answer) : tavrel::test::press_first_button(seen);
                });
                // The report's download count is written only after the flow has ended, then the
                // app exits with 0, which every test expects from the child.
                app.runtime().spawn([](shell::AppHandle app) -> runtime::Task<void> {
                    co_await check_for_updates(app);
                    tavrel::test::write_report("downloads " + std::to_string(host->server().requests_to(download_path).size()) + "\n");
                    app.exit(0);
                }(app));
                return {};
            });
            auto context = tavrel::test::windowless_test_context();
            // Set to 0.2.0, so a published 0.3.0 counts as newer and a published 0.2.0 as the
            // latest.
            context.package.version = { .major = 0, .minor = 2, .patch = 0 };
            context.plugin_config["updater"] = {
                { "endpoints", { endpoint } },
                { "pubkey", release_key().pubkey_setting() },
                { "windows", { { "installMode", "passive" } } },
            };
            auto app = builder.build(std::move(context));
            if (!app)
                shell::fatal("build failed: " + app.error());
            app->run();
        });
    }

    // The updater's log lines as "LEVEL message".
    std::vector<std::string> updater_log() const
    {
        std::vector<std::string> lines;
        std::istringstream file(tavrel::test::read_file(log_folder() / "updater.log"));
        std::string const target_tag = "][" + std::string(identity::log_target::updater) + "] ";
        for (std::string line; std::getline(file, line);) {
            auto tag = line.find(target_tag);
            if (tag == std::string::npos)
                continue;
            // rfind from the tag finds the bracket that opens the field just before the tag. A
            // line like "...[INFO]" followed by the tag and "Checking" becomes "INFO Checking".
            auto level_start = line.rfind('[', tag) + 1;
            lines.push_back(line.substr(level_start, tag - level_start) + " " + line.substr(tag + target_tag.size()));
        }
        return lines;
    }

    void expect_log(std::vector<std::string> const& expected, char const* name) const
    {
        auto lines = updater_log();
        std::string seen;
        for (auto const& line : lines)
            seen += "\n  " + line;
        // An ASSERT, so the loop below indexes both vectors only when their sizes agree; its
        // failure message lists every line seen.
        ASSERT_EQ(lines.size(), expected.size()) << name << ": the log holds" << seen;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto const& pattern = expected[i];
            // A trailing '*' means prefix match plus at least one more character. For example,
            // "ERROR x: *" matches "ERROR x: y" but not "ERROR x: ".
            bool matches = pattern.ends_with('*') ? lines[i].starts_with(pattern.substr(0, pattern.size() - 1)) && lines[i].size() >= pattern.size()
                                                  : lines[i] == pattern;
            EXPECT_TRUE(matches) << name << ": log line " << i << " is \"" << lines[i] << "\", expected \"" << pattern << "\"";
        }
    }

    // Builds the expected report in the child's order: each dialog on its own line, then the
    // download count.
    static std::string report_of(Scenario const& scenario)
    {
        std::string report;
        for (auto const& dialog : scenario.expected_dialogs)
            report += dialog + "\n";
        return report + "downloads " + std::to_string(scenario.expected_downloads) + "\n";
    }

    static inline std::string const old_bytes = "#!/bin/sh\nexit 0\n";

    tavrel::test::TemporaryFolder m_folder;
};

// The arguments this test program was started with, after the program path: the child's too,
// and so the restarted program's.
std::string own_arguments_as_lines()
{
    // /proc/self/cmdline holds the arguments separated by NUL bytes. The loop skips the first one,
    // the program path, and puts each later argument on its own line, the same form the update
    // script's printf writes.
    auto command_line = tavrel::test::read_file("/proc/self/cmdline");
    std::string lines;
    bool first = true;
    for (std::size_t start = 0; start < command_line.size();) {
        auto end = command_line.find('\0', start);
        if (!first)
            lines += command_line.substr(start, end - start) + "\n";
        first = false;
        start = end + 1;
    }
    return lines;
}

TEST_F(UpdateFlow, OutcomesAreToldInDialogsAndLogged)
{
    // Signs the exact new script bytes, so the stranger case differs only in the key used.
    auto const good = published(release_key().sign(new_bytes()));
    // Both check failures, an unreachable host and a non-semantic version, show this same dialog.
    std::string const check_error = "error [Check for Updates] An error occurred while checking for updates. Please try again later. {OK}";
    Scenario const scenarios[] = {
        {
            .name = "up to date",
            .published_version = "0.2.0",
            .signature = good,
            .expected_dialogs = { "info [Check for Updates] You are running the latest version of Tavrel Printer Client. {OK}" },
            .expected_log = { "INFO [updater] Checking for updates...", "INFO [updater] No updates available" },
        },
        {
            .name = "declined",
            .signature = good,
            .answer = "No",
            .expected_dialogs = { question },
            .expected_log = { "INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0" },
        },
        {
            .name = "signed by another key",
            .signature = published(stranger_key().sign(new_bytes())),
            .expected_dialogs = { question,
                "error [Check for Updates] The update could not be installed: The signature was made with another key (key id "
                    + stranger_key().key_id() + ", expected " + release_key().key_id() + ") {OK}" },
            .expected_log = { "INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0",
                "ERROR [updater] Failed to install update: The signature was made with another key (key id " + stranger_key().key_id()
                    + ", expected " + release_key().key_id() + ")" },
            .expected_downloads = 1,
        },
        {
            .name = "download not found",
            .download_status = 404,
            .signature = good,
            .expected_dialogs = { question, "error [Check for Updates] The update could not be installed: Download request failed with status: 404 {OK}" },
            .expected_log = { "INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0",
                "ERROR [updater] Failed to install update: Download request failed with status: 404" },
            .expected_downloads = 1,
        },
        {
            // The detail of the fault is for the log only: the dialog says to try again.
            .name = "host unreachable",
            .reachable = false,
            .signature = good,
            .expected_dialogs = { check_error },
            .expected_log = { "INFO [updater] Checking for updates...", "ERROR [updater] Failed to check for updates: *" },
        },
        {
            .name = "manifest version is not semantic",
            .published_version = "latest",
            .signature = good,
            .expected_dialogs = { check_error },
            .expected_log = { "INFO [updater] Checking for updates...",
                "ERROR [updater] Failed to check for updates: The update manifest has an invalid version: \"latest\" is not a semantic version*" },
        },
    };
    for (auto const& scenario : scenarios) {
        // Clears the previous scenario's log, since every scenario runs against the same folder.
        std::filesystem::remove_all(log_folder());
        auto outcome = run_flow(scenario);
        EXPECT_TRUE(outcome.exited_with(0)) << scenario.name << ": " << outcome.describe();
        EXPECT_EQ(outcome.report, report_of(scenario)) << scenario.name;
        expect_log(scenario.expected_log, scenario.name);
        // No scenario in this table may change the target or restart the program, even the two
        // that download.
        EXPECT_EQ(tavrel::test::read_file(target()), old_bytes) << scenario.name << ": the installed file was changed";
        EXPECT_FALSE(std::filesystem::exists(marker())) << scenario.name << ": the program was restarted";
    }
}

TEST_F(UpdateFlow, AcceptedUpdateIsInstalledAndTheAppRestartsIntoIt)
{
    Scenario const scenario {
        .name = "installed",
        .signature = published(release_key().sign(new_bytes())),
        .expected_dialogs = { question, "info [Check for Updates] The update has been installed. The app will now restart. {OK}" },
        .expected_log = { "INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0", "INFO [updater] Update installed, restarting" },
        .expected_downloads = 1,
    };
    auto outcome = run_flow(scenario);
    EXPECT_TRUE(outcome.exited_with(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, report_of(scenario));
    expect_log(scenario.expected_log, scenario.name);
    // The target must already hold the update when the child has exited.
    EXPECT_EQ(tavrel::test::read_file(target()), new_bytes()) << "the installed file does not hold the update";

    // The restart starts the installed file with the program's own arguments.
    ASSERT_TRUE(tavrel::test::eventually([&] { return std::filesystem::exists(marker()); }, 10s))
        << "the installed update was not started";
    // The restarted program got the same arguments as this test program, compared one per line.
    EXPECT_EQ(tavrel::test::read_file(marker()), own_arguments_as_lines());
}

} // namespace
} // namespace tavrel::updater
