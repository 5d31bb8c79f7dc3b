/*
 * Supplies the Windows side of the platform layer: a window icon converted to RGBA pixels, an
 * empty page-asset lookup, thread naming, and running work on a thread with a chosen stack size.
 * load_default_window_icon loads the program's own icon resource at the system icon size and hands
 * it to icon_to_rgba. prepare_main_thread names the main thread, keeps stack in reserve for
 * overflow handling and installs report_stack_overflow, so a stack overflow prints one line to
 * standard error before other handlers are searched.
 */
#include "platform.h"

#include <tavrel/lib/run.h>
#include <tavrel/result/result.h>

#include <windows.h>

#include <cstdio>

namespace tavrel::lib {

namespace {

// Looked up in the module that started the process, at the system icon size.
constexpr int icon_resource_id = 32512;

// Reads an icon's colour and mask bitmaps into top-down RGBA rows.
std::optional<shell::Icon> icon_to_rgba(HICON icon)
{
    ICONINFO info {};
    // GetIconInfo makes bitmaps that the caller must delete, so every path past this point reaches
    // the DeleteObject calls at the end.
    if (!GetIconInfo(icon, &info))
        return std::nullopt;
    std::optional<shell::Icon> result;
    BITMAP bitmap {};
    // A missing colour bitmap, or one whose size cannot be read, gives no icon; the mask bitmap is
    // only released, never read.
    if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) {
        shell::Icon out;
        out.width = bitmap.bmWidth;
        out.height = bitmap.bmHeight;
        // Four bytes per pixel, so a 32 x 32 icon takes 4096 bytes.
        out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
        BITMAPINFO header {};
        header.bmiHeader.biSize = sizeof header.bmiHeader;
        header.bmiHeader.biWidth = out.width;
        header.bmiHeader.biHeight = -out.height; // top-down rows
        header.bmiHeader.biPlanes = 1;
        header.bmiHeader.biBitCount = 32;
        header.bmiHeader.biCompression = BI_RGB;
        HDC screen = GetDC(nullptr);
        // GetDIBits returns the number of rows it copied, and anything short of the full height
        // discards the image. A 32-bit BI_RGB read stores each pixel as blue, green, red, alpha.
        if (GetDIBits(screen, info.hbmColor, 0, out.height, out.rgba.data(), &header, DIB_RGB_COLORS) == out.height) {
            for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4)
                std::swap(out.rgba[i], out.rgba[i + 2]); // BGRA to RGBA
            result = std::move(out);
        }
        ReleaseDC(nullptr, screen);
    }
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    if (info.hbmMask)
        DeleteObject(info.hbmMask);
    return result;
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

void describe_thread(HANDLE thread, wchar_t const* description)
{
    auto* kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return;
    auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set_description)
        set_description(thread, description);
}

LONG CALLBACK report_stack_overflow(EXCEPTION_POINTERS* exception)
{
    if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        static constexpr char message[] = "fatal: stack overflow\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, sizeof message - 1, &written, nullptr);
    }
    // The exception is never handled here, so the search goes on to other handlers.
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

std::optional<shell::Icon> load_default_window_icon()
{
    int size = GetSystemMetrics(SM_CXICON);
    // GetSystemMetrics gives 0 when it fails, and the size then falls back to 32 pixels.
    if (size < 1)
        size = 32;
    // Loaded with an explicit size and without LR_SHARED, so the caller owns the icon and destroys
    // it once its pixels are copied.
    auto* icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon_resource_id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    if (!icon)
        return std::nullopt;
    auto rgba = icon_to_rgba(icon);
    DestroyIcon(icon);
    return rgba;
}

// This build has no web view, so it embeds no page.
shell::AssetLookup page_assets()
{
    return [](std::string_view) -> std::optional<std::vector<std::byte>> { return std::nullopt; };
}

std::vector<std::string> page_script_hashes()
{
    return {};
}

Result<void> run_on_thread_with_stack(std::size_t stack_size, char const* name, std::function<void()> work)
{
    // The thread reaches `work` through its address; the wait below keeps that local alive until
    // the thread is done. The size reserves address space rather than committing memory.
    HANDLE thread = CreateThread(
        nullptr, stack_size,
        [](void* argument) -> DWORD {
            (*static_cast<std::function<void()>*>(argument))();
            return 0;
        },
        &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread)
        return std::unexpected("CreateThread failed with error " + std::to_string(GetLastError()));
    // Widened byte by byte, so only ASCII names come through unchanged.
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    describe_thread(thread, wide.c_str());
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return {};
}

void prepare_main_thread()
{
    describe_thread(GetCurrentThread(), L"main");
    // Keeps 20480 bytes of stack usable while a stack overflow is being handled, which gives
    // report_stack_overflow room to run.
    ULONG guarantee = 20480;
    SetThreadStackGuarantee(&guarantee);
    // The 1 places this handler ahead of any already installed.
    AddVectoredExceptionHandler(1, report_stack_overflow);
}

} // namespace tavrel::lib
