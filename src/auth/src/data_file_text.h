#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavrel::auth::detail {

// The text of one of the agent's small data files, trimmed of white space at both ends; nothing
// when the file is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_data_file_text(std::filesystem::path const& path);

} // namespace tavrel::auth::detail
