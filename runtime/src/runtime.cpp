// The runtime: one io_context served by the worker threads, one thread_pool for blocking work.
//
// Each task gets a strand and a cancellation signal of its own. The signal is bound to the task's
// completion handler, so Asio wires it to every operation the task awaits; abort() emits it on
// the strand, because a signal (and the slots of the operations it reaches) must only be touched
// from the thread that runs the task. The runtime keeps the record of every live task so that
// shutdown can abort them all: their pending operations then leave our wait queues and blocking
// calls and end inside the event loop, before the loop and its executors go away.

#include <tavrel/runtime/runtime.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>

namespace tavrel::runtime {

struct TaskHandle::Shared {
    explicit Shared(Executor task_strand)
        : strand(std::move(task_strand))
    {
    }

    std::mutex mutex;
    // Guarded by mutex. Released when the task ends or the loop goes, because a strand must not
    // outlive its io_context and a handle may outlive both.
    Executor strand;
    bool loop_alive { true };          // guarded by mutex
    bool abort_requested { false };    // guarded by mutex
    std::atomic<bool> finished { false };
    asio::cancellation_signal signal;  // used on the strand only
};

struct Runtime::State {
    explicit State(RuntimeOptions const& options)
        : io(static_cast<int>(std::max<std::size_t>(options.worker_threads, 1)))
        , keep_running(asio::make_work_guard(io))
        , pool(std::max<std::size_t>(options.blocking_threads, 1))
        , shutdown_grace(options.shutdown_grace)
    {
    }

    // Declared first so that it goes last: the pool's queued work holds handlers of tasks, and
    // those must be destroyed while the io_context still exists.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    asio::thread_pool pool;
    std::vector<std::thread> workers;
    Duration shutdown_grace;

    std::mutex tasks_mutex;
    std::condition_variable tasks_changed;
    std::unordered_set<std::shared_ptr<TaskHandle::Shared>> tasks; // guarded by tasks_mutex
    bool stopping { false };                                        // guarded by tasks_mutex

    std::stop_source stop;

    std::mutex shutdown_mutex;
    bool shut_down { false }; // guarded by shutdown_mutex
};

namespace {

bool is_abort(std::exception_ptr const& error)
{
    try {
        std::rethrow_exception(error);
    } catch (std::system_error const& system_error) {
        return system_error.code() == asio::error::operation_aborted;
    } catch (asio::multiple_exceptions const& multiple) {
        return is_abort(multiple.first_exception());
    } catch (...) {
        return false;
    }
}

std::string describe(std::exception_ptr const& error)
{
    try {
        std::rethrow_exception(error);
    } catch (asio::multiple_exceptions const& multiple) {
        return describe(multiple.first_exception());
    } catch (std::exception const& exception) {
        return exception.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

} // namespace

namespace detail {

void fault(std::string_view message)
{
    std::fprintf(stderr, "tavrel runtime: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::terminate();
}

} // namespace detail

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options)
{
    return std::shared_ptr<Runtime>(new Runtime(options));
}

Runtime::Runtime(RuntimeOptions options)
    : m_state(std::make_unique<State>(options))
{
    auto const count = std::max<std::size_t>(options.worker_threads, 1);
    m_state->workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        m_state->workers.emplace_back([state = m_state.get()] { state->io.run(); });
}

Runtime::~Runtime()
{
    shutdown();
}

Executor Runtime::executor()
{
    return m_state->io.get_executor();
}

asio::thread_pool::executor_type Runtime::blocking_executor()
{
    return m_state->pool.get_executor();
}

std::stop_token Runtime::stop_token() const
{
    return m_state->stop.get_token();
}

bool Runtime::is_worker_thread() const
{
    return m_state->io.get_executor().running_in_this_thread();
}

bool Runtime::is_blocking_thread() const
{
    return m_state->pool.get_executor().running_in_this_thread();
}

TaskHandle Runtime::spawn(Task<void> task)
{
    std::shared_ptr<TaskHandle::Shared> shared;
    {
        std::lock_guard lock(m_state->tasks_mutex);
        if (m_state->stopping) {
            shared = std::make_shared<TaskHandle::Shared>(Executor {});
            shared->loop_alive = false;
            shared->finished = true;
            return TaskHandle(std::move(shared));
        }
        shared = std::make_shared<TaskHandle::Shared>(asio::make_strand(m_state->io));
        m_state->tasks.insert(shared);
    }
    auto const strand = shared->strand;

    auto on_end = [state = m_state.get(), shared](std::exception_ptr error) {
        bool aborted = false;
        {
            std::lock_guard lock(shared->mutex);
            aborted = shared->abort_requested;
            shared->finished = true;
            shared->strand = Executor {};
        }
        if (error && !(aborted && is_abort(error)))
            detail::fault("a task ended with an exception: " + describe(error));
        std::lock_guard lock(state->tasks_mutex);
        state->tasks.erase(shared);
        state->tasks_changed.notify_all();
    };
    asio::co_spawn(strand, std::move(task),
        asio::bind_cancellation_slot(shared->signal.slot(), asio::bind_executor(strand, std::move(on_end))));
    return TaskHandle(std::move(shared));
}

void Runtime::shutdown()
{
    std::lock_guard shutdown_lock(m_state->shutdown_mutex);
    if (m_state->shut_down)
        return;
    if (is_worker_thread() || is_blocking_thread())
        detail::fault("shutdown called on one of the runtime's own threads");
    m_state->shut_down = true;
    m_state->stop.request_stop();

    std::vector<std::shared_ptr<TaskHandle::Shared>> live;
    {
        std::lock_guard lock(m_state->tasks_mutex);
        m_state->stopping = true;
        live.assign(m_state->tasks.begin(), m_state->tasks.end());
    }
    for (auto& shared : live)
        TaskHandle(shared).abort();
    {
        std::unique_lock lock(m_state->tasks_mutex);
        m_state->tasks_changed.wait_for(lock, m_state->shutdown_grace, [&] { return m_state->tasks.empty(); });
    }

    m_state->keep_running.reset();
    m_state->io.stop();
    for (auto& worker : m_state->workers)
        worker.join();
    m_state->workers.clear();
    m_state->pool.stop();
    m_state->pool.join();

    // Tasks that did not unwind in time are destroyed with the event loop; their handles must no
    // longer post to it.
    std::lock_guard lock(m_state->tasks_mutex);
    for (auto const& shared : m_state->tasks) {
        std::lock_guard task_lock(shared->mutex);
        shared->loop_alive = false;
        shared->finished = true;
        shared->strand = Executor {};
    }
    for (auto const& shared : live) {
        std::lock_guard task_lock(shared->mutex);
        shared->loop_alive = false;
    }
}

TaskHandle::TaskHandle(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

void TaskHandle::abort()
{
    if (!m_shared)
        return;
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->finished || !m_shared->loop_alive || m_shared->abort_requested)
        return;
    m_shared->abort_requested = true;
    asio::post(m_shared->strand, [shared = m_shared] {
        if (!shared->finished)
            shared->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::is_finished() const
{
    return !m_shared || m_shared->finished;
}

Task<void> sleep_for(Duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> timeout(Duration duration, Task<void> task)
{
    using namespace operators;
    auto result = co_await (std::move(task) || sleep_for(duration));
    co_return result.index() == 0;
}

} // namespace tavrel::runtime
