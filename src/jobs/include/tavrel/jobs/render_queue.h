#pragma once

// The page draws one job at a time. A render that asked for the page while it is busy waits here
// for its turn, and the page goes to the waiting render with the lowest place: the number of its
// event, then the position of its printer among the event's targets. So in a rush the renders go
// in the order the events came, and a render's own time limit starts only once it has the page.
// A render that has not yet asked never holds up one that has.
//
// A turn is a move-only token: the page is free again once it is destroyed or released. A turn
// handed to a render whose task has ended in the meantime is destroyed with its channel, which
// gives the page to the next one, so an aborted job can never keep the page.

#include <tavrel/result/result.h>
#include <tavrel/runtime/runtime.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrel::jobs {

// A render's place in the queue: lower goes first.
struct RenderPlace {
    std::uint64_t event { 0 };
    std::uint32_t target { 0 };

    auto operator<=>(RenderPlace const&) const = default;
};

class RenderQueue {
    struct State;

public:
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn() { release(); }

        // Gives the page to the next waiting render; nothing when already released.
        void release();

    private:
        friend class RenderQueue;
        explicit Turn(std::shared_ptr<State> state);
        std::shared_ptr<State> m_state;
    };

    // At most `limit` renders wait at once; the page's own render is not counted.
    explicit RenderQueue(std::size_t limit);

    // A new event number, one more than the last: events take theirs in the order they came.
    std::uint64_t take_event_number();

    // Waits until the page is this render's. Fails at once, without waiting, when `limit` renders
    // are waiting already.
    runtime::Task<Result<Turn>> wait_for_turn(RenderPlace place);

    // How many renders wait for the page now.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> m_state;
    std::atomic<std::uint64_t> m_last_event { 0 };
};

} // namespace tavrel::jobs
