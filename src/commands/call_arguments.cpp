/*
 * Implements the reader of one call's arguments. text, boolean and the two record readers all go
 * through read, which takes the value from member and converts it. member parses the call's JSON
 * text once and keeps it in m_arguments. Every failure goes through reject to fail, which sets
 * m_failed and rejects the call, so every later read returns empty without answering the call a
 * second time.
 */
#include "call_arguments.h"

#include <tavrel/base/json.h>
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
    // get<T> throws when the type does not match, for example a number read as std::string, and
    // the exception's text becomes the complaint.
    try {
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

nlohmann::json const* CallArguments::member(std::string_view key)
{
    // The call has already been answered after the first failure, so nothing more is read.
    if (m_failed)
        return nullptr;
    if (!m_arguments) {
        auto parsed = base::parse_json(m_call.arguments);
        if (!parsed) {
            reject(key, parsed.error());
            return nullptr;
        }
        // Kept so that later members reuse this parse instead of parsing the text again.
        m_arguments = std::move(*parsed);
    }
    // The JSON library's exception carries its description of arguments that are no object.
    try {
        // Only a missing key of an object gets the shell's own complaint; when the arguments are
        // not an object, at throws and its message is used below.
        if (m_arguments->is_object() && !m_arguments->contains(key)) {
            reject(key, shell::missing_key_complaint(m_call.command, key));
            return nullptr;
        }
        return &m_arguments->at(key);
    } catch (nlohmann::json::exception const& error) {
        reject(key, error.what());
        return nullptr;
    }
}

template<typename Read>
auto CallArguments::read(std::string_view key, Read read) -> std::optional<typename std::invoke_result_t<Read, nlohmann::json const&>::value_type>
{
    auto const* value = member(key);
    if (!value)
        return std::nullopt;
    auto result = read(*value);
    // A conversion failure also rejects the call and names the key.
    if (!result) {
        reject(key, result.error());
        return std::nullopt;
    }
    return std::move(*result);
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

void CallArguments::reject(std::string_view key, std::string_view complaint)
{
    fail(shell::invalid_arguments_text(m_call.command, key, complaint));
}

void CallArguments::fail(std::string text)
{
    // Set before the rejection so that service and member stop at once from now on.
    m_failed = true;
    m_call.responder.reject(std::move(text));
}

} // namespace tavrel::commands
