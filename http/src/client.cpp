// The HTTP client on libcurl.
//
// Each request is one blocking transfer on the runtime's blocking pool. One thread driving every
// transfer would save threads, but the agent has only a handful of requests in flight at once,
// and a blocking transfer keeps each request a plain function that reads top to bottom.
//
// The transfer is driven through a multi handle of its own rather than curl_easy_perform, so
// that it can be stopped at any moment: the runtime's shutdown joins the blocking pool, and a
// request whose peer never answers would otherwise hold the program's exit for as long as the
// peer likes. A stop callback on the runtime's stop token wakes the transfer's poll with
// curl_multi_wakeup, and the transfer ends at once.
//
// Handles are kept in a small pool between requests, each easy handle with its multi handle:
// curl_easy_reset clears a handle's options but keeps its TLS sessions, and the multi handle
// keeps the connection cache and the DNS cache, so a service talking to one host reuses its
// connections.
//
// The pool is shared between the Client and its transfers: a transfer whose awaiting task was
// aborted still runs to its end on the blocking pool and must find its handle pool alive.

#include <tavrel/http/client.h>
#include <tavrel/result/result.h>

#include "transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <stop_token>

namespace tavrel::http {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Header values are trimmed of the optional white space HTTP allows around them: spaces and tabs.
std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

char to_ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return to_ascii_lower(x) == to_ascii_lower(y); });
}

Result<void> initialise_libcurl()
{
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(result)));
    return {};
}

constexpr std::string_view stopped_text = "The request was stopped because the program is ending";

size_t collect_body(char* data, size_t size, size_t count, void* user)
{
    try {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    } catch (...) {
        return 0; // libcurl ends the transfer with a write error
    }
}

// libcurl hands over every header line of every answer it reads: those of each redirect hop and
// of an interim "100 Continue" too. A status line starts a new answer, so only the final answer's
// headers remain at the end.
size_t collect_header(char* data, size_t size, size_t count, void* user)
{
    try {
        detail::take_header_line(*static_cast<std::vector<Header>*>(user), std::string_view(data, size * count));
        return size * count;
    } catch (...) {
        return 0;
    }
}

} // namespace

std::optional<std::string_view> detail::find_header(std::vector<Header> const& headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (equals_ignoring_ascii_case(header.name, name))
            return trim_blanks(header.value);
    }
    return std::nullopt;
}

detail::HeaderLine detail::take_header_line(std::vector<Header>& headers, std::string_view line)
{
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return HeaderLine::status;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty())
        return HeaderLine::end;
    if (is_blank(line.front())) {
        // An obsolete folded line continues the previous header's value.
        if (!headers.empty()) {
            headers.back().value += ' ';
            headers.back().value += trim_blanks(line);
        }
        return HeaderLine::field;
    }
    // A line without a colon is no header; it is skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        headers.push_back({ std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))) });
    return HeaderLine::field;
}

