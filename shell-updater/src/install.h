#pragma once

// The installation step of an update, one file per platform: install_linux.cpp replaces the
// program file, install_win32.cpp runs the downloaded installer.

#include <tavrel/shell_updater/updater.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::shell::detail {

struct InstallRequest {
    std::string_view bytes; // the verified download
    std::string url;        // where it came from; names the saved installer on Windows
    std::filesystem::path target;
    WindowsInstallMode mode { WindowsInstallMode::Passive };
};

// The manifest's platform key of this build: "linux-x86_64" or "windows-x86_64".
std::string_view platform_target_name();

// The file an update replaces when the options name none.
Result<std::filesystem::path> default_install_target();

// How an installation ended.
enum class InstallEnd {
    replaced,          // the target holds the new program; the application's restart starts it
    installer_started, // the installer runs and needs this process gone: the application exits
};

// Blocking; called on the runtime's blocking pool. Linux: writes the bytes next to `target` and
// renames them over it atomically, keeping its mode. Windows: saves the installer in the
// temporary folder and starts it. The failure is the operating system's text.
Result<InstallEnd> install_update(InstallRequest const& request);

} // namespace tavrel::shell::detail
