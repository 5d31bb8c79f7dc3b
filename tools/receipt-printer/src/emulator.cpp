// The emulator serves every connection from one thread: a poll() loop over the listening socket,
// a wake-up pipe and each open connection. One thread keeps the job order obvious (a job is
// numbered when its loop iteration sees the end of its stream) and makes stopping simple: the
// destructor writes to the pipe, the loop returns, and the open connections close with it, idle
// or half-open ones included, without waiting for any peer.
//
// A job's files are written and the job stored before its connection is closed, so a sender that
// waits for the printer to close (as the CUPS socket backend does) finds the job already there.

#include <tavrel/receipt_printer/emulator.h>

#include <tavrel/escpos/decoder.h>
#include <tavrel/result/result.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

namespace tavrel::receipt_printer {

namespace {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_descriptor(std::exchange(other.m_descriptor, -1))
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        std::swap(m_descriptor, other.m_descriptor);
        return *this;
    }
    ~FileDescriptor()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }

    int get() const { return m_descriptor; }

private:
    int m_descriptor { -1 };
};

struct Connection {
    FileDescriptor socket;
    std::vector<std::uint8_t> bytes;
};

enum class ReadResult { more_to_come, ended };

std::string system_error(std::string_view what)
{
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// Takes everything the socket has now, up to `limit` bytes in all; a reset connection ends its
// job like a close does.
ReadResult read_available(Connection& connection, std::size_t limit)
{
    std::array<std::uint8_t, 64 * 1024> buffer;
    while (connection.bytes.size() < limit) {
        auto const wanted = std::min(buffer.size(), limit - connection.bytes.size());
        auto const received = ::recv(connection.socket.get(), buffer.data(), wanted, 0);
        if (received > 0) {
            connection.bytes.insert(connection.bytes.end(), buffer.begin(), buffer.begin() + received);
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadResult::more_to_come;
        return ReadResult::ended;
    }
    return ReadResult::more_to_come;
}

std::optional<std::string> write_bytes(std::filesystem::path const& path, std::vector<std::uint8_t> const& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        return fmt::format("cannot write {}", path.string());
    return std::nullopt;
}

} // namespace

struct Emulator::State {
    EmulatorOptions options;
    std::uint16_t port { 0 };
    FileDescriptor listener;
    FileDescriptor wake_reader;
    FileDescriptor wake_writer;
    std::thread thread;
    std::atomic<std::size_t> open_connections { 0 };
    std::atomic<std::size_t> accepted_connections { 0 };
    std::atomic<std::size_t> reset_connections { 0 };
    std::vector<FileDescriptor> held; // Behaviour::Hold: open, never read

    mutable std::mutex jobs_mutex;
    mutable std::condition_variable jobs_changed;
    std::vector<std::vector<std::uint8_t>> jobs;

    void serve();
    void accept_waiting(std::vector<Connection>& connections);
    void finish_job(std::vector<std::uint8_t> bytes);
    void write_capture_files(FinishedJob& finished, std::vector<std::uint8_t> const& bytes);
};

void Emulator::State::serve()
{
    std::vector<Connection> connections;
    std::vector<pollfd> watched;
    for (;;) {
        watched.clear();
        watched.push_back({ .fd = wake_reader.get(), .events = POLLIN });
        watched.push_back({ .fd = listener.get(), .events = POLLIN });
        for (auto const& connection : connections)
            watched.push_back({ .fd = connection.socket.get(), .events = POLLIN });

        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "receipt printer: %s\n", system_error("poll").c_str());
            std::abort();
        }
        if (watched[0].revents != 0)
            return;

        // Connections accepted now are appended after the ones just polled, which keeps the
        // indexes of `watched` and `connections` aligned for this round.
        std::size_t const polled = connections.size();
        if (watched[1].revents != 0)
            accept_waiting(connections);
        std::vector<bool> ended(polled, false);
        for (std::size_t index = 0; index < polled; ++index) {
            if (watched[index + 2].revents == 0)
                continue;
            // A printer that fails mid-job takes no more than its share before the reset.
            auto const limit = options.behaviour == Behaviour::ResetAfter ? options.reset_after : SIZE_MAX;
            auto const read = read_available(connections[index], limit);
            if (options.behaviour == Behaviour::ResetAfter && connections[index].bytes.size() >= options.reset_after) {
                // A zero linger time makes close() send a reset instead of an orderly end.
                linger const reset { .l_onoff = 1, .l_linger = 0 };
                ::setsockopt(connections[index].socket.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ++reset_connections;
                ended[index] = true;
            } else if (read == ReadResult::ended) {
                finish_job(std::move(connections[index].bytes));
                ended[index] = true;
            }
        }
        for (std::size_t index = polled; index-- > 0;) {
            if (ended[index])
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
        }
        open_connections = connections.size() + held.size();
    }
}

