// Tray icons through Shell_NotifyIconW, and PNG decoding through the Windows Imaging Component.
//
// Each icon has a hidden window of its own on the main thread. The shell sends the icon's mouse
// messages there (the original notification protocol, where the message's lParam is the mouse
// message itself, so that moves are reported too), and the icon's popup menu reports its choice
// there as WM_COMMAND. The window is a top-level one, never shown, rather than a message-only
// window: only top-level windows hear "TaskbarCreated", after which a restarted Explorer needs
// every icon added again.
//
// The original protocol has no enter and leave messages; those kinds are not reported here.

#include <tavrel/result/result.h>

#include "tray_backend.h"

#include "app_core.h"
#include "text_win32.h"

#include <windows.h>

#include <shellapi.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace tavrel::shell {

namespace {

constexpr wchar_t tray_class_name[] = L"TavrelShellTray";
constexpr UINT tray_callback_message = WM_APP + 16;
constexpr UINT icon_number = 1; // one icon per window

class Win32TrayIcon;

// The live icons, so that the process's end removes them from the notification area: the shell
// would otherwise show each until the pointer passes over it. Main thread only.
std::vector<Win32TrayIcon*>& live_icons()
{
    static std::vector<Win32TrayIcon*> icons;
    return icons;
}

// A 32-bit icon from the RGBA image: a top-down BGRA colour bitmap with its alpha channel and an
// empty mask, which the alpha channel overrides.
HICON create_icon(Icon const& image)
{
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = image.width;
    info.bmiHeader.biHeight = -image.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP color = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!color)
        return nullptr;
    auto* pixels = static_cast<std::uint8_t*>(bits);
    for (std::size_t at = 0; at < image.rgba.size(); at += 4) {
        pixels[at + 0] = image.rgba[at + 2];
        pixels[at + 1] = image.rgba[at + 1];
        pixels[at + 2] = image.rgba[at + 0];
        pixels[at + 3] = image.rgba[at + 3];
    }
    // Monochrome rows are padded to 16 bits.
    std::vector<std::uint8_t> empty_mask(std::size_t((image.width + 15) / 16 * 2) * std::size_t(image.height), 0);
    HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, empty_mask.data());

    ICONINFO parts {};
    parts.fIcon = TRUE;
    parts.hbmMask = mask;
    parts.hbmColor = color;
    HICON icon = mask ? ::CreateIconIndirect(&parts) : nullptr;
    ::DeleteObject(color);
    if (mask)
        ::DeleteObject(mask);
    return icon;
}

// A menu text as AppendMenuW reads it: "&" marks a mnemonic, so a literal one is doubled.
std::wstring menu_label(std::string const& text)
{
    std::wstring label;
    for (wchar_t c : widen(text)) {
        if (c == L'&')
            label += L'&';
        label += c;
    }
    return label;
}

class Win32TrayIcon final : public NativeTrayIcon {
public:
    explicit Win32TrayIcon(NativeTraySettings settings)
        : m_tooltip(widen(settings.tooltip))
        , m_menu_on_left_click(settings.menu_on_left_click)
        , m_callbacks(std::move(settings.callbacks))
    {
        if (settings.icon)
            m_icon = create_icon(*settings.icon);
        m_owns_icon = m_icon != nullptr;
        if (!m_icon)
            m_icon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        // The tooltip field holds 127 characters and its terminator.
        if (m_tooltip.size() > 127)
            m_tooltip.resize(127);
    }

    ~Win32TrayIcon() override
    {
        remove();
        std::erase(live_icons(), this);
        if (m_window)
            ::DestroyWindow(m_window);
        if (m_menu)
            ::DestroyMenu(m_menu);
        if (m_owns_icon)
            ::DestroyIcon(m_icon);
    }

    Win32TrayIcon(Win32TrayIcon const&) = delete;
    Win32TrayIcon& operator=(Win32TrayIcon const&) = delete;

    Result<void> show(Menu const& menu)
    {
        static bool const registered = [] {
            WNDCLASSEXW window_class {};
            window_class.cbSize = sizeof window_class;
            window_class.lpfnWndProc = window_procedure;
            window_class.hInstance = ::GetModuleHandleW(nullptr);
            window_class.lpszClassName = tray_class_name;
            return ::RegisterClassExW(&window_class) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        }();
        if (!registered)
            return std::unexpected("RegisterClassExW failed: " + windows_error_text(::GetLastError()));
        m_window = ::CreateWindowExW(WS_EX_TOOLWINDOW, tray_class_name, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
            ::GetModuleHandleW(nullptr), this);
        if (!m_window)
            return std::unexpected("CreateWindowExW failed: " + windows_error_text(::GetLastError()));
        if (auto built = set_menu(menu); !built)
            return built;
        if (auto added = add(); !added)
            return added;

        static bool const cleanup_registered = [] {
            std::atexit([] {
                for (auto* icon : live_icons())
                    icon->remove();
            });
            return true;
        }();
        (void)cleanup_registered;
        live_icons().push_back(this);
        return {};
    }

