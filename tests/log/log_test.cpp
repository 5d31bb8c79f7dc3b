/*
 * Tests the logger end to end through init, the level templates, write and shutdown, reading back
 * the file it creates and, through StdoutCapture, the bytes it writes to standard output. Each
 * test gets a fresh temporary root, and TearDown shuts the logger down, so no test inherits an
 * open logger or old files. Output is read back with split_lines and parse_line, whose pattern
 * accepts only one whole well-formed line, so torn, interleaved or unterminated lines fail.
 * Rotation is checked with a parameter table that measures sizes in lines of one fixed length.
 */
#include <tavrel/log/log.h>

#include <tavrel/log/detail/line.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Targets as the program's modules name them.
namespace target {
constexpr std::string_view auth = "tavrel_printer_client_lib::auth";
constexpr std::string_view jobs = "tavrel_printer_client_lib::jobs";
constexpr std::string_view realtime = "tavrel_printer_client_lib::realtime";
constexpr std::string_view lib = "tavrel_printer_client_lib";
}

namespace fs = std::filesystem;
namespace log = tavrel::log;

constexpr std::string_view file_name = "Tavrel Printer Client.log";

// A file that cannot be opened reads as an empty string, because the unopened buffer yields no
// characters.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(fs::path const& path, std::string const& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A final "\n" ends the last line without adding an empty one: "a\nb\n" gives {"a", "b"}. Empty
// text gives no lines, and "a\n\nb\n" gives an empty middle line that parse_line rejects.
std::vector<std::string> split_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto const end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start)); // an unterminated tail shows up as a bad line
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One whole line without its "\n": the timestamp, the level, the target, one space, the message.
std::regex const line_pattern(R"(^\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[([^\]]+)\] (.*)$)");

struct ParsedLine {
    std::string stamp;
    std::string level;
    std::string target;
    std::string message;
};

std::optional<ParsedLine> parse_line(std::string const& line)
{
    std::smatch match;
    if (!std::regex_match(line, match, line_pattern))
        return std::nullopt;
    // The first 22 characters are "[YYYY-MM-DD]" (12) plus "[HH:MM:SS]" (10), the same text
    // stamp_of builds in the time-zone test; groups 7 to 9 are the level, target and message.
    return ParsedLine { line.substr(0, 22), match[7], match[8], match[9] };
}

// Sends file descriptor 1 to a file for the life of the object, so that the test sees exactly
// what the program writes to its standard output.
class StdoutCapture {
public:
    // Flushing first sends C output buffered earlier to the real stdout rather than the file. dup
    // keeps the original descriptor so stop can restore it, and the file's own descriptor is
    // closed because fd 1 now refers to the file.
    explicit StdoutCapture(fs::path path)
        : path_(std::move(path))
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int const fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutCapture() { stop(); }

    // Flushing before dup2 lands buffered output in the file. Setting saved_ to -1 makes a second
    // call, such as the destructor's after an explicit stop, only reread the file, which each call
    // returns whole.
    std::string stop()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        return read_file(path_);
    }

private:
    fs::path path_;
    int saved_ { -1 };
};

class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The root's name holds the process id, suite and test, so concurrent runs do not share
        // folders. Parameterized names contain "/", which only nests the folder, and
        // create_directories makes every level.
        auto const* info = testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path()
            / ("tavrel-log-test-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // folder_ sits two levels below root_ and is not created here, so the tests can check that
        // init creates it.
        folder_ = root_ / "nested" / "logs";
    }

    void TearDown() override
    {
        // The logger is shut down before the folder is removed so it no longer holds the file, and
        // removal errors are ignored so TearDown itself never fails.
        log::shutdown();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // 5'242'880 is 5 × 1024 × 1024 bytes, far above anything these tests write unless a smaller
    // maximum is passed.
    log::Settings settings(std::uint64_t max_file_size = 5'242'880, bool to_stdout = false) const
    {
        log::Settings s;
        s.directory = folder_;
        s.file_name = std::string(file_name);
        s.max_file_size = max_file_size;
        s.to_stdout = to_stdout;
        return s;
    }

    void init(log::Settings const& s)
    {
        auto result = log::init(s);
        // A failed ASSERT in a helper returns only from the helper; the calling test records the
        // failure but keeps running.
        ASSERT_TRUE(result.has_value()) << "init failed: " << result.error();
    }

    fs::path log_file() const { return folder_ / file_name; }
    std::string log_text() const { return read_file(log_file()); }

    fs::path root_;
    fs::path folder_;
};

