#pragma once

// The command surface's reader of a call's arguments: the shell's ArgumentReader, with the same
// first-failure rule, extended by the managed services and the records of the program's commands.
// A mismatched text or boolean is named as the JSON library names it.
//
// The JSON text of the arguments is parsed at the first JSON member a command reads, that is on
// the thread that runs the command: a task command never parses on the event-loop thread.

#include <tavrel/jobs/print_service.h>
#include <tavrel/jobs/render.h>
#include <tavrel/shell/app.h>
#include <tavrel/shell/arguments.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::commands {

// The rejection of a managed service that the application does not hold.
std::string missing_state_text(std::string_view command, std::string_view key);

class CallArguments : protected shell::ArgumentReader {
public:
    explicit CallArguments(shell::InvokeCall& call);

    // A managed service, found by type in the application's managed state under the name `key`.
    template<typename Service>
    std::shared_ptr<Service> service(std::string_view key)
    {
        if (failed())
            return nullptr;
        auto found = call().handle().try_state<Service>();
        if (!found)
            fail(missing_state_text(call().command, key));
        return found;
    }

    std::optional<std::string> text(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<jobs::RenderResult> render_result(std::string_view key);
    std::optional<jobs::PrintTestParams> print_test_params(std::string_view key);
};

} // namespace tavrel::commands
