/*
 * Runs a test scenario in a forked child and collects what it reports. run_in_child forks,
 * connects the child's report and standard error to two pipes, gives it XDG folders under a
 * temporary directory, and runs the body. The parent polls both pipes until each closes, or until
 * the child has ended and nothing more is ready. It then reaps the child and deletes the
 * directory. The other helpers build a context, an asset lookup and a loop time-out for the body
 * to use.
 */
#include "app_child.h"

#include <tavrel/shell/access.h>

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::test {

namespace {

// Delivered by alarm as SIGALRM, whose default action ends the child, covering hangs outside the
// GLib loop; it is longer than the loop limit so the loop's own time-out, with its report line,
// fires first.
constexpr unsigned child_time_limit_seconds = 90;
constexpr unsigned loop_time_limit_seconds = 60;

} // namespace

bool ChildOutcome::exited_with(int code) const
{
    // True only for a normal exit with that code; a child ended by a signal never matches.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string ChildOutcome::describe() const
{
    std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
        : WIFSIGNALED(status)           ? "signal " + std::to_string(WTERMSIG(status))
                                        : "status " + std::to_string(status);
    return how + "; report: " + report + "; stderr: " + error_output;
}

namespace {

// Where the child writes its report.
int g_report_fd = -1;

} // namespace

void write_report(std::string const& text)
{
    std::string_view rest = text;
    while (!rest.empty()) {
        auto written = ::write(g_report_fd, rest.data(), rest.size());
        // In the parent, where g_report_fd stays -1, the write fails and nothing is sent; a failed
        // or zero-length write drops the rest of the text.
        if (written <= 0)
            return;
        rest.remove_prefix(std::size_t(written));
    }
}

ChildOutcome run_in_child(std::function<void()> body, std::string data_home)
{
    // A private home for the web view's storage and cache.
    char folder[] = "/tmp/tavrel-shell-display-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    // Close-on-exec, so that only the child holds the write ends; its standard error is the one
    // that programs it starts inherit.
    int report[2], errors[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(errors[0]);
        ::dup2(errors[1], STDERR_FILENO);
        g_report_fd = report[1];
        ::alarm(child_time_limit_seconds);

        ::setenv("XDG_DATA_HOME", data_home.empty() ? (std::string(folder) + "/data").c_str() : data_home.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (std::string(folder) + "/cache").c_str(), 1);
        body();
        std::_Exit(99); // the body runs an App, which never returns
    }
    ::close(report[1]);
    ::close(errors[1]);

    // The outcome is complete when the child has ended and what it wrote has been read. A program
    // the child started (a scheduler, a browser) may hold its standard error for longer; it is
    // not waited for.
    ChildOutcome outcome;
    pollfd fds[2] = { { report[0], POLLIN, 0 }, { errors[0], POLLIN, 0 } };
    std::string* sinks[2] = { &outcome.report, &outcome.error_output };
    int open_pipes = 2;
    bool ended = false;
    while (open_pipes > 0) {
        if (!ended)
            ended = ::waitpid(child, &outcome.status, WNOHANG) == child;
        // Until the child has ended, poll waits up to 100 ms so waitpid is retried regularly;
        // afterwards a zero time-out only drains what is already buffered.
        int const polled = ::poll(fds, 2, ended ? 0 : 100);
        if (polled < 0 && errno != EINTR)
            break;
        if (polled == 0 && ended)
            break;
        if (polled <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is included so a closed write end leads to a read of zero, which marks that
            // pipe closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            auto got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            } else {
                sinks[i]->append(buffer, std::size_t(got));
            }
        }
    }
    for (int fd : { fds[0].fd, fds[1].fd })
        if (fd >= 0)
            ::close(fd);
    // When both pipes closed before waitpid saw the child end, a blocking wait reaps it and fills
    // the status.
    if (!ended)
        ::waitpid(child, &outcome.status, 0);
    std::error_code ignored;
    // Errors are ignored so a leftover file never turns the outcome into an exception.
    std::filesystem::remove_all(folder, ignored);
    return outcome;
}

shell::AssetLookup asset_table(std::map<std::string, std::string> files)
{
    // The map is moved into the lambda; each lookup copies the file's text into a new byte vector,
    // and an unknown path gives nullopt.
    return [files = std::move(files)](std::string_view path) -> std::optional<std::vector<std::byte>> {
        auto found = files.find(std::string(path));
        if (found == files.end())
            return std::nullopt;
        auto const* bytes = reinterpret_cast<std::byte const*>(found->second.data());
        return std::vector<std::byte>(bytes, bytes + found->second.size());
    };
}

shell::Context test_context(std::string url)
{
    shell::Context context;
    context.product_name = "Shell Test";
    context.version = "1.2.3";
    context.identifier = "biz.example.shelltest";
    context.package.name = "Shell Test Client";
    context.windows.push_back(shell::WindowConfig { .label = "main", .url = std::move(url), .title = "Shell test", .width = 800, .height = 780 });
    context.access_rights = shell::default_access_rights("main");
    return context;
}

shell::Context windowless_test_context()
{
    auto context = test_context();
    context.windows.clear();
    return context;
}

void build_and_run(shell::Builder& builder, shell::Context context)
{
    auto app = builder.build(std::move(context));
    if (!app)
        shell::fatal("build failed: " + app.error());
    app->run();
}

// Ends the child with code 3 when the scenario has not finished in time.
void arm_loop_time_limit(shell::AppHandle const& app)
{
    // The handle is copied to the heap because the callback runs long after the caller's reference
    // may be gone; GLib passes it back as data.
    g_timeout_add_seconds(
        loop_time_limit_seconds,
        [](gpointer data) -> gboolean {
            write_report("\n<timed out inside the loop>");
            static_cast<shell::AppHandle*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        },
        new shell::AppHandle(app));
}

} // namespace tavrel::test
