// The event stream's transfer: one thread of its own per stream, driving a libcurl multi handle
// that holds the stream's one easy handle.
//
// A stream lives for minutes or hours, so it does not hold a thread of the blocking pool, and it
// must end at any moment. A blocking curl_easy_perform can only be stopped from one of its
// callbacks, when libcurl next calls one; curl_multi_poll instead returns at once when another
// thread calls curl_multi_wakeup. The thread owns its handles; it shares with the Stream only the
// state below, under its mutex. Dropping the Stream raises the abort flag and wakes the thread,
// which closes the connection and ends by itself: the Stream never waits for its thread, so
// dropping it never blocks the worker it is dropped on.
//
// The awaiting side looks at the state under the mutex and, when nothing is there for it, waits
// for the state's Notify; the thread always changes the state first and notifies after, so no
// change goes unseen. A wait that loses a race consumes nothing, and a stored permit that finds
// nothing new costs one more look. Body bytes that arrived since the last look are handed out
// together, as one piece.

#include <tavrel/http/stream.h>

#include "transfer.h"

#include <tavrel/result/result.h>
#include <tavrel/runtime/notify.h>

#include <curl/curl.h>

#include <charconv>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace tavrel::http {

namespace detail {

// What a stream's thread and its Stream share.
struct StreamShared {
    std::mutex mutex;
    std::optional<Result<StreamHead>> head; // set once
    std::string body;                                         // arrived, not yet handed out
    std::optional<Result<void>> end;      // set once the transfer is over
    bool aborted { false };
    CURLM* multi { nullptr }; // set while the thread's loop may poll it, for the wake-up
    runtime::Notify notify;

    void deliver_head(StreamHead head_value)
    {
        {
            std::lock_guard lock(mutex);
            head = std::move(head_value);
        }
        notify.notify_one();
    }

    void append_body(std::string_view bytes)
    {
        {
            std::lock_guard lock(mutex);
            body.append(bytes);
        }
        notify.notify_one();
    }

    // The transfer is over; a transfer that never got to a final head gives its fault to head() too.
    void finish(Result<void> result)
    {
        {
            std::lock_guard lock(mutex);
            if (!head)
                head = std::unexpected(result ? std::string("The answer ended before its headers") : result.error());
            end = std::move(result);
        }
        notify.notify_one();
    }

    void abort()
    {
        std::lock_guard lock(mutex);
        aborted = true;
        if (multi)
            curl_multi_wakeup(multi);
    }

    bool is_aborted()
    {
        std::lock_guard lock(mutex);
        return aborted;
    }
};

} // namespace detail

// Stream::State is private to Stream; the transfer's thread, which is no member of it, works on
// the base.
struct Stream::State : detail::StreamShared { };

namespace {

using SharedState = std::shared_ptr<detail::StreamShared>;

// The code of a status line such as "HTTP/1.1 200 OK" or "HTTP/2 404"; 0 when it has none.
std::uint16_t status_code(std::string_view line)
{
    auto space = line.find(' ');
    if (space == std::string_view::npos)
        return 0;
    auto digits = line.substr(space + 1);
    unsigned code = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (error != std::errc() || code > 999)
        return 0;
    return static_cast<std::uint16_t>(code);
}

// libcurl hands the header callback the header blocks of interim 1xx answers and of the redirects
// it follows (a 3xx with a non-empty Location) before the final answer's.
bool is_final_answer(StreamHead const& head)
{
    if (head.status < 200)
        return false;
    if (head.status >= 300 && head.status < 400) {
        auto location = detail::find_header(head.headers, "Location");
        if (location && !location->empty())
            return false;
    }
    return true;
}

// What the transfer's callbacks work on; lives on the transfer's thread, as do its fields.
struct Reader {
    detail::StreamShared& state;
    StreamHead pending; // the answer whose header block is being read
    bool head_delivered { false };
};

size_t read_header(char* data, size_t size, size_t count, void* user)
{
    auto& reader = *static_cast<Reader*>(user);
    std::string_view line(data, size * count);
    // Lines after the final head are the trailers of a chunked body.
    if (reader.head_delivered)
        return size * count;
    try {
        switch (detail::take_header_line(reader.pending.headers, line)) {
        case detail::HeaderLine::status:
            reader.pending.status = status_code(line);
            break;
        case detail::HeaderLine::field:
            break;
        case detail::HeaderLine::end:
            if (is_final_answer(reader.pending)) {
                reader.head_delivered = true;
                reader.state.deliver_head(std::exchange(reader.pending, {}));
            }
            break;
        }
        return size * count;
    } catch (...) {
        return 0; // libcurl ends the transfer with a write error
    }
}

size_t read_body(char* data, size_t size, size_t count, void* user)
{
    auto& reader = *static_cast<Reader*>(user);
    // Only the final answer's body is the stream's; libcurl skips those of followed redirects.
    if (!reader.head_delivered)
        return size * count;
    try {
        reader.state.append_body(std::string_view(data, size * count));
        return size * count;
    } catch (...) {
        return 0;
    }
}

// The stream's two handles: its easy handle inside a multi handle of its own. The multi handle is
// published to the state while the loop runs (see Publication) and withdrawn under the lock before
// it is cleaned up, so that abort() never wakes a handle that is gone.
class Handles {
public:
    Handles()
        : m_easy(curl_easy_init())
        , m_multi(curl_multi_init())
    {
    }

    ~Handles()
    {
        if (m_attached)
            curl_multi_remove_handle(m_multi, m_easy);
        if (m_multi)
            curl_multi_cleanup(m_multi);
        if (m_easy)
            curl_easy_cleanup(m_easy);
    }

