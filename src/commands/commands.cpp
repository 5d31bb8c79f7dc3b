#include <tavrel/commands/commands.h>

#include <string_view>

namespace tavrel::commands {

bool invoke_handler(shell::InvokeCall& call)
{
    // No listener has run yet in this build of the agent, so the connection is disconnected.
    if (call.command == "get_connection_status") {
        call.responder.resolve(R"({"status":"disconnected"})");
        return true;
    }
    return false;
}

} // namespace tavrel::commands
