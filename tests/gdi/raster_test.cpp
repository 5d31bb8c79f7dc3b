/*
 * Tests the raster checks, the ESC/POS encoding, the driver printer filter and the driver page
 * layout and bitmap against fixed tables. Each raster is filled by pattern, whose bytes are never
 * zero and differ from their neighbours, so a shifted, dropped or padded byte changes the output.
 * Byte streams are compared as hex text, so a failure shows where they differ. check_raster and
 * encode_escpos_raster run on the same rows, which pins down which check each path makes first.
 * decode_stream reads an ESC/POS stream back by walking its GS v 0 blocks between the initialise
 * and cut sequences.
 */
#include <tavrel/gdi/raster.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <sstream>

namespace tavrel::gdi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `count` bytes that differ from their neighbours and are never 0, so that a misplaced or
// dropped byte shows, and so does padding taken for data.
Bytes pattern(std::size_t count)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37 % 255 + 1);
    return bytes;
}

std::string hex(std::span<std::uint8_t const> bytes)
{
    std::ostringstream out;
    out << std::hex << std::uppercase;
    for (auto byte : bytes)
        out << (byte < 0x10 ? "0" : "") << int(byte) << ' ';
    return out.str();
}

// --- The checks of both paths: the first failing one wins, with its numbers in the text.

struct CheckCase {
    std::uint64_t width;
    std::uint64_t height;
    std::size_t byte_count;
    // nullopt means the check must pass; otherwise this is the exact error text it must give.
    std::optional<std::string> driver_error; // check_raster
    std::optional<std::string> escpos_error; // encode_escpos_raster
};

// Lets gtest name a failing row by its size instead of dumping the struct's bytes.
void PrintTo(CheckCase const& c, std::ostream* out) { *out << c.width << "x" << c.height << ", " << c.byte_count << " bytes"; }

class RasterChecks : public ::testing::TestWithParam<CheckCase> { };

TEST_P(RasterChecks, GiveTheFirstFailingText)
{
    auto const& row = GetParam();
    auto bytes = pattern(row.byte_count);
    Raster raster { bytes, row.width, row.height };

    auto checked = check_raster(raster);
    // A passing check maps to nullopt, so one comparison covers both the success rows and the
    // exact error text.
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), row.driver_error);
    auto encoded = encode_escpos_raster(raster);
    EXPECT_EQ(encoded ? std::nullopt : std::optional(encoded.error()), row.escpos_error);
}

// The driver check rejects an empty size first, then any byte count other than ceil(width / 8) ×
// height, e.g. 13 × 2 = 26 for 100x2. After emptiness, the ESC/POS path rejects a width that is
// not a multiple of 8, then a row above 65535 bytes (524288 / 8 = 65536), and only then the byte
// count. The last row's expected count, 2^61 × (2^64 − 1), is computed and printed without
// wrapping at 64 bits.
INSTANTIATE_TEST_SUITE_P(Rows, RasterChecks,
    ::testing::Values(
        CheckCase { 0, 10, 0, "Empty bitmap", "Empty bitmap" },
        CheckCase { 576, 0, 0, "Empty bitmap", "Empty bitmap" },
        CheckCase { 0, 5, 72, "Empty bitmap", "Empty bitmap" },
        CheckCase { 100, 2, 26, std::nullopt, "Bitmap width 100 is not a multiple of 8" },
        CheckCase { 100, 2, 25, "Bitmap has 25 bytes, expected 26 for 100x2", "Bitmap width 100 is not a multiple of 8" },
        CheckCase { 1, 1, 1, std::nullopt, "Bitmap width 1 is not a multiple of 8" },
        CheckCase { 524288, 1, 65536, std::nullopt, "Bitmap width 524288 is too large" },
        CheckCase { 524288, 1, 0, "Bitmap has 0 bytes, expected 65536 for 524288x1", "Bitmap width 524288 is too large" },
        CheckCase { 524280, 1, 65535, std::nullopt, std::nullopt },
        CheckCase { 576, 10, 719, "Bitmap has 719 bytes, expected 720 for 576x10", "Bitmap has 719 bytes, expected 720 for 576x10" },
        CheckCase { 576, 10, 721, "Bitmap has 721 bytes, expected 720 for 576x10", "Bitmap has 721 bytes, expected 720 for 576x10" },
        CheckCase { 576, 10, 720, std::nullopt, std::nullopt },
        // Sizes beyond 32 bits, as the page may send them, are judged and named as they are.
        CheckCase { 4294967296, 1, 0, "Bitmap has 0 bytes, expected 536870912 for 4294967296x1",
            "Bitmap width 4294967296 is too large" },
        CheckCase { 4294967295, 1, 0, "Bitmap has 0 bytes, expected 536870912 for 4294967295x1",
            "Bitmap width 4294967295 is not a multiple of 8" },
        CheckCase { 8, 4294967296, 720, "Bitmap has 720 bytes, expected 4294967296 for 8x4294967296",
            "Bitmap has 720 bytes, expected 4294967296 for 8x4294967296" },
        CheckCase { 18446744073709551615u, 18446744073709551615u, 1,
            "Bitmap has 1 bytes, expected 42535295865117307930615982919757332480 for 18446744073709551615x18446744073709551615",
            "Bitmap width 18446744073709551615 is not a multiple of 8" }));

