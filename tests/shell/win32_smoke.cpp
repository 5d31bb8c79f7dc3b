// A check of the Windows backend, cross-built and run under wine: the window exists before the
// setup hook with its title, takes dropped files as a window event, a close request can be
// prevented, queued work runs on the main thread, the folders resolve, and exit() ends the process with its code. Prints what it got and
// exits with 0 only when everything held.

#include <tavrel/shell/app.h>

#include <tavrel/result/result.h>
#include <tavrel/shell/invoke_key.h>
#include <tavrel/shell/paths.h>

#include "../support/smoke_check.h"

#include <windows.h>

#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

using namespace tavrel::shell;
namespace smoke = tavrel::test::smoke;
using smoke::check;

namespace {

std::atomic<int> g_close_requests { 0 };
std::wstring g_dropped; // the paths of FilesDropped events, one a line; main thread only

constexpr wchar_t dropped_path[] = L"C:\\orders\\order 7.txt";

// A drop of one file, as the desktop hands it to a window that accepts files.
HDROP drop_of(std::wstring const& path)
{
    std::size_t const bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    auto* files = static_cast<DROPFILES*>(::GlobalLock(memory));
    files->pFiles = sizeof(DROPFILES);
    files->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(files) + sizeof(DROPFILES), path.c_str(), path.size() * sizeof(wchar_t));
    ::GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

} // namespace

int main()
{
    check(make_invoke_key().size() == 20, "the invoke key has 20 characters");
    check(make_invoke_key() != make_invoke_key(), "invoke keys differ");
    auto data = app_data_dir("biz.example.smoke");
    auto logs = app_log_dir("biz.example.smoke");
    check(data && data->filename() == "biz.example.smoke", "the data folder ends with the identifier");
    check(logs && logs->filename() == "logs" && logs->parent_path().filename() == "biz.example.smoke", "the log folder is <identifier>\\logs");
    check(home_dir().has_value(), "the profile folder resolves");
    check(!app_data_dir("..\\up"), "an identifier with a separator is refused");
    auto executable = executable_path();
    check(executable && executable->extension() == ".exe", "the executable path ends in .exe");

    Context context;
    context.identifier = "biz.example.smoke";
    context.windows.push_back(WindowConfig { .label = "main", .title = "Smoke \xc3\xa9", .width = 400, .height = 300 });

    Builder builder;
    builder.on_window_event([](Window const& window, WindowEvent const& event) {
        if (auto const* close = std::get_if<CloseRequested>(&event)) {
            ++g_close_requests;
            close->prevent_close();
            check(window.label() == "main", "the close request names the window");
        } else if (auto const* dropped = std::get_if<FilesDropped>(&event)) {
            for (auto const& path : dropped->paths)
                g_dropped += path.wstring() + L"\n";
        }
    });
    builder.setup([](AppHandle const& app) -> tavrel::Result<void> {
        auto window = app.window("main");
        check(window.has_value(), "the window exists when the setup hook runs");
        check(window && window->title() == "Smoke \xc3\xa9", "the window has its UTF-8 title");
        check(window && window->is_visible(), "the window is visible");

        HWND handle = ::FindWindowW(L"TavrelShellWindow", nullptr);
        check((::GetWindowLongPtrW(handle, GWL_EXSTYLE) & WS_EX_ACCEPTFILES) != 0, "the window accepts dropped files");
        ::PostMessageW(handle, WM_DROPFILES, reinterpret_cast<WPARAM>(drop_of(dropped_path)), 0);
        ::PostMessageW(handle, WM_CLOSE, 0, 0);
        std::thread([app] {
            // From a worker: the query waits for the main thread, work is queued to it.
            check(app.window("main")->title() == "Smoke \xc3\xa9", "a title query from a worker thread");
            app.run_on_main_thread([app] {
                check(app.on_main_thread(), "queued work runs on the main thread");
                check(g_dropped == std::wstring(dropped_path) + L"\n", "the dropped file reached the handler as FilesDropped");
                check(g_close_requests == 1, "the close request reached the handler");
                check(app.window("main").has_value() && app.window("main")->is_visible(), "the prevented close kept the window");
                app.exit(smoke::exit_code());
            });
        }).detach();
        return {};
    });
    auto app = builder.build(std::move(context));
    if (!app) {
        std::printf("FAILED: build: %s\n", app.error().c_str());
        return 1;
    }
    app->run();
}
