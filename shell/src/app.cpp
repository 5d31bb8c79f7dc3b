/*
 * Builds and runs the application and gives the program handles onto it. Builder gathers plugins,
 * callbacks and an invoke key; build() makes the shared AppCore with a platform backend and a task
 * runtime, adds every plugin, then sets each one up. App::run hands control to AppCore::run, which
 * keeps the main thread until the process exits. AppHandle and Window forward to the core, and
 * window requests and queries made off the main thread are posted to it. A Responder delivers at
 * most one answer, and one dropped unanswered rejects its call.
 */
#include <tavrel/shell/app.h>

#include "app_core.h"

#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/shell/invoke_key.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace tavrel::shell {

// Responder ------------------------------------------------------------------------------------

Responder::Responder(Deliver deliver)
    : m_deliver(std::move(deliver))
{
}

// Taking the callback leaves `other` empty, so its destructor finds nothing to reject and the call
// is answered only through this object.
Responder::Responder(Responder&& other) noexcept
    : m_deliver(std::exchange(other.m_deliver, nullptr))
{
}

// A pending call held here is rejected first, so assigning over an unanswered responder never
// drops that call silently. Self-assignment is skipped because it would reject the very call being
// kept.
Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        reject("The command was replaced before it was answered");
        m_deliver = std::exchange(other.m_deliver, nullptr);
    }
    return *this;
}

// A call still unanswered when the responder dies is rejected with this text. After resolve or
// reject the callback is gone, and this does nothing.
Responder::~Responder()
{
    reject("The command ended without an answer");
}

// Exchanging the callback out before calling it makes the first answer the only one: a later
// resolve, reject or the destructor finds it null. The flag passed is true for a result and false
// for an error message.
void Responder::resolve(std::string json_text)
{
    if (auto deliver = std::exchange(m_deliver, nullptr))
        deliver(true, std::move(json_text));
}

void Responder::reject(std::string message)
{
    if (auto deliver = std::exchange(m_deliver, nullptr))
        deliver(false, std::move(message));
}

AppHandle InvokeCall::handle() const
{
    return AppHandle(app);
}

// Example: command "greet", key "name" and complaint "not a string" give: invalid args `name` for
// command `greet`: not a string.
std::string invalid_arguments_text(std::string_view command, std::string_view key, std::string_view complaint)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(complaint);
}

