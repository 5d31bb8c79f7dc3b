#pragma once

// Drives the real program as a user does, for the end-to-end test and the pipeline benchmark:
// a private home whose default browser is a stand-in, the agent started there as a child, and
// its Sign In and first organization pressed with the keyboard under the X display (xdotool,
// through the XTEST extension). The loopback service is the local demo's.

#include "process.h"

#include <tavrel/demo_service/demo.h>

#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace tavrel::test {

// A private home: data, configuration, cache and runtime folders of its own, and as the default
// handler of http and https links a script that opens the page it is given with curl and then
// presses the verification page's Approve, as the user does. It notes each address it is given.
class AgentHome {
public:
    AgentHome();

    std::filesystem::path const& path() const { return m_folder.path(); }
    std::filesystem::path device_id_file() const;
    // The agent's log file.
    std::filesystem::path log_file() const;
    // The addresses the stand-in browser was given, one a line.
    std::filesystem::path browser_visits() const;
    // The home's variables, the display's and bus's, and `extra`.
    std::map<std::string, std::string> environment(std::map<std::string, std::string> extra) const;

private:
    TemporaryFolder m_folder;
};

// Starts the agent at `program` in `home`, against the service at `api_url` and the CUPS
// scheduler at `cups_server`.
ChildProcess start_agent(std::filesystem::path const& program, AgentHome const& home, std::string const& api_url,
    std::string const& cups_server);

// The X window id (decimal, as xdotool gives it) of the agent's window while it is shown
// (mapped), else empty.
std::string shown_agent_window();

// Presses Sign In on the agent's first screen until the service is asked for a device code, then
// waits until the agent has taken its token (the stand-in browser approves). Fails with what went
// wrong, the agent's standard error included.
Result<void> sign_in_by_keys(ChildProcess& agent, test_service::Demo& demo);

// Presses the first button of the organization picker until the agent chooses an organization,
// then waits until it listens to that organization's printer channel.
Result<void> choose_first_organization_by_keys(ChildProcess& agent, test_service::Demo& demo);

} // namespace tavrel::test
