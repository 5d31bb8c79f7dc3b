/*
 * Serializes the printers, in span order, as one compact JSON array text, each element built by
 * printer_access::to_json.
 */
#include <tavrel/commands/printers_json.h>

#include <nlohmann/json.hpp>

namespace tavrel::commands {

std::string printers_json(std::span<printer_access::Printer const> printers)
{
    auto list = nlohmann::ordered_json::array();
    for (auto const& printer : printers)
        list.push_back(printer_access::to_json(printer));
    // An indent of -1 gives compact output, and the replace handler substitutes U+FFFD for invalid
    // UTF-8 instead of throwing.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace tavrel::commands
