#pragma once

// What the realtime tests share: a handler that records every call, and the module's log lines.

#include <tavrel/log/log.h>
#include <tavrel/realtime/connection_status.h>
#include <tavrel/realtime/messages.h>

#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::realtime {

inline void PrintTo(ConnectionStatus status, std::ostream* out)
{
    *out << log_text(status);
}

inline void PrintTo(MessageOutcome const& outcome, std::ostream* out)
{
    *out << (outcome.reconnect_requested ? "reconnect from " + std::to_string(outcome.timestamp) : "no reconnect");
}

} // namespace tavrel::realtime

namespace tavrel::realtime::test {

// A row's description as a GoogleTest parameter name: letters and digits, the rest "_".
inline std::string parameter_name(std::string_view description)
{
    std::string name;
    for (char c : description)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// A user event as one line: "<id> <event> <channel> <data as JSON>".
inline std::string describe(UserEvent const& event)
{
    return event.id + " " + event.event + " " + event.channel + " " + event.data.dump();
}

// Records what the client reports; the client calls it on a worker thread while the test reads.
class RecordingHandler final : public RealtimeHandler {
public:
    explicit RecordingHandler(std::optional<std::string> token = std::nullopt)
        : m_token(std::move(token))
    {
    }

    std::optional<std::string> access_token() override
    {
        std::lock_guard lock(m_mutex);
        ++m_tokens_asked;
        return m_token;
    }
    void on_status(ConnectionStatus status) override
    {
        std::lock_guard lock(m_mutex);
        m_statuses.push_back(status);
    }
    void on_event(UserEvent event) override
    {
        std::shared_future<void> release;
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(describe(event));
            release = m_release;
        }
        if (release.valid())
            release.wait();
    }

    // From now on each event is recorded and then held on the client's task until `release` is
    // set, so that the client is busy between two waits.
    void hold_events(std::shared_future<void> release)
    {
        std::lock_guard lock(m_mutex);
        m_release = std::move(release);
    }

    void set_token(std::optional<std::string> token)
    {
        std::lock_guard lock(m_mutex);
        m_token = std::move(token);
    }
    std::vector<ConnectionStatus> statuses() const
    {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::size_t tokens_asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_tokens_asked;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_token;
    std::vector<ConnectionStatus> m_statuses;
    std::vector<std::string> m_events;
    std::size_t m_tokens_asked { 0 };
    std::shared_future<void> m_release;
};

// Sends the log to a file of a temporary folder for the life of the object and reads the realtime
// lines back as "<LEVEL> <message>", without their time stamps.
class RealtimeLog {
public:
    RealtimeLog()
    {
        log::Settings settings;
        settings.directory = m_folder.path() / "logs";
        settings.file_name = "agent.log";
        settings.to_stdout = false;
        auto const started = log::init(settings);
        EXPECT_TRUE(started) << started.error();
    }
    ~RealtimeLog() { log::shutdown(); }

    RealtimeLog(RealtimeLog const&) = delete;
    RealtimeLog& operator=(RealtimeLog const&) = delete;

    // Every realtime line written so far.
    std::vector<std::string> lines() const
    {
        static std::regex const line_form(
            R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(\w+)\]\[tavrel_printer_client_lib::realtime\] (.*))");
        std::vector<std::string> lines;
        std::istringstream in(whole());
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (std::regex_match(line, match, line_form))
                lines.push_back(match[1].str() + " " + match[2].str());
        }
        return lines;
    }

    // The lines written since the last call.
    std::vector<std::string> new_lines()
    {
        auto all = lines();
        auto const seen = std::min(m_read, all.size());
        m_read = all.size();
        return { all.begin() + static_cast<std::ptrdiff_t>(seen), all.end() };
    }

    std::string whole() const
    {
        auto const file = m_folder.path() / "logs" / "agent.log";
        return std::filesystem::exists(file) ? tavrel::test::read_file(file) : std::string();
    }

private:
    tavrel::test::TemporaryFolder m_folder;
    std::size_t m_read { 0 };
};

} // namespace tavrel::realtime::test
