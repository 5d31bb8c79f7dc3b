#include "private_display.h"

#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavrel::test {

namespace {

using namespace std::chrono_literals;

// Long enough for a server started on a machine busy with a sanitizer build and test run.
constexpr auto start_limit = 60s;

// The screen the tests' windows are laid out for.
constexpr char const* screen = "1280x1024x24";

[[noreturn]] void fail(std::string const& what)
{
    std::cerr << "private display: " << what << std::endl;
    std::abort();
}

// The program's file on $PATH, found before the fork so that the child only execs.
std::filesystem::path program_on_path(std::string const& name)
{
    char const* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    fail(name + " is not on PATH (install the xvfb package)");
}

// The server's first line on its display-number pipe, or nothing when the pipe closed or the
// time ran out first.
std::optional<std::string> read_display_number(int fd)
{
    std::string text;
    auto const deadline = std::chrono::steady_clock::now() + start_limit;
    while (text.find('\n') == std::string::npos) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return std::nullopt;
        pollfd ready { fd, POLLIN, 0 };
        int const polled = ::poll(&ready, 1, int(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        char buffer[64];
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        text.append(buffer, std::size_t(got));
    }
    text.resize(text.find('\n'));
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return text;
}

} // namespace

std::unique_ptr<PrivateDisplay> PrivateDisplay::start()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-display.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        fail(std::string("mkdtemp: ") + std::strerror(errno));
    std::unique_ptr<PrivateDisplay> display(new PrivateDisplay(pattern));
    auto const runtime = display->runtime_dir();
    if (::mkdir(runtime.c_str(), 0700) != 0)
        fail("mkdir " + runtime.string() + ": " + std::strerror(errno));

    // Everything the child needs is made before the fork: between fork and exec it only calls
    // what is safe in a process that may have had threads.
    auto const server = program_on_path("Xvfb").string();
    auto const log = display->m_folder / "xvfb.log";
    // Without -noreset the server resets whenever its last client leaves, and a test's next
    // child, connecting meanwhile, is refused.
    std::vector<std::string> arguments { server, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset" };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int number_pipe[2];
    if (::pipe2(number_pipe, O_CLOEXEC) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    int const output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int const nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output < 0 || nothing < 0)
        fail(std::string("open: ") + std::strerror(errno));

    pid_t const parent = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The server ends with the thread that started it, so that a killed test program leaves
        // no server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        if (number_pipe[1] == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(number_pipe[1], 3);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    display->m_pid = pid;
    ::close(number_pipe[1]);
    ::close(output);
    ::close(nothing);

    auto const number = read_display_number(number_pipe[0]);
    ::close(number_pipe[0]);
    if (!number) {
        int status = 0;
        bool const ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (ended)
            display->m_pid = -1;
        fail(std::string(ended ? "Xvfb ended at start" : "Xvfb named no display in time") + "; its output:\n" + read_file(log));
    }
    display->m_name = ":" + *number;
    ::setenv("DISPLAY", display->m_name.c_str(), 1);
    ::unsetenv("XAUTHORITY");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    return display;
}

PrivateDisplay::PrivateDisplay(std::filesystem::path folder)
    : m_folder(std::move(folder))
    , m_owner(::getpid())
{
}

PrivateDisplay::~PrivateDisplay()
{
    // A child forked from the test program that ends with exit() runs this destructor too; only
    // the process that started the server may stop it.
    if (::getpid() != m_owner)
        return;
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

} // namespace tavrel::test