void detail::set_request_options(HandleSetup& setup, ClientOptions const& options, Request const& request,
    HeaderList& header_list, char* error_buffer)
{
    setup.set(CURLOPT_ERRORBUFFER, error_buffer);
    setup.set(CURLOPT_NOSIGNAL, 1L);
    // libcurl reads the address only up to its first NUL, so an address holding one would reach
    // another resource than the one named: it is refused as malformed before anything is sent.
    if (request.url.find('\0') != std::string::npos)
        setup.fail(CURLE_URL_MALFORMAT);
    else
        setup.set(CURLOPT_URL, request.url.c_str());
    setup.set(CURLOPT_PROTOCOLS_STR, "http,https");

    // A redirect is followed to http and https only. 301, 302 and 303 after a POST become a GET
    // without body (CURLOPT_POSTREDIR left at 0). A custom Authorization header goes only to
    // the origin it was meant for (CURLOPT_UNRESTRICTED_AUTH 0, the default, stated here on
    // purpose).
    setup.set(CURLOPT_FOLLOWLOCATION, 1L);
    setup.set(CURLOPT_MAXREDIRS, 10L);
    setup.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setup.set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    setup.set(CURLOPT_POSTREDIR, 0L);

    if (request.method == Method::Post) {
        // libcurl does not copy the body: it is read from `request`, which outlives the transfer.
        // A POST without a body sends an empty one.
        std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
        setup.set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        setup.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        setup.set(CURLOPT_HTTPGET, 1L);
    }

    for (auto const& header : request.headers) {
        // "Name:" would remove a header libcurl adds itself; "Name;" is libcurl's form of a header
        // sent with an empty value.
        auto line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (!header_list.append(line))
            setup.fail(CURLE_OUT_OF_MEMORY);
    }
    // A POST body goes out at once instead of waiting for "100 Continue".
    if (!header_list.append("Expect:"))
        setup.fail(CURLE_OUT_OF_MEMORY);
    setup.set(CURLOPT_HTTPHEADER, header_list.get());

    if (options.user_agent)
        setup.set(CURLOPT_USERAGENT, options.user_agent->c_str());
    if (options.low_speed_limit) {
        setup.set(CURLOPT_LOW_SPEED_LIMIT, std::max(options.low_speed_limit->bytes_per_second, 1L));
        setup.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::chrono::seconds::rep>(options.low_speed_limit->duration.count(), 1)));
    }
}

std::optional<Result<CURLcode>> detail::drive_transfer(CURLM* multi, std::function<bool()> const& stop_requested)
{
    // curl_multi_poll returns earlier for libcurl's own timers and for the wake-up; this only
    // bounds one wait.
    constexpr int poll_limit_ms = 1000;
    while (!stop_requested()) {
        int running = 0;
        if (auto code = curl_multi_perform(multi, &running); code != CURLM_OK)
            return std::unexpected(std::string(curl_multi_strerror(code)));
        if (running == 0) {
            int left = 0;
            while (auto* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE)
                    return message->data.result;
            }
            return CURLE_OK;
        }
        if (auto code = curl_multi_poll(multi, nullptr, 0, poll_limit_ms, nullptr); code != CURLM_OK)
            return std::unexpected(std::string(curl_multi_strerror(code)));
    }
    return std::nullopt;
}

std::string detail::failure_text(CURLcode code, char const* error_buffer)
{
    if (error_buffer[0] != '\0')
        return error_buffer;
    return curl_easy_strerror(code);
}

struct Client::Pool {
    // More idle handles than this are not worth their connections; extra ones are cleaned up.
    static constexpr std::size_t max_idle = 8;

    // An easy handle and the multi handle that drives it and keeps its connections.
    struct Handles {
        CURL* easy { nullptr };
        CURLM* multi { nullptr };
    };

    // One pair taken from the pool for one transfer, the easy handle reset to libcurl's defaults
    // and attached to its multi handle; it goes back when the transfer is over.
    class Lease {
    public:
        explicit Lease(Pool& pool)
            : m_pool(pool)
            , m_handles(pool.take())
        {
            if (!m_handles.easy || !m_handles.multi)
                return;
            curl_easy_reset(m_handles.easy);
        }

