#pragma once

// The agent's page in a window of the benchmark's own process, asked to render as the agent asks
// its page. It is the same embedded build with the same context and bridge: a request is the
// event printRender {data, event, jobId}, a render given up is printRenderCancel {jobId}, and the
// page answers through the command submit_render_result. Its other commands are not served,
// which costs the page only its screens: the renderer starts on its own.
//
//   FloorPage::run           runs the page's event loop on the main thread, the work on another
//   FloorPage::render        one request, timed from the request to the answer
//   FloorPage::request       sends a request and gives its job id; wait_for_render awaits it
//   FloorPage::cancel        tells the page that the agent gave a request up

#include <tavrel/result/result.h>
#include <tavrel/shell/app.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::bench {

class FloorPage {
public:
    using Clock = std::chrono::steady_clock;

    // Well below the agent's 30 s render wait: a page that does not answer ends the run first.
    static constexpr Clock::duration default_limit = std::chrono::seconds(20);

    struct Render {
        double milliseconds { 0 }; // from the request to the page's answer
        std::vector<std::uint8_t> bitmap;
        std::uint32_t width { 0 };
        std::uint32_t height { 0 };
    };

    // Runs the shell's event loop on the calling (main) thread and does not return. Once the
    // window exists, `work` runs on a thread of its own; the process ends with its result.
    [[noreturn]] static void run(std::function<int(FloorPage&)> work);

    // Asks for one render of `payload` as `kind` ("receipt") and waits for the answer.
    Result<Render> render(std::string const& kind, nlohmann::json const& payload, Clock::duration limit = default_limit);

    // Asks for renders until one is answered: the page subscribes to them only once it has
    // loaded, and a request sent before that reaches nobody.
    bool wait_until_answering(std::string const& kind, nlohmann::json const& payload, Clock::duration limit);

    // Sends one render request, shaped as the agent's, and gives its job id.
    std::string request(std::string const& kind, nlohmann::json const& payload);

    // Waits for the answer to the request `job_id`, sent at `requested`.
    Result<Render> wait_for_render(std::string const& job_id, Clock::time_point requested, Clock::duration limit);

    // Gives the request `job_id` up, as the agent does at its time limit.
    void cancel(std::string const& job_id);

    // Whether the page has answered `job_id` (and the answer was not taken yet).
    bool answered(std::string const& job_id);

private:
    struct Answer {
        Clock::time_point time;
        nlohmann::json result;
    };

    bool take_call(shell::InvokeCall& call);
    std::optional<Answer> wait_for_answer(std::string const& job_id, Clock::duration limit);

    std::optional<shell::AppHandle> m_app;
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::map<std::string, Answer> m_answers;
    int m_requests { 0 };
};

} // namespace tavrel::bench
