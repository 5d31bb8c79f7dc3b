/*
 * Checks the ESC/POS decoder and its command-line tool against streams built by receipt_stream.h.
 * Round-trip cases build a scrambled raster and wrap it in a receipt stream. They decode it and
 * compare the described commands, the size and the raster bytes. Failure cases feed malformed
 * streams and compare the exact error text. The PNG writer is checked pixel by pixel after cairo
 * reads the file back, and the decoder binary is run as a child process to check its output and
 * exit code.
 */
#include <tavrel/escpos/decoder.h>

#include "process.h"
#include "receipt_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavrel::test::Bytes;

// Turns each decoded command into its describe() text, which begins with the command's byte
// offset, so a whole stream compares as one vector of strings.
std::vector<std::string> described(tavrel::escpos::DecodedStream const& decoded)
{
    std::vector<std::string> lines;
    for (auto const& command : decoded.commands)
        lines.push_back(tavrel::escpos::describe(command));
    return lines;
}

// One stream to build and what decoding it must give. mode is the GS v 0 mode byte of every block
// and tail is the bytes after the raster. stream_size is the built length, which pins the offsets
// listed in commands.
struct RoundTripCase {
    char const* name;
    std::size_t bytes_per_row;
    std::size_t rows;
    std::uint8_t mode;
    Bytes tail;
    std::size_t stream_size;
    std::vector<std::string> commands;
};

class DecodeRoundTrip : public testing::TestWithParam<RoundTripCase> { };

TEST_P(DecodeRoundTrip, GivesBackTheRasterAndTheCommands)
{
    auto const& row = GetParam();
    auto const raster = tavrel::test::scrambled_raster(row.bytes_per_row, row.rows);
    auto const stream = tavrel::test::receipt_stream(raster, row.bytes_per_row, row.tail, row.mode);
    // Checking the built size first tells a wrongly built stream apart from a wrong decode.
    ASSERT_EQ(stream.size(), row.stream_size);

    auto const decoded = tavrel::escpos::decode(stream);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(described(*decoded), row.commands);
    // Width is in pixels, eight per raster byte, so 72 bytes give 576. With no rows there is no
    // block to announce a width, so it stays 0.
    EXPECT_EQ(decoded->width, row.rows == 0 ? 0 : row.bytes_per_row * 8);
    EXPECT_EQ(decoded->height, row.rows);
    // first_difference gives an empty string when the two are equal, and otherwise a short message
    // instead of thousands of bytes.
    EXPECT_EQ(tavrel::test::first_difference(decoded->raster, raster), "");
}

// Offsets in the first case: ESC @ takes bytes 0 and 1. A 128-row block is an 8-byte header plus
// 72 * 128 bytes, 9224 in all, so blocks start at 2, 9226 and 18450. The 44-row rest spans 8 +
// 3168 bytes to 21626, where ESC d 4 (3 bytes) and GS V 66 0 (4 bytes) end the stream at 21633.
// Cut modes 65 and 66 carry a fourth byte n and the others do not, as EveryCut's offsets show.
INSTANTIATE_TEST_SUITE_P(Streams, DecodeRoundTrip,
    testing::Values(
        RoundTripCase { "Receipt576x300InThreeBlocks", 72, 300, 0, tavrel::test::agent_tail, 21633,
            { "0 ESC @", "2 GS v 0 mode=0 x=72 y=128", "9226 GS v 0 mode=0 x=72 y=128",
                "18450 GS v 0 mode=0 x=72 y=44", "21626 ESC d n=4", "21629 GS V m=66 n=0" } },
        RoundTripCase { "OneBlockThenLineFeedsAndAPlainCut", 48, 20, 0, { 0x0A, 0x0A, 0x1D, 0x56, 0x00 }, 975,
            { "0 ESC @", "2 GS v 0 mode=0 x=48 y=20", "970 LF", "971 LF", "972 GS V m=0" } },
        RoundTripCase { "EveryCut", 1, 1, 0, { 0x1D, 0x56, 0x01, 0x1D, 0x56, 0x30, 0x1D, 0x56, 0x31, 0x1D, 0x56, 0x41, 0x03 }, 24,
            { "0 ESC @", "2 GS v 0 mode=0 x=1 y=1", "11 GS V m=1", "14 GS V m=48", "17 GS V m=49", "20 GS V m=65 n=3" } },
        RoundTripCase { "ScaledModeWithAShortLastBlock", 16, 130, 3, tavrel::test::agent_tail, 2105,
            { "0 ESC @", "2 GS v 0 mode=3 x=16 y=128", "2058 GS v 0 mode=3 x=16 y=2", "2098 ESC d n=4",
                "2101 GS V m=66 n=0" } },
        RoundTripCase { "NoRaster", 72, 0, 0, { 0x0A }, 3, { "0 ESC @", "2 LF" } }),
    [](testing::TestParamInfo<RoundTripCase> const& info) { return std::string(info.param.name); });

