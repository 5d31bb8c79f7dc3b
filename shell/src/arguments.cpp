/*
 * Reads typed members out of a page call's JSON arguments and rejects the call on the first
 * problem. The first constructor parses at once and rejects unless the text is a JSON object. The
 * second waits to run the given parse function until a member is first read. Every failure goes
 * through fail(), which marks the reader failed and rejects the call's responder; after that,
 * member() and optional_json() return nothing.
 */
#include <tavrel/shell/arguments.h>
#include <tavrel/result/result.h>

namespace tavrel::shell {

// With IntegerOrFloat, 3.5 is named "floating point number" and 7 or -7 "integer". Otherwise, and
// for non-numbers, the JSON library's type name is used, such as "string" or "number".
std::string_view json_kind(nlohmann::json const& value, NumberKind numbers)
{
    if (numbers == NumberKind::IntegerOrFloat) {
        if (value.is_number_float())
            return "floating point number";
        if (value.is_number_unsigned() || value.is_number_integer())
            return "integer";
    }
    return value.type_name();
}

ArgumentReader::ArgumentReader(InvokeCall& call)
    : m_call(call)
{
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // object. So bad text and valid non-object JSON are rejected alike.
    m_arguments = nlohmann::json::parse(call.arguments, nullptr, false);
    if (!m_arguments->is_object())
        fail(invalid_arguments_text(call.command, "args", "the arguments are not a JSON object"));
}

ArgumentReader::ArgumentReader(InvokeCall& call, Parse parse)
    : m_call(call)
    , m_parse(parse)
{
}

std::optional<std::string> ArgumentReader::text(std::string_view key)
{
    return read(key, [](nlohmann::json const& value) -> Result<std::string> {
        if (!value.is_string())
            return std::unexpected("invalid type: " + std::string(json_kind(value, NumberKind::IntegerOrFloat)) + ", expected a string");
        return value.get<std::string>();
    });
}

std::optional<std::uint64_t> ArgumentReader::unsigned_integer(std::string_view key)
{
    return read(key, [](nlohmann::json const& value) -> Result<std::uint64_t> {
        // A negative or fractional number fails here: -1 gives "invalid type: integer, expected an
        // unsigned integer", and 2.0 is named a floating point number.
        if (!value.is_number_unsigned())
            return std::unexpected("invalid type: " + std::string(json_kind(value, NumberKind::IntegerOrFloat)) + ", expected an unsigned integer");
        return value.get<std::uint64_t>();
    });
}

std::optional<std::string> ArgumentReader::optional_json(std::string_view key)
{
    if (m_failed)
        return std::nullopt;
    auto found = m_arguments->find(key);
    // A missing key reads as the JSON text null. A present one is dumped compactly, with invalid
    // UTF-8 replaced instead of throwing.
    return found == m_arguments->end() ? "null" : found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json const* ArgumentReader::member(std::string_view key)
{
    if (m_failed)
        return nullptr;
    if (!m_arguments) {
        // A parse error is reported under the key being read. The parsed value is stored, so
        // parsing runs only on the first read.
        auto parsed = m_parse(m_call.arguments);
        if (!parsed) {
            reject(key, parsed.error());
            return nullptr;
        }
        m_arguments = std::move(*parsed);
    }
    if (m_arguments->is_object() && !m_arguments->contains(key)) {
        reject(key, missing_key_complaint(m_call.command, key));
        return nullptr;
    }
    // The JSON library's exception carries its description of arguments that are no object.
    try {
        return &m_arguments->at(key);
    } catch (nlohmann::json::exception const& error) {
        reject(key, error.what());
        return nullptr;
    }
}

void ArgumentReader::reject(std::string_view key, std::string_view complaint)
{
    fail(invalid_arguments_text(m_call.command, key, complaint));
}

void ArgumentReader::fail(std::string text)
{
    // The flag is set before rejecting so that every later read stops at once.
    m_failed = true;
    m_call.responder.reject(std::move(text));
}

} // namespace tavrel::shell
