#pragma once

// Runs one application of the shell in a child process for a test: GTK starts once per process
// and App::run() ends the process it runs in. The child reports what it saw through a pipe
// (write_report); the parent checks it. Every child is bounded by a GLib time-out inside the
// loop (arm_loop_time_limit) and by an alarm outside it, so a fault fails the test instead of
// hanging it.

#include <tavrel/shell/app.h>
#include <tavrel/shell/context.h>

#include <functional>
#include <map>
#include <string>

namespace tavrel::test {

struct ChildOutcome {
    int status { 0 };
    std::string report;
    std::string error_output;

    bool exited_with(int code) const;
    std::string describe() const;
};

// In the child: appends to the report the parent receives.
void write_report(std::string const& text);

// Forks; the child gets private XDG data and cache folders (`data_home` keeps the web view's
// storage between children) and runs `body`, which runs an App and never returns.
ChildOutcome run_in_child(std::function<void()> body, std::string data_home = {});

// An asset table for a test page.
shell::AssetLookup asset_table(std::map<std::string, std::string> files);

// A context with one window "main" titled "Shell test" showing `url`, and the default access
// rights.
shell::Context test_context(std::string url = "index.html");

// test_context() without its window, for scenarios that need no web view (dialogs, the tray, the
// update flow): no web processes start, which makes each child several times cheaper.
shell::Context windowless_test_context();

// In the child: builds the application with `context` and runs it; a failed build is fatal.
[[noreturn]] void build_and_run(shell::Builder& builder, shell::Context context);

// Ends the child with code 3 when the scenario has not finished in time.
void arm_loop_time_limit(shell::AppHandle const& app);

} // namespace tavrel::test
