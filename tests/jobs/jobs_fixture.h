#pragma once

// What the print-service tests share: the print service's application played by the test (a real
// runtime, events delivered to native listeners as the JSON text the shell would carry, tray
// refreshes counted), an account service on that runtime signed in against the loopback service,
// a print service with short waits, the log as lines, and a stand-in for the page that answers
// render requests through complete_render.

#include <tavrel/auth/auth_service.h>
#include <tavrel/identity/identity.h>
#include <tavrel/jobs/print_service.h>
#include <tavrel/jobs/render.h>
#include <tavrel/log/log.h>
#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>
#include <tavrel/test_service/test_service.h>

#include "auth_fixture.h"
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::jobs::test {

using namespace std::chrono_literals;

// Short waits for tests: nothing in a test waits for the production values.
inline PrintServiceSettings short_waits()
{
    PrintServiceSettings settings;
    settings.render_wait = 300ms;
    settings.realtime_timings = { .head_timeout = 300ms, .idle_timeout = 400ms, .backoff_step = 20ms, .backoff_cap = 100ms };
    return settings;
}

// One job's reports put in the order of its prints: each printing report, in the order they
// came, is followed by the next final report (completed or failed) of the same printer. The end
// of each print is followed on its own, so the final reports of several printers come in the
// order their prints ended; this order is what the job promises. A final report that came before
// its printer's printing report stays where it came, so that the comparison shows it.
// `data_of` gives a report's data object ({printerName, status, ...}).
template<typename Report, typename DataOf>
std::vector<Report> in_print_order(std::vector<Report> const& reports, DataOf data_of)
{
    auto const status = [&](std::size_t i) { return data_of(reports[i]).value("status", ""); };
    auto const printer = [&](std::size_t i) { return data_of(reports[i]).value("printerName", ""); };
    std::vector<bool> placed(reports.size());
    std::vector<Report> ordered;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (placed[i])
            continue;
        ordered.push_back(reports[i]);
        if (status(i) != "printing")
            continue;
        for (std::size_t j = i + 1; j < reports.size(); ++j) {
            if (!placed[j] && printer(j) == printer(i) && (status(j) == "completed" || status(j) == "failed")) {
                placed[j] = true;
                ordered.push_back(reports[j]);
                break;
            }
        }
    }
    return ordered;
}

// One line of JobsTest::new_lines() of the jobs target: "[INFO][tavrel_printer_client_lib::jobs] text".
inline std::string jobs_line(log::Level level, std::string_view message)
{
    return "[" + std::string(log::level_text(level)) + "][" + std::string(identity::log_target::jobs) + "] " + std::string(message);
}

// The page's side of the round trip, played by the test: every printRender it hears is recorded
// and, when an answer is set, answered at once through complete_render.
class PageStandIn {
public:
    using Answer = std::function<std::optional<RenderResult>(nlohmann::json const& request)>;

    void set_answer(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }

    std::vector<nlohmann::json> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Called by the fixture's listener for every printRender.
    std::optional<RenderResult> heard(nlohmann::json request)
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        return m_answer ? m_answer(request) : std::nullopt;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_requests;
    Answer m_answer;
};

// The print service's application in a test: its own runtime, native listeners that hear each
// event's payload as compact JSON text, and a count of tray refreshes.
class TestApplication final : public Application {
public:
    using Listener = std::function<void(std::string const& payload)>;

    std::shared_ptr<runtime::Runtime> runtime() const override { return m_runtime; }

    Result<void> emit_event(std::string_view event, nlohmann::json const& payload) override
    {
        // As the shell's side does: a payload that cannot be written (a string that is not
        // UTF-8) is not sent.
        std::string text;
        try {
            text = payload.dump();
        } catch (nlohmann::json::exception const& error) {
            return std::unexpected(std::string(error.what()));
        }
        std::vector<Listener> listeners;
        {
            std::lock_guard lock(m_mutex);
            for (auto const& [name, listener] : m_listeners) {
                if (name == event)
                    listeners.push_back(listener);
            }
        }
        for (auto const& listener : listeners)
            listener(text);
        return {};
    }

    void refresh_tray() override
    {
        std::lock_guard lock(m_mutex);
        ++m_tray_refreshes;
    }

    void listen(std::string event, Listener listener)
    {
        std::lock_guard lock(m_mutex);
        m_listeners.emplace_back(std::move(event), std::move(listener));
    }

    int tray_refreshes() const
    {
        std::lock_guard lock(m_mutex);
        return m_tray_refreshes;
    }

private:
    std::shared_ptr<runtime::Runtime> m_runtime = runtime::Runtime::create();
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, Listener>> m_listeners;
    int m_tray_refreshes { 0 };
};

