#pragma once

// The asynchronous runtime every service runs on.
//
// Tasks are Asio coroutines on an io_context served by a few worker threads. Each spawned task
// runs on its own strand, so one task never runs on two threads at once, and everything it
// co_spawns (the two sides of a race included) shares that strand. Blocking work (printer calls,
// HTTP, dialogs) never runs on a worker: it goes to a separate thread pool and its result comes
// back to the awaiting task's executor on a worker.
//
// Races. A time-out or a wake-up is a race written at the call site with Asio's awaitable
// operators:
//
//     using namespace tavrel::runtime::operators;
//     auto result = co_await (read_chunk() || reconnect.wait());   // std::variant<Chunk, monostate>
//     if (result.index() == 1) { ... the signal came first ... }
//
// The race ends at the first side that completes without an exception; the other side is
// cancelled and the race waits for it to unwind, so nothing of the loser runs afterwards. The
// operations of this module (sleep_for, Notify::wait, OneShotReceiver::receive, spawn_blocking)
// honour that cancellation: a losing wait or receive consumes nothing, a losing sleep stops its
// timer. A side that fails with an exception does not win: the race then waits for the other
// side, and only when both fail it throws (an asio::multiple_exceptions). Both sides run on the
// awaiting task's strand. `timeout(duration, task)` is the common race against a sleep.
//
// Abort. TaskHandle::abort() cancels a task at its current suspension: the awaited operation
// ends with operation_aborted, which unwinds the coroutine. Code must not swallow that error
// (no catch (...) around an await that lets the task carry on). Operations written elsewhere
// must honour their cancellation slot, or an abort waits until they complete.
//
// Compiler trap (GCC 12). An aggregate temporary created inside a co_await expression is
// destroyed twice: a lambda whose captures have destructors, or a designated-initializer struct,
// written straight into the awaited call. Name it first:
//
//     auto work = [printer = printer_name] { return list_jobs(printer); };
//     auto jobs = co_await runtime.spawn_blocking(std::move(work));
//
// Lambdas without captures or with reference captures only are not affected.
//
// Faults. A task's failures are values; an exception that escapes a spawned task (other than
// the unwinding of an abort) is a programming fault: it is written to stderr and the process
// terminates.

#include <tavrel/result/result.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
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
    // How long shutdown() lets aborted tasks unwind before it stops the event loop regardless.
    Duration shutdown_grace { std::chrono::seconds(2) };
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

    // The workers' executor, for timers and sockets that a task creates. Start tasks with spawn(),
    // not with a co_spawn on this executor: abort and the races rely on the task's own strand.
    Executor executor();

    // Starts a task on the workers, on a strand of its own. Dropping the handle detaches the
    // task; abort() cancels it. After shutdown() the task is dropped unstarted.
    TaskHandle spawn(Task<void> task);

    // Runs `work` on the blocking pool; the awaiting task resumes on the worker executor with the
    // result (void and move-only results included). `work` should own copies of its inputs. An
    // exception from `work` is rethrown in the awaiting task. If the awaiting task is aborted or
    // loses a race, it resumes at once with operation_aborted; `work` still runs to its end and
    // its result is dropped.
    template<typename F>
    auto spawn_blocking(F work) -> Task<std::invoke_result_t<F>>;

    // Like spawn_blocking, but an exception from `work` becomes the text
    // "Blocking task failed: <what>" (for the callers that report a failed blocking task).
    template<typename F>
    auto try_spawn_blocking(F work) -> Task<Result<std::invoke_result_t<F>>>;

    // Runs a task on the workers and waits for its value on the calling thread, which must not be
    // a worker. An exception of the task is rethrown here.
    template<typename T>
    T block_on(Task<T> task);

    // Requested as the first step of shutdown(). Blocking work that can end early (an HTTP
    // transfer in flight) watches it, so that shutdown does not wait for a peer that never
    // answers.
    std::stop_token stop_token() const;

    // Whether the calling thread is one of the workers / one of the blocking pool's threads.
    bool is_worker_thread() const;
    bool is_blocking_thread() const;

    // Requests the stop token, stops accepting work, aborts every task, lets them unwind (up to
    // the shutdown grace), then stops the workers and the pool and joins their threads. A
    // blocking function that is running is waited for, so blocking work must either end by
    // itself in bounded time or watch the stop token. Idempotent; must not be called from a
    // worker or a pool thread.
    void shutdown();

private:
    explicit Runtime(RuntimeOptions);

    asio::thread_pool::executor_type blocking_executor();

    struct State;
    std::unique_ptr<State> m_state;
};

// A handle on a spawned task. abort() cancels the task at its next suspension point and is safe
// from any thread, also after the task has finished or the runtime is gone. An aborted task runs
// no further code past that point (its awaited operation ends with operation_aborted and the
// coroutine unwinds).
class TaskHandle {
public:
    TaskHandle() = default;

    void abort();
    // True once the task has ended (normally or by an abort); true for an empty handle.
    bool is_finished() const;

private:
    friend class Runtime;
    struct Shared;
    explicit TaskHandle(std::shared_ptr<Shared>);
    std::shared_ptr<Shared> m_shared;
};

// Suspends the calling task for `duration` (a real steady timer, cancellable).
Task<void> sleep_for(Duration duration);

// Runs `task` against a sleep of `duration`: its value, or nullopt when the time ran out first
// (the task is then cancelled).
template<typename T>
Task<std::optional<T>> timeout(Duration duration, Task<T> task);

// For a task without a value: true when it finished in time.
Task<bool> timeout(Duration duration, Task<void> task);

} // namespace tavrel::runtime

#include <tavrel/runtime/detail/spawn_blocking.h>
