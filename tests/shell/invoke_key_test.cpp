/*
 * Checks the invoke-key helpers: z85_encode against fixed byte-to-text pairs, make_invoke_key for
 * length, alphabet and uniqueness over eight draws, and os_random_bytes for whether it fills a
 * 64-byte buffer to its end.
 */
#include <tavrel/shell/invoke_key.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

namespace tavrel::shell {
namespace {

TEST(Z85, EncodesKnownVectors)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Each four bytes become five characters, so the eight-byte case gives ten characters and the
    // empty input gives the empty string.
    std::vector<Case> const cases {
        { { 0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B }, "HelloWorld" },
        { { 0x00, 0x00, 0x00, 0x00 }, "00000" },
        { { 0xFF, 0xFF, 0xFF, 0xFF }, "%nSc0" },
        { {}, "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(z85_encode(c.bytes), c.text);
}

TEST(InvokeKey, IsTwentyZ85CharactersAndFreshEachTime)
{
    constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto key = make_invoke_key();
        // Twenty Z85 characters correspond to sixteen bytes.
        EXPECT_EQ(key.size(), 20u) << key;
        EXPECT_EQ(key.find_first_not_of(alphabet), std::string::npos) << "not Z85: " << key;
        // insert reports false for a key already in the set, so any repeat among the eight draws
        // fails the test.
        EXPECT_TRUE(seen.insert(key).second) << "key repeated: " << key;
    }
}

TEST(InvokeKey, RandomSourceFillsTheWholeBuffer)
{
    // 64 bytes from a working source are all zero with probability 2^-512; a source that fills
    // only a prefix leaves the tail zero.
    std::array<std::uint8_t, 64> bytes {};
    ASSERT_TRUE(os_random_bytes(bytes));
    auto tail = std::span(bytes).subspan(48);
    EXPECT_TRUE(std::ranges::any_of(tail, [](auto b) { return b != 0; })) << "the last 16 bytes were left zero";
}

} // namespace
} // namespace tavrel::shell
