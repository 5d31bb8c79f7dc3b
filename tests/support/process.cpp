/*
 * Starts test programs as child processes and remembers what is learned of them. start forks and
 * execs with a replaced environment, sending stdout and stderr to numbered files. wait_for and
 * running reap the child through eventually and cache its exit status, which signal and the
 * destructor check so that a reaped pid is never signalled. The other helpers build a child's
 * environment, make temporary folders, read files and shell output, and swap environment
 * variables.
 */
#include "process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <utility>
#include <unistd.h>

namespace tavrel::test {

ChildProcess ChildProcess::start(std::filesystem::path const& program, std::vector<std::string> const& arguments,
    std::map<std::string, std::string> const& environment, std::filesystem::path const& output_dir)
{
    ChildProcess child;
    // Counts children across the whole process so that each start gets its own pair of files: the
    // first child writes stdout-1.txt and stderr-1.txt, the second stdout-2.txt.
    static int counter = 0;
    ++counter;
    child.m_stdout = output_dir / ("stdout-" + std::to_string(counter) + ".txt");
    child.m_stderr = output_dir / ("stderr-" + std::to_string(counter) + ".txt");

    std::vector<std::string> argv_text { program.string() };
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_text;
    for (auto const& [key, value] : environment)
        env_text.push_back(key + "=" + value);

    std::vector<char*> argv;
    for (auto& text : argv_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_text)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = ::open(child.m_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(child.m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        // An exec that fails ends the child with 127, which wait_for reports as exited with code
        // 127.
        std::_Exit(127);
    }
    child.m_pid = pid;
    return child;
}

// Taking the pid and leaving -1 behind keeps the moved-from object's destructor from killing or
// waiting for the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_status(other.m_status)
    , m_stdout(std::move(other.m_stdout))
    , m_stderr(std::move(other.m_stderr))
{
}

ChildProcess::~ChildProcess()
{
    // Only a child not yet reaped is killed and waited for; once a status is stored, the pid may
    // already belong to another process.
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds limit)
{
    if (m_status)
        return m_status;
    // eventually repeats a non-blocking waitpid every 20 ms until the child has ended or limit
    // passes; with a limit of 0 it checks exactly once. The stored status answers every later call
    // without waiting again.
    eventually([&] {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done != m_pid)
            return false;
        if (WIFEXITED(status))
            m_status = ExitStatus { true, WEXITSTATUS(status) };
        else
            m_status = ExitStatus { false, WTERMSIG(status) };
        return true;
    },
        limit);
    return m_status;
}

void ChildProcess::signal(int signal_number)
{
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, signal_number);
}

bool ChildProcess::running()
{
    return !wait_for(std::chrono::milliseconds(0));
}

std::string ChildProcess::standard_output() const
{
    return read_file(m_stdout);
}

std::string ChildProcess::standard_error() const
{
    return read_file(m_stderr);
}

std::map<std::string, std::string> desktop_environment(std::map<std::string, std::string> extra)
{
    std::map<std::string, std::string> environment;
    // Only these variables pass from the test program, and only the ones it has set; each key of
    // extra is added or replaces an inherited value, so extra {LANG: C} overrides the inherited
    // LANG.
    for (char const* name : { "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "LANG", "XDG_RUNTIME_DIR",
             "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS" }) {
        if (char const* value = std::getenv(name))
            environment[name] = value;
    }
    for (auto& [key, value] : extra)
        environment[key] = value;
    return environment;
}

TemporaryFolder::TemporaryFolder()
{
    std::random_device random;
    auto base = std::filesystem::temp_directory_path();
    // The pid and a random number keep the folders of test programs running side by side apart;
    // create_directories throws when the folder cannot be made.
    m_path = base / ("tavrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(m_path);
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields no characters, so the result is an empty string.
    text << in.rdbuf();
    return text.str();
}

std::string command_output(std::string const& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t read = 0;
    // Reads until the command closes its output; pclose then waits for it, and its exit status is
    // not reported.
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, read);
    ::pclose(pipe);
    return output;
}

namespace {

void set_variable(char const* name, std::optional<std::string> const& value)
{
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

} // namespace

ScopedEnvironment::ScopedEnvironment(char const* name, std::optional<std::string> const& value)
    : m_name(name)
{
    // m_previous stays empty when the variable was unset, so the destructor unsets it again
    // instead of setting it to an empty value.
    if (char const* previous = std::getenv(name))
        m_previous = previous;
    set_variable(name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    set_variable(m_name, m_previous);
}

} // namespace tavrel::test
