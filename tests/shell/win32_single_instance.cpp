// A check of the Windows single-instance hand-over, cross-built and run under wine: the first
// process starts itself again with two arguments; the second finds the first, hands them over
// and ends with exit code 0 while its plugins are set up; the first receives them on its main
// thread. Prints what it got and exits with 0 only when everything held.

#include <tavrel/shell/app.h>

#include <tavrel/result/result.h>
#include <tavrel/shell/paths.h>
#include <tavrel/shell/plugins.h>

#include "../support/smoke_check.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

using namespace tavrel::shell;
namespace smoke = tavrel::test::smoke;
using smoke::check;

namespace {

bool g_handed_over = false; // main thread only

// Starts this program again with `arguments` and waits for it; its exit code, or -1.
long run_second(std::wstring const& arguments)
{
    auto executable = executable_path();
    std::wstring command_line = L"\"" + executable->wstring() + L"\" " + arguments;
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!::CreateProcessW(executable->c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    ::WaitForSingleObject(process.hProcess, 20000);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return long(code);
}

} // namespace

int main(int argc, char**)
{
    bool second = argc > 1;
    Context context;
    context.identifier = "biz.example.single-instance-smoke";

    Builder builder;
    builder.plugin(std::make_unique<SingleInstancePlugin>([](AppHandle const& app, std::vector<std::string> args, std::string cwd) {
        check(app.on_main_thread(), "the hand-over arrives on the main thread");
        check(args.size() == 3 && args[1] == "tavrelptc://auth/callback" && args[2] == "second \xc3\xa9",
            "the second process's arguments arrive, the program path first");
        check(!cwd.empty(), "its working directory arrives");
        g_handed_over = true;
    }));
    builder.setup([](AppHandle const& app) -> tavrel::Result<void> {
        std::thread([app] {
            long code = run_second(L"tavrelptc://auth/callback \"second \x00e9\"");
            check(code == 0, "the second process ends with exit code 0");
            // The hand-over is answered before the second process ends; its callback is queued
            // to the main thread ahead of this.
            app.run_on_main_thread([app] {
                check(g_handed_over, "the first process received the hand-over");
                app.exit(smoke::exit_code());
            });
        }).detach();
        return {};
    });
    auto app = builder.build(std::move(context));
    if (second) {
        // The plugin ends a second process inside build(); getting here is a failure.
        std::printf("FAILED: the second process was not turned away\n");
        return 2;
    }
    if (!app) {
        std::printf("FAILED: build: %s\n", app.error().c_str());
        return 1;
    }
    app->run();
}
