/*
 * Tests encode_base64 and decode_base64. Known vectors must encode and decode both ways. Every
 * length from 0 to 260 must round-trip from varying start offsets, and so must a large random
 * buffer. Decoding must refuse text that is not in canonical form, each time with a specific error
 * message. Decoding returns either the bytes or an error text, which failing assertions print.
 */
#include <tavrel/service_base/base64.h>

#include <gtest/gtest.h>

#include <tavrel/service_base/random.h>

#include <string>
#include <vector>

namespace {

using tavrel::service_base::decode_base64;
using tavrel::service_base::encode_base64;

std::string as_text(std::vector<std::uint8_t> const& bytes)
{
    // Copies the decoded bytes into a string so they compare directly with the string_view rows.
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
    struct Row {
        std::string_view bytes;
        std::string_view text;
    };
    // RFC 4648, section 10, plus bytes that use "+" and "/".
    Row const rows[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        { "\xFB\xFF\xBF", "+/+/" },
        { std::string_view("\0\0\0\0", 4), "AAAAAA==" },
    };
    for (auto const& row : rows) {
        EXPECT_EQ(encode_base64(row.bytes), row.text) << "bytes of length " << row.bytes.size();
        auto decoded = decode_base64(row.text);
        ASSERT_TRUE(decoded.has_value()) << row.text << ": " << decoded.error();
        EXPECT_EQ(as_text(*decoded), row.bytes) << row.text;
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLength)
{
    // Three cycles of the byte values 0 to 255, so a slice of up to 260 bytes from offset 0 to 6
    // stays in range; 6 + 260 = 266 is below 768.
    std::vector<std::uint8_t> bytes(256 * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    for (std::size_t length = 0; length <= 260; ++length) {
        // length % 7 shifts the start, so successive lengths begin at different byte values.
        std::span<std::uint8_t const> part(bytes.data() + (length % 7), length);
        auto text = encode_base64(part);
        // Output is four characters for each started group of three bytes: length 5 gives (5 + 2)
        // / 3 * 4 = 8.
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
        auto decoded = decode_base64(text);
        ASSERT_TRUE(decoded.has_value()) << "length " << length << ": " << decoded.error();
        EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), part.begin(), part.end())) << "length " << length;
    }
}

TEST(Base64, RoundTripsAnImageSizedPayload)
{
    std::vector<std::uint8_t> bytes(170 * 1024 + 1);
    // Random content reaches byte patterns that the ordered slices above may miss.
    tavrel::service_base::fill_random(bytes);
    auto decoded = decode_base64(encode_base64(bytes));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_TRUE(*decoded == bytes);
}

TEST(Base64, RefusesNonCanonicalTextNamingTheFault)
{
    struct Row {
        std::string_view text;
        std::string_view error;
    };
    // Error texts name the rejected byte in two-digit hex and its zero-based offset; bad lengths,
    // padding and nonzero unused bits in the last symbol each have their own message.
    Row const rows[] = {
        { "Zm9", "Invalid Base64 length 3" },
        { "Zm9vY", "Invalid Base64 length 5" },
        { "Zm9v!mFy", "Invalid Base64 symbol 0x21 at offset 4" },
        { "Zm9v YmF", "Invalid Base64 symbol 0x20 at offset 4" },
        { "Zm9vYmF\n", "Invalid Base64 symbol 0x0A at offset 7" },
        { "Zm9-", "Invalid Base64 symbol 0x2D at offset 3" },
        { "Zm9_", "Invalid Base64 symbol 0x5F at offset 3" },
        { "Zm\xC3\xA9", "Invalid Base64 symbol 0xC3 at offset 2" },
        { "Zg=!", "Invalid Base64 padding" },
        { "Zm!=", "Invalid Base64 symbol 0x21 at offset 2" },
        { std::string_view("Zm9\0", 4), "Invalid Base64 symbol 0x00 at offset 3" },
        { "Z===", "Invalid Base64 padding" },
        { "====", "Invalid Base64 padding" },
        { "Zg==Zm9v", "Invalid Base64 padding" },
        { "Zm=v", "Invalid Base64 padding" },
        { "Zm9v=mFy", "Invalid Base64 padding" },
        { "Zh==", "Invalid Base64 trailing bits at offset 1" },
        { "Zm9vYh==", "Invalid Base64 trailing bits at offset 5" },
        { "Zm9vYmF=", "Invalid Base64 trailing bits at offset 6" },
        { "Zm9vYmE/", "" }, // a full last group has no unused bits: valid
    };
    for (auto const& row : rows) {
        auto decoded = decode_base64(row.text);
        // An empty expected error marks a row that must decode.
        if (row.error.empty()) {
            EXPECT_TRUE(decoded.has_value()) << row.text << ": " << decoded.error();
            continue;
        }
        // ASSERT stops this row before error() is read on a result that decoded.
        ASSERT_FALSE(decoded.has_value()) << row.text << " decoded, expected: " << row.error;
        EXPECT_EQ(decoded.error(), row.error) << row.text;
    }
}

} // namespace
