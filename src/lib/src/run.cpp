#include <tavrel/lib/run.h>

#include "platform.h"

#include <tavrel/commands/commands.h>
#include <tavrel/identity/identity.h>
#include <tavrel/lib/app_context.h>
#include <tavrel/lib/setup.h>
#include <tavrel/shell/app.h>
#include <tavrel/shell/plugins.h>
#include <tavrel/shell_updater/updater.h>

#include <fmt/format.h>

#include <memory>
#include <optional>

namespace tavrel::lib {

namespace {

constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// Info and above for every target, to standard output and to "<product name>.log" in the log
// folder, with keep-one rotation at 5 MiB.
constexpr shell::LogOptions log_settings {
    .max_level = log::Level::Info,
    .max_file_size = 5'242'880,
    .to_stdout = true,
};

} // namespace

void run_app()
{
    shell::Builder builder;
    builder.plugin(std::make_unique<shell::SingleInstancePlugin>(on_second_instance))
        .plugin(std::make_unique<shell::LogPlugin>(log_settings))
        .plugin(std::make_unique<shell::DeepLinkPlugin>())
        .plugin(std::make_unique<shell::OpenerPlugin>())
        .plugin(std::make_unique<shell::DialogPlugin>())
        .plugin(std::make_unique<shell::UpdaterPlugin>(shell::UpdaterOptions { .user_agent = std::string(identity::user_agent) }));
    builder.invoke_handler(commands::invoke_handler).setup(setup_app).on_window_event(on_window_event);

    // The context is large and built once; it gets a thread with a roomy stack of its own while
    // the main thread waits.
    std::optional<shell::Context> context;
    auto built = run_on_thread_with_stack(context_thread_stack_size, "build-context", [&] { context = build_app_context(); });
    if (!built)
        shell::fatal("unable to create thread with 8MiB stack");

    auto app = builder.build(std::move(*context));
    if (!app)
        shell::fatal(fmt::format("error while running {}: {}", product_name, app.error()));
    app->run();
}

} // namespace tavrel::lib
