#pragma once

// The machinery behind Notify and the one-shot receiver: a queue of suspended waiters that a
// producer on any thread can wake with a payload, and that a cancellation (a lost race, an
// abort) can take back without losing what was handed over.
//
// Every waiter ends in exactly one completion, always posted to the waiter's own executor. A
// waiter passes through three phases under the owner's mutex: queued (in the queue), woken (a
// producer took it out and gave it a payload; the completion is posted) and finished. A
// cancellation that arrives while the waiter is woken but before its completion ran gives the
// payload back to the owner and completes with operation_aborted: the race that cancelled it has
// already been decided for the other side, so consuming the payload would lose it.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace tavrel::runtime::detail {

template<typename Payload>
class WaitQueue;

template<typename Payload>
class Waiter : public std::enable_shared_from_this<Waiter<Payload>> {
public:
    enum class Phase { queued, woken, finished };

    virtual ~Waiter() = default;

    // Posts the completion step to the waiter's executor; never runs it inline.
    virtual void schedule() = 0;
    // Runs on the waiter's executor, once.
    virtual void complete(std::error_code, Payload) = 0;

    // Guarded by the owner's mutex.
    Phase phase { Phase::queued };
    bool cancel_requested { false };
    Payload payload {};
    std::weak_ptr<WaitQueue<Payload>> owner;
};

template<typename Payload>
class WaitQueue : public std::enable_shared_from_this<WaitQueue<Payload>> {
public:
    virtual ~WaitQueue() = default;

    // Decides how a woken waiter ends; called on the waiter's executor.
    void finish(Waiter<Payload>& waiter)
    {
        std::error_code error;
        Payload payload {};
        {
            std::lock_guard lock(m_mutex);
            if (waiter.phase == Waiter<Payload>::Phase::finished)
                return;
            if (waiter.phase == Waiter<Payload>::Phase::woken && !waiter.cancel_requested) {
                payload = std::move(waiter.payload);
            } else {
                if (waiter.phase == Waiter<Payload>::Phase::woken)
                    give_back(std::move(waiter.payload));
                else
                    remove(waiter);
                error = asio::error::operation_aborted;
            }
            waiter.phase = Waiter<Payload>::Phase::finished;
        }
        waiter.complete(error, std::move(payload));
    }

    // Called from the waiter's cancellation slot.
    void cancel(Waiter<Payload>& waiter)
    {
        {
            std::lock_guard lock(m_mutex);
            if (waiter.phase == Waiter<Payload>::Phase::finished || waiter.cancel_requested)
                return;
            waiter.cancel_requested = true;
            if (waiter.phase == Waiter<Payload>::Phase::queued)
                remove(waiter);
        }
        waiter.schedule();
    }

protected:
    // Returns a payload that a cancelled waiter did not consume. Called with m_mutex held.
    virtual void give_back(Payload&&) = 0;

    // Hands `payload` to the oldest queued waiter; false (payload untouched) when none waits.
    // Called with m_mutex held.
    bool wake_one(Payload& payload)
    {
        if (m_waiters.empty())
            return false;
        auto waiter = std::move(m_waiters.front());
        m_waiters.pop_front();
        waiter->phase = Waiter<Payload>::Phase::woken;
        waiter->payload = std::move(payload);
        waiter->schedule();
        return true;
    }

    // Queues a waiter. Called with m_mutex held.
    void enqueue(std::shared_ptr<Waiter<Payload>> waiter)
    {
        waiter->owner = this->weak_from_this();
        m_waiters.push_back(std::move(waiter));
    }

    std::mutex m_mutex;

private:
    void remove(Waiter<Payload>& waiter)
    {
        auto it = std::find_if(m_waiters.begin(), m_waiters.end(), [&](auto const& queued) { return queued.get() == &waiter; });
        if (it != m_waiters.end())
            m_waiters.erase(it);
    }

    std::deque<std::shared_ptr<Waiter<Payload>>> m_waiters;
};

// A waiter that completes an Asio handler with signature void(std::error_code, Payload).
template<typename Payload, typename Handler, typename Executor>
class HandlerWaiter final : public Waiter<Payload> {
public:
    HandlerWaiter(Handler handler, Executor const& fallback)
        : m_handler(std::move(handler))
        , m_work(asio::make_work_guard(asio::get_associated_executor(m_handler, fallback)))
        , m_slot(asio::get_associated_cancellation_slot(m_handler))
    {
    }

    // Lets a cancellation of the awaiting operation reach the owner. Call once, after queueing.
    void connect_cancellation()
    {
        if (!m_slot.is_connected())
            return;
        m_slot.template emplace<CancelFromSlot>(this->owner, this->weak_from_this());
    }

    void schedule() override
    {
        asio::post(m_work.get_executor(), [self = this->shared_from_this()] {
            if (auto owner = self->owner.lock())
                owner->finish(*self);
            else
                self->complete(asio::error::operation_aborted, Payload {});
        });
    }

    void complete(std::error_code error, Payload payload) override
    {
        // A waiter is scheduled twice when a cancellation comes after its wake-up. The second
        // step normally finds it finished; but once the owner is gone it comes here directly,
        // when the handler and the awaiting operation's slot may be gone too.
        if (m_completed.exchange(true))
            return;
        if (m_slot.is_connected())
            m_slot.clear();
        auto work = std::move(m_work);
        std::move(m_handler)(error, std::move(payload));
    }

private:
    struct CancelFromSlot {
        std::weak_ptr<WaitQueue<Payload>> owner;
        std::weak_ptr<Waiter<Payload>> waiter;

        void operator()(asio::cancellation_type_t type)
        {
            if (type == asio::cancellation_type::none)
                return;
            auto locked_owner = owner.lock();
            auto locked_waiter = waiter.lock();
            if (locked_owner && locked_waiter)
                locked_owner->cancel(*locked_waiter);
        }
    };

    Handler m_handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler, Executor>> m_work;
    asio::associated_cancellation_slot_t<Handler> m_slot;
    std::atomic<bool> m_completed { false };
};

} // namespace tavrel::runtime::detail
