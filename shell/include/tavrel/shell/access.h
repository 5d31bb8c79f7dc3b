#pragma once

// Access rights of the page: which of the shell's own commands (core modules and plugins) a page
// may call. The program's own commands are not governed by this table.

#include <tavrel/shell/context.h>

#include <span>
#include <string_view>

namespace tavrel::shell {

enum class Origin {
    Local,  // a page served by the shell from the embedded assets
    Remote, // any other address
};

// The shell's default permission set of its core modules: the commands a page may be granted by
// default ("core:event|listen", "core:window|title", ...). Window-changing commands are not in it.
std::span<std::string_view const> core_default_commands();

// Every command of the core modules, the default set and the window-changing ones.
std::span<std::string_view const> core_commands();

// The default set granted to local pages of the window `window_label`.
AccessRights default_access_rights(std::string_view window_label);

// True when `rights` holds `command` with a grant matching the calling window and origin.
bool is_command_allowed(AccessRights const& rights, std::string_view command, std::string_view window_label, Origin origin);

} // namespace tavrel::shell