// One GS v 0 block in mode 0, without ESC @ or a tail, for assembling malformed streams.
Bytes block(std::size_t bytes_per_row, std::size_t rows)
{
    Bytes stream;
    auto const raster = tavrel::test::scrambled_raster(bytes_per_row, rows);
    tavrel::test::append_raster_block(stream, 0, bytes_per_row, rows, raster.data());
    return stream;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (auto const& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The input must hold at least one byte, since pop_back needs a last byte to remove.
Bytes without_last_byte(Bytes bytes)
{
    bytes.pop_back();
    return bytes;
}

struct FailureCase {
    char const* name;
    Bytes stream;
    std::string error;
};

class DecodeFailure : public testing::TestWithParam<FailureCase> { };

TEST_P(DecodeFailure, NamesWhatAndWhere)
{
    auto const& row = GetParam();
    auto const decoded = tavrel::escpos::decode(row.stream);
    // The message only runs when decode succeeded, so dereferencing decoded there is valid.
    ASSERT_FALSE(decoded.has_value()) << "decoded " << decoded->commands.size() << " commands";
    EXPECT_EQ(decoded.error(), row.error);
}

// The numbers in the messages follow from the bytes. Two blocks after ESC @ put the second at 2 +
// 8 + 72 = 82. Ten rows of 72 bytes announce 720. 0xFFFF bytes per row times 0xFFFF rows announce
// 4294836225. From offset 2 of a seven-byte stream, 5 of the 8 header bytes remain. GS V with mode
// 0x42 (66) needs a fourth byte.
INSTANTIATE_TEST_SUITE_P(Streams, DecodeFailure,
    testing::Values(
        FailureCase { "UnknownByte", { 0x1B, 0x40, 0x07 }, "unknown command 0x07 at offset 2" },
        FailureCase { "UnknownEscape", { 0x1B, 0x41 }, "unknown command 0x1B 0x41 at offset 0" },
        FailureCase { "UnknownGroup", { 0x1B, 0x40, 0x1D, 0x21, 0x00 }, "unknown command 0x1D 0x21 at offset 2" },
        FailureCase { "RasterOtherThanZero", { 0x1D, 0x76, 0x31, 0x00, 0x01, 0x00, 0x01, 0x00, 0xFF },
            "unknown command 0x1D 0x76 0x31 at offset 0" },
        FailureCase { "RasterModeFour", { 0x1D, 0x76, 0x30, 0x04, 0x01, 0x00, 0x01, 0x00, 0xFF },
            "GS v 0 at offset 0 has mode 4; modes 0 to 3 are known" },
        FailureCase { "UnknownCut", { 0x1D, 0x56, 0x07 },
            "GS V at offset 0 has cut mode 7; modes 0, 1, 48, 49, 65 and 66 are known" },
        FailureCase { "BlocksOfDifferentWidths", joined({ { 0x1B, 0x40 }, block(72, 1), block(40, 1) }),
            "GS v 0 at offset 82 has 40 bytes per row, the blocks before it have 72" },
        FailureCase { "TruncatedBlock", joined({ { 0x1B, 0x40 }, without_last_byte(block(72, 10)) }),
            "truncated GS v 0 block at offset 2: 720 raster bytes announced, 719 present" },
        FailureCase { "BlockLargerThanAnyStream", { 0x1D, 0x76, 0x30, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 },
            "truncated GS v 0 block at offset 0: 4294836225 raster bytes announced, 1 present" },
        FailureCase { "TruncatedRasterHeader", { 0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x48 },
            "truncated GS v 0 at offset 2: needs 8 bytes, 5 remain" },
        FailureCase { "TruncatedRasterCommand", { 0x1D, 0x76 }, "truncated command 0x1D 0x76 at offset 0: needs 3 bytes, 2 remain" },
        FailureCase { "LoneEscape", { 0x1B, 0x40, 0x1B }, "truncated command 0x1B at offset 2: needs 2 bytes, 1 remain" },
        FailureCase { "LoneGroup", { 0x1D }, "truncated command 0x1D at offset 0: needs 2 bytes, 1 remain" },
        FailureCase { "FeedWithoutCount", { 0x1B, 0x64 }, "truncated ESC d at offset 0: needs 3 bytes, 2 remain" },
        FailureCase { "CutWithoutMode", { 0x1D, 0x56 }, "truncated GS V at offset 0: needs 3 bytes, 2 remain" },
        FailureCase { "PartialCutWithoutFeed", { 0x1D, 0x56, 0x42 }, "truncated GS V at offset 0: needs 4 bytes, 3 remain" }),
    [](testing::TestParamInfo<FailureCase> const& info) { return std::string(info.param.name); });

// Each test gets its own temporary folder; png is only a path, and nothing here creates it before
// write_png runs.
class WritePng : public testing::Test {
protected:
    tavrel::test::TemporaryFolder folder;
    std::filesystem::path const png = folder.path() / "raster.png";
};

TEST_F(WritePng, DrawsTheLeftmostBitOfEachByteFirst)
{
    // Row 0: only the leftmost pixel is black; row 1: only the rightmost.
    Bytes const raster { 0x80, 0x00, 0x00, 0x01 };
    // Width 16 takes two bytes a row, so bytes 0 and 1 are row 0 and bytes 2 and 3 are row 1. Bit
    // 0x80 is the leftmost pixel of its byte and 0x01 the rightmost.
    auto const written = tavrel::escpos::write_png(png, raster, 16, 2);
    ASSERT_TRUE(written.has_value()) << written.error();

    auto const picture = tavrel::test::read_png(png);
    ASSERT_TRUE(picture.has_value()) << "cairo cannot read " << png;
    ASSERT_EQ(picture->width, 16);
    ASSERT_EQ(picture->height, 2);
    // Set bits are drawn black (0x000000) and clear bits white (0xFFFFFF).
    EXPECT_EQ(picture->at(0, 0), 0x000000u);
    EXPECT_EQ(picture->at(1, 0), 0xFFFFFFu);
    EXPECT_EQ(picture->at(15, 0), 0xFFFFFFu);
    EXPECT_EQ(picture->at(14, 1), 0xFFFFFFu);
    EXPECT_EQ(picture->at(15, 1), 0x000000u);
}

TEST_F(WritePng, EveryPixelFollowsItsBitWhenTheWidthIsNotWholeBytes)
{
    constexpr int width = 20; // three bytes a row, the last half used
    constexpr int height = 7;
    auto const raster = tavrel::test::scrambled_raster(3, height);
    auto const written = tavrel::escpos::write_png(png, raster, width, height);
    ASSERT_TRUE(written.has_value()) << written.error();

    auto const picture = tavrel::test::read_png(png);
    ASSERT_TRUE(picture.has_value()) << "cairo cannot read " << png;
    ASSERT_EQ(picture->width, width);
    ASSERT_EQ(picture->height, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The expected pixel comes from its bit. For example, x = 19 in row y reads byte y * 3
            // + 2 under mask 0x80 >> 3 = 0x10. Bits for x from 20 to 23 are never drawn.
            bool const ink = raster[static_cast<std::size_t>(y * 3 + x / 8)] & (0x80 >> (x % 8));
            ASSERT_EQ(picture->at(x, y), ink ? 0x000000u : 0xFFFFFFu) << "pixel " << x << "," << y;
        }
    }
}

TEST_F(WritePng, RefusesWhatItCannotDrawOrWrite)
{
    struct Row {
        std::filesystem::path path;
        Bytes raster;
        std::uint32_t width;
        std::uint32_t height;
        std::string error;
    };
    auto const missing = folder.path() / "missing" / "raster.png";
    // A 16-pixel row needs two bytes, so three rows need 6. The third row's folder does not exist,
    // so that write fails and its message names the path.
    Row const rows[] {
        { png, {}, 0, 0, "a 0x0 raster has no image to write" },
        { png, Bytes(5), 16, 3, "a 16x3 raster needs 6 bytes, got 5" },
        { missing, Bytes(2), 16, 1, "cannot write " + missing.string() + ": error while writing to output stream" },
    };
    for (auto const& row : rows) {
        auto const written = tavrel::escpos::write_png(row.path, row.raster, row.width, row.height);
        ASSERT_FALSE(written.has_value()) << row.error;
        EXPECT_EQ(written.error(), row.error);
    }
    // The first two rows write to png, and neither may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(png));
}

class DecodeCommand : public testing::Test {
protected:
    tavrel::test::TemporaryFolder folder;

    // The stream goes to job.bin in binary mode. The ofstream is a temporary, so it is flushed and
    // closed before the path is returned.
    std::filesystem::path write_stream(Bytes const& bytes)
    {
        auto const path = folder.path() / "job.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    tavrel::test::ChildProcess run(std::vector<std::string> const& arguments)
    {
        // Runs the built decoder tool with the test's desktop environment and the temporary
        // folder.
        return tavrel::test::ChildProcess::start(TAVREL_ESCPOS_DECODE_PATH, arguments,
            tavrel::test::desktop_environment(), folder.path());
    }
};

TEST_F(DecodeCommand, ListsTheCommandsAndWritesThePng)
{
    auto const raster = tavrel::test::scrambled_raster(72, 300);
    auto const input = write_stream(tavrel::test::receipt_stream(raster, 72));
    auto const png = folder.path() / "job.png";

    // Decodes the 576x300 receipt and asks for a PNG beside the input.
    auto child = run({ input.string(), "--png", png.string() });
    auto const status = child.wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->exited && status->code == 0)
        << "exited " << status->exited << " with " << status->code << "; stderr: " << child.standard_error();
    // The listing matches the round-trip case, one command per line, followed by the raster size
    // of 72 * 8 = 576 by 300.
    EXPECT_EQ(child.standard_output(),
        "0 ESC @\n2 GS v 0 mode=0 x=72 y=128\n9226 GS v 0 mode=0 x=72 y=128\n18450 GS v 0 mode=0 x=72 y=44\n"
        "21626 ESC d n=4\n21629 GS V m=66 n=0\nraster 576x300\n");
    auto const picture = tavrel::test::read_png(png);
    ASSERT_TRUE(picture.has_value()) << "no readable " << png;
    EXPECT_EQ(picture->width, 576);
    EXPECT_EQ(picture->height, 300);
}

TEST_F(DecodeCommand, FailsWithTheReasonOnAStreamThatDoesNotDecode)
{
    auto const input = write_stream({ 0x1B, 0x40, 0x07 });

    auto child = run({ input.string() });
    auto const status = child.wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    // A stream that does not decode gives exit code 1, the decoder's error text on stderr and
    // nothing on stdout.
    EXPECT_TRUE(status->exited && status->code == 1) << "exited " << status->exited << " with " << status->code;
    EXPECT_EQ(child.standard_error(), "unknown command 0x07 at offset 2\n");
    EXPECT_EQ(child.standard_output(), "");
}

} // namespace
