#include <tavrel/result/result.h>

#include "agent_driver.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

namespace tavrel::test {

namespace {

using namespace std::chrono_literals;

// At most 8 presses, each followed by a wait of up to 3 s, so one press_until gives up after about
// 24 s.
constexpr int most_presses = 8;
constexpr auto press_wait = 3s;
constexpr auto step_limit = 20s;

// Presses Tab, then Return, on the focused agent window every few seconds until `done` holds:
// the page may still be loading, or changing screens, at the first press.
template<typename Condition>
bool press_until(Condition done)
{
    for (int presses = 0; presses < most_presses; ++presses) {
        // If no window is shown yet, no key is sent, but the wait below still runs. timeout bounds
        // a stuck xdotool, and --sync makes the keys go only after the window has focus.
        if (auto const window = shown_agent_window(); !window.empty())
            command_output("timeout 5 xdotool windowfocus --sync " + window + " key Tab Return 2>&1");
        if (eventually(done, press_wait))
            return true;
    }
    return false;
}

std::unexpected<std::string> failure(ChildProcess const& agent, std::string const& what)
{
    return std::unexpected(what + "; the agent's standard error:\n" + agent.standard_error());
}

} // namespace

// GTK also names a small unmapped client-leader window after the agent's window.
std::string shown_agent_window()
{
    // The search can list several matching windows. Only the last one listed is kept.
    auto found = command_output("xdotool search --onlyvisible --name '^Tavrel Printer Client$' 2>/dev/null");
    // Trailing newlines are dropped, and the text after the last remaining newline is returned.
    // For "12\n34\n" this gives "34". With a single id, find_last_of gives npos, and npos + 1
    // wraps to 0, so the whole text is returned. Empty output gives an empty result.
    auto const end = found.find_last_not_of('\n');
    if (end == std::string::npos)
        return {};
    found.resize(end + 1);
    return found.substr(found.find_last_of('\n') + 1);
}

AgentHome::AgentHome()
{
    auto const runtime = path() / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::filesystem::create_directories(path() / "data" / "applications");
    std::filesystem::create_directories(path() / "config");

    auto const browser = path() / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\n"
                           << "printf '%s\\n' \"$1\" >> '" << browser_visits().string() << "'\n"
                           << "curl -fsS --noproxy '*' -o /dev/null \"$1\" || exit 1\n"
                           << "code=$(printf '%s' \"$1\" | sed -n 's/.*[?&]user_code=\\([^&]*\\).*/\\1/p')\n"
                           << "curl -fsS --noproxy '*' -o /dev/null --data-urlencode \"user_code=$code\" \"${1%%/device*}/device/approve\"\n";
    // Without the execute bit, the desktop entry could not run the script.
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::ofstream(path() / "data" / "applications" / "tavrel-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    // mimeapps.list in the config home makes the entry the default for both schemes, so every link
    // the agent opens reaches the script.
    std::ofstream(path() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=tavrel-test-browser.desktop\n"
        << "x-scheme-handler/https=tavrel-test-browser.desktop\n";
}

std::filesystem::path AgentHome::device_id_file() const
{
    return path() / "data" / "biz.quillfen.tavrel" / "device-id";
}

std::filesystem::path AgentHome::log_file() const
{
    return path() / "data" / "biz.quillfen.tavrel" / "logs" / "Tavrel Printer Client.log";
}

std::filesystem::path AgentHome::browser_visits() const
{
    return path() / "browser-visits.txt";
}

std::map<std::string, std::string> AgentHome::environment(std::map<std::string, std::string> extra) const
{
    // insert does not overwrite keys that extra already holds, so values given by the caller win
    // over the home's.
    extra.insert({
        { "HOME", path().string() },
        { "XDG_DATA_HOME", (path() / "data").string() },
        { "XDG_CONFIG_HOME", (path() / "config").string() },
        { "XDG_CACHE_HOME", (path() / "cache").string() },
        { "XDG_RUNTIME_DIR", (path() / "runtime").string() },
    });
    return desktop_environment(std::move(extra));
}

ChildProcess start_agent(std::filesystem::path const& program, AgentHome const& home, std::string const& api_url,
    std::string const& cups_server)
{
    // Both spellings of the no-proxy variable keep loopback traffic off any proxy. The agent runs
    // with the home as its working folder.
    return ChildProcess::start(program, {},
        home.environment({
            { "API_URL", api_url },
            { "CUPS_SERVER", cups_server },
            { "NO_PROXY", "127.0.0.1,localhost" },
            { "no_proxy", "127.0.0.1,localhost" },
        }),
        home.path());
}

Result<void> sign_in_by_keys(ChildProcess& agent, test_service::Demo& demo)
{
    auto& service = demo.service();
    if (!eventually([] { return !shown_agent_window().empty(); }, step_limit))
        return failure(agent, "the agent showed no window");
    // Sign In is the only button of the first screen.
    if (!press_until([&] { return !service.requests("/api/auth/device/code").empty(); }))
        return failure(agent, "pressing Sign In asked the service for no device code");
    bool const signed_in = eventually([&] {
        auto const codes = service.device_authorizations();
        return !codes.empty() && codes.front().exchanged;
    }, step_limit);
    if (!signed_in)
        return failure(agent, "the agent did not take the token of its approved device code");
    return {};
}

Result<void> choose_first_organization_by_keys(ChildProcess& agent, test_service::Demo& demo)
{
    auto& service = demo.service();
    if (!eventually([&] { return !service.requests("/api/auth/organization/list").empty(); }, step_limit))
        return failure(agent, "the agent did not list the organizations");
    if (!press_until([&] { return !service.requests("/api/auth/organization/set-active").empty(); }))
        return failure(agent, "pressing the first organization chose none");
    // The first set-active request is checked. Parsing without exceptions turns a bad body into a
    // non-object, which the check below reports.
    auto const chosen = nlohmann::json::parse(service.requests("/api/auth/organization/set-active").front().body, nullptr, false);
    auto const& first = demo.organizations().front();
    if (!chosen.is_object() || chosen.value("organizationId", "") != first.id)
        return failure(agent, "the agent chose another organization than the first: " + chosen.dump());
    // Choosing is done only once the agent is live on the chosen organization's printer channel,
    // so prints sent afterwards reach it.
    if (!service.wait_for_live_streams(test_service::Demo::printer_channel(first), 1, step_limit))
        return failure(agent, "the agent does not listen to the printer channel of " + first.name);
    return {};
}

} // namespace tavrel::test
