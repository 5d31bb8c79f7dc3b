/*
 * Each test builds an application with an UpdaterPlugin whose install target lies in a per-test
 * temporary folder and whose configuration points at a loopback UpdateHost. serve sets what the
 * host answers for a path, so rows can change answers between calls on one application.
 * updater(handle) obtains the plugin's updater and validates its configuration. check and
 * download_and_install are awaited through the runtime's block_on. Afterwards the tests inspect
 * the host's recorded requests and the target file.
 */
#include <tavrel/shell_updater/updater.h>

#include "signing.h"
#include "update_host.h"

#include <process.h>

#include <tavrel/service_base/base64.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

// The updater plugin of a built application against a loopback update host: obtaining it, the
// manifest check, and the download with its signature check and installation. The application is
// built, not run: the plugin needs its context and runtime only.

namespace tavrel::shell {
namespace {

using nlohmann::json;
using updater::test::Answer;
using updater::test::UpdateHost;

class UpdaterPluginTest : public updater::test::SignedUpdateTest {
protected:
    // Called again for the same path before each row, so each check sees that row's answer.
    void serve(std::string const& path, Answer answer) { m_host.serve(path, std::move(answer)); }

    // A manifest offering `version` for Linux at `/files/update`, with `signature` (Base64 of the
    // .minisig text, as published).
    json manifest(std::string const& version, std::string const& signature = "c2ln") const
    {
        // The Linux entry points at the same loopback host, so download_and_install fetches from
        // the server the manifest came from.
        return { { "version", version },
            { "platforms", { { "linux-x86_64", { { "url", m_host.url("/files/update") }, { "signature", signature } } } } } };
    }

    json settings() const
    {
        // The smallest usable configuration has one endpoint, the release key's public key file
        // Base64-encoded as pubkey, and a Windows install mode. That mode must be a known name
        // even on Linux, as the unknown-mode row shows.
        return { { "endpoints", { m_host.url("/stable/latest/latest.json") } }, { "pubkey", release_key().pubkey_setting() },
            { "windows", { { "installMode", "passive" } } } };
    }

    // An application whose updater section is `section` (none: no section), with the plugin
    // registered unless `with_plugin` is false.
    App build(std::optional<json> section, bool with_plugin = true)
    {
        Context context;
        context.identifier = "biz.example.updatertest";
        // The running version is 0.2.0, so manifests offering 0.3.0 are newer.
        context.package.version = { .major = 0, .minor = 2, .patch = 0 };
        if (section)
            context.plugin_config["updater"] = *section;
        Builder builder;
        if (with_plugin)
            builder.plugin(std::make_unique<UpdaterPlugin>(UpdaterOptions { .install_target = install_target(), .target = "linux-x86_64" }));
        auto app = builder.build(std::move(context));
        // ADD_FAILURE records the error and abort stops the run, because the helper must return an
        // App and has no way to return early.
        if (!app) {
            ADD_FAILURE() << "build failed: " << app.error();
            std::abort();
        }
        return std::move(*app);
    }

    // The target is the only file meant to be in the per-test folder; the download test counts the
    // folder's entries on that basis.
    std::filesystem::path install_target() const { return m_folder.path() / "tavrel-printer-client"; }

    // A failure to obtain the updater becomes a check failure with a prefix, so callers handle one
    // result type.
    Result<std::optional<Update>> check(App const& app)
    {
        auto obtained = updater(app.handle());
        if (!obtained)
            return std::unexpected("obtaining failed: " + obtained.error());
        return app.handle().runtime().block_on(obtained->check());
    }

