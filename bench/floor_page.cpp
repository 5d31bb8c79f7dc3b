/*
 * FloorPage hosts the agent's page in its own window and drives renders against it from a worker
 * thread. run builds the shell with an invoke handler and a setup step; the setup step stores the
 * app handle and starts the work, whose return value is passed to app.exit. request emits
 * printRender events under numbered job ids. take_call files each submit_render_result answer
 * under its job id in a mutex-guarded map and wakes any waiters. wait_for_answer removes the
 * answer it returns, so each answer can be taken only once.
 */
#include "floor_page.h"

#include <tavrel/service_base/base64.h>
#include <tavrel/lib/app_context.h>
#include <tavrel/session/application.h>

#include <cerrno> // program_invocation_short_name
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tavrel::bench {

namespace {

// std::_Exit runs no destructors or atexit handlers, so both streams are flushed by hand before
// it.
[[noreturn]] void fail(std::string const& message)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

void FloorPage::run(std::function<int(FloorPage&)> work)
{
    // The process ends inside the event loop, so the page is never destroyed.
    static FloorPage page;
    auto context = lib::build_app_context();
    // Another title than the agent's, whose window the key presses look for by its title.
    context.windows.front().title += " (render floor)";
    context.windows.front().focus = false;

    shell::Builder builder;
    // Any command other than submit_render_result makes take_call return false, leaving that call
    // unserved here.
    builder.invoke_handler([](shell::InvokeCall& call) { return page.take_call(call); });
    builder.setup([work = std::move(work)](shell::AppHandle const& app) -> Result<void> {
        page.m_app = app;
        // The work runs off the main thread so the event loop keeps taking answers while the work
        // blocks on them; the thread is detached because the process ends through app.exit.
        std::thread([work, app] { app.exit(work(page)); }).detach();
        return {};
    });
    auto app = builder.build(std::move(context));
    if (!app)
        fail("the floor page cannot be built: " + app.error());
    app->run();
}

bool FloorPage::take_call(shell::InvokeCall& call)
{
    if (call.command != "submit_render_result")
        return false;
    // The time is taken before parsing and locking, so neither counts toward a render's
    // milliseconds.
    auto const time = Clock::now();
    // With exceptions off, a malformed body parses to a discarded value, which is not an object;
    // its answer is then filed under the job id "" with a null result.
    auto arguments = nlohmann::json::parse(call.arguments, nullptr, false);
    auto result = arguments.is_object() ? arguments.value("result", nlohmann::json()) : nlohmann::json();
    auto const job_id = result.is_object() ? result.value("jobId", "") : "";
    {
        std::lock_guard lock(m_mutex);
        // A second answer for the same job replaces the first.
        m_answers.insert_or_assign(job_id, Answer { time, std::move(result) });
    }
    m_answered.notify_all();
    call.responder.resolve("null");
    return true;
}

std::string FloorPage::request(std::string const& kind, nlohmann::json const& payload)
{
    // The counter is incremented before use, so ids run floor-1, floor-2 and so on.
    auto job_id = "floor-" + std::to_string(++m_requests);
    nlohmann::json request = nlohmann::json::object();
    request["data"] = payload;
    request["event"] = kind;
    request["jobId"] = job_id;
    (void)session::emit_event(*m_app, "printRender", request);
    return job_id;
}

void FloorPage::cancel(std::string const& job_id)
{
    (void)session::emit_event(*m_app, "printRenderCancel", nlohmann::json { { "jobId", job_id } });
}

bool FloorPage::answered(std::string const& job_id)
{
    std::lock_guard lock(m_mutex);
    return m_answers.contains(job_id);
}

std::optional<FloorPage::Answer> FloorPage::wait_for_answer(std::string const& job_id, Clock::duration limit)
{
    std::unique_lock lock(m_mutex);
    if (!m_answered.wait_for(lock, limit, [&] { return m_answers.contains(job_id); }))
        return std::nullopt;
    // Extracting the answer removes it, so answered() is false for this id afterwards.
    return std::move(m_answers.extract(job_id).mapped());
}

Result<FloorPage::Render> FloorPage::wait_for_render(std::string const& job_id, Clock::time_point requested, Clock::duration limit)
{
    auto answer = wait_for_answer(job_id, limit);
    if (!answer)
        return std::unexpected("the floor page did not answer a render in time");
    auto const& result = answer->result;
    // An error field wins over any bitmap the answer also carries; a missing width or height
    // becomes 0.
    if (result.contains("error"))
        return std::unexpected("the floor page's render failed: " + result.value("error", ""));
    auto bitmap = service_base::decode_base64(result.value("bitmapBase64", ""));
    if (!bitmap)
        return std::unexpected("the floor page's raster is not Base64: " + bitmap.error());
    return Render {
        .milliseconds = std::chrono::duration<double, std::milli>(answer->time - requested).count(),
        .bitmap = std::move(*bitmap),
        .width = result.value("width", 0u),
        .height = result.value("height", 0u),
    };
}

Result<FloorPage::Render> FloorPage::render(std::string const& kind, nlohmann::json const& payload, Clock::duration limit)
{
    auto const requested = Clock::now();
    auto const job_id = request(kind, payload);
    return wait_for_render(job_id, requested, limit);
}

bool FloorPage::wait_until_answering(std::string const& kind, nlohmann::json const& payload, Clock::duration limit)
{
    auto const deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Each attempt sends a fresh request and waits up to one second, so the loop may run past
        // the deadline by up to a second.
        if (wait_for_answer(request(kind, payload), std::chrono::seconds(1)))
            return true;
    }
    return false;
}

} // namespace tavrel::bench
