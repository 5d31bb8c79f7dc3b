// Windows platform services of the shell: randomness, the per-user known folders, the executable
// and the restart.

#include <tavrel/result/result.h>
#include <tavrel/shell/invoke_key.h>
#include <tavrel/shell/paths.h>

#include "backend.h"
#include "text_win32.h"

#include <windows.h>
#include <shellapi.h>

#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

namespace tavrel::shell {

namespace {

// bcryptprimitives.dll exports the system's process random generator without a header of its own;
// it fills the buffer and cannot fail once found.
using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE data, SIZE_T size);

// Looks the function up once per process and caches the result, null included, so a system without
// it goes straight to BCryptGenRandom on later calls.
ProcessPrngFunction find_process_prng()
{
    static ProcessPrngFunction const function = [] {
        // The search is limited to the system directory, and the module is never freed, so the
        // cached pointer stays valid.
        HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module)
            return ProcessPrngFunction(nullptr);
        return reinterpret_cast<ProcessPrngFunction>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")));
    }();
    return function;
}

// `name` only labels the error text. SHGetKnownFolderPath hands out a string from the COM task
// allocator, so it is freed with CoTaskMemFree on both paths.
Result<std::filesystem::path> known_folder(KNOWNFOLDERID const& id, char const* name)
{
    PWSTR raw = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    if (FAILED(result)) {
        if (raw)
            ::CoTaskMemFree(raw);
        return std::unexpected(std::string("Could not find the known folder ") + name + ": " + windows_error_text(DWORD(result)));
    }
    std::filesystem::path path(raw);
    ::CoTaskMemFree(raw);
    return path;
}

} // namespace

Result<void> os_random_bytes(std::span<std::uint8_t> out)
{
    if (auto prng = find_process_prng()) {
        if (!prng(out.data(), out.size()))
            return std::unexpected(std::string("ProcessPrng failed"));
        return {};
    }
    // Systems without ProcessPrng (before Windows 10, wine) have the preferred generator of
    // BCrypt, which draws from the same source.
    NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), ULONG(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status))
        return std::unexpected("BCryptGenRandom failed with status " + std::to_string(long(status)));
    return {};
}

// The identifier is checked before any folder lookup; "demo" gives <RoamingAppData>\demo.
Result<std::filesystem::path> app_data_dir(std::string_view identifier)
{
    if (auto valid = check_app_identifier(identifier); !valid)
        return forward_error(valid);
    auto roaming = known_folder(FOLDERID_RoamingAppData, "RoamingAppData");
    if (!roaming)
        return roaming;
    return *roaming / widen(identifier);
}

// Logs live in the local folder rather than the roaming one: "demo" gives
// <LocalAppData>\demo\logs.
Result<std::filesystem::path> app_log_dir(std::string_view identifier)
{
    if (auto valid = check_app_identifier(identifier); !valid)
        return forward_error(valid);
    auto local = known_folder(FOLDERID_LocalAppData, "LocalAppData");
    if (!local)
        return local;
    return *local / widen(identifier) / L"logs";
}

Result<std::filesystem::path> home_dir()
{
    return known_folder(FOLDERID_Profile, "Profile");
}

Result<std::filesystem::path> executable_path()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    // GetModuleFileNameW returns the buffer size when it truncates, so only a shorter length is a
    // whole path; the buffer doubles from MAX_PATH (260, 520, 1040, ...) and the loop gives up
    // when a buffer of 32768 or more is still too small.
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            return std::unexpected("GetModuleFileNameW failed: " + windows_error_text(::GetLastError()));
        if (length < buffer.size())
            return std::filesystem::path(std::wstring(buffer.data(), length));
        if (buffer.size() >= 32768)
            return std::unexpected(std::string("The executable path is too long"));
        buffer.resize(buffer.size() * 2);
    }
}

// Splits this process's command line with the shell's quoting rules and converts each word to
// UTF-8; if splitting fails the list is empty.
std::vector<std::string> process_arguments()
{
    int count = 0;
    LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int index = 0; words && index < count; ++index)
        arguments.push_back(narrow(words[index]));
    if (words)
        ::LocalFree(words);
    return arguments;
}

// The new process gets this process's command line unchanged, so its first word is the one this
// process was started with, even when `program` names another file.
Result<void> start_new_instance(std::optional<std::filesystem::path> const& program)
{
    auto program_file = program_to_start(program);
    if (!program_file)
        return forward_error(program_file);
    auto const& file = *program_file;
    // The same command line as this process; CreateProcessW may write into its copy.
    std::wstring command_line = ::GetCommandLineW();
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    // Handles are not inherited; both returned handles are closed right away, since the new
    // process is neither waited for nor tracked.
    if (!::CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return std::unexpected("Could not start " + narrow(file.wstring()) + ": " + windows_error_text(::GetLastError()));
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

} // namespace tavrel::shell
