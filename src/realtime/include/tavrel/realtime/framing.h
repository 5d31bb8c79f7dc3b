#pragma once

// The event-stream framing: body pieces in, complete messages out.
//
// Lines end at a line feed (one carriage return before it is dropped; a lone carriage return is
// no line end) and are decoded as UTF-8 with invalid sequences replaced. "data: " adds the rest of
// the line to the event, "data:" the rest with its leading white space removed; an empty line
// ends the event, whose data lines joined by "\n" are one message. Every other line (comments,
// "event:", "id:", "retry:") is ignored. A line or a UTF-8 sequence split between two pieces is
// completed by the next piece. The framer holds one connection's state; a new connection starts
// with a new framer. Its buffers shrink again as lines and events complete.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::realtime {

class SseFramer {
public:
    // Appends the messages that `piece` completes to `messages`, in stream order.
    void feed(std::string_view piece, std::vector<std::string>& messages);

    // The bytes of storage the framer holds between pieces. It stays modest once a large line or
    // event is complete, however large that was.
    std::size_t held_capacity() const { return m_buffer.capacity() + m_data.capacity(); }

private:
    void take_line(std::string_view line, std::vector<std::string>& messages);

    std::string m_buffer;      // bytes after the last line feed
    std::string m_data;        // the data lines of the event being collected, joined by "\n"
    bool m_has_data { false }; // whether that event has a data line (which may be empty)
};

} // namespace tavrel::realtime
