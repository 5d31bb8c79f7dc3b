#include <tavrel/service_base/files.h>

#include <tavrel/service_base/random.h>
#include <tavrel/result/result.h>

#include "hex.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavrel::service_base {

namespace {

std::unexpected<std::string> os_error(int code)
{
    return std::unexpected(std::system_category().message(code));
}

// A name no other writer picks: the target's name behind a dot, so that listings hide it, and
// random hexadecimal digits.
std::filesystem::path temporary_name_for(std::filesystem::path const& path)
{
    std::string name = temporary_file_prefix(path.filename().string());
    for (auto byte : random_bytes<8>())
        detail::append_hex(name, byte, detail::HexCase::Lower);
    return path.parent_path() / name;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Makes the rename itself durable. A failure here changes nothing that a reader could see, so it
// is not reported.
void sync_folder(std::filesystem::path const& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::string temporary_file_prefix(std::string_view file_name)
{
    return "." + std::string(file_name) + ".tmp-";
}

std::optional<std::string> read_file_text(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt; // a folder fails here with EISDIR
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

Result<void> write_data_file(std::filesystem::path const& path, std::string_view text)
{
    auto temporary = temporary_name_for(path);
    int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return os_error(errno);

    int error = 0;
    if (!write_all(fd, text) || ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return os_error(error);
    }
    sync_folder(path.parent_path());
    return {};
}

Result<void> create_data_folder(std::filesystem::path const& folder)
{
    std::filesystem::path current;
    for (auto const& component : folder) {
        if (component.empty())
            continue; // the empty name after a trailing "/"
        current /= component;
        if (::mkdir(current.c_str(), 0700) == 0)
            continue;
        if (errno != EEXIST)
            return os_error(errno);
        // An existing name must be a folder (or a link to one) for the next step to succeed.
        struct stat status {};
        if (::stat(current.c_str(), &status) != 0)
            return os_error(errno);
        if (!S_ISDIR(status.st_mode))
            return os_error(ENOTDIR);
    }
    return {};
}

void remove_file_quietly(std::filesystem::path const& path)
{
    ::unlink(path.c_str());
}

} // namespace tavrel::service_base
