#pragma once

// Helpers of the text tests: text shown with escapes, so that a failing assertion on UTF-8 or
// UTF-16 reads the same on every terminal, and a table of conversions checked row by row.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tavrel::text::testing {

// UTF-8 bytes, with \xNN for each byte that is not printable ASCII.
inline std::string shown(std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        }
    }
    return out;
}

// UTF-16 units, with \uNNNN for each unit that is not printable ASCII.
inline std::string shown(std::u16string_view units)
{
    std::string out;
    for (char16_t unit : units) {
        if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char escape[7];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
            out += escape;
        }
    }
    return out;
}

// One row of a conversion table: the input and what the conversion must make of it.
template<typename From, typename To>
struct Conversion {
    From from;
    To to;
};

// Checks `convert` on every row; a failure names the row's input and what was being done.
template<typename Rows, typename Convert>
void expect_conversions(Rows const& rows, Convert convert, std::string_view doing)
{
    for (auto const& row : rows)
        EXPECT_EQ(shown(convert(row.from)), shown(row.to)) << doing << " " << shown(row.from);
}

} // namespace tavrel::text::testing