    tavrel::test::TemporaryFolder m_folder;
    UpdateHost m_host;
};

// In every row the build succeeds and the broken configuration is reported only when the updater
// is obtained. Each row breaks one requirement, and texts are compared by prefix.
TEST_F(UpdaterPluginTest, ObtainingFailsWithoutThePluginOrAUsableConfiguration)
{
    auto edited = [this](auto edit) {
        auto section = settings();
        edit(section);
        return section;
    };
    struct Case {
        char const* name;
        std::optional<json> section;
        bool with_plugin;
        std::string expected;
    };
    Case const cases[] = {
        { "no plugin", settings(), false, "The updater plugin is not registered" },
        { "no section", std::nullopt, true, "The updater has no configuration" },
        { "no endpoints", edited([](json& s) { s["endpoints"] = json::array(); }), true, "The updater configuration has no endpoints" },
        { "endpoint not text", edited([](json& s) { s["endpoints"] = { 7 }; }), true,
            "The updater configuration has an endpoint that is not an address" },
        { "no public key", edited([](json& s) { s.erase("pubkey"); }), true, "The updater configuration has no public key" },
        { "public key not Base64", edited([](json& s) { s["pubkey"] = "not base64!"; }), true, "The updater's public key is not valid Base64: " },
        { "public key not a key", edited([](json& s) { s["pubkey"] = service_base::encode_base64(std::string_view("untrusted comment: x\nAAAA\n")); }),
            true, "The public key is not a minisign Ed25519 key" },
        { "unknown install mode", edited([](json& s) { s["windows"]["installMode"] = "loud"; }), true,
            "The updater configuration has an unknown Windows install mode: loud" },
    };
    for (auto const& row : cases) {
        auto app = build(row.section, row.with_plugin);
        auto obtained = updater(app.handle());
        ASSERT_FALSE(obtained) << row.name << " gave an updater";
        EXPECT_TRUE(obtained.error().starts_with(row.expected)) << row.name << ": got \"" << obtained.error() << "\", expected \"" << row.expected << "\"";
    }
}

TEST_F(UpdaterPluginTest, CheckReadsTheManifestAnswer)
{
    struct Case {
        char const* name;
        Answer answer;
        std::optional<std::string> expected_version; // none: no update
        std::string expected_error;                 // set: a failure
    };
    // A 204 answer means no update rather than a failure. Other non-200 statuses fail with the
    // status, and a newer version without a Linux entry fails too.
    Case const cases[] = {
        { "newer version", { 200, manifest("0.3.0").dump() }, "0.3.0", "" },
        { "running version", { 200, manifest("0.2.0").dump() }, std::nullopt, "" },
        { "no content", { 204, "" }, std::nullopt, "" },
        { "server error", { 503, "busy" }, std::nullopt, "Update manifest request failed with status: 503" },
        { "not found", { 404, "" }, std::nullopt, "Update manifest request failed with status: 404" },
        { "HTML instead of JSON", { 200, "<html></html>" }, std::nullopt, "The update manifest is not valid JSON" },
        { "not a semantic version", { 200, manifest("nightly").dump() }, std::nullopt,
            "The update manifest has an invalid version: \"nightly\" is not a semantic version" },
        { "no entry for this target", { 200, json { { "version", "0.3.0" }, { "platforms", json::object() } }.dump() }, std::nullopt,
            "The update manifest offers version 0.3.0 but nothing for the platform \"linux-x86_64\"" },
    };
    auto app = build(settings());
    // Building must not fetch anything; the manifest is requested only by check.
    EXPECT_TRUE(m_host.server().requests().empty()) << "building the application contacted the update host";
    for (auto const& row : cases) {
        serve("/stable/latest/latest.json", row.answer);
        auto checked = check(app);
        if (!row.expected_error.empty()) {
            ASSERT_FALSE(checked) << row.name << ": expected a failure";
            EXPECT_TRUE(checked.error().starts_with(row.expected_error)) << row.name << ": got \"" << checked.error() << "\"";
            continue;
        }
        ASSERT_TRUE(checked) << row.name << ": " << checked.error();
        EXPECT_EQ(checked->has_value(), row.expected_version.has_value()) << row.name;
        if (*checked && row.expected_version) {
            EXPECT_EQ((*checked)->version, *row.expected_version) << row.name;
            EXPECT_EQ((*checked)->download_url, m_host.url("/files/update")) << row.name;
        }
    }
    // The first recorded manifest request must ask for JSON.
    auto requests = m_host.server().requests_to("/stable/latest/latest.json");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("Accept"), "application/json");
}

TEST_F(UpdaterPluginTest, CheckTriesTheNextEndpointAndReportsTheLastFailure)
{
    // An endpoint at closed_loopback_port, which makes its request fail.
    auto unreachable = "http://127.0.0.1:" + std::to_string(updater::test::closed_loopback_port()) + "/stable/latest/latest.json";

    auto only_unreachable = settings();
    only_unreachable["endpoints"] = { unreachable };
    // With only the failing endpoint the check fails, and the test requires only that the error
    // text is non-empty.
    auto failed = check(build(only_unreachable));
    ASSERT_FALSE(failed) << "an unreachable host gave an answer";
    EXPECT_FALSE(failed.error().empty());

    serve("/stable/latest/latest.json", { 200, manifest("0.3.0").dump() });
    auto fallback = settings();
    // The failing endpoint is listed first and the host second, so success shows that the check
    // moves on after a failure.
    fallback["endpoints"] = { unreachable, m_host.url("/stable/latest/latest.json") };
    auto checked = check(build(fallback));
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(*checked);
    EXPECT_EQ((*checked)->version, "0.3.0");
}

TEST_F(UpdaterPluginTest, DownloadVerifiesAndReplacesTheTargetOrLeavesItAlone)
{
    std::string const old_bytes = "#!/bin/sh\necho old\n";
    // A large body, so that the summed progress chunks and the announced total are checked against
    // its full length.
    std::string const new_bytes = "#!/bin/sh\necho new version 0.3.0\n" + std::string(200'000, '#') + "\n";
    // The manifest carries the whole .minisig text Base64-encoded, as a published manifest does.
    auto published = [](std::string const& minisig) { return service_base::encode_base64(minisig); };
    struct Case {
        char const* name;
        Answer download;
        std::string signature;
        std::string expected_error; // empty: installed
    };
    Case const cases[] = {
        { "good signature", { 200, new_bytes }, published(release_key().sign(new_bytes)), "" },
        { "another key", { 200, new_bytes }, published(stranger_key().sign(new_bytes)),
            "The signature was made with another key (key id " + stranger_key().key_id() + ", expected " + release_key().key_id() + ")" },
        { "signature of other bytes", { 200, new_bytes }, published(release_key().sign(old_bytes)), "The signature does not match the file" },
        { "signature not Base64", { 200, new_bytes }, "%%%", "The update's signature is not valid Base64: " },
        { "not found", { 404, "gone" }, published(release_key().sign(new_bytes)), "Download request failed with status: 404" },
        { "server error", { 500, "" }, published(release_key().sign(new_bytes)), "Download request failed with status: 500" },
    };
    auto app = build(settings());
    for (auto const& row : cases) {
        {
            // Resets the target to the old bytes before each row. The stream is a temporary, so it
            // is flushed and closed at the end of the statement.
            std::ofstream(install_target(), std::ios::binary | std::ios::trunc) << old_bytes;
        }
        // owner_all replaces the mode with 0700, so the 0755 seen after a good install must come
        // from the installer.
        std::filesystem::permissions(install_target(), std::filesystem::perms::owner_all);
        serve("/stable/latest/latest.json", { 200, manifest("0.3.0", row.signature).dump() });
        serve("/files/update", row.download);

        auto update = check(app);
        ASSERT_TRUE(update && *update) << row.name << ": the check offered no update";
        std::uint64_t received = 0;
        std::optional<std::uint64_t> announced;
        int finished = 0;
        // Sums the chunk sizes and keeps the last announced total, to compare with the body length
        // after the install.
        DownloadProgress on_progress = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            received += chunk;
            announced = total;
        };
        DownloadFinished on_finished = [&] { ++finished; };
        // The updater is obtained again here; the check above returned only an Update value, which
        // is passed back in.
        auto installed = app.handle().runtime().block_on(updater(app.handle())->download_and_install(**update, on_progress, on_finished));

        auto content = tavrel::test::read_file(install_target());
        if (!row.expected_error.empty()) {
            ASSERT_FALSE(installed) << row.name << ": expected a failure";
            EXPECT_TRUE(installed.error().starts_with(row.expected_error)) << row.name << ": got \"" << installed.error() << "\"";
            // Every failure, including a bad signature on fully downloaded bytes, must leave the
            // old content in place.
            EXPECT_EQ(content, old_bytes) << row.name << ": the target was changed";
        } else {
            ASSERT_TRUE(installed) << row.name << ": " << installed.error();
            EXPECT_EQ(content, new_bytes) << row.name;
            struct stat info {};
            ASSERT_EQ(::stat(install_target().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0755u) << row.name << ": the installed file is not startable by everyone";
            EXPECT_EQ(received, new_bytes.size()) << row.name << ": the progress did not add up";
            EXPECT_EQ(announced, new_bytes.size()) << row.name << ": the announced size was not passed on";
            EXPECT_EQ(finished, 1) << row.name;
        }
        // Nothing is left beside the target: no temporary file of a failed or finished install.
        auto entries = std::distance(std::filesystem::directory_iterator(m_folder.path()), {});
        // Exactly one entry, the target, means no temporary download file was left behind on
        // success or failure.
        EXPECT_EQ(entries, 1) << row.name << ": files were left in the target's folder";
    }
    auto downloads = m_host.server().requests_to("/files/update");
    ASSERT_FALSE(downloads.empty());
    // Downloads must ask for a byte stream.
    EXPECT_EQ(downloads.front().header("Accept"), "application/octet-stream");
}

// A download that stops arriving fails once it has been too slow for the stall time, however
// long the whole download may take. Here the host holds the rest of the body back for a minute.
TEST_F(UpdaterPluginTest, StalledDownloadFails)
{
    std::string const old_bytes = "#!/bin/sh\necho old\n";
    std::string const new_bytes(200'000, '#');
    std::ofstream(install_target(), std::ios::binary | std::ios::trunc) << old_bytes;
    serve("/stable/latest/latest.json", { 200, manifest("0.3.0", service_base::encode_base64(release_key().sign(new_bytes))).dump() });
    // .stall makes the host hold the rest of the body back. With a floor of 1000 bytes per second
    // over one second, the download fails long before the host resumes.
    serve("/files/update", { .status = 200, .body = new_bytes, .stall = true });

    Context context;
    context.package.version = { .major = 0, .minor = 2, .patch = 0 };
    context.plugin_config["updater"] = settings();
    Builder builder;
    builder.plugin(std::make_unique<UpdaterPlugin>(UpdaterOptions {
        .install_target = install_target(), .target = "linux-x86_64", .stall_bytes_per_second = 1000, .stall_time = std::chrono::seconds(1) }));
    auto app = builder.build(std::move(context)).value();
    auto obtained = updater(app.handle()).value();
    auto update = app.handle().runtime().block_on(obtained.check()).value().value();

    auto started = std::chrono::steady_clock::now();
    auto installed = app.handle().runtime().block_on(obtained.download_and_install(update, {}, {}));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(installed) << "a stalled download was installed";
    EXPECT_TRUE(installed.error().starts_with("Operation too slow")) << "got \"" << installed.error() << "\"";
    // Twenty seconds leaves room for slow machines and is still far shorter than the host's
    // hold-back.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the stall was not noticed";
    EXPECT_EQ(tavrel::test::read_file(install_target()), old_bytes);
}

TEST_F(UpdaterPluginTest, InstallIntoAMissingFolderFailsWithTheSystemText)
{
    std::string const new_bytes = "#!/bin/sh\necho new\n";
    serve("/stable/latest/latest.json", { 200, manifest("0.3.0", service_base::encode_base64(release_key().sign(new_bytes))).dump() });
    serve("/files/update", { 200, new_bytes });

    Context context;
    context.package.version = { .major = 0, .minor = 2, .patch = 0 };
    context.plugin_config["updater"] = settings();
    Builder builder;
    // target is left at its default. The .value() calls below need that default to find the
    // manifest's linux-x86_64 entry.
    builder.plugin(std::make_unique<UpdaterPlugin>(UpdaterOptions { .install_target = m_folder.path() / "missing" / "app" }));
    auto app = builder.build(std::move(context)).value();
    auto obtained = updater(app.handle()).value();
    auto update = app.handle().runtime().block_on(obtained.check()).value().value();
    auto installed = app.handle().runtime().block_on(obtained.download_and_install(update, {}, {}));
    ASSERT_FALSE(installed) << "installed into a folder that does not exist";
    // The whole error is the system's text for a missing directory, with no prefix added.
    EXPECT_EQ(installed.error(), "No such file or directory");
}

} // namespace
} // namespace tavrel::shell
