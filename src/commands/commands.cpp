#include <tavrel/commands/commands.h>

#include <tavrel/jobs/print_service.h>

#include <nlohmann/json.hpp>

#include <string_view>

namespace tavrel::commands {

bool invoke_handler(shell::InvokeCall& call)
{
    if (call.command == "get_connection_status") {
        auto status = jobs::connection_status(*call.handle().state<jobs::PrintService>());
        // Built as a map, like every payload of the agent.
        call.responder.resolve(nlohmann::json { { "status", realtime::wire_text(status) } }.dump());
        return true;
    }
    return false;
}

} // namespace tavrel::commands
