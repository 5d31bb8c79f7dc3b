#pragma once

// Notify: a wake-up signal with one stored permit.
//
//   notify_one()  from any thread: wakes the oldest waiter, or stores the permit when nobody waits
//                 (several calls with nobody waiting still store only one permit)
//   wait()        consumes a stored permit at once, or suspends until notified
//
// A wait() that loses a race or whose task is aborted ends with operation_aborted and consumes
// nothing: a permit that reached it too late goes to the next waiter or is stored again.

#include <tavrel/runtime/detail/wait_queue.h>
#include <tavrel/runtime/runtime.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <variant>

namespace tavrel::runtime {

class Notify {
public:
    Notify();

    Notify(Notify const&) = delete;
    Notify& operator=(Notify const&) = delete;

    // Wakes one waiter or stores the single permit. Thread-safe.
    void notify_one();

    // Ends when a permit is available and takes it.
    Task<void> wait();

private:
    class State;
    std::shared_ptr<State> m_state;
};

class Notify::State final : public detail::WaitQueue<std::monostate> {
public:
    void notify_one()
    {
        std::lock_guard lock(m_mutex);
        std::monostate permit;
        if (!wake_one(permit))
            m_permit = true;
    }

    template<typename Handler, typename Executor>
    void start_wait(Handler handler, Executor const& fallback)
    {
        auto waiter = std::make_shared<detail::HandlerWaiter<std::monostate, Handler, Executor>>(std::move(handler), fallback);
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_permit, false)) {
            waiter->owner = weak_from_this();
            waiter->phase = detail::Waiter<std::monostate>::Phase::woken;
            waiter->connect_cancellation();
            waiter->schedule();
            return;
        }
        enqueue(waiter);
        waiter->connect_cancellation();
    }

protected:
    void give_back(std::monostate&& permit) override
    {
        if (!wake_one(permit))
            m_permit = true;
    }

private:
    bool m_permit { false };
};

inline Notify::Notify()
    : m_state(std::make_shared<State>())
{
}

inline void Notify::notify_one()
{
    m_state->notify_one();
}

inline Task<void> Notify::wait()
{
    // The state is copied into the frame so that the wait stays valid on its own. Even a stored
    // permit is taken through the queue's posted completion, never inline: a wait that loses a
    // race decided in the meantime then gives the permit back.
    return [](std::shared_ptr<State> state) -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        co_await asio::async_initiate<asio::use_awaitable_t<> const&, void(std::error_code, std::monostate)>(
            [&state, &executor](auto handler) { state->start_wait(std::move(handler), executor); },
            asio::use_awaitable);
    }(m_state);
}

} // namespace tavrel::runtime