    Handles(Handles const&) = delete;
    Handles& operator=(Handles const&) = delete;

    bool valid() const { return m_easy && m_multi; }
    CURL* easy() const { return m_easy; }
    CURLM* multi() const { return m_multi; }

    CURLMcode attach()
    {
        auto code = curl_multi_add_handle(m_multi, m_easy);
        m_attached = code == CURLM_OK;
        return code;
    }

private:
    CURL* m_easy;
    CURLM* m_multi;
    bool m_attached { false };
};

// Makes the multi handle reachable for abort()'s wake-up for as long as it lives.
class Publication {
public:
    Publication(detail::StreamShared& state, CURLM* multi)
        : m_state(state)
    {
        std::lock_guard lock(m_state.mutex);
        m_state.multi = multi;
    }

    ~Publication()
    {
        std::lock_guard lock(m_state.mutex);
        m_state.multi = nullptr;
    }

    Publication(Publication const&) = delete;
    Publication& operator=(Publication const&) = delete;

private:
    detail::StreamShared& m_state;
};

std::unexpected<std::string> multi_failure(CURLMcode code)
{
    return std::unexpected(std::string(curl_multi_strerror(code)));
}

Result<void> run_transfer(detail::StreamShared& state, ClientOptions const& options, Request const& request,
    std::stop_token const& stop)
{
    Handles handles;
    if (!handles.valid())
        return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));

    char error_buffer[CURL_ERROR_SIZE] = {};
    detail::HeaderList header_list;
    Reader reader { .state = state };

    detail::HandleSetup setup(handles.easy());
    detail::set_request_options(setup, options, request, header_list, error_buffer);
    // A silent stream is ended by the reader's idle race; keep-alive probes let the system notice
    // a peer that vanished without a word in the meantime.
    setup.set(CURLOPT_TCP_KEEPALIVE, 1L);
    // Through a proxy, the CONNECT answer's header block would otherwise look like a final head.
    setup.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setup.set(CURLOPT_WRITEFUNCTION, &read_body);
    setup.set(CURLOPT_WRITEDATA, &reader);
    setup.set(CURLOPT_HEADERFUNCTION, &read_header);
    setup.set(CURLOPT_HEADERDATA, &reader);
    if (setup.result() != CURLE_OK)
        return std::unexpected(detail::failure_text(setup.result(), error_buffer));
    if (auto code = handles.attach(); code != CURLM_OK)
        return multi_failure(code);

    Publication publication(state, handles.multi());
    // The runtime's shutdown ends the stream as dropping it would.
    std::stop_callback abort_on_stop(stop, [&state] { state.abort(); });
    auto ended = detail::drive_transfer(handles.multi(), [&state] { return state.is_aborted(); });
    if (!ended)
        return std::unexpected(std::string("The stream was dropped"));
    if (!*ended)
        return std::unexpected(std::move(ended->error()));
    if (auto code = **ended; code != CURLE_OK)
        return std::unexpected(detail::failure_text(code, error_buffer));
    return {};
}

// The body of the stream's thread.
void run_stream(SharedState state, ClientOptions options, Request request, std::stop_token stop)
{
    Result<void> result;
    try {
        result = run_transfer(*state, options, request, stop);
    } catch (std::exception const& error) {
        result = std::unexpected(std::string(error.what()));
    }
    state->finish(std::move(result));
}

char const* const no_transfer = "No transfer";

// Looks at the state and, while `look` finds nothing there, waits for the transfer's next notice.
template<typename Result, typename Look>
runtime::Task<Result> wait_until_found(SharedState state, Look look)
{
    if (!state)
        co_return std::unexpected(std::string(no_transfer));
    while (true) {
        if (auto found = look(*state))
            co_return std::move(*found);
        co_await state->notify.wait();
    }
}

std::optional<Result<StreamHead>> look_for_head(detail::StreamShared& state)
{
    std::lock_guard lock(state.mutex);
    return state.head;
}

using Piece = Result<std::optional<std::string>>;

std::optional<Piece> look_for_piece(detail::StreamShared& state)
{
    std::lock_guard lock(state.mutex);
    if (!state.body.empty())
        return Piece(std::exchange(state.body, {}));
    if (!state.end)
        return std::nullopt;
    if (!*state.end)
        return Piece(std::unexpect, state.end->error());
    return Piece(std::nullopt);
}

} // namespace

std::optional<std::string_view> StreamHead::header(std::string_view name) const
{
    return detail::find_header(headers, name);
}

Stream::Stream(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

Stream::Stream(Stream&& other) noexcept
    : m_state(std::move(other.m_state))
{
}

Stream& Stream::operator=(Stream&& other) noexcept
{
    if (this != &other) {
        abort();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Stream::~Stream()
{
    abort();
}

void Stream::abort()
{
    if (!m_state)
        return;
    m_state->abort();
    m_state.reset();
}

runtime::Task<Result<StreamHead>> Stream::head()
{
    return wait_until_found<Result<StreamHead>>(m_state, &look_for_head);
}

runtime::Task<Result<std::optional<std::string>>> Stream::next_piece()
{
    return wait_until_found<Piece>(m_state, &look_for_piece);
}

Stream Client::open_stream(Request request)
{
    auto state = std::make_shared<Stream::State>();
    try {
        std::thread(&run_stream, SharedState(state), m_options, std::move(request), m_runtime->stop_token()).detach();
    } catch (std::system_error const& error) {
        state->finish(std::unexpected("The stream's thread could not start: " + std::string(error.what())));
    }
    return Stream(std::move(state));
}

} // namespace tavrel::http
