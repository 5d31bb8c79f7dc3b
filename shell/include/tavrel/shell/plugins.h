#pragma once

// The shell's plugins, registered by the program in this order:
//   SingleInstancePlugin  "single-instance"  a second start hands its arguments to the first
//   LogPlugin             "log"              the program's log file and standard output
//   DeepLinkPlugin        "deep-link"        links of the program's own URL scheme
//   OpenerPlugin          "opener"           opens addresses with the system's default handler
//   DialogPlugin          "dialog"           native message dialogs
//   UpdaterPlugin         "updater"          signed update check and install (updater.h)

#include <tavrel/shell/app.h>

#include <tavrel/log/log.h>
#include <tavrel/result/result.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

// Keeps one process per user and application identifier. The first process listens for later
// ones; a later process hands its arguments and working directory to the first and ends with
// exit code 0 while the plugin is set up, before any later plugin runs.
class SingleInstancePlugin final : public Plugin {
public:
    // Called in the running instance, on the main thread, with the second process's arguments
    // (the program path first) and its working directory.
    using Callback = std::function<void(AppHandle const&, std::vector<std::string> args, std::string cwd)>;

    explicit SingleInstancePlugin(Callback callback);
    ~SingleInstancePlugin() override;
    std::string_view name() const override { return "single-instance"; }
    Result<void> setup(AppHandle const& app) override;
    void shutdown() override;
    Callback const& callback() const { return m_callback; }

    struct Listener; // the platform's receiving end

private:
    Callback m_callback;
    std::unique_ptr<Listener> m_listener;
};

struct LogOptions {
    log::Level max_level { log::Level::Info };
    std::uint64_t max_file_size { 5'242'880 };
    bool to_stdout { true };
};

// Opens the log in the application's log folder, in the file named after the package with the
// extension "log". A folder or file that cannot be made fails the build.
class LogPlugin final : public Plugin {
public:
    explicit LogPlugin(LogOptions options = {});
    std::string_view name() const override { return "log"; }
    Result<void> setup(AppHandle const& app) override;
    void shutdown() override;

private:
    LogOptions m_options;
};

// The event a link of a configured scheme arrives with; its payload is a JSON array of URLs.
inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// Links of the application's own URL schemes (the "deep-link" section of the plugin
// configuration: {"desktop": {"schemes": [...]}}). Registering a scheme with the system is the
// installer's work; the plugin only reads what arrives as a program argument.
class DeepLinkPlugin final : public Plugin {
public:
    std::string_view name() const override { return "deep-link"; }
    // Reads the schemes; a link that the first start was given becomes the current link.
    Result<void> setup(AppHandle const& app) override;

    // The rule for a later start's arguments (the program path first): exactly one argument
    // that is a URL of a configured scheme becomes the current link and is emitted as
    // deep_link_event with a one-element array. Anything else is ignored.
    void handle_cli_arguments(AppHandle const& app, std::vector<std::string> const& arguments);

    std::optional<std::string> current() const;
    std::vector<std::string> schemes() const;

private:
    std::optional<std::string> configured_link(std::vector<std::string> const& arguments) const;

    mutable std::mutex m_lock;
    std::vector<std::string> m_schemes;
    std::optional<std::string> m_current;
};

// The scheme of a URL text in lower case, when the text begins like an absolute URL (leading and
// trailing blanks and control characters are ignored, as URL parsers do).
std::optional<std::string> url_scheme(std::string_view text);

// Opens addresses with the system's default handler for their scheme: on Linux the desktop's
// default application, found by GIO; on Windows the shell's "open" verb. The plugin offers no
// page commands of its own; the program's commands open addresses through open_url().
class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }
};

// Hands `url` to the system's default handler for its scheme and returns once it is handed over;
// the handler runs on its own. The error is the system's text, or "The opener plugin is not
// registered" when the application has no OpenerPlugin.
Result<void> open_url(AppHandle const& app, std::string const& url);

// Native message dialogs (see dialog.h).
class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
};

} // namespace tavrel::shell
