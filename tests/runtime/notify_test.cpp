/*
 * Tests Notify's permit rules on a small runtime. Notifications made while nobody waits leave one
 * stored permit. A wait with no permit suspends until another thread notifies. Each notification
 * resumes just one of several queued waiters. Every check drives a timed wait through block_on, so
 * a short limit reads as "did not end" and a long one only guards against a hang.
 */
#include <tavrel/runtime/notify.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using namespace tavrel::runtime;

namespace {

std::shared_ptr<Runtime> make_runtime()
{
    return Runtime::create({ .worker_threads = 2, .blocking_threads = 1, .shutdown_grace = 200ms });
}

// Whether a wait ends within `limit`; a short limit stands for "at once".
bool wait_ends(Runtime& runtime, Notify& notify, Duration limit)
{
    // block_on runs the timed wait to its end on this thread; the result is true only when the
    // wait finished before the limit.
    return runtime.block_on(timeout(limit, notify.wait()));
}

} // namespace

TEST(Notify, SeveralNotificationsWithNobodyWaitingStoreOnePermit)
{
    auto runtime = make_runtime();
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    notify.notify_one();
    EXPECT_TRUE(wait_ends(*runtime, notify, 10s)) << "the stored permit did not end the wait";
    // The first wait took the one stored permit, so with nothing left this wait must run into its
    // 5 ms limit.
    EXPECT_FALSE(wait_ends(*runtime, notify, 5ms)) << "more than one permit was stored";
}

TEST(Notify, WithoutAPermitTheWaitSuspendsUntilNotifiedFromAnotherThread)
{
    auto runtime = make_runtime();
    Notify notify;
    // No permit is stored yet, so this wait must time out before the notifying thread starts.
    EXPECT_FALSE(wait_ends(*runtime, notify, 5ms));
    std::jthread from_elsewhere([&] {
        std::this_thread::sleep_for(5ms);
        notify.notify_one();
    });
    EXPECT_TRUE(wait_ends(*runtime, notify, 2s));
}

TEST(Notify, EachNotificationWakesOneOfSeveralWaiters)
{
    auto runtime = make_runtime();
    Notify notify;
    std::atomic<int> woken { 0 };
    auto waiter = [](Notify& notify, std::atomic<int>& woken) -> Task<void> {
        co_await notify.wait();
        ++woken;
    };
    auto first = runtime->spawn(waiter(notify, woken));
    auto second = runtime->spawn(waiter(notify, woken));
    // The sleep gives both spawned waiters time to reach their wait before the first notification.
    std::this_thread::sleep_for(5ms); // both are queued by now

    notify.notify_one();
    while (woken < 1)
        std::this_thread::yield();
    // After the first waiter resumes, 5 ms more lets a wrongly doubled wake show up in the
    // counter.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(woken, 1) << "one notification woke more than one waiter";

    notify.notify_one();
    while (woken < 2)
        std::this_thread::yield();
    // Each notification found a waiter, so none may be left stored for this wait.
    EXPECT_FALSE(wait_ends(*runtime, notify, 5ms)) << "a permit was stored although a waiter took each notification";
}
