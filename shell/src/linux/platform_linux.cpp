// Linux platform services of the shell: randomness, the per-user folders, the executable and the
// restart.

#include <tavrel/result/result.h>
#include <tavrel/shell/invoke_key.h>
#include <tavrel/shell/paths.h>

#include "backend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

// The environment is passed to posix_spawn so that the new instance inherits this process's
// variables.
extern char** environ;

namespace tavrel::shell {

namespace {

std::string system_error_text(int code)
{
    return std::strerror(code);
}

} // namespace

// getrandom may fill fewer bytes than asked, so the loop continues from the offset already filled
// and retries on EINTR; an empty span succeeds without any call.
Result<void> os_random_bytes(std::span<std::uint8_t> out)
{
    std::size_t filled = 0;
    while (filled < out.size()) {
        auto got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected("getrandom failed: " + system_error_text(errno));
        }
        filled += std::size_t(got);
    }
    return {};
}

Result<std::filesystem::path> home_dir()
{
    // An empty HOME counts as unset. If the 16384-byte buffer is too small for the password entry,
    // getpwuid_r fails and the error below is returned.
    if (auto const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::unexpected(std::string("Could not find the home directory"));
}

// With XDG_DATA_HOME unset and HOME=/home/u, identifier "app" gives /home/u/.local/share/app.
Result<std::filesystem::path> app_data_dir(std::string_view identifier)
{
    if (auto valid = check_app_identifier(identifier); !valid)
        return forward_error(valid);
    if (auto const* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home) {
        std::filesystem::path base(data_home);
        // XDG ignores a relative value.
        if (base.is_absolute())
            return base / identifier;
    }
    auto home = home_dir();
    if (!home)
        return forward_error(home);
    return *home / ".local" / "share" / identifier;
}

// An invalid identifier or a missing home directory passes through unchanged; otherwise, for
// example, /home/u/.local/share/app/logs.
Result<std::filesystem::path> app_log_dir(std::string_view identifier)
{
    auto data = app_data_dir(identifier);
    if (!data)
        return data;
    return *data / "logs";
}

Result<std::filesystem::path> executable_path()
{
    std::error_code error;
    // /proc/self/exe is a link to the running binary, so this needs /proc to be mounted.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected("Could not read the executable path: " + error.message());
    return path;
}

std::vector<std::string> process_arguments()
{
    // Every argument ends with a NUL, so "a\0\0b\0" splits into "a", "" and "b", and the last NUL
    // ends the loop with no extra entry; an unreadable file gives no arguments.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string command_line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < command_line.size();) {
        auto end = command_line.find('\0', start);
        if (end == std::string::npos)
            end = command_line.size();
        arguments.emplace_back(command_line.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

Result<void> start_new_instance(std::optional<std::filesystem::path> const& program)
{
    auto program_file = program_to_start(program);
    if (!program_file)
        return forward_error(program_file);
    auto const& file = *program_file;

    // The new instance gets this process's own arguments, argv[0] included; only if none could be
    // read does the program path stand in as argv[0].
    auto arguments = process_arguments();
    if (arguments.empty())
        arguments.push_back(file.string());

    // argv points into the strings of `arguments`, which must stay unchanged until posix_spawn
    // returns; the list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    // posix_spawn returns its error number instead of setting errno, and the child is never waited
    // for.
    if (int failed = ::posix_spawn(&child, file.c_str(), nullptr, nullptr, argv.data(), environ); failed != 0)
        return std::unexpected("Could not start " + file.string() + ": " + system_error_text(failed));
    return {};
}

} // namespace tavrel::shell
