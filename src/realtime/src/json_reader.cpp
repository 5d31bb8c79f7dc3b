/*
 * Parses one complete JSON text into an nlohmann::json value by recursive descent, giving no value
 * on any syntax error or trailing content. read_common_json builds a Reader whose single cursor
 * every read method moves past what it consumed. A failure returns false up the call chain without
 * moving the cursor back, so the whole document fails. read_value picks the object, array, string,
 * literal or number reader from the first byte. Objects and arrays share read_items for their
 * comma-separated bodies and carry a nesting depth checked against max_depth. Strings are checked
 * while being copied: escapes are decoded, raw control bytes are refused and raw bytes from 0x80
 * up must form valid UTF-8.
 */
#include <tavrel/realtime/detail/json_reader.h>

#include <tavrel/base/json.h>
#include <tavrel/text/unicode.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace tavrel::realtime::detail {

namespace {

using nlohmann::json;

// This reader recurses; deeper texts go to base::parse_json, which refuses them, so both readers
// draw the line at the same depth.
constexpr int max_depth = static_cast<int>(base::max_json_depth);

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr auto plain_string_bytes = [] {
    std::array<bool, 256> plain {};
    // Only 0x20 to 0x7F can be plain, so control bytes and every byte from 0x80 up stay false and
    // make read_string stop and look at them.
    for (int byte = 0x20; byte < 0x80; ++byte)
        plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
}();

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

class Reader {
public:
    // The Reader keeps raw pointers into `text`, so the text must outlive it.
    explicit Reader(std::string_view text)
        : m_at(text.data())
        , m_end(text.data() + text.size())
    {
    }

    std::optional<json> read_document()
    {
        json value;
        skip_white_space();
        // Depth starts at 0 here; a top-level container is read at depth 1.
        if (!read_value(value, 0))
            return std::nullopt;
        skip_white_space();
        // Anything but white space after the value fails the document: for "1 2" the cursor stops
        // at '2'.
        if (m_at != m_end)
            return std::nullopt;
        return value;
    }

private:
    void skip_white_space()
    {
        // Only these four bytes count as white space; any other byte, such as a form feed, is left
        // in place and fails the parse.
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    bool next_is(char c) const { return m_at != m_end && *m_at == c; }

    bool read_value(json& out, int depth)
    {
        if (m_at == m_end)
            return false;
        switch (*m_at) {
        case '{':
            return read_object(out, depth + 1);
        case '[':
            return read_array(out, depth + 1);
        case '"': {
            std::string text;
            if (!read_string(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            return read_literal("true", out, true);
        case 'f':
            return read_literal("false", out, false);
        case 'n':
            return read_literal("null", out, nullptr);
        // Any other byte, such as a stray '}' or a letter, goes to read_number, which refuses a
        // start that is neither '-' nor a digit.
        default:
            return read_number(out);
        }
    }

    template<typename Value>
    bool read_literal(std::string_view literal, json& out, Value value)
    {
        // The whole literal must be present: "tru" at the end fails. "trueX" is accepted here, and
        // the 'X' then fails the enclosing read.
        if (!std::string_view(m_at, static_cast<std::size_t>(m_end - m_at)).starts_with(literal))
            return false;
        m_at += literal.size();
        out = value;
        return true;
    }

    bool read_object(json& out, int depth)
    {
        // With max_depth N, N nested containers are read and the (N+1)th is refused.
        if (depth > max_depth)
            return false;
        out = json::object();
        // A reference into `out`, so the lambda writes members in place with no copy of the
        // finished object.
        auto& members = out.get_ref<json::object_t&>();
        return read_items('}', [&] {
            // Keys must be strings, so {1:2} fails here.
            if (!next_is('"'))
                return false;
            std::string key;
            if (!read_string(key))
                return false;
            skip_white_space();
            if (!next_is(':'))
                return false;
            ++m_at;
            skip_white_space();
            // A repeated key keeps its last value, as in nlohmann's own reading.
            return read_value(members[std::move(key)], depth);
        });
    }

    bool read_array(json& out, int depth)
    {
        if (depth > max_depth)
            return false;
        out = json::array();
        auto& elements = out.get_ref<json::array_t&>();
        // emplace_back appends a null element, which read_value then fills in place.
        return read_items(']', [&] { return read_value(elements.emplace_back(), depth); });
    }

    // From the opening bracket to `close`: no item, or items separated by commas.
    template<typename ReadItem>
    bool read_items(char close, ReadItem read_item)
    {
        // Steps over the opening bracket; callers reach here only when the cursor is on it.
        ++m_at;
        skip_white_space();
        if (next_is(close)) {
            ++m_at;
            return true;
        }
        while (true) {
            if (!read_item())
                return false;
            skip_white_space();
            if (!next_is(','))
                break;
            // After a comma another item is required, so trailing commas fail: in "[1,]"
            // read_value meets ']' and read_number refuses it, and in {"a":1,} the key check
            // refuses '}'.
            ++m_at;
            skip_white_space();
        }
        if (!next_is(close))
            return false;
        ++m_at;
        return true;
    }

    // A string after its opening quote: runs of plain bytes are copied whole, non-ASCII runs
    // are copied when they are well-formed UTF-8.
    bool read_string(std::string& out)
    {
        // Steps over the opening quote, which read_value or read_object has already seen.
        ++m_at;
        while (true) {
            auto const* run = m_at;
            while (m_at != m_end && plain_string_bytes[static_cast<unsigned char>(*m_at)])
                ++m_at;
            out.append(run, m_at);
            // Text ending before the closing quote fails.
            if (m_at == m_end)
                return false;
            auto const byte = static_cast<unsigned char>(*m_at);
            if (byte == '"') {
                ++m_at;
                return true;
            }
            if (byte == '\\') {
                if (!read_escape(out))
                    return false;
                continue;
            }
            if (byte < 0x80)
                return false; // a control character
            auto const* wide = m_at;
            // A multi-byte UTF-8 sequence is made only of bytes from 0x80 up, so the whole run is
            // checked at once. For example, "é" is C3 A9, checked together.
            while (m_at != m_end && static_cast<unsigned char>(*m_at) >= 0x80)
                ++m_at;
            std::string_view const bytes(wide, static_cast<std::size_t>(m_at - wide));
            if (!text::is_valid_utf8(bytes))
                return false;
            out.append(bytes);
        }
    }

    bool read_escape(std::string& out)
    {
        ++m_at;
        if (m_at == m_end)
            return false;
        // The post-increment consumes the escape letter, so read_unicode_escape starts on the four
        // hex digits.
        switch (*m_at++) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            return read_unicode_escape(out);
        default:
            return false;
        }
    }

    // After "\u": one code unit, or a high and a low surrogate. A lone surrogate is an error.
    bool read_unicode_escape(std::string& out)
    {
        auto unit = read_hex4();
        // A low surrogate with no high surrogate before it is refused.
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF))
            return false;
        char32_t character = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u')
                return false;
            m_at += 2;
            auto low = read_hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF)
                return false;
            character = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        text::append_utf8(out, character);
        return true;
    }

