#pragma once

// The answer of get_printers, written straight as JSON text: no JSON value is built in between.

#include <tavrel/printer_access/printer.h>

#include <span>
#include <string>
#include <string_view>

namespace tavrel::commands {

// The printers as a JSON array of Printer objects in the given order, each with the members in
// the record's declared order; the same text as dumping printer_access::to_json of each, with
// ill-formed UTF-8 replaced by U+FFFD. No printers give "[]".
std::string printers_json(std::span<printer_access::Printer const> printers);

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped as the
// JSON library writes them, ill-formed UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

} // namespace tavrel::commands
