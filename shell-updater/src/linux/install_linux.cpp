// Installs an update on Linux by replacing the program file (the AppImage, or the executable).
// The new bytes go to a temporary file in the same folder, are flushed to disk and renamed over
// the old file, so that a crash leaves the old program or the new one, never a torn file, and
// a running process keeps its own, unlinked copy.

#include "install.h"

#include <tavrel/result/result.h>
#include <tavrel/shell/paths.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::shell::detail {

namespace {

std::unexpected<std::string> system_fault(int code)
{
    return std::unexpected(std::string(std::strerror(code)));
}

// The target's permission bits, with at least read and execute for everyone and write for the
// owner, so that the program stays startable.
mode_t installed_mode(std::filesystem::path const& target)
{
    struct stat info {};
    mode_t mode = 0755;
    if (::stat(target.c_str(), &info) == 0)
        mode |= info.st_mode & 07777;
    return mode;
}

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return system_fault(errno);
        }
        bytes.remove_prefix(std::size_t(written));
    }
    return {};
}

Result<void> write_and_replace(int fd, std::string const& temporary, std::filesystem::path const& target, std::string_view bytes)
{
    if (::fchmod(fd, installed_mode(target)) != 0)
        return system_fault(errno);
    if (auto written = write_all(fd, bytes); !written)
        return written;
    if (::fsync(fd) != 0)
        return system_fault(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return system_fault(errno);
    return {};
}

} // namespace

std::string_view platform_target_name()
{
    return "linux-x86_64";
}

Result<std::filesystem::path> default_install_target()
{
    // An AppImage runs from a mounted image; the file to replace is the image itself.
    if (auto const* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
        return std::filesystem::path(appimage);
    auto executable = executable_path();
    if (!executable)
        return forward_error(executable);
    return *executable;
}

Result<InstallEnd> install_update(InstallRequest const& request)
{
    auto folder = request.target.parent_path();
    if (folder.empty())
        folder = ".";
    std::string temporary = (folder / ("." + request.target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return system_fault(errno);

    auto replaced = write_and_replace(fd, temporary, request.target, request.bytes);
    ::close(fd);
    if (!replaced) {
        ::unlink(temporary.c_str());
        return forward_error(replaced);
    }
    // The rename itself is made durable by flushing the folder; a failure here changes nothing
    // about the installed file.
    if (int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
    return InstallEnd::replaced;
}

} // namespace tavrel::shell::detail
