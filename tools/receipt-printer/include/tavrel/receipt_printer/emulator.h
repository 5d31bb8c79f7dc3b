#pragma once

// A receipt printer on a loopback AppSocket (raw TCP) port, as the CUPS socket backend and
// printers that speak port 9100 see one: every connection is one job, and every byte it carries
// is captured. A job ends when the sender closes its side; the emulator then closes its own.
// Connections may overlap; jobs are numbered in the order they end. All methods are thread-safe.

#include <tavrel/result/result.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::receipt_printer {

// What became of one job, for `EmulatorOptions::on_job`.
struct FinishedJob {
    std::size_t number { 0 }; // 1 for the first job to end
    std::size_t size { 0 };   // bytes received
    std::optional<std::filesystem::path> capture_file; // "…/job-0001.bin"; none without a capture directory
    std::optional<std::string> problem; // why a capture file or its image was not written
};

// How the emulated printer treats a connection.
enum class Behaviour {
    Print,      // reads the job to its end and keeps it
    Hold,       // takes the connection and never reads from it nor closes it: a printer that hangs
    ResetAfter, // reads `reset_after` bytes, then resets the connection: a printer that fails mid-job
};

struct EmulatorOptions {
    std::uint16_t port { 0 }; // 0: a free port
    Behaviour behaviour { Behaviour::Print };
    std::size_t reset_after { 0 }; // for Behaviour::ResetAfter; a reset job is not kept
    // When set, each job is also written there as "job-0001.bin", "job-0002.bin", ... (and, with
    // `write_png`, the decoded raster as "job-0001.png" when the job decodes and has an image).
    std::optional<std::filesystem::path> capture_directory;
    bool write_png { false };
    // Called on the emulator's thread once a job is stored and its files are written.
    std::function<void(FinishedJob const&)> on_job;
};

class Emulator {
public:
    // Listens on 127.0.0.1; fails with a text when the port cannot be had or the capture
    // directory cannot be made.
    static Result<std::unique_ptr<Emulator>> create(EmulatorOptions options = {});
    // As create(), but aborts with the message: for tests, which cannot go on without it.
    static std::unique_ptr<Emulator> start(EmulatorOptions options = {});
    ~Emulator(); // stops listening and closes every connection; jobs in flight end where they are

    Emulator(Emulator const&) = delete;
    Emulator& operator=(Emulator const&) = delete;

    std::uint16_t port() const;
    // "socket://127.0.0.1:<port>", the device URI of a CUPS queue that prints here.
    std::string device_uri() const;

    // The jobs finished so far, oldest first.
    std::vector<std::vector<std::uint8_t>> jobs() const;
    // The connections taken in whose job has not ended yet (held ones included).
    std::size_t open_connections() const;
    // Connections taken in so far, and connections reset by Behaviour::ResetAfter.
    std::size_t accepted_connections() const;
    std::size_t reset_connections() const;
    // Waits until `count` jobs have finished; false when `limit` passed first.
    bool wait_for_jobs(std::size_t count, std::chrono::milliseconds limit) const;

private:
    Emulator();
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace tavrel::receipt_printer
