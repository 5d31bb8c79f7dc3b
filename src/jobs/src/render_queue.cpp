#include <tavrel/jobs/render_queue.h>

#include <tavrel/runtime/oneshot.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrel::jobs {

struct RenderQueue::State : std::enable_shared_from_this<State> {
    explicit State(std::size_t limit)
        : limit(limit)
    {
    }

    // Hands the page to the waiting render with the lowest place, or marks it free. A render
    // whose task has ended no longer receives: the turn sent to it is destroyed inside send(),
    // outside the lock, and that destruction hands the page on to the one after it.
    void hand_on()
    {
        runtime::OneShotSender<Turn> next;
        {
            std::lock_guard lock(mutex);
            if (waiting.empty()) {
                busy = false;
                return;
            }
            auto first = waiting.begin();
            next = std::move(first->second);
            waiting.erase(first);
        }
        (void)next.send(Turn(shared_from_this()));
    }

    std::size_t const limit;
    mutable std::mutex mutex;
    bool busy { false };
    std::multimap<RenderPlace, runtime::OneShotSender<Turn>> waiting;
};

RenderQueue::Turn::Turn(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

RenderQueue::Turn& RenderQueue::Turn::operator=(Turn&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void RenderQueue::Turn::release()
{
    if (auto state = std::move(m_state))
        state->hand_on();
}

RenderQueue::RenderQueue(std::size_t limit)
    : m_state(std::make_shared<State>(limit))
{
}

std::uint64_t RenderQueue::take_event_number()
{
    return ++m_last_event;
}

runtime::Task<Result<RenderQueue::Turn>> RenderQueue::wait_for_turn(RenderPlace place)
{
    std::optional<runtime::OneShotReceiver<Turn>> receiver;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->busy) {
            if (m_state->waiting.size() >= m_state->limit)
                co_return std::unexpected(fmt::format("Render queue is full: {} jobs are waiting", m_state->limit));
            auto channel = runtime::make_oneshot<Turn>();
            m_state->waiting.emplace(place, std::move(channel.first));
            receiver = std::move(channel.second);
        } else {
            m_state->busy = true;
        }
    }
    if (!receiver)
        co_return Turn(m_state);
    // Every sender in the queue is either sent or destroyed with the state, and the state lives
    // as long as this task holds the queue's owner.
    auto turn = co_await receiver->receive();
    if (!turn)
        co_return std::unexpected(std::string("Render queue was closed"));
    co_return std::move(*turn);
}

std::size_t RenderQueue::waiting() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->waiting.size();
}

} // namespace tavrel::jobs
