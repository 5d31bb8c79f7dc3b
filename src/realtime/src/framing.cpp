#include <tavrel/realtime/framing.h>

#include <tavrel/text/unicode.h>

#include <cstdint>
#include <cstring>
#include <utility>

// The framer works on views of the piece: only the bytes of a line that spans two pieces are
// copied into the buffer, and a data line is copied once, straight into the event it belongs to.
// Lines other than data lines are never decoded, since nothing of them is used.

namespace tavrel::realtime {

namespace {

// Storage the framer keeps between lines and events: enough for every ordinary event, so that the
// common case allocates nothing; a larger buffer is given up as soon as its line or event is done,
// so that one large event does not hold its size for the rest of the connection.
constexpr std::size_t kept_capacity = 64 * 1024;

// Empties `text` and releases its storage when that is larger than kept_capacity.
void clear_keeping_modest_capacity(std::string& text)
{
    if (text.capacity() > kept_capacity)
        std::string().swap(text);
    else
        text.clear();
}

// The offset of the first byte at or above 0x80, or the size when the text is ASCII. Eight bytes
// are tested at once, since almost every event is plain ASCII JSON.
std::size_t ascii_prefix_length(std::string_view text)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        if (word & high_bits)
            break;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80)
        ++at;
    return at;
}

// Appends `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD.
void append_repaired(std::string& out, std::string_view bytes)
{
    auto const ascii = ascii_prefix_length(bytes);
    if (ascii == bytes.size() || text::is_valid_utf8(bytes.substr(ascii)))
        out.append(bytes);
    else
        out.append(text::to_valid_utf8(bytes));
}

// `text` without its leading Unicode white space. An ill-formed sequence reads as U+FFFD, which
// is no white space, so the rest is the same whether it is repaired before or after.
std::string_view without_leading_white_space(std::string_view text)
{
    while (!text.empty()) {
        auto const [character, length] = text::decode_utf8(text, 0);
        if (!text::is_white_space(character))
            break;
        text.remove_prefix(length);
    }
    return text;
}

} // namespace

void SseFramer::feed(std::string_view piece, std::vector<std::string>& messages)
{
    char const* at = piece.data();
    char const* const end = at + piece.size();

    // A line begun in an earlier piece is completed in the buffer.
    if (!m_buffer.empty()) {
        auto const* line_feed = static_cast<char const*>(std::memchr(at, '\n', piece.size()));
        if (!line_feed) {
            m_buffer.append(piece);
            return;
        }
        m_buffer.append(at, line_feed);
        take_line(m_buffer, messages);
        clear_keeping_modest_capacity(m_buffer);
        at = line_feed + 1;
    }

    while (at != end) {
        auto const* line_feed = static_cast<char const*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (!line_feed) {
            m_buffer.assign(at, end);
            return;
        }
        take_line({ at, line_feed }, messages);
        at = line_feed + 1;
    }
}

void SseFramer::take_line(std::string_view line, std::vector<std::string>& messages)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);

    if (line.empty()) {
        if (m_has_data) {
            // A copy of an ordinary event keeps the collecting buffer's capacity for the next
            // one; a large event is handed over whole, its storage with it.
            if (m_data.capacity() > kept_capacity) {
                messages.push_back(std::move(m_data));
                m_data = std::string();
            } else {
                messages.emplace_back(m_data);
                m_data.clear();
            }
            m_has_data = false;
        }
        return;
    }

    constexpr std::string_view data_field = "data:";
    if (!line.starts_with(data_field))
        return;
    auto value = line.substr(data_field.size());
    if (value.starts_with(' '))
        value.remove_prefix(1);
    else
        value = without_leading_white_space(value);

    if (m_has_data)
        m_data += '\n';
    append_repaired(m_data, value);
    m_has_data = true;
}

} // namespace tavrel::realtime
