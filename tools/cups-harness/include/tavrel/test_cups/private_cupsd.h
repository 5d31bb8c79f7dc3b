#pragma once

// A private CUPS scheduler for tests and benchmarks: its own configuration, spool and state under
// one temporary folder, one local socket, no systemd, nothing shared with the machine's own CUPS.
//
// start() points the whole process at it (the CUPS_SERVER variable, which libcups reads on every
// thread), so it must run before the process starts threads that talk to CUPS. Queues are added
// and changed with the CUPS administration commands. The scheduler ends with the thread that
// started it (start it on the main thread), even when the process is killed; the destructor stops
// it earlier and removes the folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::test_cups {

struct QueueOptions {
    std::string device_uri;            // "socket://127.0.0.1:9100", "file:///dev/null", ...
    std::optional<std::filesystem::path> ppd; // a driver; none makes a raw queue
    std::string info;                  // printer-info ("" leaves it unset)
    std::string location;              // printer-location ("" leaves it unset)
    bool shared { false };
};

class PrivateCupsd {
public:
    // Aborts the test program with the scheduler's log when it cannot start: no test can go on.
    static std::unique_ptr<PrivateCupsd> start();
    ~PrivateCupsd();

    PrivateCupsd(PrivateCupsd const&) = delete;
    PrivateCupsd& operator=(PrivateCupsd const&) = delete;

    std::filesystem::path const& directory() const;
    std::filesystem::path socket_path() const;

    // Each aborts the test program with the command's output when it fails.
    void add_queue(std::string_view name, QueueOptions const& options);
    void remove_queue(std::string_view name);
    void remove_all_queues();
    void set_default(std::string_view name);
    void pause(std::string_view name);  // cupsdisable: stopped, reason "paused"
    void resume(std::string_view name); // cupsenable
    void reject_jobs(std::string_view name); // cupsreject: the queue refuses new jobs
    void add_class(std::string_view name, std::string_view member); // lpadmin -c, enabled and accepting
    void cancel_job(std::uint32_t id); // cancel, as a user would from outside the agent

    // Ends the scheduler (its socket goes with it) and starts it again in the same folder, with
    // the queues and jobs it had. On the thread that started it, like start().
    void stop();
    void restart();

    // Job states as `lpstat -W all -o` and `-l` list them, for checks on names and states.
    struct Job {
        std::uint32_t id { 0 };
        std::string name;  // job-name
        std::string state; // "pending", "processing", "completed", "aborted", "canceled", ...
    };
    // The job with that identifier as the scheduler reports it; none when it knows no such job.
    std::optional<Job> job(std::uint32_t id) const;
    // Waits until the job has reached a final state (completed, canceled or aborted).
    std::optional<Job> wait_for_job_end(std::uint32_t id, std::chrono::milliseconds limit) const;

private:
    explicit PrivateCupsd(std::filesystem::path directory);
    void launch();
    void run_admin(std::initializer_list<std::string_view> arguments) const;

    std::filesystem::path m_directory;
    int m_pid { -1 };
    int m_owner { -1 }; // the process that started the scheduler
};

// A minimal driver description for a driver queue whose make-and-model is `model`: it passes PDF
// through unchanged to the device, at `dpi` on an ISO A4 page by default. Written to `path`.
void write_pdf_passthrough_ppd(std::filesystem::path const& path, std::string_view model, int dpi);

} // namespace tavrel::test_cups
