#pragma once

// Runs a program of ours as a child process for a test: its own environment, standard output and
// standard error captured to files, bounded waits.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::test {

struct ExitStatus {
    bool exited { false }; // ended by exit(); otherwise by a signal
    int code { 0 };        // exit code, or the signal number
};

class ChildProcess {
public:
    // `environment` replaces the child's whole environment.
    static ChildProcess start(std::filesystem::path const& program, std::vector<std::string> const& arguments,
        std::map<std::string, std::string> const& environment, std::filesystem::path const& output_dir);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess(); // kills a child that still runs

    pid_t pid() const { return m_pid; }
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    void signal(int signal_number);
    bool running();

    std::string standard_output() const;
    std::string standard_error() const;

private:
    ChildProcess() = default;
    pid_t m_pid { -1 };
    std::optional<ExitStatus> m_status;
    std::filesystem::path m_stdout;
    std::filesystem::path m_stderr;
};

// The variables a child needs to reach the test's display and session bus, plus `extra`.
std::map<std::string, std::string> desktop_environment(std::map<std::string, std::string> extra = {});

// Polls `condition` every few milliseconds until it holds or `limit` passes.
template<typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sets (or, with nothing, unsets) one environment variable while the guard lives, then puts the
// previous state back.
class ScopedEnvironment {
public:
    ScopedEnvironment(char const* name, std::optional<std::string> const& value);
    ~ScopedEnvironment();
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

private:
    char const* m_name;
    std::optional<std::string> m_previous;
};

// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string read_file(std::filesystem::path const& path);

// Runs a shell command and returns its standard output (for X11 tools such as xwininfo).
std::string command_output(std::string const& command);

} // namespace tavrel::test

#include <thread>

template<typename Condition>
bool tavrel::test::eventually(Condition condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}