TEST_F(LogTest, WritesTheSameWholeLineToStdoutAndTheFile)
{
    StdoutCapture capture(root_ / "stdout");
    init(settings(5'242'880, true));
    log::info(target::jobs, "[print-jobs] job {} printed on {}", 42, "Kitchen");
    auto const out = capture.stop();

    ASSERT_TRUE(fs::is_directory(folder_)) << "init did not create " << folder_;
    auto const file = log_text();
    EXPECT_EQ(out, file) << "stdout and the file differ";
    // The ternary avoids back() on an empty string, which has no last character.
    ASSERT_EQ(file.size() > 0 ? file.back() : '?', '\n') << "got: " << file;
    auto const lines = split_lines(file);
    ASSERT_EQ(lines.size(), 1u) << "got: " << file;
    auto const parsed = parse_line(lines[0]);
    ASSERT_TRUE(parsed) << "not a log line: " << lines[0];
    EXPECT_EQ(parsed->level, "INFO");
    EXPECT_EQ(parsed->target, "tavrel_printer_client_lib::jobs");
    EXPECT_EQ(parsed->message, "[print-jobs] job 42 printed on Kitchen");
}

TEST_F(LogTest, WritesErrorWarnInfoAndDropsDebugAndTraceOnBothOutputs)
{
    StdoutCapture capture(root_ / "stdout");
    init(settings(5'242'880, true));
    // Info is enabled and Debug is not, so lines of the two lowest levels must not reach either
    // output.
    EXPECT_TRUE(log::enabled(log::Level::Info));
    EXPECT_FALSE(log::enabled(log::Level::Debug));

    log::error(target::auth, "[auth] e");
    log::warn(target::auth, "[auth] w");
    log::info(target::auth, "[auth] i");
    log::debug(target::auth, "[auth] d");
    log::trace(target::auth, "[auth] t");
    // Callers that bypass the templates are held to the same level.
    log::write(log::Level::Debug, target::auth, "[auth] direct debug");
    auto const out = capture.stop();

    // Both outputs are held to the same expected list, so a level dropped from only one of them
    // also fails.
    for (auto const& [output, text] : { std::pair { "stdout", out }, std::pair { "file", log_text() } }) {
        std::vector<std::string> got;
        for (auto const& line : split_lines(text)) {
            auto const parsed = parse_line(line);
            ASSERT_TRUE(parsed) << output << ": not a log line: " << line;
            got.push_back(parsed->level + " " + parsed->message);
        }
        std::vector<std::string> const expected { "ERROR [auth] e", "WARN [auth] w", "INFO [auth] i" };
        EXPECT_EQ(got, expected) << "in " << output;
    }
}

TEST_F(LogTest, TimestampIsUtcWhateverTheTimeZone)
{
    char const* old_tz = std::getenv("TZ");
    // The old TZ value is copied now, because the pointer from getenv may not stay valid after
    // setenv.
    std::optional<std::string> const saved_tz = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "Asia/Phnom_Penh", 1);
    ::tzset();

    // Builds the same 22-character "[date][time]" text as the start of a log line, in UTC or in
    // local time.
    auto stamp_of = [](std::time_t t, bool utc) {
        std::tm parts {};
        if (utc)
            ::gmtime_r(&t, &parts);
        else
            ::localtime_r(&t, &parts);
        char text[32];
        std::strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", &parts);
        return std::string(text);
    };

    init(settings());
    // The same clock as the logger's: time() may read a coarser clock that lags it.
    auto const before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    log::info(target::lib, "tick");
    auto const after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // The zone must really be in force here, or the test would not tell UTC from local time.
    auto const local_stamp = stamp_of(before, false);
    // Both stamps come from the same instant, so any difference can only come from the zone.
    auto const local_differs = local_stamp != stamp_of(before, true);

    // TZ is restored before any assertion, so the process environment returns to its old state
    // even when the test stops early.
    if (saved_tz)
        ::setenv("TZ", saved_tz->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    ASSERT_TRUE(local_differs) << "Asia/Phnom_Penh was not applied; is the time-zone database installed?";
    auto const lines = split_lines(log_text());
    ASSERT_EQ(lines.size(), 1u);
    auto const parsed = parse_line(lines[0]);
    ASSERT_TRUE(parsed) << "not a log line: " << lines[0];

    std::set<std::string> accepted;
    // Every UTC stamp from before to after inclusive is accepted, so a line written across a
    // second boundary, say before at 10:00:59 and after at 10:01:00, still matches one of the two.
    for (auto t = before; t <= after; ++t)
        accepted.insert(stamp_of(t, true));
    EXPECT_TRUE(accepted.contains(parsed->stamp))
        << "got " << parsed->stamp << ", expected the UTC time " << *accepted.begin() << " (local time was "
        << local_stamp << ")";
}

