#pragma once

// The updater tests' update host: the HTTP tests' loopback server answering each path from a
// table the test fills, one request per connection so that it stops at once.

#include "loopback_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::updater::test {

// What the host answers for one path; a path without an answer is 404.
struct Answer {
    int status { 200 };
    std::string body;
    // Sends the first half of the body (announcing all of it), then nothing until the host is
    // destroyed or a minute has passed: a download that stalls.
    bool stall { false };
};

class UpdateHost {
public:
    UpdateHost()
    {
        m_server.routes().set_keep_alive_max_count(1);
        m_server.routes().Get(R"(/.*)", [this](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            auto found = m_answers.find(request.path);
            response.status = found == m_answers.end() ? 404 : found->second.status;
            if (found != m_answers.end() && found->second.stall) {
                response.set_content_provider(found->second.body.size(), "application/octet-stream",
                    [this, body = found->second.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (offset == 0)
                            return sink.write(body.data(), body.size() / 2);
                        std::unique_lock lock(m_mutex);
                        m_released.wait_for(lock, std::chrono::minutes(1), [this] { return m_closing; });
                        return false;
                    });
            } else if (found != m_answers.end() && !found->second.body.empty()) {
                response.set_content(found->second.body, "application/octet-stream");
            }
        });
        m_server.start();
    }

    ~UpdateHost()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_released.notify_all();
    }

    void serve(std::string const& path, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers[path] = std::move(answer);
    }

    std::string url(std::string const& path) const { return m_server.url(path); }
    http::test::LoopbackServer& server() { return m_server; }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_closing { false }; // guarded by m_mutex
    std::map<std::string, Answer> m_answers;
    // Last, so that it stops (and joins its handlers) before the members they use go.
    http::test::LoopbackServer m_server;
};

// A loopback port on which nothing listens: bound once by the system's choice, then closed.
inline int closed_loopback_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace tavrel::updater::test
