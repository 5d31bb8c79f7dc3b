// Installs an update on Windows by running the downloaded installer. The running program cannot
// replace its own executable, so the installer does: it is saved in the temporary folder and
// started, and the caller then ends the application with exit code 0 through its loop, so that
// the installer finds its files free. The installer starts the new version when it is done.

#include "install.h"

#include "../../../shell/src/win32/text_win32.h"

#include <tavrel/result/result.h>
#include <tavrel/shell/paths.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrel::shell::detail {

namespace {

std::unexpected<std::string> system_fault(DWORD code)
{
    return std::unexpected(windows_error_text(code));
}

Result<std::wstring> save_installer(std::string_view bytes, std::string const& file_name)
{
    wchar_t folder[MAX_PATH + 1] {};
    DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        return system_fault(::GetLastError());
    std::wstring path = std::wstring(folder, length) + widen(file_name);

    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return system_fault(::GetLastError());
    while (!bytes.empty()) {
        DWORD chunk = DWORD(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            auto fault = system_fault(::GetLastError());
            ::CloseHandle(file);
            return fault;
        }
        bytes.remove_prefix(written);
    }
    if (!::CloseHandle(file))
        return system_fault(::GetLastError());
    return path;
}

} // namespace

std::string_view platform_target_name()
{
    return "windows-x86_64";
}

Result<std::filesystem::path> default_install_target()
{
    return executable_path();
}

Result<InstallEnd> install_update(InstallRequest const& request)
{
    auto file_name = installer_file_name(request.url);
    if (!file_name)
        return forward_error(file_name);
    auto path = save_installer(request.bytes, *file_name);
    if (!path)
        return forward_error(path);
    auto command = installer_command_line(narrow(*path), request.mode);
    if (!command)
        return forward_error(command);

    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    auto wide_command = widen(*command);
    std::vector<wchar_t> command_line(wide_command.begin(), wide_command.end());
    command_line.push_back(L'\0');
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return system_fault(::GetLastError());
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return InstallEnd::installer_started;
}

} // namespace tavrel::shell::detail
