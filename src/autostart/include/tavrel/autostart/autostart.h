#pragma once

// Start at login, per user and without administrator rights, in the platform's own form:
//   Windows  a value named after the product under HKCU\Software\Microsoft\Windows\CurrentVersion\Run
//   macOS    a launch agent ~/Library/LaunchAgents/<identifier>.plist
//   Linux    an autostart entry ~/.config/autostart/<identifier>.desktop
// Nothing is cached: every query reads the registration afresh. The first start applies the
// default (on) once per data folder and remembers that it did with an empty sentinel file.

#include <tavrel/identity/identity.h>
#include <tavrel/result/result.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::autostart {

enum class Platform : std::uint8_t {
    MacOS = 0,
    Windows = 1,
    Linux = 2,
};

// The platform this build runs on.
Platform this_platform();

// Made once at start and never changed; which form is used follows `platform`, not the build.
struct AutoStartState {
    std::string identifier;
    std::filesystem::path executable;
    std::filesystem::path home_dir;
    std::filesystem::path data_dir;
    Platform platform { Platform::Linux };
};

// The name of the Run value and of the desktop entry: the product's display name.
inline constexpr std::string_view entry_name = identity::product_name;
// The first-launch sentinel in the data folder.
inline constexpr std::string_view sentinel_file_name = ".auto-start-initialized";

// Switches start at login on or off; the error is the system's text. Switching off what is not
// there succeeds.
Result<void> apply_auto_start(AutoStartState const& state, bool enabled);
// Whether start at login is registered now; every failure reads as false.
bool is_auto_start_enabled(AutoStartState const& state);
// Applies the first-launch default (on) unless the sentinel exists; logs, never fails.
void first_launch_auto_start(AutoStartState const& state);

// The path to register, as UTF-8 (U+FFFD for what the path cannot represent): the executable,
// on Linux a valid APPIMAGE instead, on macOS the application bundle or nothing outside one.
std::optional<std::string> auto_start_executable_path(AutoStartState const& state);
std::filesystem::path macos_launch_agent_file(AutoStartState const& state);
std::filesystem::path linux_autostart_file(AutoStartState const& state);

// The forms, as pure functions.
// The Exec text of the desktop entry: the path bare, or quoted when it holds a blank.
std::string linux_exec_text(std::string_view path);
std::string linux_desktop_entry(std::string_view exec_text);
// Both arguments are escaped here.
std::string macos_property_list(std::string_view identifier, std::string_view bundle_path);
// The Run value's REG_SZ data as bytes: the path between double quotes in UTF-16LE with its
// terminating NUL. Its size is the data size the registry is given.
std::string windows_run_value_data(std::string_view path);
// "&", "<" and ">" as entities; quotes stay.
std::string xml_escape(std::string_view text);

// Writes the whole text, replacing the file's content, after creating the missing folders.
Result<void> write_file_creating_dir(std::filesystem::path const& path, std::string_view text);
// Deletes the file; one that is not there counts as success.
Result<void> remove_file_if_exists(std::filesystem::path const& path);

} // namespace tavrel::autostart
