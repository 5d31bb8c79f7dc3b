#pragma once

// For the benchmarks that run the real program: without an X display and a session bus, the
// benchmark runs itself again inside xvfb-run, dbus-run-session and the test session's secret
// store (scripts/in-test-session, whose path the target gives as TAVREL_IN_TEST_SESSION).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrel::bench {

// Whether this process has an X display and a session bus to run the program in.
inline bool in_desktop_session()
{
    return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

// Replaces this process with itself run inside a virtual display, a private session bus and its
// secret store, with the same arguments. Ends the process when that cannot be done, or when it
// has been tried already and still finds no display or bus.
[[noreturn]] inline void run_again_in_session(int argc, char** argv)
{
    constexpr char const* session_marker = "TAVREL_BENCH_IN_SESSION";
    auto const self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto const name = std::filesystem::path(self).filename().string();
    if (std::getenv(session_marker)) {
        std::fprintf(stderr, "%s: no X display or session bus even inside xvfb-run and dbus-run-session\n", name.c_str());
        std::_Exit(1);
    }
    ::setenv(session_marker, "1", 1);
    std::vector<char const*> command { "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
        TAVREL_IN_TEST_SESSION, self.c_str() };
    for (int i = 1; i < argc; ++i)
        command.push_back(argv[i]);
    command.push_back(nullptr);
    ::execvp(command[0], const_cast<char* const*>(command.data()));
    std::fprintf(stderr, "%s: cannot run xvfb-run: %s\n", name.c_str(), std::strerror(errno));
    std::_Exit(1);
}

} // namespace tavrel::bench
