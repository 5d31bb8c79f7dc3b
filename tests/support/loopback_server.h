#pragma once

// The loopback server of the HTTP client's and the updater's tests: cpp-httplib on 127.0.0.1 and
// a port of the system's choice.

#include "process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::http::test {

using namespace std::chrono_literals;

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int remote_port { -1 };

    std::optional<std::string> header(std::string const& name) const
    {
        auto found = headers.find(name);
        if (found == headers.end())
            return std::nullopt;
        return found->second;
    }
};

// A cpp-httplib server on 127.0.0.1 and a port of the system's choice, recording every request
// once its handler has run (the body is read by then) and before the answer goes out. Routes are
// added before start().
class LoopbackServer {
public:
    LoopbackServer()
    {
        m_server.set_keep_alive_timeout(1);
        m_server.set_post_routing_handler([this](httplib::Request const& request, httplib::Response&) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({ request.method, request.path, request.body, request.headers, request.remote_port });
        });
    }

    ~LoopbackServer()
    {
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    httplib::Server& routes() { return m_server; }

    void start()
    {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0) << "the loopback server could not bind";
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() only ends a server that is already running.
        ASSERT_TRUE(tavrel::test::eventually([this] { return m_server.is_running(); }, 2s)) << "the loopback server did not start";
    }

    int port() const { return m_port; }
    std::string url(std::string const& path, std::string const& host = "127.0.0.1") const
    {
        return "http://" + host + ":" + std::to_string(m_port) + path;
    }

    std::vector<RecordedRequest> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    std::vector<RecordedRequest> requests_to(std::string const& path)
    {
        auto all = requests();
        std::erase_if(all, [&path](auto const& request) { return request.path != path; });
        return all;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port { 0 };
    std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
};

} // namespace tavrel::http::test
