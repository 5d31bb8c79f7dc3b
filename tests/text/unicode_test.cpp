#include <tavrel/text/unicode.h>

#include "conversions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace tavrel::text;
using tavrel::text::testing::Conversion;
using tavrel::text::testing::expect_conversions;
using tavrel::text::testing::shown;

using TextConversion = Conversion<std::string_view, std::string_view>;

std::string code_point_name(char32_t character)
{
    char name[12];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(character));
    return name;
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

TEST(Utf8, DecodesOneCharacterOrOneIllFormedSubpartAtATime)
{
    struct Row {
        std::string_view bytes;
        std::size_t at;
        char32_t character;
        std::size_t length;
    };
    Row const rows[] = {
        { "a", 0, U'a', 1 },
        { std::string_view("\0", 1), 0, 0, 1 },
        { "x\xC3\xA9", 1, 0xE9, 2 },
        { "\xE2\x82\xAC", 0, 0x20AC, 3 },
        { "\xF0\x9F\x98\x80", 0, 0x1F600, 4 },
        { "\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4 },
        { "\xF0\x9F\x98" "a", 0, 0xFFFD, 3 },  // the subpart ends before the breaking byte
        { "\xE0\x80\xAF", 0, 0xFFFD, 1 },
        { "\xED\xA0\x80", 0, 0xFFFD, 1 },
        { "\xC3\xA9\x80", 2, 0xFFFD, 1 },
        { "\xF4\x90\x80\x80", 0, 0xFFFD, 1 },
    };
    for (auto const& row : rows) {
        auto decoded = decode_utf8(row.bytes, row.at);
        EXPECT_EQ(code_point_name(decoded.character), code_point_name(row.character))
            << "decoding " << shown(row.bytes) << " at " << row.at;
        EXPECT_EQ(decoded.length, row.length) << "decoding " << shown(row.bytes) << " at " << row.at;
    }
}

TEST(Utf8, EveryScalarValueRoundTripsAndNothingElseIsWritten)
{
    for (char32_t character = 0; character <= 0x10FFFF; ++character) {
        if (character >= 0xD800 && character <= 0xDFFF)
            continue;
        std::string encoded;
        append_utf8(encoded, character);
        auto expected_length = character < 0x80 ? 1u : character < 0x800 ? 2u : character < 0x10000 ? 3u : 4u;
        auto decoded = decode_utf8(encoded, 0);
        ASSERT_EQ(encoded.size(), expected_length) << code_point_name(character) << " as " << shown(encoded);
        ASSERT_EQ(code_point_name(decoded.character), code_point_name(character)) << "from " << shown(encoded);
        ASSERT_EQ(decoded.length, expected_length) << code_point_name(character);
    }
    for (char32_t not_scalar : { char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000), char32_t(0xFFFFFFFF) }) {
        std::string encoded;
        append_utf8(encoded, not_scalar);
        EXPECT_EQ(shown(encoded), shown("\xEF\xBF\xBD")) << code_point_name(not_scalar);
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly)
{
    TextConversion const rows[] = {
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
    expect_conversions(rows, trim, "trimming");
}

TEST(WhiteSpace, IsExactlyTheWhiteSpaceProperty)
{
    char32_t const white_space[] = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
        0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    for (char32_t character : white_space)
        EXPECT_TRUE(is_white_space(character)) << code_point_name(character);
    // Separators by other properties that White_Space leaves out: information separators, the
    // Mongolian vowel separator (no longer white space since Unicode 6.3), zero-width characters.
    char32_t const not_white_space[] = { 0x0000, 0x0008, 0x000E, 0x001C, 0x001F, 0x0021, U'a', 0x0084, 0x00A1,
        0x180E, 0x200B, 0x200D, 0x2060, 0xFEFF, 0x3001, 0x10FFFF };
    for (char32_t character : not_white_space)
        EXPECT_FALSE(is_white_space(character)) << code_point_name(character);
}

TEST(LowerCase, MapsEveryCharacterByItsFullLowerCaseMapping)
{
    TextConversion const rows[] = {
        { "", "" },
        { "Hello, World! 123 @[`{", "hello, world! 123 @[`{" },
        { "ÀÉÎÕÜÞÐ × ß ÿ", "àéîõüþð × ß ÿ" },                    // U+00D7 sits among capitals
        { "ĀāĮįĲŸŹ", "āāįįĳÿź" },                               // alternating pairs, U+0178 far away
        { "\u0131", "\u0131" },                                   // dotless i stays
        { "İstanbul", "i\u0307stanbul" },                         // U+0130 becomes two characters
        { "\u1E9E", "ß" },                                        // capital sharp s
        { "ȺȾ", "ⱥⱦ" },                                           // two bytes become three
        { "ⱯⱭ", "ɐɑ" },                                           // three bytes become two
        { "ПРИВЕТ, Ёж ЀЏ", "привет, ёж ѐџ" },
        { "ԱՐԵՎ", "արեվ" },
        { "\U00010400\U00010427", "\U00010428\U0001044F" },       // Deseret, outside the BMP
        { "\u212A\u2126\u212B", "k\u03C9\u00E5" },                // Kelvin, Ohm and Angstrom signs
        { "\u01C4\u01C5\u01C8\u01CB\u01F2", "\u01C6\u01C6\u01C9\u01CC\u01F3" }, // title-case digraphs
        { "\u1F88\u1FBC", "\u1F80\u1FB3" },                       // Greek title-case with ypogegrammeni
        { "ⅫⒶ", "ⅻⓐ" },                                           // numbers and symbols with case
        { "漢字 😀 ١٢٣", "漢字 😀 ١٢٣" },                         // uncased characters stay
        { "A\xC0" "B", "a\xEF\xBF\xBD" "b" },         // ill-formed input reads as U+FFFD
        { "\xED\xA0\x80Z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz" },
        { "\xF0\x90\x90", "\xEF\xBF\xBD" },                       // a truncated Deseret capital
    };
    expect_conversions(rows, to_lower_case, "lower-casing");
}

TEST(LowerCase, CapitalSigmaIsFinalOnlyAfterACasedLetterAndBeforeNone)
{
    TextConversion const rows[] = {
        { "ΟΔΥΣΣΕΥΣ", "οδυσσευς" },      // inside a word σ, at its end ς
        { "ΣΑΣ ΣΑΣ", "σας σας" },         // at a word's start σ
        { "Σ", "σ" },                     // alone: nothing cased before it
        { "ΑΣ.", "ας." },
        { "ΑΣ1", "ας1" },                 // a digit is not cased
        { "1Σ", "1σ" },
        { "Α'Σ", "α'ς" },                 // case-ignorable characters are skipped before it ...
        { "ΑΣ'Α", "ασ'α" },               // ... and after it
        { "ΑΣ\u0301", "ας\u0301" },       // a combining mark at the end changes nothing
        { "Α\u0301\u0301Σ Ω", "α\u0301\u0301ς ω" },
        { "aΣ", "aς" },                   // any cased letter counts, Greek or not
        { "ΑΣb", "ασb" },
        { "\u02B0Σ", "\u02B0σ" },               // a modifier letter is case-ignorable even though cased
        { "ΑΣΣ", "ασς" },
        { "ΑΣ\xFF", "ας\xEF\xBF\xBD" },   // U+FFFD is not cased
        { "\xFFΣ", "\xEF\xBF\xBDσ" },
        { "σΣ", "σς" },                   // a small sigma is cased too
    };
    expect_conversions(rows, to_lower_case, "lower-casing");
}

TEST(Alphanumeric, IsAlphabeticOrANumber)
{
    struct Row {
        char32_t character;
        bool alphanumeric;
        char const* what;
    };
    Row const rows[] = {
        { U'a', true, "ASCII letter" },
        { U'Z', true, "ASCII capital" },
        { U'0', true, "ASCII digit" },
        { U'9', true, "ASCII digit" },
        { U'_', false, "low line" },
        { U'-', false, "hyphen-minus" },
        { U' ', false, "space" },
        { U'@', false, "commercial at, just before A" },
        { U'`', false, "grave accent, just before a" },
        { 0x00AA, true, "feminine ordinal indicator (Lo)" },
        { 0x00B5, true, "micro sign" },
        { 0x00E9, true, "e with acute" },
        { 0x00D7, false, "multiplication sign" },
        { 0x00BF, false, "inverted question mark" },
        { 0x0663, true, "Arabic-Indic digit three" },
        { 0x06F5, true, "extended Arabic-Indic digit five" },
        { 0xFF15, true, "fullwidth digit five" },
        { 0xFF21, true, "fullwidth capital A" },
        { 0x216B, true, "Roman numeral twelve (Nl)" },
        { 0x3007, true, "ideographic number zero (Nl)" },
        { 0x00B2, true, "superscript two (No)" },
        { 0x00BD, true, "vulgar fraction one half (No)" },
        { 0x2460, true, "circled digit one (No)" },
        { 0x0345, true, "combining ypogegrammeni (Mn, Other_Alphabetic)" },
        { 0x05B0, true, "Hebrew point sheva (Mn, Other_Alphabetic)" },
        { 0x093E, true, "Devanagari vowel sign aa (Mc, Other_Alphabetic)" },
        { 0x24B6, true, "circled capital A (So, Other_Alphabetic)" },
        { 0x0300, false, "combining grave accent (Mn)" },
        { 0x0301, false, "combining acute accent (Mn)" },
        { 0x093C, false, "Devanagari sign nukta (Mn)" },
        { 0x3001, false, "ideographic comma" },
        { 0x2014, false, "em dash" },
        { 0x00A0, false, "no-break space" },
        { 0x4E00, true, "CJK ideograph" },
        { 0x9FFF, true, "last CJK ideograph of the block" },
        { 0xAC00, true, "Hangul syllable" },
        { 0x10400, true, "Deseret capital" },
        { 0x1D7CE, true, "mathematical bold digit zero" },
        { 0x1F600, false, "emoji" },
        { 0xD800, false, "surrogate" },
        { 0xE000, false, "private use" },
        { 0x10FFFF, false, "last code point" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(is_alphanumeric(row.character), row.alphanumeric) << code_point_name(row.character) << ", " << row.what;
}

} // namespace
