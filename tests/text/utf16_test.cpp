#include <tavrel/text/utf16.h>

#include "conversions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tavrel::text;
using tavrel::text::testing::Conversion;
using tavrel::text::testing::expect_conversions;
using tavrel::text::testing::shown;

using namespace std::string_view_literals;

TEST(Utf16, WellFormedTextRoundTrips)
{
    Conversion<std::string_view, std::u16string_view> const rows[] = {
        { "", u"" },
        { "plain ASCII", u"plain ASCII" },
        { "a\0b"sv, u"a\0b"sv },                             // a NUL inside is kept
        { "é€", u"\u00E9\u20AC" },
        { "\uD7FF\uE000\uFFFF", u"\uD7FF\uE000\uFFFF" },     // around the surrogates, the BMP's end
        { "😀", u"\xD83D\xDE00" },
        { "\U00010000\U0010FFFF", u"\xD800\xDC00\xDBFF\xDFFF" },
    };
    expect_conversions(rows, utf8_to_utf16, "from UTF-8");
    for (auto const& row : rows)
        EXPECT_EQ(shown(utf16_to_utf8(row.to)), shown(row.from)) << "from UTF-16 " << shown(row.to);
}

TEST(Utf16, SurrogateHalvesOutsideAPairBecomeReplacementCharacters)
{
    Conversion<std::u16string_view, std::string_view> const rows[] = {
        { u"\xD800", "\uFFFD" },                             // a high half at the end
        { u"\xD83Dx", "\uFFFDx" },                           // a high half before a letter
        { u"\xDE00", "\uFFFD" },                             // a low half alone
        { u"a\xDC00" "b", "a\uFFFD" "b" },
        { u"\xDE00\xD83D", "\uFFFD\uFFFD" },                 // a pair the wrong way round
        { u"\xD83D\xD83D\xDE00", "\uFFFD😀" },               // the second high half starts the pair
        { u"\xD83D\xDE00\xDE00", "😀\uFFFD" },
    };
    expect_conversions(rows, utf16_to_utf8, "from UTF-16");
}

TEST(Utf16, IllFormedUtf8BecomesReplacementCharacters)
{
    Conversion<std::string_view, std::u16string_view> const rows[] = {
        { "a\xFF" "b", u"a\uFFFD" "b" },
        { "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD" },           // an encoded surrogate is no surrogate
        { "\xF0\x9F\x98", u"\uFFFD" },                       // a truncated four-byte form: one
    };
    expect_conversions(rows, utf8_to_utf16, "from UTF-8");
}

TEST(Utf16, UpToNulStopsAtTheFirstNul)
{
    EXPECT_TRUE(utf16_up_to_nul(nullptr).empty());
    EXPECT_TRUE(utf16_up_to_nul(u"").empty());

    char16_t const with_nul_inside[] = u"ab\0cd";
    EXPECT_EQ(shown(utf16_up_to_nul(with_nul_inside)), "ab");

    // The terminated form that a Windows call takes reads back whole.
    auto converted = utf8_to_utf16("Drucker \xE2\x80\x93 K\xC3\xBC" "che 😀");
    EXPECT_EQ(shown(utf16_up_to_nul(converted.c_str())), shown(converted));
    EXPECT_EQ(utf16_to_utf8(utf16_up_to_nul(converted.c_str())), "Drucker \xE2\x80\x93 K\xC3\xBC" "che 😀");
}

} // namespace
