// The log facility is one spdlog logger with two sinks, standard output and our own keep-one file
// sink, both using our own line formatter. spdlog gives us the per-sink lock, so a line is written
// whole even when many threads log at once, and its error handler, so a failing disk never throws
// into the code that logs. What spdlog lacks is a logger whose target changes per line; the small
// subclass below passes the target in the record's logger-name field, which our formatter prints.
//
// The file keeps one generation only: it is deleted and begun anew when it already holds the
// maximum at start, or when the line about to be written would push it past the maximum. Nothing
// is moved aside. The file is flushed after every line, so a crash loses nothing already logged.

#include <tavrel/log/log.h>

#include <tavrel/log/detail/line.h>
#include <tavrel/result/result.h>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrel::log {

std::string_view level_text(Level level)
{
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    return "INFO";
}

namespace detail {

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
    std::string_view message)
{
    using namespace std::chrono;

    // Calendar arithmetic on the system clock is UTC by definition; no time-zone database or TZ
    // variable takes part.
    auto const seconds_since_epoch = floor<seconds>(time);
    auto const day = floor<days>(seconds_since_epoch);
    year_month_day const date { day };
    hh_mm_ss const clock { seconds_since_epoch - day };

    std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
        clock.minutes().count(), clock.seconds().count(), level_text(level), target);
    line.reserve(line.size() + message.size() + 1);
    line += message;
    line += '\n';
    return line;
}

} // namespace detail

namespace {

spdlog::level::level_enum to_spdlog(Level level)
{
    switch (level) {
    case Level::Error:
        return spdlog::level::err;
    case Level::Warn:
        return spdlog::level::warn;
    case Level::Info:
        return spdlog::level::info;
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Trace:
        return spdlog::level::trace;
    }
    return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
        return Level::Error;
    case spdlog::level::warn:
        return Level::Warn;
    case spdlog::level::debug:
        return Level::Debug;
    case spdlog::level::trace:
        return Level::Trace;
    default:
        return Level::Info;
    }
}

// A path as UTF-8 text for messages, without going through the narrow code page on Windows.
std::string display(std::filesystem::path const& path)
{
    auto const utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

class LineFormatter final : public spdlog::formatter {
public:
    void format(spdlog::details::log_msg const& record, spdlog::memory_buf_t& out) override
    {
        auto const line = detail::format_line(record.time, from_spdlog(record.level),
            std::string_view(record.logger_name.data(), record.logger_name.size()),
            std::string_view(record.payload.data(), record.payload.size()));
        out.append(line.data(), line.data() + line.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

class KeepOneFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static Result<std::shared_ptr<KeepOneFileSink>> create(std::filesystem::path path,
        std::uint64_t max_size)
    {
        auto sink = std::shared_ptr<KeepOneFileSink>(new KeepOneFileSink(std::move(path), max_size));
        if (auto opened = sink->open_at_start(); !opened)
            return forward_error(opened);
        return sink;
    }

protected:
    void sink_it_(spdlog::details::log_msg const& record) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(record, line);

        // A file lost to an earlier failed rotation is tried again on each line.
        if (!file_.is_open() || written_ + line.size() > max_size_) {
            if (auto begun = begin_anew(); !begun)
                throw spdlog::spdlog_ex(begun.error());
        }

        file_.write(line.data(), static_cast<std::streamsize>(line.size()));
        file_.flush();
        if (!file_)
            throw spdlog::spdlog_ex("cannot write log file \"" + display(path_) + "\"");
        written_ += line.size();
    }

    void flush_() override
    {
        if (file_.is_open())
            file_.flush();
    }

private:
    KeepOneFileSink(std::filesystem::path path, std::uint64_t max_size)
        : path_(std::move(path))
        , max_size_(max_size)
    {
        set_formatter(std::make_unique<LineFormatter>());
    }

    Result<void> open_at_start()
    {
        errno = 0;
        file_.open(path_, std::ios::out | std::ios::binary | std::ios::app);
        if (!file_.is_open())
            return std::unexpected(open_error());

        std::error_code error;
        auto const size = std::filesystem::file_size(path_, error);
        if (error)
            return std::unexpected("cannot open log file \"" + display(path_) + "\": " + error.message());
        if (size >= max_size_)
            return begin_anew();
        written_ = size;
        return {};
    }

    // Closes, deletes and reopens the file empty; nothing of the old file is kept.
    Result<void> begin_anew()
    {
        file_.close();
        file_.clear();
        written_ = 0;
        // Should the delete fail (on Windows another program may hold the file open), truncating
        // still leaves an empty file and no old lines.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        errno = 0;
        file_.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!file_.is_open())
            return std::unexpected(open_error());
        return {};
    }

    // The stream does not say why an open failed, but the C library call under it leaves errno.
    std::string open_error() const
    {
        auto const reason = errno != 0 ? std::generic_category().message(errno) : std::string("unknown error");
        return "cannot open log file \"" + display(path_) + "\": " + reason;
    }

    std::filesystem::path const path_;
    std::uint64_t const max_size_;
    std::ofstream file_;
    std::uint64_t written_ { 0 };
};

class TargetLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;

    void write(Level level, std::string_view target, std::string_view message)
    {
        auto const spdlog_level = to_spdlog(level);
        spdlog::details::log_msg record(spdlog::source_loc {}, spdlog::string_view_t(target.data(), target.size()),
            spdlog_level, spdlog::string_view_t(message.data(), message.size()));
        log_it_(record, should_log(spdlog_level), false);
    }
};

// No line is enabled until init() succeeds.
constexpr int no_level = -1;

std::atomic<int> current_max_level { no_level };
std::mutex current_logger_mutex;
std::shared_ptr<TargetLogger> current_logger; // guarded by current_logger_mutex

std::shared_ptr<TargetLogger> replace_logger(std::shared_ptr<TargetLogger> logger)
{
    std::lock_guard lock(current_logger_mutex);
    return std::exchange(current_logger, std::move(logger));
}

} // namespace

Result<void> init(Settings const& settings)
{
    if (settings.file_name.empty())
        return std::unexpected(std::string("log file name is empty"));

    std::error_code error;
    std::filesystem::create_directories(settings.directory, error);
    if (error)
        return std::unexpected("cannot create log folder \"" + display(settings.directory) + "\": " + error.message());

    auto file_sink = KeepOneFileSink::create(settings.directory / settings.file_name, settings.max_file_size);
    if (!file_sink)
        return forward_error(file_sink);

    std::vector<spdlog::sink_ptr> sinks;
    if (settings.to_stdout) {
        auto stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        stdout_sink->set_formatter(std::make_unique<LineFormatter>());
        sinks.push_back(std::move(stdout_sink));
    }
    sinks.push_back(std::move(*file_sink));

    auto logger = std::make_shared<TargetLogger>("tavrel", sinks.begin(), sinks.end());
    logger->set_level(to_spdlog(settings.max_level));

    current_max_level.store(no_level);
    auto previous = replace_logger(std::move(logger));
    current_max_level.store(static_cast<int>(settings.max_level));
    if (previous)
        previous->flush();
    return {};
}

void shutdown()
{
    current_max_level.store(no_level);
    if (auto previous = replace_logger(nullptr))
        previous->flush();
}

bool enabled(Level level)
{
    return static_cast<int>(level) <= current_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message)
{
    if (!enabled(level))
        return;
    std::shared_ptr<TargetLogger> logger;
    {
        std::lock_guard lock(current_logger_mutex);
        logger = current_logger;
    }
    if (logger)
        logger->write(level, target, message);
}

} // namespace tavrel::log
