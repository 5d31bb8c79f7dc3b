/*
 * Writes the get_printers answer as compact JSON by hand. printers_json opens an array, and
 * append_printer writes each printer's members in a fixed order. Every text value passes through
 * append_json_string, which replaces ill-formed UTF-8 before append_escaped escapes it. Member
 * names are written without escaping, so they must be plain literals.
 */
#include <tavrel/commands/printers_json.h>

#include <tavrel/text/unicode.h>

namespace tavrel::commands {

namespace {

void append_escaped(std::string& out, std::string_view text)
{
    // Only the quote, the backslash and bytes below 0x20 are escaped; bytes of 0x80 and above are
    // copied as they are, so valid UTF-8 passes through unchanged.
    static constexpr char hex_digits[] = "0123456789abcdef";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex_digits[static_cast<unsigned char>(c) >> 4];
                out += hex_digits[static_cast<unsigned char>(c) & 0x0F];
            } else {
                out += c;
            }
        }
    }
}

// Every member except the first of an object is preceded by a comma, and the caller marks which
// one is first.
void append_member_name(std::string& out, std::string_view name, bool first = false)
{
    if (!first)
        out += ',';
    out += '"';
    out += name;
    out += "\":";
}

void append_text_member(std::string& out, std::string_view name, std::string_view value, bool first = false)
{
    append_member_name(out, name, first);
    append_json_string(out, value);
}

void append_printer(std::string& out, printer_access::Printer const& printer)
{
    out += '{';
    append_text_member(out, "name", printer.name, true);
    append_text_member(out, "systemName", printer.system_name);
    append_text_member(out, "driverName", printer.driver_name);
    append_text_member(out, "uri", printer.uri);
    append_text_member(out, "portName", printer.port_name);
    append_text_member(out, "processor", printer.processor);
    append_text_member(out, "dataType", printer.data_type);
    append_text_member(out, "description", printer.description);
    append_text_member(out, "location", printer.location);
    append_member_name(out, "isDefault");
    // Booleans are written as bare JSON literals, not as strings.
    out += printer.is_default ? "true" : "false";
    append_member_name(out, "isShared");
    out += printer.is_shared ? "true" : "false";
    // The state goes out as a string, using the text that state_text gives for it.
    append_text_member(out, "state", printer_access::state_text(printer.state));
    append_member_name(out, "stateReasons");
    out += '[';
    for (std::size_t i = 0; i < printer.state_reasons.size(); ++i) {
        if (i > 0)
            out += ',';
        append_json_string(out, printer.state_reasons[i]);
    }
    out += "]}";
}

} // namespace

void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    // Valid text is escaped directly, and only invalid text pays for a converted copy.
    if (text::is_valid_utf8(text))
        append_escaped(out, text);
    else
        append_escaped(out, text::to_valid_utf8(text));
    out += '"';
}

std::string printers_json(std::span<printer_access::Printer const> printers)
{
    std::string out = "[";
    // Commas go only between elements, so an empty span gives "[]".
    for (std::size_t i = 0; i < printers.size(); ++i) {
        if (i > 0)
            out += ',';
        append_printer(out, printers[i]);
    }
    out += ']';
    return out;
}

} // namespace tavrel::commands