// --- The ESC/POS stream.

Bytes const initialise { 0x1B, 0x40 };
// ESC @ opens the stream; it closes with ESC d 4, feeding four lines, and GS V 66 0, which feeds
// to the cutting position and cuts.
Bytes const feed_and_cut { 0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00 };

TEST(EscposStream, A576By300RasterIsThreeBlocksBetweenInitialiseAndCut)
{
    auto raster_bytes = pattern(21600);
    auto out = encode_escpos_raster(Raster { raster_bytes, 576, 300 });
    ASSERT_TRUE(out) << out.error();
    // 2 initialise bytes, three 8-byte headers, 21600 raster bytes and 7 closing bytes make 21633.
    ASSERT_EQ(out->size(), 21633u);

    std::span<std::uint8_t const> stream(*out);
    EXPECT_EQ(hex(stream.subspan(0, 2)), hex(initialise));
    struct Block {
        std::size_t header_at;
        Bytes header;
        std::size_t first_byte;
        std::size_t byte_count;
    };
    // Each header is GS v 0 with mode 0, followed by the bytes a row and the rows as little-endian
    // pairs: 0x48 = 72 bytes for 576 dots, 0x80 = 128 rows, and 0x2C = 300 − 256 = 44 rows in the
    // last block. Each block starts 8 + 128 × 72 = 9224 bytes after the one before.
    Block const blocks[] = {
        { 2, { 0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x80, 0x00 }, 0, 128 * 72 },
        { 9226, { 0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x80, 0x00 }, 128 * 72, 128 * 72 },
        { 18450, { 0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x2C, 0x00 }, 256 * 72, 44 * 72 },
    };
    for (auto const& block : blocks) {
        EXPECT_EQ(hex(stream.subspan(block.header_at, 8)), hex(block.header)) << "block at " << block.header_at;
        auto data = stream.subspan(block.header_at + 8, block.byte_count);
        // The block data must be the raster's own bytes in order, with nothing inserted between
        // rows.
        EXPECT_TRUE(std::ranges::equal(data, std::span(raster_bytes).subspan(block.first_byte, block.byte_count)))
            << "block at " << block.header_at << " does not carry raster bytes from " << block.first_byte;
    }
    // 21626 is where the last block ends: 18450 + 8 + 44 × 72.
    EXPECT_EQ(hex(stream.subspan(21626)), hex(feed_and_cut));
}

