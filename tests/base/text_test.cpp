#include <tavrel/base/text.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tavrel::base;

// Bytes shown as \xNN where they are not printable ASCII, so that a failure is readable.
std::string shown(std::string_view bytes)
{
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters)
{
    struct Row {
        std::string_view text;
        std::string_view encoded;
    };
    Row const rows[] = {
        { "", "" },
        { "a b:", "a%20b%3A" },
        { "AZaz09-._~", "AZaz09-._~" },
        { "a+b=c&d/e?f#g%h", "a%2Bb%3Dc%26d%2Fe%3Ff%23g%25h" },
        { "\xC3\xA9", "%C3%A9" },
        { std::string_view("\0\x7F\xFF", 3), "%00%7F%FF" },
        { "!*'()", "%21%2A%27%28%29" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(percent_encode(row.text), row.encoded) << shown(row.text);
}

TEST(Utf8, RepairsEachMaximalIllFormedSubpart)
{
    struct Row {
        std::string_view bytes;
        std::string_view repaired; // "?" stands for U+FFFD here
    };
    Row const rows[] = {
        { "", "" },
        { "plain ASCII", "plain ASCII" },
        { "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" },
        { "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF" },       // U+10FFFF, the last code point
        { "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80" }, // around the surrogates
        { "\xF0\x9F\x98", "?" },                            // truncated at the end: one
        { "a\xF0\x9F\x98z", "a?z" },                        // truncated before ASCII: one
        { "\xC0\xAF", "??" },                               // overlong lead: two
        { "\xE0\x80\xAF", "???" },                          // overlong three-byte form
        { "\xF0\x80\x80\x80", "????" },                     // overlong four-byte form
        { "\x80", "?" },                                    // lone continuation byte
        { "\x80\xBF", "??" },
        { "\xED\xA0\x80", "???" },                          // a surrogate: three
        { "\xF4\x90\x80\x80", "????" },                     // above U+10FFFF
        { "\xF5\x80", "??" },
        { "\xFF", "?" },
        { "\xE2\x82", "?" },
        { "\xE2\x82\xE2\x82\xAC", "?\xE2\x82\xAC" },        // the breaking byte starts anew
        { "\xC3\xC3\xA9", "?\xC3\xA9" },
        { std::string_view("a\0b", 3), std::string_view("a\0b", 3) },
    };
    for (auto const& row : rows) {
        std::string expected;
        for (char c : row.repaired)
            expected += c == '?' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
        bool well_formed = expected == row.bytes;
        EXPECT_EQ(is_valid_utf8(row.bytes), well_formed) << shown(row.bytes);
        EXPECT_EQ(shown(to_valid_utf8(row.bytes)), shown(expected)) << "repairing " << shown(row.bytes);
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly)
{
    struct Row {
        std::string_view text;
        std::string_view trimmed;
    };
    Row const rows[] = {
        { "", "" },
        { " \t\n\v\f\r", "" },
        { "  a b  ", "a b" },
        { "\xC2\x85" "a" "\xC2\xA0", "a" },
        { "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "a" "\xE2\x80\xA8\xE2\x80\xA9", "a" },
        { "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80" "a" "\xE3\x80\x80", "a" },
        { "a\xE3\x80\x80" "b", "a\xE3\x80\x80" "b" },         // inside stays
        { "\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B" }, // U+200B is no white space
        { "\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a" },           // nor is the byte order mark
        { " \x80 ", "\x80" },                                 // ill-formed bytes are kept
        { "\xE3\x80 ", "\xE3\x80" },                          // a truncated U+3000 is none
        { "\xC2\xC2\xA0", "\xC2" },
        { "\xE2\x80\xE2\x80\x80 ", "\xE2\x80" },            // a whole U+2000 after a truncated one
    };
    for (auto const& row : rows)
        EXPECT_EQ(shown(trim(row.text)), shown(row.trimmed)) << "trimming " << shown(row.text);
}

} // namespace