void Emulator::State::accept_waiting(std::vector<Connection>& connections)
{
    for (;;) {
        int const accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0)
            return; // none left (EAGAIN), or one that gave up before we got to it
        ++accepted_connections;
        if (options.behaviour == Behaviour::Hold)
            held.emplace_back(accepted);
        else
            connections.push_back({ FileDescriptor(accepted), {} });
    }
}

void Emulator::State::finish_job(std::vector<std::uint8_t> bytes)
{
    // Only this thread adds jobs, so the number read here is still right after the files are
    // written.
    FinishedJob finished { .size = bytes.size() };
    {
        std::lock_guard lock(jobs_mutex);
        finished.number = jobs.size() + 1;
    }
    if (options.capture_directory)
        write_capture_files(finished, bytes);
    {
        std::lock_guard lock(jobs_mutex);
        jobs.push_back(std::move(bytes));
    }
    jobs_changed.notify_all();
    if (options.on_job)
        options.on_job(finished);
}

void Emulator::State::write_capture_files(FinishedJob& finished, std::vector<std::uint8_t> const& bytes)
{
    auto const stem = *options.capture_directory / fmt::format("job-{:04}", finished.number);
    auto const capture_file = std::filesystem::path(stem).concat(".bin");
    if (auto problem = write_bytes(capture_file, bytes)) {
        finished.problem = std::move(problem);
        return;
    }
    finished.capture_file = capture_file;
    if (!options.write_png)
        return;

    auto const decoded = escpos::decode(bytes);
    if (!decoded) {
        finished.problem = fmt::format("{} does not decode: {}", capture_file.string(), decoded.error());
        return;
    }
    if (decoded->width == 0 || decoded->height == 0)
        return; // nothing to draw: a stream of commands without a raster
    auto const png_file = std::filesystem::path(stem).concat(".png");
    if (auto written = escpos::write_png(png_file, decoded->raster, decoded->width, decoded->height); !written)
        finished.problem = std::move(written.error());
}

Emulator::Emulator() = default;

Result<std::unique_ptr<Emulator>> Emulator::create(EmulatorOptions options)
{
    if (options.capture_directory) {
        std::error_code error;
        std::filesystem::create_directories(*options.capture_directory, error);
        if (error)
            return std::unexpected(fmt::format("cannot make {}: {}", options.capture_directory->string(), error.message()));
    }

    auto state = std::make_unique<State>();
    state->listener = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (state->listener.get() < 0)
        return std::unexpected(system_error("cannot make a socket"));
    // A restarted emulator takes its fixed port back at once, even with the old connections in
    // TIME_WAIT.
    int const reuse = 1;
    ::setsockopt(state->listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(state->listener.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) < 0
        || ::listen(state->listener.get(), SOMAXCONN) < 0)
        return std::unexpected(system_error(fmt::format("cannot listen on 127.0.0.1:{}", options.port)));
    socklen_t length = sizeof address;
    if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return std::unexpected(system_error("cannot read the listening port"));
    state->port = ntohs(address.sin_port);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) < 0)
        return std::unexpected(system_error("cannot make a pipe"));
    state->wake_reader = FileDescriptor(wake[0]);
    state->wake_writer = FileDescriptor(wake[1]);
    state->options = std::move(options);

    std::unique_ptr<Emulator> emulator(new Emulator());
    emulator->m_state = std::move(state);
    emulator->m_state->thread = std::thread([state = emulator->m_state.get()] { state->serve(); });
    return emulator;
}

std::unique_ptr<Emulator> Emulator::start(EmulatorOptions options)
{
    auto emulator = create(std::move(options));
    if (!emulator) {
        std::fprintf(stderr, "receipt printer: %s\n", emulator.error().c_str());
        std::abort();
    }
    return std::move(*emulator);
}

Emulator::~Emulator()
{
    if (!m_state->thread.joinable())
        return;
    char const stop = 's';
    while (::write(m_state->wake_writer.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    m_state->thread.join();
}

std::uint16_t Emulator::port() const
{
    return m_state->port;
}

std::string Emulator::device_uri() const
{
    return fmt::format("socket://127.0.0.1:{}", m_state->port);
}

std::vector<std::vector<std::uint8_t>> Emulator::jobs() const
{
    std::lock_guard lock(m_state->jobs_mutex);
    return m_state->jobs;
}

std::size_t Emulator::open_connections() const
{
    return m_state->open_connections;
}

std::size_t Emulator::accepted_connections() const
{
    return m_state->accepted_connections;
}

std::size_t Emulator::reset_connections() const
{
    return m_state->reset_connections;
}

bool Emulator::wait_for_jobs(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_state->jobs_mutex);
    return m_state->jobs_changed.wait_for(lock, limit, [&] { return m_state->jobs.size() >= count; });
}

} // namespace tavrel::receipt_printer
