#pragma once

// The printer record every caller sees, the state rules that build it from spooler status bits,
// and the layer's error.
//
// Both backends describe a printer's condition as a set of Windows PRINTER_STATUS_ bits (the CUPS
// backend maps IPP printer states and state reasons onto them), so that the reasons and the one
// overall state come from the same table and rule on every platform.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::printer_access {

enum class PrinterState : std::uint8_t {
    Idle = 0,
    Offline = 1,
    Paused = 2,
    Printing = 3,
    Unknown = 4,
};

// "idle", "offline", "paused", "printing", "unknown".
std::string_view state_text(PrinterState state);

struct Printer {
    std::string name;
    std::string system_name; // the same value as `name`
    std::string driver_name;
    std::string uri;         // always empty
    std::string port_name;
    std::string processor;
    std::string data_type;
    std::string description;
    std::string location;
    std::vector<std::string> state_reasons; // never empty: ["none"] when no reason applies
    bool is_default { false };
    bool is_shared { false };
    PrinterState state { PrinterState::Unknown };

    bool operator==(Printer const&) const = default;
};

// The spooler's status bits (the Windows PRINTER_STATUS_ values).
namespace status {
inline constexpr std::uint32_t paused = 0x1;
inline constexpr std::uint32_t error = 0x2;
inline constexpr std::uint32_t pending_deletion = 0x4;
inline constexpr std::uint32_t paper_jam = 0x8;
inline constexpr std::uint32_t paper_out = 0x10;
inline constexpr std::uint32_t manual_feed = 0x20;
inline constexpr std::uint32_t paper_problem = 0x40;
inline constexpr std::uint32_t offline = 0x80;
inline constexpr std::uint32_t io_active = 0x100;
inline constexpr std::uint32_t busy = 0x200;
inline constexpr std::uint32_t printing = 0x400;
inline constexpr std::uint32_t output_bin_full = 0x800;
inline constexpr std::uint32_t not_available = 0x1000;
inline constexpr std::uint32_t waiting = 0x2000;
inline constexpr std::uint32_t processing = 0x4000;
inline constexpr std::uint32_t initializing = 0x8000;
inline constexpr std::uint32_t warming_up = 0x10000;
inline constexpr std::uint32_t toner_low = 0x20000;
inline constexpr std::uint32_t no_toner = 0x40000;
inline constexpr std::uint32_t page_punt = 0x80000;
inline constexpr std::uint32_t user_intervention = 0x100000;
inline constexpr std::uint32_t out_of_memory = 0x200000;
inline constexpr std::uint32_t door_open = 0x400000;
inline constexpr std::uint32_t server_unknown = 0x800000;
inline constexpr std::uint32_t power_save = 0x1000000;
}

// The texts of the state-reason table whose masks share a bit with `status_bits`, in table
// order; ["none"] when none does.
std::vector<std::string> state_reasons_from_status(std::uint32_t status_bits);

// The overall state from the status bits and the reasons built from them.
PrinterState state_from_status(std::uint32_t status_bits, std::span<std::string const> reasons);

// The JSON form: keys in the record's declared order ("name", "systemName", ... "stateReasons"),
// as the page receives it. Converted to nlohmann::json (a sorted map), the keys come in byte
// order, as the printer sync sends them.
nlohmann::ordered_json to_json(Printer const& printer);
nlohmann::json to_sorted_json(Printer const& printer);

// Where a job stands. A job counts as printed only when the print system says it is done; it has
// failed when the print system says it cannot print it (the printer or queue stopped, paused or
// offline, the job stopped, held, aborted or cancelled). Everything else is still waiting.
enum class JobState { Waiting, Printed, Failed };

struct JobProgress {
    JobState state { JobState::Waiting };
    // Why it failed, or what the print system last said of a job that still waits (may be empty):
    // the print system's own message where it has one, else its state reasons.
    std::string reason;
};

// The spooler's job status bits (the Windows JOB_STATUS_ values).
namespace job_status {
inline constexpr std::uint32_t paused = 0x1;
inline constexpr std::uint32_t error = 0x2;
inline constexpr std::uint32_t deleting = 0x4;
inline constexpr std::uint32_t spooling = 0x8;
inline constexpr std::uint32_t printing = 0x10;
inline constexpr std::uint32_t offline = 0x20;
inline constexpr std::uint32_t paper_out = 0x40;
inline constexpr std::uint32_t printed = 0x80;
inline constexpr std::uint32_t deleted = 0x100;
inline constexpr std::uint32_t blocked_devq = 0x200;
inline constexpr std::uint32_t user_intervention = 0x400;
inline constexpr std::uint32_t restart = 0x800;
inline constexpr std::uint32_t complete = 0x1000;
}

// What the Windows spooler says of a job: whether it still lists it, the job's status bits and
// status text (JOB_INFO_1W), and the status bits of its printer. The spooler drops a job once it
// has gone to the device, so a job it no longer lists has printed.
JobProgress job_progress_from_spooler(bool listed, std::uint32_t job_bits, std::string_view job_text,
    std::uint32_t printer_bits);

enum class PrinterErrorKind {
    Io,      // an operating-system input/output call failed; its own text is the message
    Spooler, // a spooler call failed; the message is fixed
};

struct PrinterError {
    std::string message;
    PrinterErrorKind kind { PrinterErrorKind::Spooler };
};

} // namespace tavrel::printer_access