    Result<void> set_menu(Menu const& menu) override
    {
        // A popup menu that is open runs its own loop, where queued work runs too: the change
        // waits until the menu has closed.
        if (m_tracking) {
            m_pending_menu = menu;
            return {};
        }
        HMENU fresh = ::CreatePopupMenu();
        if (!fresh)
            return std::unexpected("CreatePopupMenu failed: " + windows_error_text(::GetLastError()));
        std::vector<std::string> commands;
        for (auto const& entry : menu.entries) {
            BOOL appended;
            if (auto const* item = std::get_if<MenuItem>(&entry)) {
                commands.push_back(item->id);
                // Command 0 means "nothing chosen", so commands count from 1.
                appended = ::AppendMenuW(fresh, MF_STRING | (item->enabled ? 0 : MF_GRAYED), UINT_PTR(commands.size()),
                    menu_label(item->text).c_str());
            } else {
                appended = ::AppendMenuW(fresh, MF_SEPARATOR, 0, nullptr);
            }
            if (!appended) {
                auto error = "AppendMenuW failed: " + windows_error_text(::GetLastError());
                ::DestroyMenu(fresh);
                return std::unexpected(error);
            }
        }
        if (m_menu)
            ::DestroyMenu(m_menu);
        m_menu = fresh;
        m_commands = std::move(commands);
        return {};
    }

private:
    NOTIFYICONDATAW notify_data(UINT flags) const
    {
        NOTIFYICONDATAW data {};
        data.cbSize = sizeof data;
        data.hWnd = m_window;
        data.uID = icon_number;
        data.uFlags = flags;
        data.uCallbackMessage = tray_callback_message;
        data.hIcon = m_icon;
        std::copy(m_tooltip.begin(), m_tooltip.end(), data.szTip);
        return data;
    }

    Result<void> add()
    {
        auto data = notify_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
        if (!::Shell_NotifyIconW(NIM_ADD, &data)) {
            // An icon that is still there (after "TaskbarCreated" that the shell did not need) is
            // updated instead.
            if (!::Shell_NotifyIconW(NIM_MODIFY, &data))
                return std::unexpected(std::string("Shell_NotifyIconW could not add the tray icon"));
        }
        m_added = true;
        return {};
    }

    void remove()
    {
        if (!m_added)
            return;
        auto data = notify_data(0);
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        m_added = false;
    }

    void report(TrayIconEvent::Kind kind, MouseButton button, MouseButtonState state)
    {
        if (m_callbacks.on_icon_event)
            m_callbacks.on_icon_event(TrayIconEvent { .kind = kind, .button = button, .state = state });
    }

    void open_menu()
    {
        if (!m_menu)
            return;
        POINT cursor {};
        ::GetCursorPos(&cursor);
        // The menu closes on a click elsewhere only when its window is in the foreground, and it
        // needs a message after it to close properly (documented for TrackPopupMenu).
        ::SetForegroundWindow(m_window);
        m_tracking = true;
        m_shown_commands = m_commands;
        ::TrackPopupMenu(m_menu, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, m_window, nullptr);
        ::PostMessageW(m_window, WM_NULL, 0, 0);
        m_tracking = false;
        if (m_pending_menu) {
            auto pending = std::move(*m_pending_menu);
            m_pending_menu.reset();
            (void)set_menu(pending);
        }
    }

    // The icon's mouse message, as the original protocol delivers it.
    void on_mouse(UINT message)
    {
        using Kind = TrayIconEvent::Kind;
        switch (message) {
        case WM_LBUTTONDOWN:
            report(Kind::Click, MouseButton::Left, MouseButtonState::Down);
            break;
        case WM_LBUTTONUP:
            report(Kind::Click, MouseButton::Left, MouseButtonState::Up);
            if (m_menu_on_left_click)
                open_menu();
            break;
        case WM_RBUTTONDOWN:
            report(Kind::Click, MouseButton::Right, MouseButtonState::Down);
            break;
        case WM_RBUTTONUP:
            report(Kind::Click, MouseButton::Right, MouseButtonState::Up);
            open_menu();
            break;
        case WM_MBUTTONDOWN:
            report(Kind::Click, MouseButton::Middle, MouseButtonState::Down);
            break;
        case WM_MBUTTONUP:
            report(Kind::Click, MouseButton::Middle, MouseButtonState::Up);
            break;
        case WM_LBUTTONDBLCLK:
            report(Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up);
            break;
        case WM_RBUTTONDBLCLK:
            report(Kind::DoubleClick, MouseButton::Right, MouseButtonState::Up);
            break;
        case WM_MBUTTONDBLCLK:
            report(Kind::DoubleClick, MouseButton::Middle, MouseButtonState::Up);
            break;
        case WM_MOUSEMOVE:
            report(Kind::Move, MouseButton::Left, MouseButtonState::Up);
            break;
        default:
            break;
        }
    }

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == WM_NCCREATE) {
            auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32TrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        static UINT const taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
        if (!self)
            return ::DefWindowProcW(window, message, wparam, lparam);

        if (message == tray_callback_message) {
            self->on_mouse(UINT(LOWORD(lparam)));
            return 0;
        }
        if (message == WM_COMMAND && HIWORD(wparam) == 0) {
            auto const command = std::size_t(LOWORD(wparam));
            if (command >= 1 && command <= self->m_shown_commands.size() && self->m_callbacks.on_menu_item)
                self->m_callbacks.on_menu_item(self->m_shown_commands[command - 1]);
            return 0;
        }
        if (message == taskbar_created && taskbar_created != 0) {
            self->m_added = false;
            (void)self->add();
            return 0;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }

    std::wstring m_tooltip;
    bool m_menu_on_left_click;
    NativeTrayCallbacks m_callbacks;
    HICON m_icon { nullptr };
    bool m_owns_icon { false };
    HWND m_window { nullptr };
    HMENU m_menu { nullptr };
    std::vector<std::string> m_commands;       // the item ids of m_menu, by command - 1
    std::vector<std::string> m_shown_commands; // those of the menu shown last
    std::optional<Menu> m_pending_menu;
    bool m_tracking { false };
    bool m_added { false };
};