        ~Lease()
        {
            if (!m_handles.easy || !m_handles.multi) {
                cleanup(m_handles);
                return;
            }
            if (m_attached)
                curl_multi_remove_handle(m_handles.multi, m_handles.easy);
            // The error buffer, the header list and the callbacks' targets live on the
            // transfer's stack; an idle handle must not point at them.
            curl_easy_setopt(m_handles.easy, CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(m_handles.easy, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(m_handles.easy, CURLOPT_WRITEDATA, nullptr);
            curl_easy_setopt(m_handles.easy, CURLOPT_HEADERDATA, nullptr);
            m_pool.give_back(m_handles);
        }

        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;

        bool valid() const { return m_handles.easy && m_handles.multi; }
        CURL* easy() const { return m_handles.easy; }
        CURLM* multi() const { return m_handles.multi; }

        // Attached once its options are set, so that the multi handle starts it with them.
        CURLMcode attach()
        {
            auto code = curl_multi_add_handle(m_handles.multi, m_handles.easy);
            m_attached = code == CURLM_OK;
            return code;
        }

    private:
        Pool& m_pool;
        Handles m_handles;
        bool m_attached { false };
    };

    Pool() = default;
    Pool(Pool const&) = delete;
    Pool& operator=(Pool const&) = delete;

    ~Pool()
    {
        for (auto const& handles : m_idle)
            cleanup(handles);
    }

private:
    static void cleanup(Handles const& handles)
    {
        if (handles.multi)
            curl_multi_cleanup(handles.multi);
        if (handles.easy)
            curl_easy_cleanup(handles.easy);
    }

    Handles take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                auto handles = m_idle.back();
                m_idle.pop_back();
                return handles;
            }
        }
        return { curl_easy_init(), curl_multi_init() };
    }

    void give_back(Handles const& handles)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_idle.size() < max_idle) {
                m_idle.push_back(handles);
                return;
            }
        }
        cleanup(handles);
    }

    std::mutex m_mutex;
    std::vector<Handles> m_idle;
};

std::optional<std::string_view> Response::header(std::string_view name) const
{
    return detail::find_header(headers, name);
}

Result<std::shared_ptr<Client>> Client::create(
    std::shared_ptr<runtime::Runtime> runtime, ClientOptions options)
{
    if (auto initialised = initialise_libcurl(); !initialised)
        return forward_error(initialised);
    return std::shared_ptr<Client>(new Client(std::move(runtime), std::move(options)));
}

Client::Client(std::shared_ptr<runtime::Runtime> runtime, ClientOptions options)
    : m_runtime(std::move(runtime))
    , m_options(std::move(options))
    , m_pool(std::make_shared<Pool>())
{
}

Client::~Client() = default;

runtime::Task<Result<Response>> Client::send(Request request)
{
    auto transfer = [pool = m_pool, options = m_options, request = std::move(request), stop = m_runtime->stop_token()] {
        return perform(*pool, options, request, stop);
    };
    co_return co_await m_runtime->spawn_blocking(std::move(transfer));
}

Result<Response> Client::send_blocking(Request const& request)
{
    return perform(*m_pool, m_options, request, m_runtime->stop_token());
}

Result<Response> Client::perform(Pool& pool, ClientOptions const& options, Request const& request, std::stop_token const& stop)
{
    Pool::Lease lease(pool);
    if (!lease.valid())
        return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    auto* handle = lease.easy();

    char error_buffer[CURL_ERROR_SIZE] = {};
    Response response;
    detail::HeaderList header_list;

    detail::HandleSetup setup(handle);
    detail::set_request_options(setup, options, request, header_list, error_buffer);
    if (options.total_timeout)
        setup.set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(options.total_timeout->count(), 1)));

    setup.set(CURLOPT_WRITEFUNCTION, &collect_body);
    setup.set(CURLOPT_WRITEDATA, &response.body);
    setup.set(CURLOPT_HEADERFUNCTION, &collect_header);
    setup.set(CURLOPT_HEADERDATA, &response.headers);

    if (setup.result() != CURLE_OK)
        return std::unexpected(detail::failure_text(setup.result(), error_buffer));

    if (auto code = lease.attach(); code != CURLM_OK)
        return std::unexpected(std::string(curl_multi_strerror(code)));

    // Declared after the lease, so that it is gone (and no wake-up can reach the multi handle)
    // before the handles go back to the pool.
    std::stop_callback wake_on_stop(stop, [multi = lease.multi()] { curl_multi_wakeup(multi); });
    auto ended = detail::drive_transfer(lease.multi(), [&stop] { return stop.stop_requested(); });
    if (!ended)
        return std::unexpected(std::string(stopped_text));
    if (!*ended)
        return std::unexpected(std::move(ended->error()));
    if (auto code = **ended; code != CURLE_OK)
        return std::unexpected(detail::failure_text(code, error_buffer));

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);
    return response;
}

} // namespace tavrel::http