    std::optional<char32_t> read_hex4()
    {
        // Needs four bytes left; digits are consumed as they are read.
        if (m_end - m_at < 4)
            return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char const c = *m_at++;
            // Each digit adds four bits: "00e9" gives 0x0, 0x0, 0x0E, 0xE9.
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<char32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    }

    // JSON's number grammar; integers become the 64-bit type nlohmann gives them (signed when
    // negative, unsigned otherwise), the rest a double. Integers that do not fit and doubles that
    // are not finite are left to nlohmann.
    bool read_number(json& out)
    {
        auto const* start = m_at;
        bool const negative = next_is('-');
        if (negative)
            ++m_at;
        // A leading zero takes no more digits: in "012" the number ends after '0' and the '1' then
        // fails the enclosing read.
        if (next_is('0')) {
            ++m_at;
        } else if (m_at != m_end && *m_at >= '1' && *m_at <= '9') {
            while (m_at != m_end && is_digit(*m_at))
                ++m_at;
        } else {
            // A lone "-", "+1" or ".5" fails here.
            return false;
        }
        bool integer = true;
        if (next_is('.')) {
            ++m_at;
            // At least one digit must follow the point or exponent, so "1." and "1e" fail.
            if (!read_digits())
                return false;
            integer = false;
        }
        if (next_is('e') || next_is('E')) {
            ++m_at;
            if (next_is('+') || next_is('-'))
                ++m_at;
            if (!read_digits())
                return false;
            integer = false;
        }

        // "-0" becomes a signed 0; from_chars reads the sign together with the digits.
        if (integer && negative)
            return convert<std::int64_t>(start, out);
        // A non-negative integer too large for 64 bits makes from_chars report out of range, and
        // the read fails.
        if (integer)
            return convert<std::uint64_t>(start, out);
        double value = 0;
        auto const [end, error] = std::from_chars(start, m_at, value);
        // An out-of-range or infinite value such as "1e400" is refused.
        if (error != std::errc {} || end != m_at || !std::isfinite(value))
            return false;
        out = value;
        return true;
    }

    template<typename Integer>
    bool convert(char const* start, json& out)
    {
        Integer value = 0;
        auto const [end, error] = std::from_chars(start, m_at, value);
        if (error != std::errc {} || end != m_at)
            return false;
        out = value;
        return true;
    }

    bool read_digits()
    {
        auto const* start = m_at;
        while (m_at != m_end && is_digit(*m_at))
            ++m_at;
        // True only if at least one digit was consumed.
        return m_at != start;
    }

    char const* m_at;
    char const* m_end;
};

} // namespace

// A fresh Reader per call, so no state carries over between texts.
std::optional<nlohmann::json> read_common_json(std::string_view text)
{
    return Reader(text).read_document();
}

} // namespace tavrel::realtime::detail
