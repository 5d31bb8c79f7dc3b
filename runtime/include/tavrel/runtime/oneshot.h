#pragma once

// A one-shot channel that carries one value from a sender to a receiver.
//
//   auto [sender, receiver] = make_oneshot<T>();
//   sender.send(value)     -> bool: false when the receiver is gone; a sender sends at most once
//   receiver.receive()     -> Task<std::optional<T>>: the value, or nullopt once the sender was
//                             dropped without sending
//
// Senders are movable and may be used from any thread. A receive() that loses a race or whose
// task is aborted ends with operation_aborted without consuming anything: a value that arrives
// later stays in the channel for a later receive(), and is dropped with the receiver.

#include <tavrel/runtime/detail/wait_queue.h>
#include <tavrel/runtime/runtime.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace tavrel::runtime {

template<typename T>
class OneShotSender;
template<typename T>
class OneShotReceiver;
template<typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {

template<typename T>
class OneShotState final : public WaitQueue<std::optional<T>> {
    using Base = WaitQueue<std::optional<T>>;

public:
    bool send(T value)
    {
        std::optional<T> payload { std::move(value) };
        std::lock_guard lock(this->m_mutex);
        m_sender_alive = false;
        if (!m_receiver_alive)
            return false;
        if (!this->wake_one(payload))
            m_value = std::move(payload);
        return true;
    }

    void drop_sender()
    {
        std::lock_guard lock(this->m_mutex);
        m_sender_alive = false;
        std::optional<T> closed;
        while (this->wake_one(closed)) { }
    }

    void drop_receiver()
    {
        std::optional<T> dropped;
        std::lock_guard lock(this->m_mutex);
        m_receiver_alive = false;
        dropped = std::exchange(m_value, std::nullopt);
    }

    template<typename Handler, typename Executor>
    void start_receive(Handler handler, Executor const& fallback)
    {
        auto waiter = std::make_shared<HandlerWaiter<std::optional<T>, Handler, Executor>>(std::move(handler), fallback);
        std::lock_guard lock(this->m_mutex);
        if (m_value || !m_sender_alive) {
            waiter->owner = this->weak_from_this();
            waiter->phase = Waiter<std::optional<T>>::Phase::woken;
            waiter->payload = std::exchange(m_value, std::nullopt);
            waiter->connect_cancellation();
            waiter->schedule();
            return;
        }
        this->enqueue(waiter);
        waiter->connect_cancellation();
    }

protected:
    void give_back(std::optional<T>&& payload) override
    {
        if (payload && m_receiver_alive)
            m_value = std::move(payload);
    }

private:
    std::optional<T> m_value;
    bool m_sender_alive { true };
    bool m_receiver_alive { true };
};

} // namespace detail

template<typename T>
class OneShotSender {
public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneShotSender() { release(); }

    // Delivers the value; false when the receiver is gone or this sender already sent.
    bool send(T value)
    {
        auto state = std::move(m_state);
        return state && state->send(std::move(value));
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();

    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release()
    {
        if (auto state = std::move(m_state))
            state->drop_sender();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template<typename T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneShotReceiver() { release(); }

    // Waits for the value; nullopt when the sender was dropped without sending.
    Task<std::optional<T>> receive()
    {
        return [](std::shared_ptr<detail::OneShotState<T>> state) -> Task<std::optional<T>> {
            if (!state)
                co_return std::nullopt;
            // Like Notify::wait, a ready value is taken through the posted completion.
            auto executor = co_await asio::this_coro::executor;
            co_return co_await asio::async_initiate<asio::use_awaitable_t<> const&, void(std::error_code, std::optional<T>)>(
                [&state, &executor](auto handler) { state->start_receive(std::move(handler), executor); },
                asio::use_awaitable);
        }(m_state);
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release()
    {
        if (auto state = std::move(m_state))
            state->drop_receiver();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

// Creates a connected sender and receiver.
template<typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot()
{
    auto state = std::make_shared<detail::OneShotState<T>>();
    return { OneShotSender<T>(state), OneShotReceiver<T>(state) };
}

} // namespace tavrel::runtime
