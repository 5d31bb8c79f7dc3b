// The Windows backend: a message loop on the main thread, one top-level window per configured
// window, and a hidden message-only window that runs work queued from other threads.
//
// This build has no web view: the system web view's host library is not part of the toolchain
// here, so a window paints one line saying so and page calls never arrive. Everything else (the
// loop, the window requests and events, exit) behaves as on the other platforms.

#include <tavrel/result/result.h>

#include "backend.h"

#include "app_core.h"
#include "file_drop_win32.h"
#include "text_win32.h"

#include <windows.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel::shell {

namespace {

constexpr wchar_t window_class_name[] = L"TavrelShellWindow";
constexpr wchar_t message_class_name[] = L"TavrelShellMessages";
// A private message id in the WM_APP range; message_procedure drains the work queue when it
// receives it.
constexpr UINT run_queued_work = WM_APP + 1;
constexpr WORD default_icon_resource = 32512;

class Win32Backend;
// Set at the end of init and cleared by the destructor only while it still points at this backend.
Win32Backend* g_backend = nullptr; // the console control handler has no context argument

class Win32Backend final : public Backend {
public:
    ~Win32Backend() override
    {
        if (g_backend == this)
            g_backend = nullptr;
    }

    // The window classes are registered first; ERROR_CLASS_ALREADY_EXISTS is accepted, so a second
    // registration in the same process reuses them.
    Result<void> init(AppCore& core) override
    {
        m_core = &core;
        m_instance = ::GetModuleHandleW(nullptr);

        WNDCLASSEXW window_class {};
        window_class.cbSize = sizeof window_class;
        window_class.style = CS_HREDRAW | CS_VREDRAW;
        window_class.lpfnWndProc = window_procedure;
        window_class.hInstance = m_instance;
        window_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        window_class.lpszClassName = window_class_name;
        // The executable's own icon resource is tried first, with the stock application icon as
        // the fallback.
        window_class.hIcon = ::LoadIconW(m_instance, MAKEINTRESOURCEW(default_icon_resource));
        if (!window_class.hIcon)
            window_class.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return std::unexpected("RegisterClassExW failed: " + windows_error_text(::GetLastError()));

        WNDCLASSEXW message_class {};
        message_class.cbSize = sizeof message_class;
        message_class.lpfnWndProc = message_procedure;
        message_class.hInstance = m_instance;
        message_class.lpszClassName = message_class_name;
        if (!::RegisterClassExW(&message_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return std::unexpected("RegisterClassExW failed: " + windows_error_text(::GetLastError()));

        // The HWND_MESSAGE parent makes this a message-only window that is never shown; `this`
        // travels as the create parameter, which message_procedure stores during WM_NCCREATE.
        HWND messages = ::CreateWindowExW(0, message_class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, m_instance, this);
        if (!messages)
            return std::unexpected("CreateWindowExW failed: " + windows_error_text(::GetLastError()));
        {
            // post() reads this handle under the same lock; until it is set, post() only queues,
            // and the message posted just below drains that earlier work.
            std::lock_guard lock(m_queue_lock);
            m_message_window = messages;
        }
        // Work queued before the loop existed.
        ::PostMessageW(messages, run_queued_work, 0, 0);

        // The console handler is installed last, so it never sees a backend that is still being
        // set up.
        g_backend = this;
        ::SetConsoleCtrlHandler(console_control, TRUE);
        return {};
    }

    Result<void> create_window(WindowConfig const& config) override
    {
        // find skips destroyed windows, so a label becomes free again once its window is gone.
        if (find(config.label))
            return std::unexpected("a window labelled " + config.label + " already exists");

        DWORD style = config.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
        // With WS_POPUP these bits are not set anyway; the mask matters only for a decorated
        // window.
        if (!config.resizable)
            style &= ~DWORD(WS_THICKFRAME | WS_MAXIMIZEBOX);
        DWORD extended = 0;
        if (config.always_on_top)
            extended |= WS_EX_TOPMOST;
        if (config.skip_taskbar)
            extended |= WS_EX_TOOLWINDOW;

        // The configured size is the client area in logical pixels.
        RECT frame { 0, 0, config.width, config.height };
        ::AdjustWindowRectEx(&frame, style, FALSE, extended);
        // AdjustWindowRectEx grows the client rectangle to the outer one, so an 800 by 600 client
        // area yields a larger frame, and that frame size is what CreateWindowExW gets.
        int width = frame.right - frame.left;
        int height = frame.bottom - frame.top;
        int x = CW_USEDEFAULT;
        int y = CW_USEDEFAULT;
        if (config.centered) {
            RECT work {};
            ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
            // Centered in the work area; a window larger than the area is clamped to its left or
            // top edge. A 1920 wide area and an 816 wide frame give x = left + 552.
            x = work.left + std::max(0, int(work.right - work.left - width) / 2);
            y = work.top + std::max(0, int(work.bottom - work.top - height) / 2);
        }

        // The entry is handed over as the create parameter; because m_entries holds unique_ptrs,
        // its address stays fixed as the vector grows.
        auto entry = std::make_unique<Entry>();
        entry->backend = this;
        entry->label = config.label;
        auto title = widen(config.title);
        HWND window = ::CreateWindowExW(extended, window_class_name, title.c_str(), style, x, y, width, height, nullptr, nullptr, m_instance, entry.get());
        if (!window)
            return std::unexpected("CreateWindowExW failed: " + windows_error_text(::GetLastError()));
        entry->window = window;
        accept_file_drops(window, config.drag_and_drop);
        if (config.visible) {
            ::ShowWindow(window, config.focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
            ::UpdateWindow(window);
        }
        m_core->window_created(entry->label);
        m_entries.push_back(std::move(entry));
        return {};
    }

    // on_ready goes to the front, so the first drain runs it before work other threads queued
    // earlier. GetMessageW returns 0 on WM_QUIT and -1 on error, and both end the loop.
    void run_loop(std::function<void()> on_ready) override
    {
        {
            std::lock_guard lock(m_queue_lock);
            m_queue.push_front(std::move(on_ready));
        }
        ::PostMessageW(m_message_window, run_queued_work, 0, 0);

        MSG message {};
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }

    void quit() override
    {
        // PostQuitMessage acts on the calling thread's queue, so it is queued to the loop.
        post([] { ::PostQuitMessage(0); });
    }

    // Callable from any thread; before init has made the message window, the work is only queued,
    // and init's own message picks it up.
    void post(std::function<void()> work) override
    {
        HWND target;
        {
            std::lock_guard lock(m_queue_lock);
            m_queue.push_back(std::move(work));
            target = m_message_window;
        }
        if (target)
            ::PostMessageW(target, run_queued_work, 0, 0);
    }

    Result<void> show(std::string_view label) override
    {
        // Each request fails with "not found" for an unknown or destroyed label.
        return with_window(label, [](HWND window) { ::ShowWindow(window, SW_SHOW); });
    }
    Result<void> hide(std::string_view label) override
    {
        return with_window(label, [](HWND window) { ::ShowWindow(window, SW_HIDE); });
    }
    Result<void> unminimize(std::string_view label) override
    {
        return with_window(label, [](HWND window) {
            // Only a minimized window is restored, so a maximized one keeps its size.
            if (::IsIconic(window))
                ::ShowWindow(window, SW_RESTORE);
        });
    }
    Result<void> set_focus(std::string_view label) override
    {
        return with_window(label, [](HWND window) {
            ::SetForegroundWindow(window);
            ::SetFocus(window);
        });
    }
    bool is_visible(std::string_view label) override
    {
        auto* entry = find(label);
        return entry && ::IsWindowVisible(entry->window);
    }
    std::string title(std::string_view label) override
    {
        auto* entry = find(label);
        if (!entry)
            return {};
        // One extra character is allocated for the terminator, and the string is then cut to the
        // count actually copied; a failed read gives an empty title.
        int length = ::GetWindowTextLengthW(entry->window);
        std::wstring text(std::size_t(length) + 1, L'\0');
        length = ::GetWindowTextW(entry->window, text.data(), length + 1);
        text.resize(std::size_t(std::max(length, 0)));
        return narrow(text);
    }

    void evaluate_script(std::string_view, std::string const&) override
    {
        // No page, so nothing listens.
    }

private:
    // An entry stays in m_entries after its window is destroyed; only `window` is set to nullptr,
    // which hides it from find.
    struct Entry {
        Win32Backend* backend { nullptr };
        std::string label;
        HWND window { nullptr };
    };

    Entry* find(std::string_view label)
    {
        auto it = std::ranges::find_if(m_entries, [&](auto const& entry) { return entry->window && entry->label == label; });
        return it == m_entries.end() ? nullptr : it->get();
    }

    template<typename F>
    Result<void> with_window(std::string_view label, F request)
    {
        auto* entry = find(label);
        if (!entry)
            return std::unexpected("Window " + std::string(label) + " not found");
        request(entry->window);
        return {};
    }

    // The queue is swapped out under the lock and run without it, so a piece of work can call
    // post() without blocking on the lock.
    void run_queue()
    {
        // Runs what is queued now; work queued meanwhile comes with its own message.
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_queue_lock);
            batch.swap(m_queue);
        }
        for (auto& work : batch)
            work();
    }

    static LRESULT CALLBACK message_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        // The backend pointer is stored and the message still reaches DefWindowProcW, whose result
        // lets the creation go on.
        if (message == WM_NCCREATE) {
            auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        } else if (message == run_queued_work) {
            if (auto* self = reinterpret_cast<Win32Backend*>(::GetWindowLongPtrW(window, GWLP_USERDATA)))
                self->run_queue();
            return 0;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }

    // Messages arriving before WM_NCCREATE, or after WM_DESTROY has cleared the user data, find no
    // entry and get the default handling.
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == WM_NCCREATE) {
            auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            return ::DefWindowProcW(window, message, wparam, lparam);
        }
        auto* entry = reinterpret_cast<Entry*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!entry)
            return ::DefWindowProcW(window, message, wparam, lparam);
        AppCore* core = entry->backend->m_core;

        switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint {};
            HDC dc = ::BeginPaint(window, &paint);
            RECT client {};
            ::GetClientRect(window, &client);
            ::SetBkMode(dc, TRANSPARENT);
            ::DrawTextW(dc, L"This build has no web view: the page cannot be shown.", -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            ::EndPaint(window, &paint);
            return 0;
        }
        case WM_CLOSE: {
            CloseRequested request;
            // Handlers of the event may prevent the close; the window is destroyed only when none
            // did.
            core->deliver_window_event(entry->label, request);
            if (!*request.m_prevented)
                ::DestroyWindow(window);
            return 0;
        }
        case WM_DESTROY: {
            // The entry is detached before anything else, so later messages to this window,
            // WM_NCDESTROY among them, get default handling and the label can be reused; the core
            // is told of the destruction before the Destroyed event goes out.
            entry->window = nullptr;
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            core->window_destroyed(entry->label);
            core->deliver_window_event(entry->label, Destroyed {});
            return 0;
        }
        case WM_DROPFILES: {
            auto dropped = take_dropped_files(reinterpret_cast<HDROP>(wparam));
            // A drop that yields no paths produces no event.
            if (!dropped.paths.empty())
                core->deliver_window_event(entry->label, dropped);
            return 0;
        }
        case WM_SETFOCUS:
            core->deliver_window_event(entry->label, Focused { .focused = true });
            return 0;
        case WM_KILLFOCUS:
            core->deliver_window_event(entry->label, Focused { .focused = false });
            return 0;
        default:
            return ::DefWindowProcW(window, message, wparam, lparam);
        }
    }

    // Windows calls this on a thread of its own, so only request_exit on the core is used here.
    // Returning TRUE marks the event handled; FALSE passes the other kinds, such as log-off and
    // shutdown, on to the next handler.
    static BOOL WINAPI console_control(DWORD kind)
    {
        // Ctrl+C, Ctrl+Break and the console closing end the loop as exit(0) does.
        if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT || kind == CTRL_CLOSE_EVENT) {
            if (g_backend && g_backend->m_core)
                g_backend->m_core->request_exit(0);
            return TRUE;
        }
        return FALSE;
    }

    AppCore* m_core { nullptr };
    HINSTANCE m_instance { nullptr };
    std::mutex m_queue_lock;
    std::deque<std::function<void()>> m_queue;
    HWND m_message_window { nullptr };
    std::vector<std::unique_ptr<Entry>> m_entries;
};

} // namespace

std::unique_ptr<Backend> make_backend()
{
    return std::make_unique<Win32Backend>();
}

} // namespace tavrel::shell
