#pragma once

// What the program start-up needs of the platform; one implementation file per platform.

#include <tavrel/result/result.h>
#include <tavrel/shell/context.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::lib {

// The executable's icon resource 32512 at the system's large-icon size, when it has one.
std::optional<shell::Icon> load_default_window_icon();

// The embedded page files by path.
shell::AssetLookup page_assets();

// The content-security hash sources of the embedded page's scripts, computed when it was embedded.
std::vector<std::string> page_script_hashes();

// Runs `work` on a new thread named `name` with a stack of `stack_size` bytes and waits for it.
// Fails only when the thread cannot be created.
Result<void> run_on_thread_with_stack(std::size_t stack_size, char const* name, std::function<void()> work);

} // namespace tavrel::lib
