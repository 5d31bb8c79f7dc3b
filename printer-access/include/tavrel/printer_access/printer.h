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

enum class PrinterErrorKind {
    Io,      // an operating-system input/output call failed; its own text is the message
    Spooler, // a spooler call failed; the message is fixed
};

struct PrinterError {
    std::string message;
    PrinterErrorKind kind { PrinterErrorKind::Spooler };
};

} // namespace tavrel::printer_access
