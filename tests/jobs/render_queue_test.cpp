/*
 * Tests the render queue, which gives a single page to one render at a time and lets up to a fixed
 * number of others wait for it. The fixture takes the page itself through a Turn from block_on,
 * spawns renders on the runtime that wait on the same queue, and after releasing the Turn checks
 * which places were served and in what order. Spawned renders reach the queue on their own
 * schedule, so tests poll waiting() and served() with eventually before asserting.
 */
#include <tavrel/jobs/render_queue.h>

#include <tavrel/runtime/runtime.h>

#include "process.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace tavrel::jobs {
namespace {

using tavrel::test::eventually;

// A queue on a real runtime, with renders that record their place once they have the page and
// then give it back at once.
class RenderQueueTest : public ::testing::Test {
protected:
    // Shutting the runtime down in the body happens before any member is destroyed, so renders
    // still waiting stop while the queue and the served list they write to still exist.
    ~RenderQueueTest() override { runtime->shutdown(); }

    runtime::TaskHandle render(RenderPlace place)
    {
        // The handle is returned so that a test can abort a waiting render.
        return runtime->spawn(take_and_record(place));
    }

    std::vector<RenderPlace> served() const
    {
        std::lock_guard lock(m_mutex);
        return m_served;
    }

    // Place {0, 0} sorts before every place the tests use. With nothing waiting it gets the page
    // at once, and the test keeps it until it calls release.
    RenderQueue::Turn hold_the_page()
    {
        auto turn = runtime->block_on(queue.wait_for_turn({ 0, 0 }));
        EXPECT_TRUE(turn) << turn.error();
        return std::move(*turn);
    }

    std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::create();
    // With a limit of 3, a fourth waiter is refused, as ARenderBeyondTheLimitFailsAtOnce checks.
    RenderQueue queue { 3 };

private:
    runtime::Task<void> take_and_record(RenderPlace place)
    {
        // The turn goes out of scope when this task ends, which lets the next waiter in. The first
        // test relies on this to see all three renders served after a single release.
        auto turn = co_await queue.wait_for_turn(place);
        EXPECT_TRUE(turn) << turn.error();
        std::lock_guard lock(m_mutex);
        m_served.push_back(place);
    }

    mutable std::mutex m_mutex;
    std::vector<RenderPlace> m_served;
};

TEST_F(RenderQueueTest, WaitingRendersGetThePageInTheOrderOfTheirPlaces)
{
    auto turn = hold_the_page();
    // The places are given in neither arrival order nor sorted order, so the served order can only
    // come from the queue's ordering.
    for (RenderPlace const place : { RenderPlace { 5, 0 }, RenderPlace { 3, 1 }, RenderPlace { 3, 0 } })
        render(place);
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 3; })) << queue.waiting() << " waiting";
    EXPECT_TRUE(served().empty()) << "a render had the page while it was taken";

    turn.release();
    ASSERT_TRUE(eventually([&] { return served().size() == 3; })) << served().size() << " served";
    // Places order by their first field, then by their second: {3, 0} before {3, 1} before {5, 0}.
    EXPECT_EQ(served(), (std::vector<RenderPlace> { { 3, 0 }, { 3, 1 }, { 5, 0 } }));
    EXPECT_EQ(queue.waiting(), 0u);
    // The page is free again: a new render has it at once.
    auto next = runtime->block_on(queue.wait_for_turn({ 1, 0 }));
    EXPECT_TRUE(next) << next.error();
}

TEST_F(RenderQueueTest, ARenderBeyondTheLimitFailsAtOnce)
{
    auto turn = hold_the_page();
    for (std::uint64_t event = 1; event <= 3; ++event)
        render({ event, 0 });
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 3; })) << queue.waiting() << " waiting";

    // With three already waiting, the fourth request fails at once instead of blocking, so
    // block_on returns the error.
    auto refused = runtime->block_on(queue.wait_for_turn({ 4, 0 }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Render queue is full: 3 jobs are waiting");
    turn.release();
    EXPECT_TRUE(eventually([&] { return served().size() == 3; })) << served().size() << " served";
}

TEST_F(RenderQueueTest, ARenderWhoseJobEndedWhileWaitingPassesThePageOn)
{
    auto turn = hold_the_page();
    auto aborted = render({ 1, 0 });
    render({ 2, 0 });
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 2; })) << queue.waiting() << " waiting";
    // The render is aborted while it waits, so on release the page must skip it and go to {2, 0}.
    aborted.abort();
    ASSERT_TRUE(eventually([&] { return aborted.is_finished(); }));

    turn.release();
    ASSERT_TRUE(eventually([&] { return served().size() == 1; })) << served().size() << " served";
    EXPECT_EQ(served(), (std::vector<RenderPlace> { { 2, 0 } }));
}

} // namespace
} // namespace tavrel::jobs
