#include "backend.h"

#include <tavrel/result/result.h>
#include <tavrel/shell/paths.h>

namespace tavrel::shell {

Result<void> check_app_identifier(std::string_view identifier)
{
    // Separators of either platform, a drive colon and NUL would make the folder name escape
    // the user's data folder or name another one.
    if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
        return std::unexpected("Invalid application identifier \"" + std::string(identifier) + "\"");
    return {};
}

Result<std::filesystem::path> program_to_start(std::optional<std::filesystem::path> const& program)
{
    if (program)
        return *program;
    return executable_path();
}

} // namespace tavrel::shell