// Reads a stream back into its blocks' row counts and the rows they carry, checking each header
// for GS v 0 mode 0 with the expected bytes a row.
struct DecodedStream {
    // Rows per block in stream order; rows joins all the blocks' data, for comparison with the
    // source raster.
    std::vector<unsigned> block_rows;
    Bytes rows;
};

DecodedStream decode_stream(std::span<std::uint8_t const> stream, unsigned row_bytes)
{
    DecodedStream decoded;
    EXPECT_EQ(hex(stream.first(2)), hex(initialise));
    std::size_t at = 2;
    // Blocks are read while more than the 7 closing bytes remain; whatever is left after the last
    // block must be exactly feed_and_cut.
    while (at + feed_and_cut.size() < stream.size()) {
        auto header = stream.subspan(at, 8);
        EXPECT_EQ(hex(header.first(4)), "1D 76 30 00 ") << "block at " << at;
        // Both fields are little-endian 16-bit pairs: 0x48 0x00 reads 72.
        EXPECT_EQ(unsigned(header[4] | header[5] << 8), row_bytes) << "block at " << at;
        unsigned rows = header[6] | header[7] << 8;
        decoded.block_rows.push_back(rows);
        // The length comes from the header's row count, so a wrong count shifts every later header
        // and fails its check.
        auto data = stream.subspan(at + 8, std::size_t { rows } * row_bytes);
        decoded.rows.insert(decoded.rows.end(), data.begin(), data.end());
        at += 8 + data.size();
    }
    EXPECT_EQ(hex(stream.subspan(at)), hex(feed_and_cut));
    return decoded;
}

TEST(EscposStream, CutsTheRowsIntoBlocksOfAtMost128)
{
    struct Row {
        std::uint32_t width;
        std::uint32_t height;
        std::vector<unsigned> block_rows;
    };
    Row const rows[] = {
        { 576, 1, { 1 } },
        { 576, 128, { 128 } },
        { 576, 129, { 128, 1 } },
        { 576, 256, { 128, 128 } },
        { 8, 300, { 128, 128, 44 } },
        { 524280, 2, { 2 } }, // 65535 bytes a row: FF FF
    };
    for (auto const& row : rows) {
        // The bytes a row are width / 8, so every width here is a multiple of 8, as the ESC/POS
        // path requires.
        auto raster_bytes = pattern(std::size_t { row.width / 8 } * row.height);
        auto out = encode_escpos_raster(Raster { raster_bytes, row.width, row.height });
        ASSERT_TRUE(out) << out.error();
        auto decoded = decode_stream(*out, row.width / 8);
        EXPECT_EQ(decoded.block_rows, row.block_rows) << row.width << "x" << row.height;
        EXPECT_TRUE(decoded.rows == raster_bytes) << row.width << "x" << row.height << ": the blocks do not carry the raster unchanged";
    }
}

// --- Driver printers.

TEST(ContainsIgnoreCase, LowerCasesTheHaystackByTheFullUnicodeRules)
{
    struct Row {
        std::string_view haystack;
        std::string_view needle;
        bool contains;
    };
    // The haystack is lowered by full Unicode rules before the search, so É finds é and capital
    // Greek finds small Greek. The needle is used as given, so a capital needle finds nothing.
    Row const rows[] = {
        { "Microsoft Print to PDF", "pdf", true },
        { "Microsoft Print to PDF", "to pdf", true },
        { "\xC3\x89" "CRAN KITCHEN", "\xC3\xA9" "cran", true },             // ÉCRAN
        { "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF", true }, // ΣΟΦΙΑ, σο
        { "Receipt XP-80", "pdf", false },
        { "pdf", "PDF", false }, // the needle is taken as it is
    };
    for (auto const& row : rows)
        EXPECT_EQ(contains_ignore_case(row.haystack, row.needle), row.contains) << row.haystack << " / " << row.needle;
}

// One printer as the system lists it, and whether is_driver_printer must set it apart.
struct DriverCase {
    char const* name;
    char const* driver_name;
    char const* port_name;
    bool is_driver;
};

