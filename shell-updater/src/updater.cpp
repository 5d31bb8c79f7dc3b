// The updater plugin: settings, the manifest check and the download. The configuration is read
// when the updater is obtained, not when the application is built, so that a broken setting
// fails the user's check with its reason instead of keeping the program from starting.

#include <tavrel/shell_updater/updater.h>

#include "install.h"

#include <tavrel/service_base/base64.h>
#include <tavrel/http/client.h>
#include <tavrel/http/stream.h>
#include <tavrel/result/result.h>
#include <tavrel/shell_updater/minisign.h>

#include <charconv>

namespace tavrel::shell {

namespace {

using Json = nlohmann::ordered_json;

// Names match exactly and case-sensitively, so "BasicUI", for example, is a fault that names the
// text.
Result<WindowsInstallMode> install_mode_named(std::string_view name)
{
    if (name == "passive")
        return WindowsInstallMode::Passive;
    if (name == "basicUi")
        return WindowsInstallMode::BasicUi;
    if (name == "quiet")
        return WindowsInstallMode::Quiet;
    return std::unexpected("The updater configuration has an unknown Windows install mode: " + std::string(name));
}

std::string bytes_as_text(std::vector<std::uint8_t> const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The header must be a whole unsigned decimal number. "1048576" gives 1048576, while an absent
// header, "12 " or "abc" gives no total, and progress is then reported without one.
std::optional<std::uint64_t> content_length(http::StreamHead const& head)
{
    auto value = head.header("Content-Length");
    if (!value)
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc {} || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

bool is_success(std::uint16_t status)
{
    return status >= 200 && status <= 299;
}

} // namespace

// Reads the updater section. Endpoints and pubkey are required; the Windows install mode is
// optional and, when absent, the settings keep their default.
Result<UpdaterSettings> UpdaterSettings::from_config(Json const& section)
{
    if (!section.is_object())
        return std::unexpected(std::string("The updater has no configuration"));

    UpdaterSettings settings;
    auto endpoints = section.find("endpoints");
    // A missing or non-array endpoints member is not reported by itself: it leaves the list empty
    // and fails below as having no endpoints. Each element must be a non-empty string, and the
    // list keeps its order, which is the order check tries them in.
    if (endpoints != section.end() && endpoints->is_array()) {
        for (auto const& endpoint : *endpoints) {
            if (!endpoint.is_string() || endpoint.get_ref<std::string const&>().empty())
                return std::unexpected(std::string("The updater configuration has an endpoint that is not an address"));
            settings.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    if (settings.endpoints.empty())
        return std::unexpected(std::string("The updater configuration has no endpoints"));

    auto pubkey = section.find("pubkey");
    if (pubkey == section.end() || !pubkey->is_string() || pubkey->get_ref<std::string const&>().empty())
        return std::unexpected(std::string("The updater configuration has no public key"));
    settings.pubkey = pubkey->get<std::string>();

    // A windows member that is not an object is ignored, but an installMode inside one must be a
    // known name.
    if (auto windows = section.find("windows"); windows != section.end() && windows->is_object()) {
        if (auto mode = windows->find("installMode"); mode != windows->end()) {
            if (!mode->is_string())
                return std::unexpected(std::string("The updater configuration's Windows install mode is not a text"));
            auto named = install_mode_named(mode->get_ref<std::string const&>());
            if (!named)
                return forward_error(named);
            settings.install_mode = *named;
        }
    }
    return settings;
}

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options)
    : m_options(std::move(options))
{
}

// Built by each updater() call and then shared read-only between the Updater and the tasks it
// starts. Each task holds its own shared_ptr, so the state lives until the last of them ends.
struct detail::UpdaterState {
    AppHandle app;
    UpdaterSettings settings;
    MinisignPublicKey key;
    std::string target;
    // Set only when the options name a file; otherwise the installation asks
    // default_install_target.
    std::optional<std::filesystem::path> install_target;
    std::shared_ptr<http::Client> client;
};

Updater::Updater(std::shared_ptr<detail::UpdaterState const> state)
    : m_state(std::move(state))
{
}

// Each call reads the configuration and the key again and builds a new client and state.
Result<Updater> updater(AppHandle const& app)
{
    auto const* plugin = app.plugin<UpdaterPlugin>();
    if (!plugin)
        return std::unexpected(std::string("The updater plugin is not registered"));
    auto const& config = app.context().plugin_config;
    auto section = config.find("updater");
    auto settings = UpdaterSettings::from_config(section == config.end() ? Json() : *section);
    if (!settings)
        return forward_error(settings);

    // The pubkey setting is Base64 of the whole minisign key file, comments included, so it is
    // decoded first and then parsed for its key line.
    auto key_file = service_base::decode_base64(settings->pubkey);
    if (!key_file)
        return std::unexpected("The updater's public key is not valid Base64: " + key_file.error());
    auto key = parse_minisign_public_key(bytes_as_text(*key_file));
    if (!key)
        return forward_error(key);

    http::ClientOptions client_options;
    // One client, configured from the plugin's options, serves both the manifest requests and the
    // download.
    client_options.total_timeout = plugin->options().check_timeout;
    client_options.low_speed_limit = http::LowSpeedLimit { plugin->options().stall_bytes_per_second, plugin->options().stall_time };
    client_options.user_agent = plugin->options().user_agent;
    auto client = http::Client::create(app.shared_runtime(), std::move(client_options));
    if (!client)
        return forward_error(client);

    auto const& options = plugin->options();
    auto state = std::make_shared<detail::UpdaterState const>(detail::UpdaterState {
        .app = app,
        .settings = std::move(*settings),
        .key = *key,
        .target = options.target.value_or(std::string(detail::platform_target_name())),
        .install_target = options.install_target,
        .client = std::move(*client),
    });
    return Updater(std::move(state));
}

namespace {

// One endpoint's answer: no update, an update, or what was wrong with it.
runtime::Task<Result<std::optional<Update>>> ask_endpoint(std::shared_ptr<detail::UpdaterState const> const& state, std::string const& endpoint)
{
    http::Request request;
    request.url = endpoint;
    request.headers.push_back({ "Accept", "application/json" });
    auto answer = co_await state->client->send(std::move(request));
    if (!answer)
        co_return forward_error(answer);
    // Status 204 means the endpoint offers no update, and it ends the search just as an older
    // manifest version would.
    if (answer->status == 204)
        co_return std::optional<Update>();
    if (!is_success(answer->status))
        co_return std::unexpected("Update manifest request failed with status: " + std::to_string(answer->status));
    auto manifest = parse_update_manifest(answer->body);
    if (!manifest)
        co_return forward_error(manifest);
    // Compares against the application's package version and looks up this updater's platform key.
    co_return select_update(*manifest, state->app.context().package.version, state->target);
}

// Takes the state by value, so the coroutine frame keeps it alive across the awaits even after the
// Updater is gone.
runtime::Task<Result<std::optional<Update>>> check_endpoints(std::shared_ptr<detail::UpdaterState const> state)
{
    Result<std::optional<Update>> outcome = std::unexpected(std::string("The updater configuration has no endpoints"));
    // Endpoints are tried in order, and the first answer that is not a fault, whether an update or
    // no update, ends the search. If every endpoint fails, the last one's fault is returned. The
    // initial fault is seen only with an empty list, which from_config refuses.
    for (auto const& endpoint : state->settings.endpoints) {
        outcome = co_await ask_endpoint(state, endpoint);
        if (outcome)
            break;
    }
    co_return outcome;
}

// The whole body of the download, feeding the progress callback piece by piece.
runtime::Task<Result<std::string>> download(std::shared_ptr<detail::UpdaterState const> const& state, std::string const& url, DownloadProgress const& on_progress)
{
    http::Request request;
    request.url = url;
    request.headers.push_back({ "Accept", "application/octet-stream" });
    auto stream = state->client->open_stream(std::move(request));
    auto head = co_await stream.head();
    if (!head)
        co_return forward_error(head);
    if (!is_success(head->status))
        co_return std::unexpected("Download request failed with status: " + std::to_string(head->status));

    auto total = content_length(*head);
    std::string body;
    while (true) {
        // A failed piece returns its fault and drops the bytes read so far, and an empty optional
        // marks the end of the body.
        auto piece = co_await stream.next_piece();
        if (!piece)
            co_return forward_error(piece);
        if (!*piece)
            co_return body;
        body += **piece;
        // Runs once per piece with that piece's size and the total, or with no total when
        // Content-Length is missing or unusable.
        if (on_progress)
            on_progress((*piece)->size(), total);
    }
}

// Keeps the file that was used, so that a replaced file can become the program the restart runs.
struct Installed {
    detail::InstallEnd end;
    std::filesystem::path target;
};

// What the installation needs, copied out of the updater's state: the blocking work must not
// hold the application (its last reference would end the runtime on a thread of its own).
struct InstallJob {
    MinisignPublicKey key;
    std::optional<std::filesystem::path> install_target;
    WindowsInstallMode mode;
    Update update;
    std::string body;
};

// Verifies the download and installs it; blocking, on the runtime's blocking pool: the check
// hashes the whole file, and the installation writes, flushes and renames it.
Result<Installed> verify_and_install(InstallJob const& job)
{
    auto signature = service_base::decode_base64(job.update.signature);
    if (!signature)
        return std::unexpected("The update's signature is not valid Base64: " + signature.error());
    // The body is verified exactly as received, before anything touches the target.
    auto const* data = reinterpret_cast<std::uint8_t const*>(job.body.data());
    if (auto verified = verify_minisign({ data, job.body.size() }, bytes_as_text(*signature), job.key); !verified)
        return forward_error(verified);

    // The options' install target wins. Otherwise the platform default is resolved here, so its
    // fault returns the same way an installation fault does.
    auto target = job.install_target ? Result<std::filesystem::path>(*job.install_target) : detail::default_install_target();
    if (!target)
        return forward_error(target);
    detail::InstallRequest install;
    install.bytes = job.body;
    install.url = job.update.download_url;
    install.target = *target;
    install.mode = job.mode;
    auto end = detail::install_update(install);
    if (!end)
        return forward_error(end);
    return Installed { *end, std::move(*target) };
}

runtime::Task<Result<void>> fetch_verify_install(std::shared_ptr<detail::UpdaterState const> state, Update update,
    DownloadProgress on_progress, DownloadFinished on_finished)
{
    auto body = co_await download(state, update.download_url, on_progress);
    if (!body)
        co_return forward_error(body);
    // Runs once the body is complete and before verification, so it marks the end of the download,
    // not of the installation.
    if (on_finished)
        on_finished();

    InstallJob job { .key = state->key, .install_target = state->install_target, .mode = state->settings.install_mode,
        .update = std::move(update), .body = std::move(*body) };
    auto work = [job = std::move(job)] { return verify_and_install(job); };
    // The outer result fails when the blocking work could not be run, and the inner one carries
    // verify_and_install's own fault.
    auto installed = co_await state->app.runtime().try_spawn_blocking(std::move(work));
    if (!installed)
        co_return forward_error(installed);
    if (!*installed)
        co_return std::unexpected(installed->error());

    if ((*installed)->end == detail::InstallEnd::installer_started) {
        // The installer needs this process gone. It ends through the application's exit on the
        // main loop, with exit code 0, and the loop's end aborts this task, so that the flow
        // never goes on to tell of a restart that the installer makes itself.
        state->app.exit(0);
        // If a minute passes and this task still runs, the exit did not happen, and that is
        // reported as a fault.
        co_await runtime::sleep_for(std::chrono::minutes(1));
        co_return std::unexpected(std::string("The installer was started, but the application did not end"));
    }
    // The restart starts the replaced file: the running executable may be a mounted AppImage's.
    state->app.set_program_file((*installed)->target);
    co_return Result<void>();
}

} // namespace

runtime::Task<Result<std::optional<Update>>> Updater::check() const
{
    return check_endpoints(m_state);
}

// fetch_verify_install takes the Update by value, so its frame holds a copy and the caller's
// Update need not outlive the task.
runtime::Task<Result<void>> Updater::download_and_install(Update const& update, DownloadProgress on_progress, DownloadFinished on_finished) const
{
    return fetch_verify_install(m_state, update, std::move(on_progress), std::move(on_finished));
}

} // namespace tavrel::shell
