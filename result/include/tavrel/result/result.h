#pragma once

// Errors are values: a function that can fail returns Result<T>, the value or what went wrong.
// The error is a text unless a kind matters to the caller (Result<T, PrinterError>).

#include <expected>
#include <string>
#include <utility>

namespace tavrel {

template<typename T, typename E = std::string>
using Result = std::expected<T, E>;

// The error of a failed result, passed on as it is: `if (!key) return forward_error(key);`.
template<typename T, typename E>
std::unexpected<E> forward_error(std::expected<T, E>& result)
{
    return std::unexpected(std::move(result.error()));
}
template<typename T, typename E>
std::unexpected<E> forward_error(std::expected<T, E>&& result)
{
    return std::unexpected(std::move(result.error()));
}
template<typename T, typename E>
std::unexpected<E> forward_error(std::expected<T, E> const& result)
{
    return std::unexpected(result.error());
}

} // namespace tavrel
