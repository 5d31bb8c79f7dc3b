#pragma once

// A response whose body is read piece by piece as it arrives: the event stream.
//
// Client::open_stream starts the transfer at once on a thread of its own (a stream lives for
// minutes or hours and must not hold a thread of the blocking pool) and hands back a Stream. The
// task that owns the stream awaits the answer's head, then its body pieces:
//
//     auto stream = client->open_stream(std::move(request));
//     auto head = co_await stream.head();             // status line and headers, or libcurl's text
//     while (true) {
//         auto piece = co_await stream.next_piece();  // bytes, nullopt at the end, or libcurl's text
//         ...
//     }
//
// Both waits honour the runtime's cancellation: a wait that loses a race or whose task is aborted
// ends with operation_aborted and consumes nothing, so the head or piece that arrives later is
// still there for the next wait. Pieces are kept in arrival order without a bound; the reader is
// expected to keep up. The bytes that arrived since the last wait come as one piece, so pieces
// need not match the sender's writes.
//
// Destroying the Stream (or moving another into it) ends the transfer at once: its thread is
// woken, closes the connection and ends without waiting for the peer. Redirects are followed as
// by Client::send; the head is that of the final answer.

#include <tavrel/http/client.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::http {

struct StreamHead {
    std::uint16_t status { 0 };
    std::vector<Header> headers; // of the final answer, names as received

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

class Stream {
public:
    Stream() = default; // an empty stream: its waits fail with "No transfer"
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(Stream const&) = delete;
    Stream& operator=(Stream const&) = delete;
    ~Stream();

    // Ends when the final answer's status line and headers have arrived, or the transfer failed
    // before that (libcurl's description of the fault). May be awaited again: it keeps its value.
    runtime::Task<Result<StreamHead>> head();

    // The next piece of the body (never empty), nullopt once the body ended normally, or
    // libcurl's description of the fault that broke it. Awaited after head(); once it has given
    // the end or a fault it gives the same again.
    runtime::Task<Result<std::optional<std::string>>> next_piece();

private:
    friend class Client;
    struct State;
    explicit Stream(std::shared_ptr<State>);
    void abort();

    std::shared_ptr<State> m_state;
};

} // namespace tavrel::http
