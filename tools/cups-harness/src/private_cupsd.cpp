#include <tavrel/test_cups/private_cupsd.h>

#include <cups/cups.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrel::test_cups {

namespace {

// The scheduler of this process, so that a failure stops it rather than leaving it behind.
std::atomic<pid_t> running_scheduler { -1 };

[[noreturn]] void fail(std::string const& what)
{
    std::cerr << "private cupsd: " << what << std::endl;
    if (pid_t pid = running_scheduler.exchange(-1); pid > 0)
        kill(pid, SIGTERM);
    std::abort();
}

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The argument vector of posix_spawn over `arguments`, which must outlive it.
std::vector<char*> argument_vector(std::vector<std::string> const& arguments)
{
    std::vector<char*> argv;
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Runs a program with the process's environment, its standard output and error collected into
// one text. The exit status is -1 when it could not be started or did not exit normally.
struct CommandResult {
    int status { -1 };
    std::string output;
};

CommandResult run(std::vector<std::string> const& arguments)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);

    auto argv = argument_vector(arguments);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);

    CommandResult result;
    char buffer[4096];
    ssize_t count;
    while ((count = read(pipe_ends[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR))
        if (count > 0)
            result.output.append(buffer, static_cast<std::size_t>(count));
    close(pipe_ends[0]);

    if (spawned != 0) {
        result.output = arguments[0] + ": " + std::strerror(spawned);
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

bool accepts_connections(std::filesystem::path const& socket_path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::string state_name(ipp_jstate_t state)
{
    switch (state) {
    case IPP_JSTATE_PENDING:
        return "pending";
    case IPP_JSTATE_HELD:
        return "held";
    case IPP_JSTATE_PROCESSING:
        return "processing";
    case IPP_JSTATE_STOPPED:
        return "stopped";
    case IPP_JSTATE_CANCELED:
        return "canceled";
    case IPP_JSTATE_ABORTED:
        return "aborted";
    case IPP_JSTATE_COMPLETED:
        return "completed";
    }
    return "unknown";
}

} // namespace

std::unique_ptr<PrivateCupsd> PrivateCupsd::start()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-cupsd.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        fail(std::string("mkdtemp: ") + std::strerror(errno));
    // The backends run as the scheduler's unprivileged user and must reach the folder.
    chmod(pattern.c_str(), 0755);
    std::unique_ptr<PrivateCupsd> cupsd(new PrivateCupsd(pattern));
    auto const& dir = cupsd->m_directory;

    // The configuration is the one the test scripts give their own scheduler.
    auto config = run({ "bash", "-c", "source \"$0\" && write_private_cupsd_config \"$1\"",
        TAVREL_CUPSD_SCRIPT, dir.string() });
    if (config.status != 0)
        fail("writing the configuration failed: " + config.output);
    cupsd->launch();
    // libcups reads the variable on each thread's first use, so every thread of this process
    // talks to this scheduler from now on.
    setenv("CUPS_SERVER", cupsd->socket_path().c_str(), 1);
    return cupsd;
}

void PrivateCupsd::launch()
{
    auto const& dir = m_directory;
    std::string conf = (dir / "etc/cupsd.conf").string();
    std::string files = (dir / "etc/cups-files.conf").string();
    std::vector<std::string> arguments { "cupsd", "-f", "-c", conf, "-s", files };
    auto argv = argument_vector(arguments);
    // The scheduler ends with the thread that started it, so that a process that is killed or
    // ends without its destructors (a test's child, a hung test stopped by CTest) leaves none
    // behind, nor the pipes and files it inherited.
    // Its own output goes to a file of its folder, so that it never holds the test's standard
    // output and error, which CTest reads to their end.
    int const output = open((dir / "log/cupsd-output").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int const nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output < 0 || nothing < 0)
        fail(std::string("open: ") + std::strerror(errno));
    pid_t const parent = getpid();
    pid_t const pid = fork();
    if (pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        dup2(nothing, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(output);
    close(nothing);
    m_pid = pid;
    running_scheduler = m_pid;

    for (int tries = 0; tries < 200; ++tries) {
        if (accepts_connections(socket_path()))
            return;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            running_scheduler = -1;
            fail("cupsd ended at start; its output and log:\n" + read_text(dir / "log/cupsd-output") + read_text(dir / "log/error_log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    fail("cupsd did not start listening; its log:\n" + read_text(dir / "log/error_log"));
}

void PrivateCupsd::stop()
{
    if (m_pid <= 0)
        return;
    running_scheduler = -1;
    // cupsd checks for SIGTERM between its polls: one that arrives just before it polls leaves
    // it asleep until its next timer, which may be minutes away. The signal is sent again until
    // it ends, and a scheduler that has not ended after ten seconds is killed.
    int status = 0;
    bool ended = false;
    for (int tries = 0; tries < 1000 && !ended; ++tries) {
        if (tries % 100 == 0)
            kill(m_pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
    }
    if (!ended) {
        std::cerr << "private cupsd: the scheduler did not end on SIGTERM; killed" << std::endl;
        kill(m_pid, SIGKILL);
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    }
    m_pid = -1;
    // The scheduler removes its socket as it ends; a socket file left behind would still be "a
    // scheduler" to a client that only looks for the file.
    std::error_code ignored;
    std::filesystem::remove(socket_path(), ignored);
}

void PrivateCupsd::restart()
{
    if (m_pid <= 0)
        launch();
}

PrivateCupsd::PrivateCupsd(std::filesystem::path directory)
    : m_directory(std::move(directory))
    , m_owner(getpid())
{
}

PrivateCupsd::~PrivateCupsd()
{
    // A child forked from the test program (an application under test that ends with exit())
    // runs this destructor too; only the process that started the scheduler may stop it.
    if (getpid() != m_owner)
        return;
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
}

std::filesystem::path const& PrivateCupsd::directory() const
{
    return m_directory;
}

std::filesystem::path PrivateCupsd::socket_path() const
{
    return m_directory / "cups.sock";
}

void PrivateCupsd::run_admin(std::initializer_list<std::string_view> arguments) const
{
    std::vector<std::string> command(arguments.begin(), arguments.end());
    auto result = run(command);
    if (result.status != 0) {
        std::string shown;
        for (auto const& argument : command)
            shown += argument + " ";
        fail(shown + "failed (" + std::to_string(result.status) + "): " + result.output);
    }
}

void PrivateCupsd::add_queue(std::string_view name, QueueOptions const& options)
{
    std::vector<std::string> command { "lpadmin", "-p", std::string(name), "-E", "-v", options.device_uri };
    if (options.ppd) {
        command.push_back("-P");
        command.push_back(options.ppd->string());
    }
    if (!options.info.empty()) {
        command.push_back("-D");
        command.push_back(options.info);
    }
    if (!options.location.empty()) {
        command.push_back("-L");
        command.push_back(options.location);
    }
    command.push_back("-o");
    command.push_back(options.shared ? "printer-is-shared=true" : "printer-is-shared=false");
    auto result = run(command);
    if (result.status != 0)
        fail("lpadmin -p " + std::string(name) + " failed: " + result.output);
}

void PrivateCupsd::remove_queue(std::string_view name)
{
    run_admin({ "lpadmin", "-x", name });
}

void PrivateCupsd::remove_all_queues()
{
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        if (!dests[i].instance)
            names.emplace_back(dests[i].name);
    cupsFreeDests(count, dests);
    for (auto const& name : names)
        remove_queue(name);
}

void PrivateCupsd::set_default(std::string_view name)
{
    run_admin({ "lpadmin", "-d", name });
}

void PrivateCupsd::pause(std::string_view name)
{
    run_admin({ "cupsdisable", name });
}

void PrivateCupsd::resume(std::string_view name)
{
    run_admin({ "cupsenable", name });
}

void PrivateCupsd::reject_jobs(std::string_view name)
{
    run_admin({ "cupsreject", name });
}

void PrivateCupsd::add_class(std::string_view name, std::string_view member)
{
    run_admin({ "lpadmin", "-p", member, "-c", name });
    run_admin({ "cupsenable", name });
    run_admin({ "cupsaccept", name });
}

void PrivateCupsd::cancel_job(std::uint32_t id)
{
    run_admin({ "cancel", std::to_string(id) });
}

std::optional<PrivateCupsd::Job> PrivateCupsd::job(std::uint32_t id) const
{
    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    std::optional<Job> found;
    for (int i = 0; i < count; ++i) {
        if (static_cast<std::uint32_t>(jobs[i].id) == id) {
            found = Job { id, jobs[i].title ? jobs[i].title : "", state_name(jobs[i].state) };
            break;
        }
    }
    cupsFreeJobs(count, jobs);
    return found;
}

std::optional<PrivateCupsd::Job> PrivateCupsd::wait_for_job_end(std::uint32_t id, std::chrono::milliseconds limit) const
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<Job> last;
    do {
        last = job(id);
        if (last && (last->state == "completed" || last->state == "canceled" || last->state == "aborted"))
            return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return last;
}

void write_pdf_passthrough_ppd(std::filesystem::path const& path, std::string_view model, int dpi)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string m(model);
    out << "*PPD-Adobe: \"4.3\"\n"
           "*FormatVersion: \"4.3\"\n"
           "*FileVersion: \"1.0\"\n"
           "*LanguageVersion: English\n"
           "*LanguageEncoding: ISOLatin1\n"
           "*PCFileName: \"TAVRELT.PPD\"\n"
           "*Manufacturer: \"Tavrel Test\"\n"
           "*Product: \"("
        << m << ")\"\n"
                "*ModelName: \""
        << m << "\"\n*ShortNickName: \"" << m << "\"\n*NickName: \"" << m
        << "\"\n"
           "*PSVersion: \"(3010.000) 0\"\n"
           "*LanguageLevel: \"3\"\n"
           "*ColorDevice: False\n"
           "*DefaultColorSpace: Gray\n"
           "*FileSystem: False\n"
           "*Throughput: \"1\"\n"
           "*LandscapeOrientation: Plus90\n"
           "*TTRasterizer: Type42\n"
           // No supply-level queries over SNMP: a loopback emulator does not answer them.
           "*cupsSNMPSupplies: False\n"
           // PDF goes to the device as it is, with no filter in between.
           "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 -\"\n"
           "*OpenUI *PageSize/Media Size: PickOne\n"
           "*OrderDependency: 10 AnySetup *PageSize\n"
           "*DefaultPageSize: A4\n"
           "*PageSize A4/A4: \"<</PageSize[595 842]/ImagingBBox null>>setpagedevice\"\n"
           "*CloseUI: *PageSize\n"
           "*OpenUI *PageRegion: PickOne\n"
           "*OrderDependency: 10 AnySetup *PageRegion\n"
           "*DefaultPageRegion: A4\n"
           "*PageRegion A4/A4: \"<</PageSize[595 842]/ImagingBBox null>>setpagedevice\"\n"
           "*CloseUI: *PageRegion\n"
           "*DefaultImageableArea: A4\n"
           "*ImageableArea A4/A4: \"0 0 595 842\"\n"
           "*DefaultPaperDimension: A4\n"
           "*PaperDimension A4/A4: \"595 842\"\n"
           "*OpenUI *Resolution/Resolution: PickOne\n"
           "*OrderDependency: 10 AnySetup *Resolution\n"
           "*DefaultResolution: "
        << dpi << "dpi\n*Resolution " << dpi << "dpi/" << dpi << " DPI: \"<</HWResolution[" << dpi << " " << dpi
        << "]>>setpagedevice\"\n"
           "*CloseUI: *Resolution\n"
           "*DefaultFont: Courier\n"
           "*Font Courier: Standard \"(002.004S)\" Standard ROM\n";
}

} // namespace tavrel::test_cups