void PrintTo(DriverCase const& c, std::ostream* out) { *out << '"' << c.name << "\" / \"" << c.driver_name << "\" on \"" << c.port_name << '"'; }

class DriverPrinters : public ::testing::TestWithParam<DriverCase> { };

TEST_P(DriverPrinters, AreWritersOneNoteAndFilePorts)
{
    auto const& row = GetParam();
    // name and system_name both carry the row's name, so the outcome is the same whichever of the
    // two is read.
    printer_access::Printer printer;
    printer.name = row.name;
    printer.system_name = row.name;
    printer.driver_name = row.driver_name;
    printer.port_name = row.port_name;
    EXPECT_EQ(is_driver_printer(printer), row.is_driver);
}

// These rows treat a printer as a driver printer when its name holds PDF in any case or holds
// OneNote, or its driver holds Writer. XPS also counts when it stands as a piece of its own, split
// off by a space or an en dash but not by a letter or digit. So does a port that, once whitespace
// is trimmed, is PORTPROMPT:, NUL or nul:, or starts with file: in any case. A port with other
// text before file: does not count.
INSTANTIATE_TEST_SUITE_P(Rows, DriverPrinters,
    ::testing::Values(
        DriverCase { "Microsoft Print to PDF", "Generic", "USB001", true },
        DriverCase { "Office", "Microsoft XPS Document Writer v4", "USB001", true },
        DriverCase { "Office", "Generic Document Writer", "USB001", true },
        DriverCase { "OneNote (Desktop)", "Generic", "USB001", true },
        DriverCase { "Kitchen XPS", "Generic", "USB001", true },
        DriverCase { "Kitchen\xE2\x80\x93XPS", "Generic", "USB001", true }, // an en dash splits
        DriverCase { "Office", "Generic", "  PORTPROMPT: ", true },
        DriverCase { "Office", "Generic", "nul:", true },
        DriverCase { "Office", "Generic", "NUL", true },
        DriverCase { "Office", "Generic", "file:", true },
        DriverCase { "Office", "Generic", "file:///tmp/out", true },
        DriverCase { "Office", "Generic", "\tFILE:", true },
        DriverCase { "xpsdrv", "Generic", "USB001", false },
        DriverCase { "Kitchen XPS\xC3\xA9", "Generic", "USB001", false },   // é is a letter: one piece
        DriverCase { "Kitchen XPS\xEF\xBC\x92", "Generic", "USB001", false }, // so is a full-width digit
        DriverCase { "Receipt XP-80", "Generic", "USB001", false },
        DriverCase { "Receipt", "Generic", "socket://127.0.0.1:9100", false },
        DriverCase { "Receipt", "Generic", "USB001 file:", false }));

// --- The driver page.

struct LayoutCase {
    char const* what;
    // Given as LOGPIXELSX, HORZRES and VERTRES, in that order, as the row descriptions name them.
    DeviceCaps caps;
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t band_width;
    std::int64_t rows_per_page;
    char const* pages; // "first_row+rows:dest_height" of each page
};

void PrintTo(LayoutCase const& c, std::ostream* out) { *out << c.what; }

// Writes the pages in the form of LayoutCase::pages, separated by spaces, so a whole layout
// compares as one string.
std::string shown(std::vector<DriverPage> const& pages)
{
    std::string out;
    for (auto const& page : pages) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(page.first_row) + "+" + std::to_string(page.rows) + ":" + std::to_string(page.dest_height);
    }
    return out;
}

class DriverLayouts : public ::testing::TestWithParam<LayoutCase> { };

TEST_P(DriverLayouts, FitTheBandAndCutThePages)
{
    auto const& row = GetParam();
    auto layout = driver_layout(row.caps, row.width, row.height);
    EXPECT_EQ(layout.band_width, row.band_width);
    EXPECT_EQ(layout.rows_per_page, row.rows_per_page);
    EXPECT_EQ(shown(layout.pages), row.pages);
}

