#pragma once

// The answer of get_printers.

#include <tavrel/printer_access/printer.h>

#include <span>
#include <string>

namespace tavrel::commands {

// The printers as a compact JSON array of printer_access::to_json of each, in the given order
// (each with the members in the record's declared order), ill-formed UTF-8 replaced by U+FFFD.
// No printers give "[]".
std::string printers_json(std::span<printer_access::Printer const> printers);

} // namespace tavrel::commands