// Example: command "greet" and key "name" give: command greet missing required key name.
std::string missing_key_complaint(std::string_view command, std::string_view key)
{
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// Window ---------------------------------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> app, std::string label)
    : m_app(std::move(app))
    , m_label(std::move(label))
{
}

namespace {

// Carries out a window request on the main thread: at once there, queued from elsewhere.
Result<void> window_request(std::shared_ptr<AppCore> const& app, std::string const& label, Result<void> (Backend::*request)(std::string_view))
{
    // On the main thread the backend runs at once, and its own result is returned, including its
    // error for an unknown label.
    if (app->on_main_thread())
        return (app->backend().*request)(label);
    // Off the main thread the label is checked here because the queued request's result is
    // discarded. Success then only means the request was queued, and the window may still go
    // before it runs.
    if (!app->has_window(label))
        return std::unexpected("Window " + label + " not found");
    // The lambda holds its own shared pointer to the core and a copy of the label, so both stay
    // alive until the main thread runs it.
    app->run_on_main_thread([app, label, request] { (void)(app->backend().*request)(label); });
    return {};
}

// Runs a query on the main thread and waits for its answer; `fallback` when no loop runs.
template<typename T>
T window_query(std::shared_ptr<AppCore> const& app, std::string const& label, T (Backend::*query)(std::string_view), T fallback)
{
    if (app->on_main_thread())
        return (app->backend().*query)(label);
    // Without a running loop the posted query would not run and waiting for it would block, so the
    // fallback is returned instead.
    if (!app->loop_running())
        return fallback;
    // The promise sits behind a shared pointer because std::function needs a copyable callable,
    // and a promise can only be moved.
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    app->run_on_main_thread([app, label, query, answer] { answer->set_value((app->backend().*query)(label)); });
    // The calling thread blocks here until the main thread has run the query.
    return future.get();
}

} // namespace

AppHandle Window::app() const
{
    return AppHandle(m_app);
}

Result<void> Window::show()
{
    return window_request(m_app, m_label, &Backend::show);
}

Result<void> Window::hide()
{
    return window_request(m_app, m_label, &Backend::hide);
}

Result<void> Window::unminimize()
{
    return window_request(m_app, m_label, &Backend::unminimize);
}

Result<void> Window::set_focus()
{
    return window_request(m_app, m_label, &Backend::set_focus);
}

bool Window::is_visible() const
{
    return window_query(m_app, m_label, &Backend::is_visible, false);
}

std::string Window::title() const
{
    return window_query(m_app, m_label, &Backend::title, std::string());
}

// AppHandle ------------------------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<AppCore> core)
    : m_core(std::move(core))
{
}

Context const& AppHandle::context() const
{
    return m_core->context();
}

runtime::Runtime& AppHandle::runtime() const
{
    return m_core->runtime();
}

std::shared_ptr<runtime::Runtime> AppHandle::shared_runtime() const
{
    return m_core->shared_runtime();
}

// The result is false when a value of this type is already managed, and that earlier value is
// kept.
bool AppHandle::manage_any(std::type_index type, std::any value) const
{
    return m_core->manage(type, std::move(value));
}

std::any const* AppHandle::find_any(std::type_index type) const
{
    return m_core->find(type);
}

// Ends the process through fatal(), so it never returns.
void AppHandle::missing_state(char const* type_name)
{
    fatal(std::string("state() called before manage() for ") + type_name);
}

Result<void> AppHandle::emit(std::string_view event, std::string payload_json) const
{
    return m_core->emit(event, std::move(payload_json), std::nullopt);
}

ListenerId AppHandle::listen(std::string event, std::function<void(std::string const& payload_json)> handler) const
{
    return m_core->events().add_native(std::move(event), std::move(handler));
}

void AppHandle::unlisten(ListenerId id) const
{
    m_core->events().remove_native(id);
}

std::optional<Window> AppHandle::window(std::string_view label) const
{
    // The label is checked first so that no Window is made for a label the backend has not created
    // or has already destroyed.
    if (!m_core->has_window(label))
        return std::nullopt;
    return m_core->make_window(std::string(label));
}

void AppHandle::run_on_main_thread(std::function<void()> work) const
{
    m_core->run_on_main_thread(std::move(work));
}

bool AppHandle::on_main_thread() const
{
    return m_core->on_main_thread();
}

void AppHandle::exit(int code) const
{
    m_core->request_exit(code);
}

void AppHandle::restart() const
{
    m_core->request_restart();
}

void AppHandle::set_program_file(std::filesystem::path file) const
{
    m_core->set_program_file(std::move(file));
}

// The raw pointers belong to the core's plugin list and stay valid only while the core lives.
std::vector<Plugin*> AppHandle::plugins() const
{
    std::vector<Plugin*> plugins;
    for (auto const& plugin : m_core->plugins())
        plugins.push_back(plugin.get());
    return plugins;
}

// AppCore --------------------------------------------------------------------------------------

AppCore::AppCore(Context context, std::string invoke_key, Callbacks callbacks, std::unique_ptr<Backend> backend)
    : m_context(std::move(context))
    , m_invoke_key(std::move(invoke_key))
    , m_callbacks(std::move(callbacks))
    , m_backend(std::move(backend))
{
}

AppCore::~AppCore()
{
    // Plugins may hold tasks on the runtime; they go first, then the runtime joins its threads.
    m_plugins.clear();
    if (m_runtime)
        m_runtime->shutdown();
}

bool AppCore::manage(std::type_index type, std::any value)
{
    std::lock_guard lock(m_state_lock);
    // emplace leaves an existing entry untouched, so the first value managed for a type wins and a
    // second call returns false.
    return m_state.emplace(type, std::move(value)).second;
}

std::any const* AppCore::find(std::type_index type) const
{
    // Entries are never removed, so the pointer stays valid after the lock is released.
    std::lock_guard lock(m_state_lock);
    auto entry = m_state.find(type);
    return entry == m_state.end() ? nullptr : &entry->second;
}

void AppCore::run_on_main_thread(std::function<void()> work)
{
    m_backend->post(std::move(work));
}

void AppCore::window_created(std::string const& label)
{
    std::lock_guard lock(m_windows_lock);
    m_windows.push_back(label);
}

void AppCore::window_destroyed(std::string const& label)
{
    {
        std::lock_guard lock(m_windows_lock);
        // std::erase drops every entry with this label. The lock is released before the window's
        // page listeners are cleared.
        std::erase(m_windows, label);
    }
    m_events.clear_page(label);
}

bool AppCore::has_window(std::string_view label) const
{
    std::lock_guard lock(m_windows_lock);
    return std::ranges::find(m_windows, label) != m_windows.end();
}

void AppCore::deliver_window_event(std::string const& label, WindowEvent const& event)
{
    auto window = make_window(label);
    // Handlers run in the order they were added through Builder::on_window_event, each with a
    // fresh Window for the label.
    for (auto const& handler : m_callbacks.window_event_handlers)
        handler(window, event);
}

void AppCore::page_reloaded(std::string const& label)
{
    m_events.clear_page(label);
}

void AppCore::request_exit(int code)
{
    // Each request overwrites the code, so the value present when run() reaches std::exit is the
    // one used.
    m_exit_code = code;
    m_backend->quit();
}

void AppCore::request_restart()
{
    // The flag is set before the loop is asked to end, so run() sees it once run_loop returns. A
    // restart requests exit code 0.
    m_restart = true;
    request_exit(0);
}

void AppCore::set_program_file(std::filesystem::path file)
{
    std::lock_guard lock(m_program_lock);
    m_program_file = std::move(file);
}

void AppCore::run()
{
    // Recording the thread first lets on_main_thread() answer correctly inside init() and in every
    // task the loop runs. Until then it names the thread that constructed the core.
    mark_main_thread();
    if (auto ready = m_backend->init(*this); !ready)
        fatal("Failed to start the window system: " + ready.error());

    // The windows exist before the setup hook runs, and both happen inside the running loop so
    // that an exit requested by the hook is honoured.
    m_loop_running = true;
    m_backend->run_loop([this] {
        // Windows are made in the order the context lists them, and a window that cannot be
        // created aborts the process.
        for (auto const& config : m_context.windows) {
            if (auto created = m_backend->create_window(config); !created)
                fatal("Failed to create the window " + config.label + ": " + created.error());
        }
        if (m_callbacks.setup_hook) {
            if (auto setup = m_callbacks.setup_hook(AppHandle(shared_from_this())); !setup)
                fatal("Failed to setup app: error encountered during setup hook: " + setup.error());
        }
    });
    m_loop_running = false;

    // After the loop the runtime is shut down first. Plugins then shut down in reverse order of
    // addition, so the last plugin added stops first.
    if (m_runtime)
        m_runtime->shutdown();
    for (auto plugin = m_plugins.rbegin(); plugin != m_plugins.rend(); ++plugin)
        (*plugin)->shutdown();
    // The program path is copied under its lock because set_program_file may run on any thread. No
    // value means the running executable is started.
    if (m_restart) {
        std::optional<std::filesystem::path> program;
        {
            std::lock_guard lock(m_program_lock);
            program = m_program_file;
        }
        if (auto started = start_new_instance(program); !started)
            fatal("Failed to restart: " + started.error());
    }
    // Output is flushed and the process ends through std::exit, so run() never returns to its
    // caller.
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(m_exit_code);
}

// App and Builder ------------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core)
    : m_core(std::move(core))
{
}

AppHandle App::handle() const
{
    return AppHandle(m_core);
}

void App::run()
{
    m_core->run();
}

// invoke_key is made when the builder is constructed, so invoke_key() can be read before build().
struct Builder::Parts {
    std::vector<std::unique_ptr<Plugin>> plugins;
    AppCore::Callbacks callbacks;
    std::string invoke_key = make_invoke_key();
};

Builder::Builder()
    : m_parts(std::make_unique<Parts>())
{
}

Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin)
{
    m_parts->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    m_parts->callbacks.invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_parts->callbacks.setup_hook = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler)
{
    m_parts->callbacks.window_event_handlers.push_back(std::move(handler));
    return *this;
}