// Rotation is checked byte for byte. Every line written here has the same length L, so sizes are
// given in lines plus bytes, and the file's expected content is what was there before (when kept)
// followed by the kept lines in order.
struct Size {
    // A size is lines × L + bytes, and bytes may be negative: { 2, -1 } is 2L − 1.
    int lines;
    int bytes;
};

struct RotationCase {
    char const* name;
    std::optional<Size> existing; // a file present before init
    Size max;
    int lines_written;
    // Whether the pre-existing bytes are still at the start of the file at the end, rather than
    // the file having been begun anew.
    bool existing_kept;
    std::vector<int> kept_lines; // indices of the written lines that the file holds at the end
};

// GoogleTest uses this to show a row by its name in failure messages rather than as raw bytes.
void PrintTo(RotationCase const& row, std::ostream* out) { *out << row.name; }

class LogRotationTest : public LogTest, public testing::WithParamInterface<RotationCase> { };

// Three zero-padded digits give every index from 0 to 999 a message of the same length, hence
// every line the same length L.
std::string numbered_message(int index) { return fmt::format("line {:03}", index); }

std::size_t line_length()
{
    // The length, including the closing "\n", is taken from the epoch time point; it holds for the
    // times written during the test only because every timestamp field is fixed width.
    return log::detail::format_line({}, log::Level::Info, target::lib, numbered_message(0)).size();
}

TEST_P(LogRotationTest, KeepsOnlyTheCurrentFile)
{
    auto const& row = GetParam();
    auto const length = line_length();
    // With a line of L bytes, { 3, 1 } is 3L + 1 and { 0, 5 } is just 5 bytes.
    auto bytes = [&](Size size) { return static_cast<std::size_t>(size.lines * static_cast<int>(length) + size.bytes); };
    auto const max = bytes(row.max);

    std::string existing;
    if (row.existing) {
        fs::create_directories(folder_);
        // bytes − 1 'x' characters plus a newline make the file exactly that size; it is not a log
        // line, but it is compared byte for byte as the kept prefix.
        existing = std::string(bytes(*row.existing) - 1, 'x') + '\n';
        write_file(log_file(), existing);
    }

    init(settings(max));
    for (int i = 0; i < row.lines_written; ++i)
        log::info(target::lib, "{}", numbered_message(i));

    auto const text = log_text();
    auto const prefix = row.existing_kept ? existing : std::string();
    // The size is asserted before reading line by line, so the substr calls below stay in range.
    ASSERT_EQ(text.size(), prefix.size() + row.kept_lines.size() * length)
        << "max " << max << ", line length " << length << ", file:\n"
        << text;
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << "the earlier content was not kept";
    for (std::size_t k = 0; k < row.kept_lines.size(); ++k) {
        // The line is taken without its "\n", which the pattern's final ".*$" cannot match.
        auto const line = text.substr(prefix.size() + k * length, length - 1);
        auto const parsed = parse_line(line);
        ASSERT_TRUE(parsed) << "not a log line: " << line;
        EXPECT_EQ(parsed->message, numbered_message(row.kept_lines[k])) << "at kept line " << k;
    }

    std::vector<fs::path> files;
    // The folder must hold only the current file, so rotation keeps no renamed older copy beside
    // it.
    for (auto const& entry : fs::directory_iterator(folder_))
        files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<fs::path> { fs::path(file_name) }) << "an older file survived";
}

