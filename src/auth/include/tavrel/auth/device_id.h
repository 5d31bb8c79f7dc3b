#pragma once

#include <filesystem>
#include <string>

namespace tavrel::auth {

// The installation's device identifier from "device-id" in `data_dir` (trimmed, any non-empty
// text), or a new UUID v4 stored there. Never fails: an identifier whose file cannot be written
// stays the same for the rest of the process, and later calls try to store it again.
std::string get_or_create_device_id(std::filesystem::path const& data_dir);

} // namespace tavrel::auth