std::string const& Builder::invoke_key() const
{
    return m_parts->invoke_key;
}

Result<App> Builder::build(Context context)
{
    // The callbacks are moved out of the builder here, and the plugin list just after, so the core
    // takes them over.
    auto core = std::make_shared<AppCore>(std::move(context), m_parts->invoke_key, std::move(m_parts->callbacks), make_backend());
    // The runtime exists before any plugin setup, so setup code can already reach it through its
    // handle.
    core->set_runtime(runtime::Runtime::create({ .worker_threads = 2, .blocking_threads = 4 }));

    auto plugins = std::move(m_parts->plugins);
    // Every plugin is added before any is set up, so a setup that lists the plugins through its
    // handle sees all of them.
    for (auto& plugin : plugins)
        core->add_plugin(std::move(plugin));
    AppHandle handle(core);
    for (auto const& plugin : core->plugins()) {
        // The first failing setup ends the loop and its error is returned. Plugins after it are
        // never set up, and no App is made.
        if (auto ready = plugin->setup(handle); !ready)
            return forward_error(ready);
    }
    return App(std::move(core));
}

void fatal(std::string_view message)
{
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // abort ends the process without running destructors or exit handlers, which is why stderr is
    // flushed just before.
    std::abort();
}

} // namespace tavrel::shell
