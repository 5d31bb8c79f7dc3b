#pragma once

// Our desktop application shell: one process, a main-thread event loop, windows whose content is
// the embedded page, a command bridge from the page, events to the page, managed state and
// plugins. Platform code lives in the backend chosen at build time (gtk/ or win32/); this header
// is the same on every platform.
//
//   Builder      assembles plugins and callbacks, then builds an App from a Context
//   App          the built application; run() enters the event loop and never returns
//   AppHandle    a cheap, copyable, thread-safe handle on the running application
//   Window       a handle on one window, found by its label
//   InvokeCall   one command call from the page, answered once through its Responder
//   Plugin       a unit the shell sets up at build time in registration order

#include <tavrel/result/result.h>
#include <tavrel/shell/context.h>

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace tavrel::runtime {
class Runtime;
}

namespace tavrel::shell {


class AppCore;
class AppHandle;
class Plugin;

// Answers one command call exactly once, from any thread. resolve() takes the JSON text of the
// result value; reject() takes the error text, which the page receives as a bare string. A
// responder destroyed without an answer rejects the call, so that no page call waits forever.
class Responder {
public:
    using Deliver = std::function<void(bool ok, std::string payload)>;

    Responder() = default;
    explicit Responder(Deliver deliver);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;
    ~Responder();

    void resolve(std::string json_text);
    void reject(std::string message);
    bool answered() const { return !m_deliver; }

private:
    Deliver m_deliver;
};

struct InvokeCall {
    std::string command;
    std::string arguments; // JSON text of the argument object, not yet parsed
    std::string window_label;
    std::shared_ptr<AppCore> app;
    Responder responder;

    AppHandle handle() const;
};

// The text of the shell's rejection of an argument that cannot be read:
// "invalid args `{key}` for command `{command}`: {complaint}".
std::string invalid_arguments_text(std::string_view command, std::string_view key, std::string_view complaint);
// The complaint about a missing argument: "command {command} missing required key {key}".
std::string missing_key_complaint(std::string_view command, std::string_view key);

class Window {
public:
    std::string const& label() const { return m_label; }
    // The application the window belongs to.
    AppHandle app() const;

    // Each request is carried out on the main thread; from another thread it is queued and
    // reports success once queued.
    Result<void> show();
    Result<void> hide();
    Result<void> unminimize();
    Result<void> set_focus();

    // Queries run on the main thread (the caller waits when it is on another thread).
    bool is_visible() const;
    std::string title() const;

private:
    friend class AppCore;
    Window(std::shared_ptr<AppCore> app, std::string label);

    std::shared_ptr<AppCore> m_app;
    std::string m_label;
};

struct CloseRequested {
    // Keeps the window open; the listener then decides what to do with it. Callable on the
    // event as the window-event handler receives it (a const reference).
    void prevent_close() const { *m_prevented = true; }
    std::shared_ptr<bool> m_prevented = std::make_shared<bool>(false);
};
struct Focused {
    bool focused { false };
};
struct Destroyed { };
// Files dropped on a window whose flag gives drops to the shell (the page never sees them).
struct FilesDropped {
    std::vector<std::filesystem::path> paths;
};
using WindowEvent = std::variant<CloseRequested, Focused, Destroyed, FilesDropped>;

using ListenerId = std::uint64_t;

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core);

    Context const& context() const;
    runtime::Runtime& runtime() const;
    // The runtime as a shared reference, for services that outlive a single call.
    std::shared_ptr<runtime::Runtime> shared_runtime() const;

    // Managed state, one value per type. manage() returns false when the type is already managed
    // (the first value stays). state() of an unmanaged type is a programming fault and aborts.
    template<typename T>
    bool manage(std::shared_ptr<T> value) const { return manage_any(typeid(T), std::move(value)); }
    template<typename T>
    std::shared_ptr<T> try_state() const
    {
        auto value = find_any(typeid(T));
        return value ? std::any_cast<std::shared_ptr<T>>(*value) : nullptr;
    }
    template<typename T>
    std::shared_ptr<T> state() const
    {
        auto value = try_state<T>();
        if (!value)
            missing_state(typeid(T).name());
        return value;
    }

    // Sends an event to every listener of that name: the page's listeners in every window and the
    // native ones. `payload_json` is the payload's JSON text. Fails when the name is not a valid
    // event name (letters, digits, '-', '/', ':' and '_'). Never waits for the page.
    Result<void> emit(std::string_view event, std::string payload_json) const;
    ListenerId listen(std::string event, std::function<void(std::string const& payload_json)> handler) const;
    void unlisten(ListenerId id) const;

    std::optional<Window> window(std::string_view label) const;

    // Queues `work` on the main thread. It is always queued, also from the main thread, so that
    // it never runs while the caller still holds its locks.
    void run_on_main_thread(std::function<void()> work) const;
    bool on_main_thread() const;

    // Ends the event loop; the process then exits with `code`.
    void exit(int code) const;
    // Ends the event loop, then starts the program file anew with this process's arguments.
    void restart() const;
    // The program file that restart() starts: the running executable, unless an installed update
    // names the file it replaced (an AppImage, say).
    void set_program_file(std::filesystem::path file) const;

    // The registered plugin of type P, or null.
    template<typename P>
    P* plugin() const
    {
        for (auto* registered : this->plugins()) {
            if (auto* found = dynamic_cast<P*>(registered))
                return found;
        }
        return nullptr;
    }
    std::vector<Plugin*> plugins() const;

    std::shared_ptr<AppCore> const& core() const { return m_core; }

private:
    bool manage_any(std::type_index type, std::any value) const;
    std::any const* find_any(std::type_index type) const;
    [[noreturn]] static void missing_state(char const* type_name);

    std::shared_ptr<AppCore> m_core;
};

class Plugin {
public:
    virtual ~Plugin() = default;

    // The plugin's name; its commands are "plugin:<name>|<command>".
    virtual std::string_view name() const = 0;

    // Called while the App is built, in registration order. A failure fails the build.
    virtual Result<void> setup(AppHandle const&) { return {}; }

    // Called for a permitted call of one of this plugin's commands; return false when the
    // command is not the plugin's (the shell then answers "Command {} not found").
    virtual bool handle_command(std::string_view, InvokeCall&) { return false; }

    // Called on the main thread when the event loop has ended, in reverse registration order,
    // just before the process exits.
    virtual void shutdown() { }
};

using InvokeHandler = std::function<bool(InvokeCall&)>;
using SetupHook = std::function<Result<void>(AppHandle const&)>;
using WindowEventHandler = std::function<void(Window const&, WindowEvent const&)>;

class App {
public:
    AppHandle handle() const;

    // Runs the event loop on the calling (main) thread. When the loop is ready the shell creates
    // the configured windows, then runs the setup hook; a failing hook is fatal with
    // "Failed to setup app: error encountered during setup hook: {}". The process ends inside,
    // with the code given to AppHandle::exit().
    [[noreturn]] void run();

private:
    friend class Builder;
    explicit App(std::shared_ptr<AppCore>);
    std::shared_ptr<AppCore> m_core;
};

class Builder {
public:
    Builder();
    Builder(Builder&&) noexcept;
    ~Builder();

    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHandler handler);

    // The per-run key that the page's bridge presents with every call: 16 random bytes in Z85.
    std::string const& invoke_key() const;

    // Builds the application: creates the runtime, sets up the plugins in registration order.
    // The error is the description of the first failure.
    Result<App> build(Context context);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

// Writes `message` and a newline to standard error and ends the process abnormally.
[[noreturn]] void fatal(std::string_view message);

} // namespace tavrel::shell
