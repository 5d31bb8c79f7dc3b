#pragma once

// The shared heart of a built application. Every AppHandle, Window and InvokeCall holds it by
// shared pointer; the platform backend sits inside it. Only the shell's own sources see this
// header.

#include <tavrel/result/result.h>
#include <tavrel/shell/access.h>
#include <tavrel/shell/app.h>

#include "backend.h"
#include "events.h"

#include <any>
#include <filesystem>
#include <optional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

namespace tavrel::shell {

// One call of the page as the backend receives it, before any check.
struct PageCall {
    std::string window_label;
    Origin origin { Origin::Remote };
    std::string command;
    std::optional<std::string> key; // none when the page sent no key text
    std::string arguments;
    Responder responder;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    struct Callbacks {
        InvokeHandler invoke_handler;
        SetupHook setup_hook;
        std::vector<WindowEventHandler> window_event_handlers;
    };

    AppCore(Context context, std::string invoke_key, Callbacks callbacks, std::unique_ptr<Backend> backend);
    ~AppCore();

    Context const& context() const { return m_context; }
    std::string const& invoke_key() const { return m_invoke_key; }
    runtime::Runtime& runtime() const { return *m_runtime; }
    std::shared_ptr<runtime::Runtime> shared_runtime() const { return m_runtime; }
    Backend& backend() const { return *m_backend; }

    void set_runtime(std::shared_ptr<runtime::Runtime> runtime) { m_runtime = std::move(runtime); }
    void add_plugin(std::unique_ptr<Plugin> plugin) { m_plugins.push_back(std::move(plugin)); }
    std::vector<std::unique_ptr<Plugin>> const& plugins() const { return m_plugins; }

    // Managed state.
    bool manage(std::type_index type, std::any value);
    std::any const* find(std::type_index type) const;

    // Threads.
    void mark_main_thread() { m_main_thread = std::this_thread::get_id(); }
    bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
    void run_on_main_thread(std::function<void()> work);

    // Windows the backend has created, by label. Called by the backend on the main thread.
    void window_created(std::string const& label);
    void window_destroyed(std::string const& label);
    bool has_window(std::string_view label) const;
    Window make_window(std::string label) { return Window(shared_from_this(), std::move(label)); }

    // Delivers a window event to the program's handlers; main thread only.
    void deliver_window_event(std::string const& label, WindowEvent const& event);

    // The command bridge: checks and dispatches one page call; main thread only.
    void handle_page_call(PageCall call);

    // Events.
    Events& events() { return m_events; }
    Result<void> emit(std::string_view event, std::string payload_json, std::optional<std::string> only_window);
    // Forgets the page listeners of a window whose document was replaced; main thread only.
    void page_reloaded(std::string const& label);

    // The loop's life.
    [[noreturn]] void run();
    void request_exit(int code);
    void request_restart();
    void set_program_file(std::filesystem::path file);

    // The tray icons' shared state (tray.cpp), made on first use.
    struct TrayIcons;
    TrayIcons& tray_icons();

private:
    void dispatch_core(std::string_view module, std::string_view command, InvokeCall& call);
    void dispatch_plugin(std::string_view plugin, std::string_view command, InvokeCall& call);

    Context m_context;
    std::string m_invoke_key;
    Callbacks m_callbacks;
    std::unique_ptr<Backend> m_backend;
    std::shared_ptr<runtime::Runtime> m_runtime;
    std::vector<std::unique_ptr<Plugin>> m_plugins;

    mutable std::mutex m_state_lock;
    std::map<std::type_index, std::any> m_state;

    mutable std::mutex m_windows_lock;
    std::vector<std::string> m_windows;

    Events m_events;

    std::thread::id m_main_thread { std::this_thread::get_id() };
    std::atomic<int> m_exit_code { 0 };
    std::atomic<bool> m_restart { false };
    std::atomic<bool> m_loop_running { false };

    mutable std::mutex m_program_lock;
    std::optional<std::filesystem::path> m_program_file;

    std::once_flag m_tray_once;
    std::shared_ptr<TrayIcons> m_tray_icons;

public:
    bool loop_running() const { return m_loop_running; }
};

} // namespace tavrel::shell
