#pragma once

// What a whole-answer request (Client::send) and a stream share: the easy-handle options of a
// request and the reading of the answer's header lines. Defined in client.cpp.

#include <tavrel/http/client.h>
#include <tavrel/result/result.h>

#include <curl/curl.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::http::detail {

// The first header of that name, compared without regard to ASCII case, its value trimmed.
std::optional<std::string_view> find_header(std::vector<Header> const& headers, std::string_view name);

enum class HeaderLine {
    status, // a status line: a new answer starts, the headers collected so far were cleared
    field,  // a header (or a folded continuation of the previous one), added to the headers
    end,    // the empty line that ends an answer's header block
};

// Takes one line as libcurl's header callback hands it over (line end included). May throw
// std::bad_alloc; the callbacks catch it and end the transfer.
HeaderLine take_header_line(std::vector<Header>& headers, std::string_view line);

// A libcurl header list, freed with its owner.
class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() { curl_slist_free_all(m_list); }
    HeaderList(HeaderList const&) = delete;
    HeaderList& operator=(HeaderList const&) = delete;

    // False when libcurl could not allocate the entry.
    bool append(std::string const& line)
    {
        auto* extended = curl_slist_append(m_list, line.c_str());
        if (!extended)
            return false;
        m_list = extended;
        return true;
    }

    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list { nullptr };
};

// Sets options one after another and remembers the first that libcurl refused.
class HandleSetup {
public:
    explicit HandleSetup(CURL* handle)
        : m_handle(handle)
    {
    }

    template<typename Value>
    void set(CURLoption option, Value value)
    {
        auto code = curl_easy_setopt(m_handle, option, value);
        if (m_result == CURLE_OK)
            m_result = code;
    }

    void fail(CURLcode code)
    {
        if (m_result == CURLE_OK)
            m_result = code;
    }

    CURLcode result() const { return m_result; }

private:
    CURL* m_handle;
    CURLcode m_result { CURLE_OK };
};

// Everything about a request that does not depend on how its answer is read: the error buffer,
// the URL, redirects, method and body, headers and the user agent. `request`, `header_list` and
// `error_buffer` (CURL_ERROR_SIZE bytes) must outlive the transfer. The total time-out and the
// callbacks are left to the caller.
void set_request_options(HandleSetup& setup, ClientOptions const& options, Request const& request,
    HeaderList& header_list, char* error_buffer);

// Runs the transfer of the one easy handle attached to `multi` until it is over or
// `stop_requested` says so; another thread ends a wait at once with curl_multi_wakeup. The
// easy handle's result once it is over, the multi handle's own fault as its text, or nullopt
// when it was stopped.
std::optional<Result<CURLcode>> drive_transfer(CURLM* multi, std::function<bool()> const& stop_requested);

// libcurl's error buffer text when it has one, else the code's generic description.
std::string failure_text(CURLcode code, char const* error_buffer);

} // namespace tavrel::http::detail
