#pragma once

// The platform half of the shell: the event loop, the windows and their web views. One
// implementation is compiled per platform (gtk/ or win32/); the portable core talks to it only
// through this interface.

#include <tavrel/result/result.h>
#include <tavrel/shell/app.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::shell {

class AppCore;

class Backend {
public:
    virtual ~Backend() = default;

    // Opens the window system; main thread. `core` owns the backend and outlives it.
    virtual Result<void> init(AppCore& core) = 0;
    // Creates one window with its content; main thread, after init().
    virtual Result<void> create_window(WindowConfig const& config) = 0;
    // Runs the loop on the calling thread; `on_ready` runs first, inside the loop. Returns once
    // quit() has been called.
    virtual void run_loop(std::function<void()> on_ready) = 0;
    // Ends the loop; any thread, also before the loop runs.
    virtual void quit() = 0;
    // Queues `work` to run inside the loop; any thread, always queued.
    virtual void post(std::function<void()> work) = 0;

    // Window requests; main thread only. An unknown label is an error.
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> unminimize(std::string_view label) = 0;
    virtual Result<void> set_focus(std::string_view label) = 0;
    virtual bool is_visible(std::string_view label) = 0;
    virtual std::string title(std::string_view label) = 0;

    // Runs `script` in the top document of the window's page; main thread only. Does nothing for
    // a window without a page.
    virtual void evaluate_script(std::string_view label, std::string const& script) = 0;
};

std::unique_ptr<Backend> make_backend();

// The application identifier names a folder: it must be one path component.
Result<void> check_app_identifier(std::string_view identifier);

// Starts `program` (by default the running executable) as a new process with the arguments this
// process was started with.
Result<void> start_new_instance(std::optional<std::filesystem::path> const& program);

// `program`, or the running executable when there is none.
Result<std::filesystem::path> program_to_start(std::optional<std::filesystem::path> const& program);

// This process's arguments, the program path first.
std::vector<std::string> process_arguments();

} // namespace tavrel::shell