// In these rows the band grows with LOGPIXELSX (639.37 at 203, 1889.76 at 600), is rounded, capped
// at HORZRES and at least 1, and does not depend on the raster width. rows_per_page is VERTRES ×
// width / band, rounded down and at least 1 (6600 × 576 / 1890 = 2011.4). A page's dest_height is
// its rows × band / width, rounded down and at least 1 (978 × 1890 / 576 = 3209.06).
INSTANTIATE_TEST_SUITE_P(Rows, DriverLayouts,
    ::testing::Values(
        LayoutCase { "203 dpi: 639.37 rounds to 639", { 203, 1000, 4000 }, 576, 300, 639, 3605, "0+300:332" },
        LayoutCase { "203 dpi on a narrower device", { 203, 576, 4000 }, 576, 300, 576, 4000, "0+300:300" },
        LayoutCase { "600 dpi", { 600, 4960, 6600 }, 576, 300, 1890, 2011, "0+300:984" },
        LayoutCase { "600 dpi, three pages", { 600, 4960, 6600 }, 576, 5000, 1890, 2011, "0+2011:6598 2011+2011:6598 4022+978:3209" },
        LayoutCase { "LOGPIXELSX 0 counts as 1", { 0, 1000, 1000 }, 576, 100, 3, 192000, "0+100:1" },
        LayoutCase { "a negative LOGPIXELSX counts as 1", { -7, 1000, 1000 }, 576, 100, 3, 192000, "0+100:1" },
        LayoutCase { "HORZRES 0 counts as 1", { 600, 0, 6600 }, 576, 10, 1, 3801600, "0+10:1" },
        LayoutCase { "VERTRES 0 still gives one row a page", { 600, 4960, 0 }, 8, 3, 1890, 1, "0+1:236 1+1:236 2+1:236" },
        LayoutCase { "the band saturates at the int32 end", { INT_MAX, INT_MAX, 100 }, 8, 1, INT_MAX, 1, "0+1:268435455" }));

// --- The driver bitmap.

TEST(DriverBitmap, PadsEachRowToFourBytesWithZeros)
{
    struct Row {
        std::uint32_t width;
        std::uint64_t source_row;
        std::uint64_t dib_row;
    };
    // The source row is ceil(width / 8) bytes, and the DIB row is that rounded up to a multiple of
    // 4: 33 gives 5 and then 8, 100 gives 13 and then 16, and 72 stays 72.
    Row const rows[] = { { 1, 1, 4 }, { 32, 4, 4 }, { 33, 5, 8 }, { 100, 13, 16 }, { 576, 72, 72 } };
    std::uint32_t const height = 3;
    for (auto const& row : rows) {
        EXPECT_EQ(raster_row_bytes(row.width), row.source_row) << "width " << row.width;
        ASSERT_EQ(dib_row_bytes(row.width), row.dib_row) << "width " << row.width;

        // pattern has no zero bytes, so a data byte lost to padding or a padding byte that is not
        // 0 shows in the comparison.
        auto source = pattern(row.source_row * height);
        auto dib = build_dib(Raster { source, row.width, height });
        ASSERT_EQ(dib.size(), row.dib_row * height) << "width " << row.width;
        // Row y of the DIB must hold row y of the source, so the rows keep their top-down order.
        for (std::uint64_t y = 0; y < height; ++y) {
            std::span<std::uint8_t const> dib_line(dib.data() + y * row.dib_row, row.dib_row);
            std::span<std::uint8_t const> source_line(source.data() + y * row.source_row, row.source_row);
            Bytes expected(source_line.begin(), source_line.end());
            expected.resize(row.dib_row, 0);
            EXPECT_EQ(hex(dib_line), hex(expected)) << "width " << row.width << ", row " << y;
        }
    }
}

} // namespace
} // namespace tavrel::gdi
