// The decoder walks the stream one command at a time and checks each command's length against
// what is left before it reads any argument, so that a short or hostile stream fails with a text
// instead of reading past its end or allocating what a forged size announces.

#include <tavrel/escpos/decoder.h>
#include <tavrel/result/result.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace tavrel::escpos {

namespace {

// Only these three bytes can start a command; next_command reports any other first byte through
// unknown(1).
constexpr std::uint8_t line_feed = 0x0A;
constexpr std::uint8_t escape = 0x1B;
constexpr std::uint8_t group_separator = 0x1D;

// GS v 0 carries mode, xL, xH, yL, yH after its three command bytes.
constexpr std::size_t raster_header_size = 8;

// The cuts of GS V, with and without the feed argument n.
constexpr std::array<std::uint8_t, 4> cuts_without_feed { 0, 1, 48, 49 };
// These cut modes are followed by a fourth byte n, so cut() needs four bytes for them instead of
// three.
constexpr std::array<std::uint8_t, 2> cuts_with_feed { 65, 66 };

// Low byte first, and the span must hold at least two bytes: {0x48, 0x00} gives 72 and {0x80,
// 0x00} gives 128.
std::uint32_t little_endian_16(std::span<std::uint8_t const> bytes)
{
    return bytes[0] | (static_cast<std::uint32_t>(bytes[1]) << 8);
}

bool contains(std::span<std::uint8_t const> values, std::uint8_t value)
{
    return std::ranges::find(values, value) != values.end();
}

// Keeps a reference to the stream, so the stream must outlive the Decoder; decode() builds one and
// calls run() once.
class Decoder {
public:
    explicit Decoder(std::vector<std::uint8_t> const& stream)
        : m_stream(stream)
    {
    }

    Result<DecodedStream> run()
    {
        // Each successful step advances m_offset by at least one byte, so the loop ends, and the
        // first failing command stops the whole decode. An empty stream yields no commands and a
        // 0x0 raster.
        while (m_offset < m_stream.size()) {
            auto step = next_command();
            if (!step)
                return forward_error(step);
        }
        return std::move(m_decoded);
    }

private:
    // This cannot underflow because take() only moves m_offset by lengths already checked against
    // remaining().
    std::size_t remaining() const { return m_stream.size() - m_offset; }
    std::uint8_t at(std::size_t index) const { return m_stream[m_offset + index]; }

    std::unexpected<std::string> truncated(std::string_view name, std::size_t needed) const
    {
        return std::unexpected(fmt::format("truncated {} at offset {}: needs {} bytes, {} remain", name, m_offset,
            needed, remaining()));
    }

    // Names the bytes read so far, so that the text shows which command it was.
    std::unexpected<std::string> unknown(std::size_t byte_count) const
    {
        std::string bytes;
        for (std::size_t index = 0; index < byte_count; ++index)
            bytes += fmt::format("{}0x{:02X}", index == 0 ? "" : " ", at(index));
        return std::unexpected(fmt::format("unknown command {} at offset {}", bytes, m_offset));
    }

    // The command records m_offset before it is advanced, so its offset is that of its first byte.
    void take(std::string name, std::size_t length, std::vector<std::uint32_t> arguments = {})
    {
        m_decoded.commands.push_back({ std::move(name), m_offset, std::move(arguments) });
        m_offset += length;
    }

    Result<void> next_command()
    {
        // at(0) is in range because run() only calls this while m_offset < size.
        switch (at(0)) {
        case line_feed:
            take("LF", 1);
            return {};
        case escape:
            return escape_command();
        case group_separator:
            return group_command();
        default:
            return unknown(1);
        }
    }

    Result<void> escape_command()
    {
        if (remaining() < 2)
            return truncated("command 0x1B", 2);
        switch (at(1)) {
        case '@':
            take("ESC @", 2);
            return {};
        case 'd':
            if (remaining() < 3)
                return truncated("ESC d", 3);
            // The feed count n is the byte right after "ESC d", so the command is three bytes
            // long.
            take("ESC d", 3, { at(2) });
            return {};
        default:
            return unknown(2);
        }
    }

    Result<void> group_command()
    {
        if (remaining() < 2)
            return truncated("command 0x1D", 2);
        switch (at(1)) {
        case 'v':
            return raster_image();
        case 'V':
            return cut();
        default:
            return unknown(2);
        }
    }

