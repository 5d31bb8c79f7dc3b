#pragma once

// The client side of the tests of the loopback service and of the demo service: one request and
// its reply, and an event-stream request read on a thread of its own.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tavrel::test_service::client {

using namespace std::chrono_literals;
using nlohmann::json;

struct Reply {
    int status { 0 }; // 0 when no answer came
    std::string body;
    httplib::Headers headers;

    json parsed() const { return json::parse(body, nullptr, /* allow_exceptions */ false); }
    std::string header(std::string const& name) const
    {
        auto const found = headers.find(name);
        return found == headers.end() ? "<absent>" : found->second;
    }
};

inline Reply call(std::string const& base_url, std::string method, std::string target, std::string body = {},
    httplib::Headers headers = {})
{
    httplib::Client client(base_url);
    httplib::Request request;
    request.method = std::move(method);
    request.path = std::move(target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    auto const result = client.send(request);
    if (!result)
        return {};
    return { result->status, result->body, result->headers };
}

inline httplib::Headers bearer(std::string const& token)
{
    return { { "Authorization", "Bearer " + token } };
}

// One event-stream request read on its own thread: what arrived so far, and how the body ended.
class StreamReader {
public:
    StreamReader(std::string const& base_url, std::string target, httplib::Headers headers = {})
        : m_client(base_url)
    {
        m_thread = std::thread([this, target = std::move(target), headers = std::move(headers)] {
            auto const result = m_client.Get(
                target, headers,
                [this](httplib::Response const& response) {
                    std::lock_guard lock(m_mutex);
                    m_status = response.status;
                    m_content_type = response.get_header_value("Content-Type");
                    return !m_leaving;
                },
                [this](char const* data, std::size_t size) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_text.append(data, size);
                    }
                    m_changed.notify_all();
                    return true;
                });
            {
                std::lock_guard lock(m_mutex);
                m_ending = result.error();
            }
            m_changed.notify_all();
        });
    }

    ~StreamReader()
    {
        disconnect();
        m_thread.join();
    }

    // Hangs up. The request may not have reached its socket yet, so the stop is repeated until the
    // reading thread is done.
    void disconnect()
    {
        {
            std::lock_guard lock(m_mutex);
            m_leaving = true;
        }
        while (true) {
            m_client.stop();
            std::unique_lock lock(m_mutex);
            if (m_changed.wait_for(lock, 5ms, [this] { return m_ending.has_value(); }))
                return;
        }
    }

    bool wait_for_text(std::string_view wanted, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_text.find(wanted) != std::string::npos; });
    }

    // How the request ended (Success for a properly ended body); nullopt while it is still open.
    std::optional<httplib::Error> wait_for_end(std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_ending.has_value(); });
        return m_ending;
    }

    std::string text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    int status() const
    {
        std::lock_guard lock(m_mutex);
        return m_status;
    }
    std::string content_type() const
    {
        std::lock_guard lock(m_mutex);
        return m_content_type;
    }

private:
    httplib::Client m_client;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_status { 0 };
    std::string m_content_type;
    std::string m_text;
    std::optional<httplib::Error> m_ending;
    bool m_leaving { false };
    std::thread m_thread;
};

} // namespace tavrel::test_service::client
