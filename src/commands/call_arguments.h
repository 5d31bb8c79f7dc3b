#pragma once

// Reads one call's arguments in the order its command asks for them. The first argument that
// cannot be read rejects the call with the shell's invalid-arguments text (or, for a managed
// service, with the missing-state text); every later read then gives nothing without answering
// again, so a command reads until the first empty value and returns.
//
// The JSON text of the arguments is parsed at the first JSON member a command reads, that is on
// the thread that runs the command: a task command never parses on the event-loop thread.

#include <tavrel/jobs/print_service.h>
#include <tavrel/jobs/render.h>
#include <tavrel/shell/app.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::commands {

// The rejection of a managed service that the application does not hold.
std::string missing_state_text(std::string_view command, std::string_view key);

class CallArguments {
public:
    explicit CallArguments(shell::InvokeCall& call)
        : m_call(call)
    {
    }

    // A managed service, found by type in the application's managed state under the name `key`.
    template<typename Service>
    std::shared_ptr<Service> service(std::string_view key)
    {
        if (m_failed)
            return nullptr;
        auto found = m_call.handle().try_state<Service>();
        if (!found)
            fail(missing_state_text(m_call.command, key));
        return found;
    }

    std::optional<std::string> text(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<jobs::RenderResult> render_result(std::string_view key);
    std::optional<jobs::PrintTestParams> print_test_params(std::string_view key);

private:
    // The member under `key`, or null after rejecting the call.
    nlohmann::json const* member(std::string_view key);
    // Reads the member with `read` (a value or the complaint).
    template<typename Read>
    auto read(std::string_view key, Read read) -> std::optional<typename std::invoke_result_t<Read, nlohmann::json const&>::value_type>;
    void reject(std::string_view key, std::string_view complaint);
    void fail(std::string text);

    shell::InvokeCall& m_call;
    std::optional<nlohmann::json> m_arguments;
    bool m_failed { false };
};

} // namespace tavrel::commands
