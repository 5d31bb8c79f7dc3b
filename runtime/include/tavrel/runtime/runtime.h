#pragma once

// The asynchronous runtime every service runs on.
//
// Tasks are Asio coroutines on an io_context served by a few worker threads. Blocking work
// (printer calls, HTTP, dialogs) never runs on a worker: it goes to a separate thread pool and its
// result comes back to the worker executor. A time-out or a wake-up is a race written at the call
// site with Asio's awaitable operators: `co_await (read_piece() || signal.wait())` ends at the
// first of the two and cancels the other.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace tavrel::runtime {

template<typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Lets call sites write `co_await (a || b)` after `using namespace tavrel::runtime::operators;`.
namespace operators = asio::experimental::awaitable_operators;

struct RuntimeOptions {
    std::size_t worker_threads { 2 };
    std::size_t blocking_threads { 4 };
};

class TaskHandle;

// Owns the worker threads and the blocking pool. Thread-safe; lives as long as the process in the
// program, and per test in tests. Destruction stops both and joins their threads.
class Runtime {
public:
    static std::shared_ptr<Runtime> create(RuntimeOptions options = {});
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    Executor executor();

    // Starts a task on the workers. Dropping the handle detaches the task; abort() cancels it.
    TaskHandle spawn(Task<void> task);

    // Runs `work` on the blocking pool; the awaiting task resumes on the worker executor with the
    // result. `work` should own copies of its inputs.
    template<typename F>
    auto spawn_blocking(F work) -> Task<std::invoke_result_t<F>>;

    // Stops accepting work, cancels what runs and joins the threads. Idempotent.
    void shutdown();

private:
    explicit Runtime(RuntimeOptions);

    struct State;
    std::unique_ptr<State> m_state;
};

// A handle on a spawned task. abort() cancels the task at its next suspension point and is safe
// from any thread, also after the task has finished. An aborted task runs no further code past
// that point (its awaited operation ends with operation_aborted and the coroutine unwinds).
class TaskHandle {
public:
    TaskHandle() = default;

    void abort();
    bool is_finished() const;

private:
    friend class Runtime;
    struct Shared;
    explicit TaskHandle(std::shared_ptr<Shared>);
    std::shared_ptr<Shared> m_shared;
};

// Suspends the calling task for `duration` (a real steady timer, cancellable).
Task<void> sleep_for(Duration duration);

} // namespace tavrel::runtime

#include <tavrel/runtime/detail/spawn_blocking.h>