// Releases a COM interface when it goes out of scope.
struct ComRelease {
    void operator()(IUnknown* object) const { object->Release(); }
};
template<typename T>
using ComPointer = std::unique_ptr<T, ComRelease>;

// "<step> failed: <the system's text> (HRESULT 0x...)"; most imaging errors have no text.
std::string decoder_error(char const* step, HRESULT result)
{
    char code[32];
    std::snprintf(code, sizeof code, "HRESULT 0x%08lX", static_cast<unsigned long>(result));
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        DWORD(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (buffer)
        ::LocalFree(buffer);
    if (length == 0)
        return std::string(step) + " failed (" + code + ")";
    return std::string(step) + " failed: " + windows_error_text(DWORD(result)) + " (" + code + ")";
}

} // namespace

Result<std::unique_ptr<NativeTrayIcon>> create_native_tray_icon(AppCore&, NativeTraySettings settings)
{
    auto menu = settings.menu;
    auto icon = std::make_unique<Win32TrayIcon>(std::move(settings));
    if (auto shown = icon->show(menu); !shown)
        return forward_error(shown);
    return icon;
}

Result<Icon> decode_png(std::span<std::byte const> png)
{
    // Decoding needs COM on this thread; an apartment that is already there is fine as it is.
    HRESULT const apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    struct Uninitialize {
        bool needed;
        ~Uninitialize()
        {
            if (needed)
                ::CoUninitialize();
        }
    } uninitialize { SUCCEEDED(apartment) };

    Icon icon;
    {
        IWICImagingFactory* raw_factory = nullptr;
        HRESULT result = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&raw_factory));
        if (FAILED(result))
            return std::unexpected(decoder_error("Creating the imaging factory", result));
        ComPointer<IWICImagingFactory> factory(raw_factory);

        IWICStream* raw_stream = nullptr;
        result = factory->CreateStream(&raw_stream);
        if (FAILED(result))
            return std::unexpected(decoder_error("Creating the image stream", result));
        ComPointer<IWICStream> stream(raw_stream);
        result = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<std::byte*>(png.data())), DWORD(png.size()));
        if (FAILED(result))
            return std::unexpected(decoder_error("Reading the image", result));

        IWICBitmapDecoder* raw_decoder = nullptr;
        result = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, &raw_decoder);
        if (FAILED(result))
            return std::unexpected(decoder_error("Creating the PNG decoder", result));
        ComPointer<IWICBitmapDecoder> decoder(raw_decoder);
        result = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
        if (FAILED(result))
            return std::unexpected(decoder_error("Decoding the PNG image", result));

        IWICBitmapFrameDecode* raw_frame = nullptr;
        result = decoder->GetFrame(0, &raw_frame);
        if (FAILED(result))
            return std::unexpected(decoder_error("Decoding the PNG image", result));
        ComPointer<IWICBitmapFrameDecode> frame(raw_frame);

        // Whatever the file holds, the pixels come out as 8-bit RGBA, opaque without alpha.
        IWICBitmapSource* raw_converted = nullptr;
        result = ::WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.get(), &raw_converted);
        if (FAILED(result))
            return std::unexpected(decoder_error("Converting the PNG image", result));
        ComPointer<IWICBitmapSource> converted(raw_converted);

        UINT width = 0;
        UINT height = 0;
        converted->GetSize(&width, &height);
        icon.width = int(width);
        icon.height = int(height);
        icon.rgba.resize(std::size_t(width) * height * 4);
        result = converted->CopyPixels(nullptr, width * 4, UINT(icon.rgba.size()), icon.rgba.data());
        if (FAILED(result))
            return std::unexpected(decoder_error("Reading the PNG pixels", result));
    }
    return icon;
}

} // namespace tavrel::shell