    Result<void> raster_image()
    {
        if (remaining() < 3)
            return truncated("command 0x1D 0x76", 3);
        if (at(2) != '0')
            return unknown(3);
        if (remaining() < raster_header_size)
            return truncated("GS v 0", raster_header_size);

        // Example header 1D 76 30 00 48 00 80 00: mode 0, 72 bytes per row, 128 rows, so 9216
        // raster bytes follow.
        auto const header = std::span(m_stream).subspan(m_offset, raster_header_size);
        std::uint32_t const mode = header[3];
        std::uint32_t const bytes_per_row = little_endian_16(header.subspan(4, 2));
        std::uint32_t const rows = little_endian_16(header.subspan(6, 2));
        if (mode > 3)
            return std::unexpected(fmt::format("GS v 0 at offset {} has mode {}; modes 0 to 3 are known", m_offset, mode));
        // Both factors are at most 65535, so the product fits without overflow.
        std::size_t const size = std::size_t { bytes_per_row } * rows;
        // The announced size is compared with the bytes actually present before anything is
        // copied. A forged size therefore fails here instead of growing the raster.
        if (remaining() - raster_header_size < size)
            return std::unexpected(fmt::format("truncated GS v 0 block at offset {}: {} raster bytes announced, {} present",
                m_offset, size, remaining() - raster_header_size));
        // Width and height are both still 0 only before the first block is appended. That block
        // fixes the width, and every later block must match it.
        bool const first_block = m_decoded.height == 0 && m_decoded.width == 0;
        // bytes_per_row is at most 65535, so multiplying it by 8 cannot overflow 32 bits.
        if (!first_block && bytes_per_row * 8 != m_decoded.width)
            return std::unexpected(fmt::format("GS v 0 at offset {} has {} bytes per row, the blocks before it have {}",
                m_offset, bytes_per_row, m_decoded.width / 8));

        auto const begin = m_stream.begin() + static_cast<std::ptrdiff_t>(m_offset + raster_header_size);
        m_decoded.raster.insert(m_decoded.raster.end(), begin, begin + static_cast<std::ptrdiff_t>(size));
        // The width is kept in pixels, so 72 bytes per row gives 576.
        m_decoded.width = bytes_per_row * 8;
        m_decoded.height += rows;
        // The whole block is consumed at once: the 8 header bytes plus the raster bytes that
        // follow them.
        take("GS v 0", raster_header_size + size, { mode, bytes_per_row, rows });
        return {};
    }

    Result<void> cut()
    {
        if (remaining() < 3)
            return truncated("GS V", 3);
        std::uint8_t const mode = at(2);
        // For these modes the command ends after its third byte, and its only argument is the
        // mode.
        if (contains(cuts_without_feed, mode)) {
            take("GS V", 3, { mode });
            return {};
        }
        if (!contains(cuts_with_feed, mode))
            return std::unexpected(fmt::format(
                "GS V at offset {} has cut mode {}; modes 0, 1, 48, 49, 65 and 66 are known", m_offset, mode));
        if (remaining() < 4)
            return truncated("GS V", 4);
        take("GS V", 4, { mode, at(3) });
        return {};
    }

    std::vector<std::uint8_t> const& m_stream;
    std::size_t m_offset { 0 };
    DecodedStream m_decoded;
};

// The names of each command's arguments in `describe`, in the order `Command::arguments` holds them.
std::span<std::string_view const> argument_names(std::string_view command)
{
    // Each list is in the order its command's arguments are pushed by take().
    static constexpr std::array<std::string_view, 3> raster { "mode", "x", "y" };
    static constexpr std::array<std::string_view, 1> feed { "n" };
    static constexpr std::array<std::string_view, 2> cut { "m", "n" };
    if (command == "GS v 0")
        return raster;
    if (command == "ESC d")
        return feed;
    if (command == "GS V")
        return cut;
    return {};
}

} // namespace

Result<DecodedStream> decode(std::vector<std::uint8_t> const& stream)
{
    return Decoder(stream).run();
}

std::string describe(Command const& command)
{
    auto line = fmt::format("{} {}", command.offset, command.name);
    auto const names = argument_names(command.name);
    for (std::size_t index = 0; index < command.arguments.size(); ++index) {
        // Arguments beyond the known names print as "?", and a command with no names, such as LF,
        // carries no arguments, so it prints only its offset and name.
        auto const name = index < names.size() ? names[index] : std::string_view("?");
        line += fmt::format(" {}={}", name, command.arguments[index]);
    }
    return line;
}

} // namespace tavrel::escpos
