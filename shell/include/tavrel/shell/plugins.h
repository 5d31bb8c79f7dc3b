#pragma once

// The shell's plugins, registered by the program in this order:
//   SingleInstancePlugin  "single-instance"  a second start hands its arguments to the first
//   LogPlugin             "log"              the program's log file and standard output
//   DeepLinkPlugin        "deep-link"        links of the program's own URL scheme
//   OpenerPlugin          "opener"           opens addresses with the system's default handler
//   DialogPlugin          "dialog"           native message dialogs
//   UpdaterPlugin         "updater"          signed update check and install

#include <tavrel/shell/app.h>

#include <tavrel/log/log.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

class SingleInstancePlugin final : public Plugin {
public:
    // Called in the running instance with the second process's arguments (the program path
    // first) and its working directory.
    using Callback = std::function<void(AppHandle const&, std::vector<std::string> args, std::string cwd)>;

    explicit SingleInstancePlugin(Callback callback);
    std::string_view name() const override { return "single-instance"; }
    Callback const& callback() const { return m_callback; }

private:
    Callback m_callback;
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
    Result<> setup(AppHandle const& app) override;
    void shutdown() override;

private:
    LogOptions m_options;
};

class DeepLinkPlugin final : public Plugin {
public:
    std::string_view name() const override { return "deep-link"; }
};

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }
};

class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
};

class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
};

} // namespace tavrel::shell