INSTANTIATE_TEST_SUITE_P(Log, LogRotationTest,
    testing::Values(
        RotationCase { "file_at_max_at_start_is_begun_anew", Size { 3, 0 }, { 3, 0 }, 0, false, {} },
        RotationCase { "file_past_max_at_start_is_begun_anew", Size { 3, 1 }, { 3, 0 }, 1, false, { 0 } },
        RotationCase { "file_below_max_at_start_is_appended_up_to_max", Size { 1, 0 }, { 3, 0 }, 2, true, { 0, 1 } },
        RotationCase { "existing_size_counts_as_written", Size { 2, 1 }, { 3, 0 }, 1, false, { 0 } },
        RotationCase { "line_reaching_exactly_max_is_kept", std::nullopt, { 3, 0 }, 3, false, { 0, 1, 2 } },
        RotationCase { "line_passing_max_starts_a_new_file", std::nullopt, { 3, 0 }, 4, false, { 3 } },
        RotationCase { "each_overflow_starts_anew", std::nullopt, { 3, 0 }, 7, false, { 6 } },
        RotationCase { "one_byte_short_of_room_starts_anew", std::nullopt, { 2, -1 }, 2, false, { 1 } },
        RotationCase { "line_longer_than_max_is_still_written", std::nullopt, { 0, 5 }, 2, false, { 1 } }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(LogTest, LinesFromManyThreadsStayWhole)
{
    // 8 × 250 = 2000 lines, each made distinct by its thread and index and padded with 40 copies
    // of that thread's letter, 'a' through 'h'.
    constexpr int thread_count = 8;
    constexpr int lines_per_thread = 250;

    StdoutCapture capture(root_ / "stdout");
    init(settings(5'242'880, true));
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < lines_per_thread; ++i)
                log::info(target::realtime, "[realtime] thread {} line {} {}", t, i, std::string(40, 'a' + t));
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto const out = capture.stop();

    for (auto const& [output, text] : { std::pair { "stdout", out }, std::pair { "file", log_text() } }) {
        // A set is used because threads may interleave in any order; only whole, parseable lines
        // and the absence of missing ones are checked.
        std::set<std::string> seen;
        for (auto const& line : split_lines(text)) {
            auto const parsed = parse_line(line);
            ASSERT_TRUE(parsed) << output << ": split or mixed line: " << line;
            seen.insert(parsed->message);
        }
        std::size_t missing = 0;
        for (int t = 0; t < thread_count; ++t)
            for (int i = 0; i < lines_per_thread; ++i)
                missing += !seen.contains(fmt::format("[realtime] thread {} line {} {}", t, i, std::string(40, 'a' + t)));
        EXPECT_EQ(missing, 0u) << output << ": lines lost, " << seen.size() << " distinct lines seen";
    }
}

TEST_F(LogTest, RotationUnderManyThreadsNeverPassesTheMaximum)
{
    // A ten-line maximum with 6 × 200 = 1200 lines forces many rotations while threads write
    // concurrently.
    auto const max = 10 * line_length();
    init(settings(max));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i)
                log::info(target::lib, "{}", numbered_message(i % 1000));
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto const text = log_text();
    // No line is longer than the maximum here, so a file past max can only come from a rotation
    // check racing with another writer.
    EXPECT_LE(text.size(), max);
    EXPECT_GT(text.size(), 0u);
    for (auto const& line : split_lines(text))
        ASSERT_TRUE(parse_line(line)) << "split or mixed line: " << line;
}

TEST_F(LogTest, InitFailsWithADescription)
{
    struct {
        char const* name;
        std::function<log::Settings()> prepare;
        std::string expected_start;
    } const cases[] = {
        { "folder under a regular file",
            [this] {
                // A regular file where a folder is needed makes creating the log folder fail.
                write_file(root_ / "blocker", "not a folder");
                auto s = settings();
                s.directory = root_ / "blocker" / "logs";
                return s;
            },
            "cannot create log folder \"" + (root_ / "blocker" / "logs").string() + "\": " },
        { "file name taken by a folder",
            [this] {
                // A folder at the log file's path lets the folder step succeed and makes opening
                // the file fail.
                fs::create_directories(log_file());
                return settings();
            },
            "cannot open log file \"" + log_file().string() + "\": " },
    };
    for (auto const& row : cases) {
        auto const result = log::init(row.prepare());
        ASSERT_FALSE(result.has_value()) << row.name << ": init succeeded";
        // The error must start with the fixed text and quoted path and go on past the ": " with
        // some reason.
        EXPECT_TRUE(result.error().starts_with(row.expected_start) && result.error().size() > row.expected_start.size())
            << row.name << ": got \"" << result.error() << "\", expected it to start with \"" << row.expected_start
            << "\" and give a reason";
        // A failed init must leave the logger disabled at every level, Error included.
        EXPECT_FALSE(log::enabled(log::Level::Error)) << row.name << ": lines enabled after a failed init";
    }
}

// Lines logged before the first init or after shutdown are dropped, and the second init appends to
// the file left by the first, which is far below its maximum.
TEST_F(LogTest, DropsLinesOutsideInitAndAppendsOnTheNextStart)
{
    StdoutCapture capture(root_ / "stdout");
    log::error(target::lib, "before init");
    init(settings(5'242'880, true));
    log::info(target::lib, "first run");
    log::shutdown();
    log::error(target::lib, "after shutdown");
    init(settings(5'242'880, true));
    log::info(target::lib, "second run");
    auto const out = capture.stop();

    for (auto const& [output, text] : { std::pair { "stdout", out }, std::pair { "file", log_text() } }) {
        std::vector<std::string> got;
        for (auto const& line : split_lines(text)) {
            auto const parsed = parse_line(line);
            ASSERT_TRUE(parsed) << output << ": not a log line: " << line;
            got.push_back(parsed->message);
        }
        EXPECT_EQ(got, (std::vector<std::string> { "first run", "second run" })) << "in " << output;
    }
}

} // namespace
