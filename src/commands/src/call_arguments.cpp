/*
 * Builds the command reader on the shell's ArgumentReader, with service_base::parse_json as its
 * parser, and supplies the converters that read applies to a member. Text and booleans convert
 * through value_as, so a mismatch is described in the JSON library's own words. Records go through
 * the readers of arguments.h.
 */
#include "call_arguments.h"

#include <tavrel/service_base/json.h>
#include <tavrel/commands/arguments.h>
#include <tavrel/result/result.h>

#include <fmt/format.h>

#include <expected>

namespace tavrel::commands {

namespace {

// The member as a T, or the JSON library's description of the mismatch.
template<typename T>
Result<T> value_as(nlohmann::json const& value)
{
    try {
        // For example, reading 5 as a bool throws, and the exception's message becomes the
        // complaint.
        return value.get<T>();
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

} // namespace

std::string missing_state_text(std::string_view command, std::string_view key)
{
    return fmt::format("command {} needs the managed state `{}`, which the application does not hold", command, key);
}

CallArguments::CallArguments(shell::InvokeCall& call)
    : ArgumentReader(call, service_base::parse_json)
{
}

std::optional<std::string> CallArguments::text(std::string_view key)
{
    return read(key, value_as<std::string>);
}

std::optional<bool> CallArguments::boolean(std::string_view key)
{
    return read(key, value_as<bool>);
}

std::optional<jobs::RenderResult> CallArguments::render_result(std::string_view key)
{
    return read(key, read_render_result);
}

std::optional<jobs::PrintTestParams> CallArguments::print_test_params(std::string_view key)
{
    return read(key, read_print_test_params);
}

} // namespace tavrel::commands
