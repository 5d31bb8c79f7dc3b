/*
 * Each run_blocking call makes one BlockingCall, connects it to the awaiting handler's
 * cancellation slot, and posts the function to the pool. The pool thread catches whatever the
 * function throws and calls deliver, while the slot may call cancel first. A mutex-guarded phase
 * lets only the first of the two post complete, which clears the slot and releases the work guard
 * around the handler call. spawn_blocking and try_spawn_blocking wrap run_blocking, block_on
 * bridges a task to a std::future for a non-worker thread, and timeout races a task against
 * sleep_for.
 */
#pragma once

// Template parts of runtime.h: blocking calls, block_on and timeout.
//
// A blocking call is one shared record between the pool thread that runs the function and the
// awaiting task. Whichever comes first, the function's end or a cancellation of the awaiting
// task, decides the single completion; it is always posted to the awaiting task's executor, so
// the task never resumes on a pool thread.

#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <mutex>
#include <string_view>

namespace tavrel::runtime::detail {

// Reports a broken invariant of the runtime's use on stderr and terminates.
[[noreturn]] void fault(std::string_view message);

// Shared between the pool lambda, the posted completion and, weakly, the cancellation slot, so it
// lives until the last of them lets go.
template<typename Value, typename Handler, typename Executor>
class BlockingCall final : public std::enable_shared_from_this<BlockingCall<Value, Handler, Executor>> {
public:
    // The work guard keeps the handler's executor (or the fallback when none is associated) from
    // running out of work until complete releases it.
    BlockingCall(Handler handler, Executor const& fallback)
        : m_handler(std::move(handler))
        , m_work(asio::make_work_guard(asio::get_associated_executor(m_handler, fallback)))
        , m_slot(asio::get_associated_cancellation_slot(m_handler))
    {
    }

    void connect_cancellation()
    {
        // Must run after make_shared: weak_from_this is empty inside the constructor, so the slot
        // would hold a dead pointer.
        if (m_slot.is_connected())
            m_slot.template emplace<CancelFromSlot>(this->weak_from_this());
    }

    // Called on the pool thread when the function has ended.
    void deliver(std::exception_ptr error, std::optional<Value> value)
    {
        if (!enter(Phase::delivered))
            return; // The awaiting task gave up; the result is dropped here, on the pool thread.
        // The captured shared_ptr keeps the call alive until complete runs, even after the pool
        // lambda has dropped its copy.
        asio::post(m_work.get_executor(), [self = this->shared_from_this(), error, value = std::move(value)]() mutable {
            self->complete(error, std::move(value));
        });
    }

    void cancel()
    {
        if (!enter(Phase::cancelled))
            return;
        asio::post(m_work.get_executor(), [self = this->shared_from_this()] {
            // No value: the awaiting task sees operation_aborted as an exception, and the later
            // deliver finds the phase cancelled and drops the result.
            self->complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), std::nullopt);
        });
    }

private:
    enum class Phase { running, delivered, cancelled };

    struct CancelFromSlot {
        std::weak_ptr<BlockingCall> call;

        void operator()(asio::cancellation_type_t type)
        {
            if (type == asio::cancellation_type::none)
                return;
            // The call may already be destroyed after completing; then the signal is ignored.
            if (auto locked = call.lock())
                locked->cancel();
        }
    };

    // Only the first transition away from running succeeds. If deliver sets delivered, a later
    // cancel gets false and posts nothing, and the reverse also holds.
    bool enter(Phase next)
    {
        std::lock_guard lock(m_mutex);
        if (m_phase != Phase::running)
            return false;
        m_phase = next;
        return true;
    }

    void complete(std::exception_ptr error, std::optional<Value> value)
    {
        if (m_slot.is_connected())
            m_slot.clear();
        // Moved into a local so the guard is released only after the handler has been invoked.
        auto work = std::move(m_work);
        std::move(m_handler)(error, std::move(value));
    }

    std::mutex m_mutex;
    Phase m_phase { Phase::running };
    Handler m_handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler, Executor>> m_work;
    asio::associated_cancellation_slot_t<Handler> m_slot;
};

template<typename F>
auto run_blocking(asio::thread_pool::executor_type pool, F work) -> Task<std::invoke_result_t<F>>
{
    using Returned = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<Returned>, "a blocking function returns a value, not a reference");
    using Value = std::conditional_t<std::is_void_v<Returned>, std::monostate, Returned>;

    // The awaiting coroutine's executor is the fallback when the handler has no associated
    // executor.
    auto executor = co_await asio::this_coro::executor;
    auto value = co_await asio::async_initiate<asio::use_awaitable_t<> const&, void(std::exception_ptr, std::optional<Value>)>(
        [&](auto handler) {
            using Call = BlockingCall<Value, decltype(handler), Executor>;
            auto call = std::make_shared<Call>(std::move(handler), executor);
            call->connect_cancellation();
            asio::post(pool, [call, work = std::move(work)]() mutable {
                // Stays empty when the function throws; the exception travels instead.
                std::optional<Value> value;
                std::exception_ptr error;
                try {
                    if constexpr (std::is_void_v<Returned>) {
                        work();
                        // A void function yields monostate, so a successful call always carries a
                        // value.
                        value.emplace();
                    } else {
                        value.emplace(work());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                call->deliver(error, std::move(value));
            });
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<Returned>)
        co_return std::move(*value);
}

} // namespace tavrel::runtime::detail

namespace tavrel::runtime {

template<typename F>
auto Runtime::spawn_blocking(F work) -> Task<std::invoke_result_t<F>>
{
    return detail::run_blocking(blocking_executor(), std::move(work));
}

template<typename F>
auto Runtime::try_spawn_blocking(F work) -> Task<Result<std::invoke_result_t<F>>>
{
    using Returned = std::invoke_result_t<F>;
    // Every exception of work is caught here, so the awaited task throws only when the awaiting
    // task is cancelled.
    return spawn_blocking([work = std::move(work)]() mutable -> Result<Returned> {
        try {
            if constexpr (std::is_void_v<Returned>) {
                work();
                return {};
            } else {
                return work();
            }
        } catch (std::exception const& error) {
            // A std::runtime_error("disk full") becomes "Blocking task failed: disk full".
            return std::unexpected(std::string("Blocking task failed: ") + error.what());
        } catch (...) {
            return std::unexpected(std::string("Blocking task failed"));
        }
    });
}

template<typename T>
T Runtime::block_on(Task<T> task)
{
    // future.get() below would hold a worker thread while the spawned task needs the workers to
    // run.
    if (is_worker_thread())
        detail::fault("block_on called on a worker thread");
    std::promise<T> promise;
    auto future = promise.get_future();
    spawn([](Task<T> task, std::promise<T> promise) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                promise.set_value();
            } else {
                promise.set_value(co_await std::move(task));
            }
        } catch (...) {
            // Handed to the waiting thread; this wrapper ends right after.
            promise.set_exception(std::current_exception());
        }
    }(std::move(task), std::move(promise)));
    // Blocks until the wrapper sets a value or an exception; an exception is rethrown here.
    return future.get();
}

template<typename T>
Task<std::optional<T>> timeout(Duration duration, Task<T> task)
{
    using namespace operators;
    // operator|| yields a variant whose index 0 holds the task's value and index 1 the sleep's
    // monostate.
    auto result = co_await (std::move(task) || sleep_for(duration));
    if (result.index() == 0)
        co_return std::move(std::get<0>(result));
    co_return std::nullopt;
}

} // namespace tavrel::runtime
