// A check of the Windows tray icons, cross-built and run under wine: PNG decoding through WIC, an
// icon added to the notification area, its mouse messages as icon events, a right click that
// opens the popup menu and a choice in it that comes back as the item's id, and a menu change
// from another thread. Prints what it got and exits with 0 only when everything held.
//
// Usage: tray_win32_smoke [tray.png]

#include <tavrel/result/result.h>
#include <tavrel/shell/tray.h>

#include "../support/smoke_check.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tavrel::shell;
namespace smoke = tavrel::test::smoke;
using smoke::check;

namespace {

std::mutex g_lock;
std::vector<std::string> g_events; // icon events and menu choices, in order

void record(std::string event)
{
    std::lock_guard lock(g_lock);
    g_events.push_back(std::move(event));
}

std::string events()
{
    std::lock_guard lock(g_lock);
    std::string text;
    for (auto const& event : g_events)
        text += (text.empty() ? "" : ", ") + event;
    return text;
}

std::string event_name(TrayIconEvent const& event)
{
    static char const* const kinds[] = { "click", "double click", "enter", "move", "leave" };
    static char const* const buttons[] = { "left", "right", "middle" };
    std::string name = kinds[int(event.kind)];
    if (event.kind == TrayIconEvent::Kind::Click)
        name += std::string(" ") + buttons[int(event.button)] + (event.state == MouseButtonState::Up ? " up" : " down");
    return name;
}

Menu first_menu()
{
    return { {
        MenuItem { .id = "show-window", .text = "Show Window", .enabled = true },
        MenuSeparator {},
        MenuItem { .id = "status", .text = "Status: Connected", .enabled = false },
        MenuSeparator {},
        MenuItem { .id = "exit", .text = "Exit", .enabled = true },
    } };
}

constexpr UINT tray_callback_message = WM_APP + 16;

} // namespace

int main(int argc, char** argv)
{
    std::string const icon_file = argc > 1 ? argv[1] : TAVREL_TRAY_ICON;
    std::ifstream in(icon_file, std::ios::binary);
    std::string const png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = decode_png(std::as_bytes(std::span(png.data(), png.size())));
    check(image && image->width == 44 && image->height == 44 && image->rgba.size() == 44 * 44 * 4,
        "the tray icon decodes to 44 x 44 RGBA" + (image ? std::string() : ": " + image.error()));
    std::string const not_png = "GIF89a, or rather not";
    auto refused = decode_png(std::as_bytes(std::span(not_png.data(), not_png.size())));
    check(!refused && !refused.error().empty(), "bytes that are no PNG image fail" + (refused ? std::string() : ": " + refused.error()));

    Context context;
    context.identifier = "biz.example.traysmoke";
    context.windows.push_back(WindowConfig { .label = "main", .title = "Tray smoke", .width = 300, .height = 200 });

    Builder builder;
    builder.setup([image](AppHandle const& app) -> tavrel::Result<void> {
        auto built = TrayIconBuilder("main")
                         .icon(image ? *image : Icon {})
                         .tooltip("Tavrel Printer Client")
                         .menu(first_menu())
                         .show_menu_on_left_click(false)
                         .on_menu_event([](AppHandle const&, MenuEvent const& event) { record("menu " + event.id); })
                         .on_tray_icon_event([](AppHandle const&, TrayIconEvent const& event) { record(event_name(event)); })
                         .build(app);
        check(built.has_value(), "the icon is added" + (built ? std::string() : ": " + built.error()));
        if (!built) {
            app.exit(1);
            return {};
        }
        HWND window = ::FindWindowW(L"TavrelShellTray", nullptr);
        check(window != nullptr, "the icon has its window");

        // The left click does not open the menu here: were it opened, this call would not return.
        for (UINT message : { WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE, WM_LBUTTONDBLCLK, WM_MBUTTONUP })
            ::SendMessageW(window, tray_callback_message, 1, LPARAM(message));
        check(events() == "click left down, click left up, move, double click, click middle up",
            "mouse messages become icon events: " + events());

        // The right click opens the menu; a user's keys choose its last item, Exit.
        std::thread([] {
            HWND popup = nullptr;
            for (int tries = 0; tries < 200 && !popup; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                popup = ::FindWindowW(L"#32768", nullptr);
            }
            check(popup != nullptr, "the right click opens the popup menu");
            for (WPARAM key : { WPARAM(VK_UP), WPARAM(VK_RETURN) }) {
                ::PostMessageW(popup, WM_KEYDOWN, key, 0);
                ::PostMessageW(popup, WM_KEYUP, key, 0);
            }
        }).detach();
        ::SendMessageW(window, tray_callback_message, 1, LPARAM(WM_RBUTTONUP));

        std::thread([app] {
            auto icon = tray_by_id(app, "main");
            Menu second { { MenuItem { .id = "sign-in", .text = "Sign In & more", .enabled = true } } };
            auto changed = icon->set_menu(second);
            check(changed && icon->menu() == second, "a menu change from a thread is seen at once");
            app.run_on_main_thread([app] {
                // The menu's choice arrives as WM_COMMAND after the menu has closed.
                app.run_on_main_thread([app] {
                    check(events().ends_with("click right up, menu exit"), "the choice in the menu reports its id: " + events());
                    app.exit(smoke::exit_code());
                });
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
