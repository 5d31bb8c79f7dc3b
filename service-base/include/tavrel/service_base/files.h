#pragma once

// Whole-file reads and writes for the agent's small data files.
//
// Data files are owner-only: a file is created with mode 0600 and every folder that has to be
// created with 0700. A whole-file write goes to a temporary file in the same folder, is flushed to
// disk and then renamed over the old file, so that a crash leaves either the old or the new
// content, never a torn file.

#include <tavrel/result/result.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::service_base {

// The whole content of a file, or nothing when it is missing or cannot be read.
std::optional<std::string> read_file_text(std::filesystem::path const& path);

// Creates or replaces `path` with `text` (owner-only, atomically as above). It does not create the
// folder. The failure text is the OS error's description.
Result<void> write_data_file(std::filesystem::path const& path, std::string_view text);

// How the temporary files of write_data_file for `file_name` begin: a write cut short (the
// process killed before the rename) leaves one behind.
std::string temporary_file_prefix(std::string_view file_name);

// Creates `folder` with all missing parents (each new one owner-only). The failure text is the OS
// error's description.
Result<void> create_data_folder(std::filesystem::path const& folder);

// Removes a file; every failure, a missing file included, is ignored.
void remove_file_quietly(std::filesystem::path const& path);

} // namespace tavrel::service_base
