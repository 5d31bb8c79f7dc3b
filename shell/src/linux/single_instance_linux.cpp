// One process per user and application on Linux: the first process listens on a Unix socket in
// the user's runtime folder ($XDG_RUNTIME_DIR, else a private folder under /tmp); a later process
// connects, sends its arguments and working directory as one JSON object, waits for the first
// to take them and ends. A lock file orders two processes that start at the same moment, and a
// socket file left by a process that died is replaced. Only processes of the same user are
// heard: the folder is the user's own and every peer's user id is checked.

#include <tavrel/result/result.h>
#include <tavrel/shell/plugins.h>

#include "app_core.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tavrel::shell {

namespace {

constexpr std::size_t message_limit = 1 << 20;
constexpr int hand_over_wait_ms = 5000;

std::string errno_text(std::string_view what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd { -1 };
};

// The folder of the socket: the runtime folder, which belongs to the user alone, or a folder of
// our own under /tmp that must be the user's and closed to others.
Result<std::filesystem::path> socket_folder()
{
    if (auto const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && std::filesystem::path(runtime).is_absolute())
        return std::filesystem::path(runtime);
    auto folder = std::filesystem::temp_directory_path() / ("tavrel-shell-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text("Could not create " + folder.string()));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(errno_text("Could not inspect " + folder.string()));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return std::unexpected(folder.string() + " is not a private folder of this user");
    return folder;
}

Result<sockaddr_un> socket_address(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected("The socket path " + text + " is too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        auto written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data.remove_prefix(std::size_t(written));
    }
    return true;
}

// Reads until the peer closes its side, the limit is passed or `wait_ms` passes without data.
std::optional<std::string> read_all(int fd, int wait_ms)
{
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd ready { fd, POLLIN, 0 };
        int polled = ::poll(&ready, 1, wait_ms);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return data;
        data.append(buffer, std::size_t(got));
        if (data.size() > message_limit)
            return std::nullopt;
    }
}

std::string current_directory()
{
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

// The later process's side: hands over and ends the process. Returns only when no first process
// answers on the socket.
void hand_over_if_running(sockaddr_un const& address)
{
    FileDescriptor peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer || ::connect(peer.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        return;
    auto message = nlohmann::json { { "args", process_arguments() }, { "cwd", current_directory() } }.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (write_all(peer.get(), message))
        ::shutdown(peer.get(), SHUT_WR);
    // The first process answers once it has taken the message; a first process that does not
    // answer in time still keeps the place: this one ends either way.
    (void)read_all(peer.get(), hand_over_wait_ms);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(0);
}

} // namespace

struct SingleInstancePlugin::Listener {
    std::filesystem::path socket_path;
    ino_t socket_inode { 0 };
    FileDescriptor socket;
    FileDescriptor wake_read;
    FileDescriptor wake_write;
    std::thread thread;

    void serve(std::weak_ptr<AppCore> app, Callback callback)
    {
        for (;;) {
            pollfd ready[2] = { { socket.get(), POLLIN, 0 }, { wake_read.get(), POLLIN, 0 } };
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (ready[1].revents)
                return;
            if (!(ready[0].revents & POLLIN))
                continue;
            FileDescriptor peer(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer)
                continue;
            ucred credentials {};
            socklen_t length = sizeof credentials;
            if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::getuid())
                continue;
            auto message = read_all(peer.get(), 2000);
            auto parsed = message ? nlohmann::json::parse(*message, nullptr, false) : nlohmann::json();
            if (!parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array() || !parsed.contains("cwd") || !parsed["cwd"].is_string())
                continue;
            std::vector<std::string> arguments;
            for (auto const& argument : parsed["args"]) {
                if (argument.is_string())
                    arguments.push_back(argument.get<std::string>());
            }
            auto core = app.lock();
            if (!core)
                return;
            core->run_on_main_thread([core, callback, arguments = std::move(arguments), cwd = parsed["cwd"].get<std::string>()]() mutable {
                if (callback)
                    callback(AppHandle(core), std::move(arguments), std::move(cwd));
            });
            (void)write_all(peer.get(), "ok");
        }
    }

    void stop()
    {
        if (thread.joinable()) {
            (void)!::write(wake_write.get(), "x", 1);
            thread.join();
        }
        // Remove the socket file only while it is still ours: a newer process may have replaced
        // it after this one stopped answering.
        struct stat info {};
        if (!socket_path.empty() && ::lstat(socket_path.c_str(), &info) == 0 && info.st_ino == socket_inode)
            ::unlink(socket_path.c_str());
        socket.reset();
    }
};

SingleInstancePlugin::SingleInstancePlugin(Callback callback)
    : m_callback(std::move(callback))
{
}

SingleInstancePlugin::~SingleInstancePlugin()
{
    if (m_listener)
        m_listener->stop();
}

Result<void> SingleInstancePlugin::setup(AppHandle const& app)
{
    auto identifier = app.context().identifier;
    if (auto valid = check_app_identifier(identifier); !valid)
        return forward_error(valid);
    auto folder = socket_folder();
    if (!folder)
        return forward_error(folder);
    auto socket_path = *folder / (identifier + ".instance");
    auto address = socket_address(socket_path);
    if (!address)
        return forward_error(address);

    // Held until this process listens, so that of two processes starting together one listens
    // and the other finds it.
    auto lock_path = *folder / (identifier + ".instance.lock");
    FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock)
        return std::unexpected(errno_text("Could not open " + lock_path.string()));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(errno_text("Could not lock " + lock_path.string()));
    }

    hand_over_if_running(*address);

    // Nobody answers: a socket file left there belongs to a process that has ended.
    ::unlink(socket_path.c_str());
    auto listener = std::make_unique<Listener>();
    listener->socket_path = socket_path;
    listener->socket = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener->socket)
        return std::unexpected(errno_text("Could not create the instance socket"));
    auto old_mask = ::umask(077);
    int bound = ::bind(listener->socket.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof *address);
    ::umask(old_mask);
    if (bound != 0 || ::listen(listener->socket.get(), 8) != 0)
        return std::unexpected(errno_text("Could not listen on " + socket_path.string()));
    struct stat info {};
    if (::lstat(socket_path.c_str(), &info) == 0)
        listener->socket_inode = info.st_ino;

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return std::unexpected(errno_text("Could not create a pipe"));
    listener->wake_read = FileDescriptor(wake[0]);
    listener->wake_write = FileDescriptor(wake[1]);
    listener->thread = std::thread([listener = listener.get(), app = std::weak_ptr<AppCore>(app.core()), callback = m_callback] {
        listener->serve(app, callback);
    });
    m_listener = std::move(listener);
    return {};
}

void SingleInstancePlugin::shutdown()
{
    if (m_listener)
        m_listener->stop();
    m_listener.reset();
}

} // namespace tavrel::shell
