#pragma once

// The program's one log facility. Every line goes to standard output and to one file, as
//   [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message
// with the time in UTC. The file keeps at most `max_file_size` bytes: a file that already holds
// that much at start, or that a pending line would push past it, is deleted and begun anew.
// Lines may come from any thread; each one is written whole.

#include <tavrel/result/result.h>

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::log {

enum class Level {
    Error,
    Warn,
    Info,
    Debug,
    Trace,
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_text(Level);

struct Settings {
    std::filesystem::path directory;
    std::string file_name;
    std::uint64_t max_file_size { 5'242'880 };
    Level max_level { Level::Info }; // lines above this level (more verbose) are dropped
    bool to_stdout { true };
};

// Creates the folder and opens `directory / file_name` for appending. The error describes what
// failed. Until init() succeeds, lines are dropped; a second init() replaces the first.
Result<void> init(Settings const& settings);

// Flushes and closes the file; later lines are dropped. For tests and orderly exits.
void shutdown();

// Whether a line of this level would be written now.
bool enabled(Level level);
// Writes one line. Line breaks inside `message` are written as "\n" and "\r" so that a line of
// the log is always one record.
void write(Level level, std::string_view target, std::string_view message);

template<typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(Level::Error))
        write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template<typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(Level::Warn))
        write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template<typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(Level::Info))
        write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template<typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(Level::Debug))
        write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}
template<typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(Level::Trace))
        write(Level::Trace, target, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace tavrel::log