// The events a test listens to on the native side, each payload as the JSON text it arrived in.
class EventRecorder {
public:
    void record(TestApplication& app, std::string event)
    {
        app.listen(event, [this, event](std::string const& payload) {
            std::lock_guard lock(m_mutex);
            m_heard.emplace_back(event, payload);
        });
    }

    // The payloads of `event` heard so far, oldest first.
    std::vector<std::string> payloads(std::string_view event) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> texts;
        for (auto const& [name, payload] : m_heard) {
            if (name == event)
                texts.push_back(payload);
        }
        return texts;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_heard;
};

class JobsTest : public ::testing::Test {
protected:
    tavrel::test::TemporaryFolder folder;
    std::filesystem::path data_dir = folder.path() / "data" / "biz.quillfen.tavrel";
    std::filesystem::path log_file = folder.path() / "logs" / "agent.log";
    std::shared_ptr<auth::test::MemoryStore::State> store = std::make_shared<auth::test::MemoryStore::State>();
    std::unique_ptr<test_service::TestService> service = test_service::TestService::start();
    EventRecorder events; // record() the events a test looks at; it outlives the application
    std::shared_ptr<TestApplication> application = std::make_shared<TestApplication>();
    std::shared_ptr<auth::AuthService> auth;
    std::shared_ptr<PrintService> print;
    PageStandIn page;

    JobsTest()
    {
        log::Settings log_settings;
        log_settings.directory = log_file.parent_path();
        log_settings.file_name = log_file.filename().string();
        log_settings.to_stdout = false;
        log_settings.max_level = log::Level::Debug;
        EXPECT_TRUE(log::init(log_settings));
    }

    ~JobsTest() override
    {
        if (print)
            print->listener.set(std::nullopt);
        print.reset();
        runtime().shutdown();
        log::shutdown();
    }

    runtime::Runtime& runtime() const { return *application->runtime(); }

    // The account service on the application's runtime, for `address` (the loopback service by
    // default), and the print service on both. Call once per test, after any environment change.
    void make_services(std::optional<std::string> address = std::nullopt, PrintServiceSettings settings = short_waits())
    {
        auth::AuthSettings auth_settings;
        auth_settings.data_dir = data_dir;
        auth_settings.configured_address = address ? *address : service->base_url();
        auth_settings.key_store = std::make_unique<auth::test::MemoryStore>(store);
        auth_settings.runtime = application->runtime();
        auth_settings.request_timeout = 5s;
        auto created = auth::AuthService::create(std::move(auth_settings));
        ASSERT_TRUE(created) << created.error();
        auth = *created;

        auto made = PrintService::create(application, auth, std::move(settings));
        ASSERT_TRUE(made) << made.error();
        print = *made;

        application->listen("printRender", [this](std::string const& payload) {
            auto answer = page.heard(nlohmann::json::parse(payload));
            if (answer)
                complete_render(*print, std::move(*answer));
        });
    }

    // Stores a session of a user the service knows, as after a restart, and selects the
    // organization when one is given; returns the user's token.
    std::string sign_in(std::optional<auth::OrganizationInfo> organization = auth::OrganizationInfo { "org-1", "Noodle Bar", "noodle-bar" })
    {
        auth::UserInfo const user { "u1", "Dara", "dara@example.com" };
        auto token = service->add_user({ user.id, user.name, user.email });
        EXPECT_TRUE(auth->persist_session({ token, user }));
        if (organization) {
            EXPECT_TRUE(auth->save_selected_organization(*organization));
        }
        return token;
    }

    template<typename T>
    T run(runtime::Task<T> task)
    {
        return runtime().block_on(std::move(task));
    }

    // The log lines of `target` written since the last call, as "[LEVEL][target] message".
    std::vector<std::string> new_lines(std::string_view target = identity::log_target::jobs)
    {
        static std::regex const line_form(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\](\[.*))");
        std::vector<std::string> lines;
        auto const text = std::filesystem::exists(log_file) ? tavrel::test::read_file(log_file) : std::string();
        std::istringstream in(text.substr(std::min(m_log_read, text.size())));
        m_log_read = text.size();
        auto const marker = "[" + std::string(target) + "]";
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, line_form)) << line;
            if (line.find(marker) != std::string::npos)
                lines.push_back(match[1]);
        }
        return lines;
    }

private:
    std::size_t m_log_read { 0 };
};

} // namespace tavrel::jobs::test
