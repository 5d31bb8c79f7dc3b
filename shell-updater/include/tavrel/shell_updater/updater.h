#pragma once

// The shell's "updater" plugin: a signed update published in a manifest at the configured
// endpoint, checked against the running version, downloaded, verified with minisign and
// installed. Its settings are the "updater" section of the context's plugin configuration:
//
//     {"endpoints": ["https://…/stable/latest/latest.json"],
//      "pubkey": "<Base64 of a minisign public-key file>",
//      "windows": {"installMode": "passive"}}
//
// The manifest that an endpoint serves (JSON; "notes" and "pub_date" may be left out):
//
//     {"version": "0.3.0",
//      "notes": "What changed",
//      "pub_date": "2024-05-01T12:00:00Z",
//      "platforms": {
//        "linux-x86_64":   {"url": "https://…/tavrel-printer-client_0.3.0.AppImage",
//                           "signature": "<Base64 of the .minisig file's text>"},
//        "windows-x86_64": {"url": "https://…/tavrel-printer-client_0.3.0_x64_en-US.msi",
//                           "signature": "…"}}}
//
// An answer 204 (No Content), or a version not newer than the running one, means no update.
//
//   SemanticVersion        (context.h) a version; parse_semantic_version, compare_versions
//   WindowsInstallMode     how the Windows installer shows itself: passive, basicUi, quiet
//   UpdaterSettings        the plugin's configuration section, read
//   UpdaterOptions         what a test or a packaging may override: install target, target
//                          name, the check's time limit
//   UpdaterPlugin          the registered plugin; holds the options
//   UpdateManifest         a parsed manifest; parse_update_manifest, select_update
//   Update                 a newer version published for this target
//   Updater                check() and download_and_install(), obtained with updater(app)
//   installer_file_name    the file name the Windows installer is saved under
//   installer_command_line the command that runs the Windows installer
//
// The signature check itself is in minisign.h.

#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/shell/app.h>
#include <tavrel/shell/context.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

namespace detail {
struct UpdaterState;
}

// Semantic versions 2.0 (semver.org): "MAJOR.MINOR.PATCH[-PRE.RELEASE][+BUILD]", with a leading
// "v" accepted. The failure names the text and what is wrong with it.
Result<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence as semver.org defines it: a pre-release sorts before its release, pre-release
// identifiers compare one by one (numeric ones as numbers, below alphanumeric ones), and build
// metadata is ignored.
std::strong_ordering compare_versions(SemanticVersion const& a, SemanticVersion const& b);

enum class WindowsInstallMode {
    Passive, // progress shown, no questions
    BasicUi, // a basic interface, no questions
    Quiet,   // nothing shown
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey; // Base64 of a minisign public-key file
    WindowsInstallMode install_mode { WindowsInstallMode::Passive };

    // Reads the plugin's configuration section; the failure says what is missing or wrong.
    static Result<UpdaterSettings> from_config(nlohmann::ordered_json const& section);
};

struct UpdaterOptions {
    // The file an update replaces on Linux: by default $APPIMAGE when set, else the running
    // executable.
    std::optional<std::filesystem::path> install_target;
    // The manifest's platform key: by default "linux-x86_64" or "windows-x86_64".
    std::optional<std::string> target;
    // How long a manifest request may take.
    std::chrono::milliseconds check_timeout { std::chrono::seconds(30) };
    // A download has no limit on its whole time, so that a big one on a slow line still
    // arrives; one slower than `stall_bytes_per_second` for `stall_time` (whole seconds) has
    // stalled and fails.
    long stall_bytes_per_second { 1024 };
    std::chrono::seconds stall_time { 60 };
    // The User-Agent of the manifest and download requests; none when unset.
    std::optional<std::string> user_agent;
};

class UpdaterPlugin final : public Plugin {
public:
    explicit UpdaterPlugin(UpdaterOptions options = {});
    std::string_view name() const override { return "updater"; }
    UpdaterOptions const& options() const { return m_options; }

private:
    UpdaterOptions m_options;
};

struct PlatformRelease {
    std::string url;
    std::string signature; // Base64 of the .minisig file's text
};

struct UpdateManifest {
    std::string version; // as published
    SemanticVersion parsed_version;
    std::string notes;
    std::string pub_date;
    std::map<std::string, PlatformRelease, std::less<>> platforms;
};

struct Update {
    std::string version; // as published
    std::string current_version;
    std::string notes;
    std::string pub_date;
    std::string target;
    std::string download_url;
    std::string signature; // Base64 of the .minisig file's text
};

// Reads a manifest's JSON text; the failure says what is missing or wrong.
Result<UpdateManifest> parse_update_manifest(std::string_view json_text);
// The update the manifest offers to `running` on `target`: none when its version is not newer,
// a failure when it is newer but has no entry for the target.
Result<std::optional<Update>> select_update(UpdateManifest const& manifest, SemanticVersion const& running, std::string_view target);

// Bytes of one received piece of the download, and the whole size when the server announced it.
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using DownloadFinished = std::function<void()>;

// The updater of one application. Copies share their HTTP client.
class Updater {
public:
    // Asks the endpoints in order; the first that answers decides. The failure is the last
    // endpoint's: its transport fault, its status or what is wrong with its manifest.
    runtime::Task<Result<std::optional<Update>>> check() const;

    // Downloads the update (Accept "application/octet-stream"), verifies its signature against
    // the configured key and installs it; the verification and the installation run on the
    // runtime's blocking pool. On Linux the install target is replaced atomically and becomes
    // the file the application's restart starts; on Windows the installer is started and the
    // application exits with code 0 through its loop (the task is then aborted and never
    // returns). A status outside 200 to 299 fails with "Download request failed with status: {}".
    runtime::Task<Result<void>> download_and_install(
        Update const& update, DownloadProgress on_progress, DownloadFinished on_finished) const;

private:
    friend Result<Updater> updater(AppHandle const& app);
    explicit Updater(std::shared_ptr<detail::UpdaterState const> state);
    std::shared_ptr<detail::UpdaterState const> m_state;
};

// The application's updater; fails when the plugin is not registered or its configuration is
// unusable.
Result<Updater> updater(AppHandle const& app);

// The last path segment of the download address (query and fragment removed), under which the
// Windows installer is saved; fails when it names no usable file.
Result<std::string> installer_file_name(std::string_view url);
// The command line that runs a saved installer: an .msi through msiexec, a setup .exe with its
// own switch. Fails for any other kind of file.
Result<std::string> installer_command_line(std::string_view installer_path, WindowsInstallMode mode);

} // namespace tavrel::shell
