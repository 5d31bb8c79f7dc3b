// One process per user session and application on Windows: the first process owns a named mutex
// and a hidden message-only window; a later process finds the window, sends it its arguments and
// working directory as one JSON text in WM_COPYDATA, and ends. The message is taken on the first
// process's main thread, where its message loop runs.

#include <tavrel/result/result.h>
#include <tavrel/shell/plugins.h>

#include "app_core.h"
#include "text_win32.h"

#include <nlohmann/json.hpp>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tavrel::shell {

namespace {

constexpr ULONG_PTR hand_over_tag = 0x54505443; // marks our WM_COPYDATA among others

// Both processes derive the class name from the identifier, which is how a later process finds the
// first one's window: "demo" gives "demo.single-instance".
std::wstring window_class_for(std::string const& identifier)
{
    return widen(identifier + ".single-instance");
}

} // namespace

// The window's user data points at this object, so it lives on the heap and only its pointer moves
// into m_listener.
struct SingleInstancePlugin::Listener {
    HANDLE mutex { nullptr };
    HWND window { nullptr };
    std::wstring class_name;
    // Weak, so the window never keeps the core alive; a hand-over after the core is gone is still
    // answered TRUE but reaches no callback.
    std::weak_ptr<AppCore> app;
    Callback callback;

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        // Stores the Listener given to CreateWindowExW; messages before WM_NCCREATE find no
        // pointer and go to DefWindowProcW.
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Listener*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_COPYDATA && self) {
            auto const* data = reinterpret_cast<COPYDATASTRUCT const*>(lparam);
            if (data->dwData != hand_over_tag || !data->lpData)
                return FALSE;
            // The non-throwing parse: malformed text becomes a discarded value, which fails the
            // object check below, so the sender gets FALSE.
            auto parsed = nlohmann::json::parse(std::string(static_cast<char const*>(data->lpData), data->cbData), nullptr, false);
            if (!parsed.is_object() || !parsed["args"].is_array() || !parsed["cwd"].is_string())
                return FALSE;
            std::vector<std::string> arguments;
            // Non-string arguments are dropped rather than refusing the whole message.
            for (auto const& argument : parsed["args"]) {
                if (argument.is_string())
                    arguments.push_back(argument.get<std::string>());
            }
            auto core = self->app.lock();
            if (core && self->callback)
                self->callback(AppHandle(core), std::move(arguments), parsed["cwd"].get<std::string>());
            return TRUE;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }

    // A second call does nothing, since each handle is nulled once released; shutdown and the
    // destructor may both call it.
    void stop()
    {
        if (window)
            ::DestroyWindow(window);
        window = nullptr;
        if (mutex)
            ::CloseHandle(mutex);
        mutex = nullptr;
    }
};

SingleInstancePlugin::SingleInstancePlugin(Callback callback)
    : m_callback(std::move(callback))
{
}

SingleInstancePlugin::~SingleInstancePlugin()
{
    if (m_listener)
        m_listener->stop();
}

Result<void> SingleInstancePlugin::setup(AppHandle const& app)
{
    auto const& identifier = app.context().identifier;
    auto listener = std::make_unique<Listener>();
    listener->class_name = window_class_for(identifier);
    listener->mutex = ::CreateMutexW(nullptr, TRUE, widen("Local\\" + identifier + ".single-instance").c_str());
    if (!listener->mutex)
        return std::unexpected("CreateMutexW failed: " + windows_error_text(::GetLastError()));

    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        // A first process runs: hand over and end. Its window may still be on its way; wait a
        // little for it.
        for (int attempt = 0; attempt < 50; ++attempt) {
            // Up to 50 tries 100 ms apart, about five seconds; if the window never appears the
            // process ends without handing over.
            if (HWND first = ::FindWindowExW(HWND_MESSAGE, nullptr, listener->class_name.c_str(), nullptr)) {
                std::error_code error;
                auto cwd = std::filesystem::current_path(error);
                // Invalid UTF-8 is replaced instead of throwing, and an unreadable current
                // directory is sent as an empty string.
                auto message = nlohmann::json { { "args", process_arguments() }, { "cwd", error ? std::string() : narrow(cwd.wstring()) } }.dump(
                    -1, ' ', false, nlohmann::json::error_handler_t::replace);
                COPYDATASTRUCT data { hand_over_tag, DWORD(message.size()), message.data() };
                DWORD_PTR result = 0;
                ::SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &result);
                break;
            }
            ::Sleep(100);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(0);
    }

    WNDCLASSEXW window_class {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = Listener::procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = listener->class_name.c_str();
    // A class already registered counts as success, so a second setup in the same process can
    // proceed.
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return std::unexpected("RegisterClassExW failed: " + windows_error_text(::GetLastError()));
    listener->app = app.core();
    listener->callback = m_callback;
    // Message-only, under HWND_MESSAGE, which is where a later process's FindWindowExW looks.
    listener->window = ::CreateWindowExW(0, listener->class_name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
        ::GetModuleHandleW(nullptr), listener.get());
    if (!listener->window)
        return std::unexpected("CreateWindowExW failed: " + windows_error_text(::GetLastError()));
    m_listener = std::move(listener);
    return {};
}

// Destroying the window and releasing the mutex lets a process started afterwards become the first
// one.
void SingleInstancePlugin::shutdown()
{
    if (m_listener)
        m_listener->stop();
    m_listener.reset();
}

} // namespace tavrel::shell
