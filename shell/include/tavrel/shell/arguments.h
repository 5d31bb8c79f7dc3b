#pragma once

// The reader of a command call's arguments, shared by the shell's own commands and the program's
// command surface, which extends it with readers of its own.
//   NumberKind       how finely json_kind names a number
//   json_kind        the kind of a JSON value as a rejection names it
//   ArgumentReader   reads one call's arguments in the order its command asks for them
//
// The first argument that cannot be read rejects the call with invalid_arguments_text; every
// later read then gives nothing without answering again, so a command reads until the first
// empty value and returns.

#include <tavrel/result/result.h>
#include <tavrel/shell/app.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavrel::shell {

enum class NumberKind {
    Number,         // "number"
    IntegerOrFloat, // "integer" or "floating point number"
};

// "null", "boolean", "string", "array", "object", and a number as `numbers` says.
std::string_view json_kind(nlohmann::json const& value, NumberKind numbers = NumberKind::Number);

class ArgumentReader {
public:
    // Parses the arguments at once: text that is not a JSON object rejects the call (key "args").
    explicit ArgumentReader(InvokeCall& call);

    // A mismatch complains "invalid type: {kind}, expected {what}".
    std::optional<std::string> text(std::string_view key);
    std::optional<std::uint64_t> unsigned_integer(std::string_view key);
    // The member as JSON text, "null" when it is absent.
    std::optional<std::string> optional_json(std::string_view key);

protected:
    using Parse = Result<nlohmann::json> (*)(std::string_view text);

    // For readers that extend this one: the arguments are parsed by `parse` at the first member
    // read, on the thread that reads them. A failure to parse, or arguments that are no object,
    // reject the call under the key that was asked for, with the parser's or the JSON library's
    // complaint.
    ArgumentReader(InvokeCall& call, Parse parse);

    // The member under `key`, or null after rejecting the call.
    nlohmann::json const* member(std::string_view key);

    // Reads the member with `read`, which gives the value or the complaint.
    template<typename Read>
    auto read(std::string_view key, Read read) -> std::optional<typename std::invoke_result_t<Read, nlohmann::json const&>::value_type>
    {
        auto const* value = member(key);
        if (!value)
            return std::nullopt;
        auto result = read(*value);
        if (!result) {
            reject(key, result.error());
            return std::nullopt;
        }
        return std::move(*result);
    }

    void reject(std::string_view key, std::string_view complaint);
    // Rejects the call with `text` as it is.
    void fail(std::string text);
    bool failed() const { return m_failed; }
    InvokeCall& call() const { return m_call; }

private:
    InvokeCall& m_call;
    Parse m_parse { nullptr };
    std::optional<nlohmann::json> m_arguments;
    bool m_failed { false };
};

} // namespace tavrel::shell
