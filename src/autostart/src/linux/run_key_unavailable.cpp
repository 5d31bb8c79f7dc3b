// The Run key on systems that have no registry: a registration in the Windows form cannot be made
// here, so changes fail with a text that says why and the query reads as not registered.

#include <tavrel/result/result.h>

#include "run_key.h"

namespace tavrel::autostart::run_key {

namespace {
constexpr char const* unavailable = "the per-user Run key exists only on Windows";
}

Result<void> set_string_value(std::string_view, std::string_view)
{
    return std::unexpected(unavailable);
}

Result<void> delete_value(std::string_view)
{
    return std::unexpected(unavailable);
}

bool has_string_value(std::string_view)
{
    return false;
}

} // namespace tavrel::autostart::run_key
