#pragma once

// The updater tests' update host: the HTTP tests' loopback server answering each path from a
// table the test fills, one request per connection so that it stops at once.

#include "../http/loopback_server.h"

#include <arpa/inet.h>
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
            if (found != m_answers.end() && !found->second.body.empty())
                response.set_content(found->second.body, "application/octet-stream");
        });
        m_server.start();
    }

    void serve(std::string const& path, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers[path] = std::move(answer);
    }

    std::string url(std::string const& path) const { return m_server.url(path); }
    http::test::LoopbackServer& server() { return m_server; }

private:
    http::test::LoopbackServer m_server;
    std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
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
