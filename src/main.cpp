/*
 * Prepares the main thread, runs the app, then flushes both standard streams before returning.
 */
#include <tavrel/lib/run.h>

#include <cstdio>

int main()
{
    tavrel::lib::prepare_main_thread();
    tavrel::lib::run_app();
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}
