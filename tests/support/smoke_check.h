#pragma once

// The harness of the Windows checks that run under wine (scripts/test's windows stage): each
// check prints "ok: <what>" or "FAILED: <what>" at once, so that a check program that hangs or
// dies later still shows how far it got, and the failures decide the exit code. Checks may run
// on any thread. Header-only and without GoogleTest, since the cross-build has neither the test
// libraries nor this folder's CMake targets.

#include <atomic>
#include <cstdio>
#include <string>

namespace tavrel::test::smoke {

inline std::atomic<int> failures { 0 };

inline void check(bool condition, std::string const& what)
{
    std::printf("%s: %s\n", condition ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    if (!condition)
        ++failures;
}

// 0 when every check so far held, else 1.
inline int exit_code()
{
    return failures == 0 ? 0 : 1;
}

// Prints the closing line of a check program that ends in main and gives its exit code.
inline int finish()
{
    std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
    return exit_code();
}

} // namespace tavrel::test::smoke
