#include <tavrel/base/text.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tavrel::base;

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
    // The encoded form is plain ASCII and names its input, byte by byte.
    for (auto const& row : rows)
        EXPECT_EQ(percent_encode(row.text), row.encoded);
}

} // namespace
