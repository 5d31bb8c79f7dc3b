/*
 * Tests the coroutine runtime: which threads run spawned tasks and blocking functions, what
 * block_on returns or rethrows, and how abort and shutdown end tasks at their suspension points.
 * Further tests cover how spawn_blocking carries results, inputs and exceptions, and how sleep_for
 * and timeout behave. Small runtimes come from test_options. The test thread watches the tasks
 * through promises, atomics and EndSignal. eventually is a bounded poll for state changes. Limits
 * of several seconds only guard against hangs, while short sleeps order events between threads.
 */
#include <tavrel/runtime/runtime.h>

#include <tavrel/result/result.h>
#include <tavrel/runtime/notify.h>
#include <tavrel/runtime/oneshot.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace tavrel::runtime;

namespace {

RuntimeOptions test_options()
{
    // Two worker threads and two pool threads; the grace is the longest a shutdown may wait for
    // tasks before aborting them.
    return { .worker_threads = 2, .blocking_threads = 2, .shutdown_grace = 500ms };
}

// Polls `done` for at most `limit`; the limit is only a safety net against a hang.
template<typename Predicate>
bool eventually(Predicate done, Duration limit = 2s)
{
    // The deadline is fixed once, so slow predicates do not stretch the total wait; on expiry the
    // function returns false without a final check of done.
    auto const deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Signals when a task's frame is gone, whichever way it ended.
struct EndSignal {
    // The test keeps the matching future before handing the EndSignal to a task.
    std::promise<void> promise;
    // The destructor fulfils the promise, so the future becomes ready when the last owner goes
    // away, whether the task finished or was aborted.
    ~EndSignal() { promise.set_value(); }
};

} // namespace

TEST(Runtime, SpawnedTaskRunsOnAWorker)
{
    auto runtime = Runtime::create(test_options());
    std::promise<bool> on_worker;
    auto future = on_worker.get_future();
    // The promise is moved into the coroutine's parameters, so it lives in the task frame after
    // this expression ends.
    auto handle = runtime->spawn([](Runtime& runtime, std::promise<bool> on_worker) -> Task<void> {
        // Sleeping first makes the check run after the runtime has resumed the task, not only
        // where the task first started.
        co_await sleep_for(1ms);
        on_worker.set_value(runtime.is_worker_thread() && !runtime.is_blocking_thread());
    }(*runtime, std::move(on_worker)));
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(future.get()) << "the task resumed off the worker threads";
    EXPECT_TRUE(eventually([&] { return handle.is_finished(); })) << "a completed task is not reported finished";
    // The calling thread is neither a worker nor a pool thread, so is_worker_thread answers for
    // the thread it is called on.
    EXPECT_FALSE(runtime->is_worker_thread()) << "the test's own thread is reported as a worker";
}

TEST(Runtime, BlockOnReturnsTheValueAndRethrows)
{
    auto runtime = Runtime::create(test_options());
    EXPECT_EQ(runtime->block_on([]() -> Task<int> { co_return 7; }()), 7);
    EXPECT_THROW(runtime->block_on([]() -> Task<void> {
        throw std::runtime_error("boom");
        // co_return makes the lambda a coroutine, so the throw happens inside the task and must
        // travel through block_on to reach the test.
        co_return;
    }()),
        std::runtime_error);
}

// Each row suspends a task in one kind of operation and aborts it there.
enum class Suspension { sleep, receive, wait, blocking };

// Each parameter value picks the operation in which the task is suspended when it is aborted.
class AbortAt : public testing::TestWithParam<Suspension> { };

TEST_P(AbortAt, EndsTheTaskAtItsSuspensionAndRunsNothingAfterIt)
{
    auto runtime = Runtime::create(test_options());
    auto [sender, receiver] = make_oneshot<int>();
    // The notify is shared so the task's copy keeps it alive; the receiver is passed by reference
    // and stays owned by the test.
    auto notify = std::make_shared<Notify>();
    std::promise<void> release_blocking;
    // A shared future can be captured by value in the blocking function and still observe the
    // test's later set_value.
    auto blocking_released = release_blocking.get_future().share();

    std::promise<void> suspended;
    auto suspended_future = suspended.get_future();
    // The test gives up its own reference at spawn, so ended_future becomes ready only when the
    // task frame is destroyed.
    auto ended = std::make_shared<EndSignal>();
    auto ended_future = ended->promise.get_future();
    std::atomic<bool> ran_past { false };

    auto task = [](Runtime& runtime, Suspension kind, OneShotReceiver<int>& receiver, std::shared_ptr<Notify> notify,
                    std::shared_future<void> blocking_released, std::promise<void>& suspended, std::shared_ptr<EndSignal> ended,
                    std::atomic<bool>& ran_past) -> Task<void> {
        // A local in the frame ties the EndSignal's destructor to the frame's destruction,
        // including on abort.
        auto keep = std::move(ended);
        switch (kind) {
        case Suspension::sleep:
            // Signalled just before the await; the test's 2 ms sleep after it covers the short gap
            // to the real suspension.
            suspended.set_value();
            co_await sleep_for(10s);
            break;
        case Suspension::receive:
            suspended.set_value();
            co_await receiver.receive();
            break;
        case Suspension::wait:
            suspended.set_value();
            co_await notify->wait();
            break;
        case Suspension::blocking: {
            // Here suspended is set on the pool thread once the function runs, and the function
            // then blocks until the test releases it after the abort.
            auto work = [blocking_released, &suspended] {
                suspended.set_value();
                blocking_released.wait();
                return std::make_unique<int>(1);
            };
            co_await runtime.spawn_blocking(std::move(work));
            break;
        }
        }
        ran_past = true;
    };
    auto handle = runtime->spawn(task(*runtime, GetParam(), receiver, notify, blocking_released, suspended, std::move(ended), ran_past));

    ASSERT_EQ(suspended_future.wait_for(2s), std::future_status::ready);
    // Without this pause the abort could land before the await, which would test the running case
    // instead.
    std::this_thread::sleep_for(2ms); // lets the task reach its suspension
    // Aborted while suspended: the frame must be destroyed without the task resuming.
    handle.abort();
    EXPECT_EQ(ended_future.wait_for(2s), std::future_status::ready) << "the aborted task is still suspended";
    EXPECT_TRUE(eventually([&] { return handle.is_finished(); })) << "the aborted task is not reported finished";

    // The events the task waited for arrive after the abort and find nobody.
    EXPECT_TRUE(sender.send(5)) << "the receiver is still alive, so the send is accepted";
    // The events arrive only after the abort, so a task that still resumed would set ran_past.
    notify->notify_one();
    // The blocking function returns only now, after its awaiting task is gone, and shutdown waits
    // for it before ran_past is read.
    release_blocking.set_value();
    runtime->shutdown();
    EXPECT_FALSE(ran_past) << "the task ran code past its aborted suspension";
}

INSTANTIATE_TEST_SUITE_P(Suspensions, AbortAt,
    testing::Values(Suspension::sleep, Suspension::receive, Suspension::wait, Suspension::blocking),
    [](auto const& info) {
        switch (info.param) {
        case Suspension::sleep: return std::string("Sleep");
        case Suspension::receive: return std::string("Receive");
        case Suspension::wait: return std::string("Wait");
        case Suspension::blocking: return std::string("Blocking");
        }
        return std::string("Unknown");
    });

TEST(Runtime, AbortWhileRunningStopsAtTheNextSuspension)
{
    auto runtime = Runtime::create(test_options());
    std::atomic<bool> started { false };
    std::atomic<bool> go { false };
    std::atomic<bool> ran_past { false };
    auto handle = runtime->spawn([](std::atomic<bool>& started, std::atomic<bool>& go, std::atomic<bool>& ran_past) -> Task<void> {
        started = true;
        // The busy wait keeps the task running on its worker without suspending while the test
        // requests the abort.
        while (!go)
            std::this_thread::yield();
        co_await sleep_for(30s);
        ran_past = true;
    }(started, go, ran_past));

    ASSERT_TRUE(eventually([&] { return started.load(); }));
    handle.abort(); // the task is running, not suspended
    // Lets the task reach its sleep; the pending abort must end it there instead of after 30 s.
    go = true;
    // The sleep is half a minute: a task that ends well before it was aborted at its suspension.
    EXPECT_TRUE(eventually([&] { return handle.is_finished(); }, 10s)) << "the abort waited for the sleep to end";
    runtime->shutdown();
    // Read after shutdown, so no late resumption could go unseen.
    EXPECT_FALSE(ran_past);
}

TEST(Runtime, AbortIsHarmlessOnFinishedEmptyAndRepeatedHandles)
{
    auto runtime = Runtime::create(test_options());
    auto handle = runtime->spawn([]() -> Task<void> { co_return; }());
    ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
    // Aborting a finished task, here twice, must be harmless and leave it finished.
    handle.abort();
    handle.abort();

    // A default-constructed handle refers to no task and counts as finished.
    TaskHandle empty;
    empty.abort();
    EXPECT_TRUE(empty.is_finished());

    // A handle that outlives its runtime.
    auto survivor = runtime->spawn([]() -> Task<void> { co_await sleep_for(10s); }());
    // Releases the test's reference to the runtime while the sleeping task's handle lives on;
    // abort and is_finished must still work on it.
    runtime.reset();
    survivor.abort();
    EXPECT_TRUE(survivor.is_finished());
}

TEST(Runtime, ShutdownAbortsTasksAndIsIdempotent)
{
    // A grace far longer than any shutdown of aborted tasks takes, even on a loaded machine, so
    // that waiting it out cannot pass for a quick abort.
    auto options = test_options();
    options.shutdown_grace = 30s;
    auto runtime = Runtime::create(options);
    // The sender outlives the runtime: the waiting receive must be gone before the loop is.
    auto [sender, receiver] = make_oneshot<std::string>();
    auto handle = runtime->spawn([](OneShotReceiver<std::string> receiver) -> Task<void> {
        co_await receiver.receive();
    }(std::move(receiver)));
    // Both tasks are suspended indefinitely or for 10 s, so only an abort lets shutdown end
    // quickly.
    auto sleeper = runtime->spawn([]() -> Task<void> { co_await sleep_for(10s); }());

    auto const started = Clock::now();
    runtime->shutdown();
    // The 10 s bound lies far above an abort and far below the 30 s grace, so passing means
    // shutdown aborted instead of waiting.
    EXPECT_LT(Clock::now() - started, 10s) << "shutdown waited out the grace instead of aborting";
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(sleeper.is_finished());
    // A second shutdown on a stopped runtime must return without effect.
    runtime->shutdown();

    bool late_ran = false;
    // A spawn after shutdown hands back a handle that is already finished and whose task never
    // starts.
    auto late = runtime->spawn([](bool& ran) -> Task<void> { ran = true; co_return; }(late_ran));
    EXPECT_TRUE(late.is_finished()) << "a task spawned after shutdown must not start";
    runtime.reset();
    // Checked after reset, so a start during the runtime's teardown would also be seen.
    EXPECT_FALSE(late_ran);
    // The receiver lived in the aborted task's frame, so its destruction closed the channel and
    // the send is refused.
    EXPECT_FALSE(sender.send("late")) << "the receiver died with its task";
}

TEST(Runtime, ShutdownWaitsForARunningBlockingFunction)
{
    auto runtime = Runtime::create(test_options());
    std::atomic<bool> blocking_done { false };
    std::promise<void> entered;
    auto entered_future = entered.get_future();
    // The handle is dropped; shutdown must still wait for the blocking function this task started.
    runtime->spawn([](Runtime& runtime, std::atomic<bool>& done, std::promise<void>& entered) -> Task<void> {
        co_await runtime.spawn_blocking([&] {
            entered.set_value();
            std::this_thread::sleep_for(20ms);
            done = true;
        });
    }(*runtime, blocking_done, entered));
    ASSERT_EQ(entered_future.wait_for(2s), std::future_status::ready);
    // entered shows the function is running rather than queued when shutdown begins; its 20 ms
    // sleep makes an early return observable.
    runtime->shutdown();
    EXPECT_TRUE(blocking_done) << "shutdown returned while a blocking function was still running";
}

TEST(RuntimeDeathTest, ExceptionEscapingATaskTerminates)
{
    // The threadsafe style re-runs the test binary for the death test, which avoids forking a
    // process whose runtime threads are live.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression matched against the dying process's stderr, so the
    // message must include the exception's what().
    EXPECT_DEATH(
        {
            auto runtime = Runtime::create(test_options());
            runtime->spawn([]() -> Task<void> {
                co_await sleep_for(1ms);
                throw std::runtime_error("boom");
            }());
            std::this_thread::sleep_for(2s);
        },
        "a task ended with an exception: boom");
}

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnAWorker)
{
    auto runtime = Runtime::create(test_options());
    // Records where the blocking function ran and where the task resumed afterwards.
    struct Threads {
        bool work_on_pool;
        bool work_on_worker;
        bool resumed_on_worker;
        bool resumed_on_pool;
    };
    auto threads = runtime->block_on([](Runtime& runtime) -> Task<Threads> {
        auto [on_pool, on_worker] = co_await runtime.spawn_blocking([&runtime] {
            // Evaluated on the thread that runs the blocking function.
            return std::pair { runtime.is_blocking_thread(), runtime.is_worker_thread() };
        });
        // Evaluated after the await, on whichever thread resumed the task.
        co_return Threads { on_pool, on_worker, runtime.is_worker_thread(), runtime.is_blocking_thread() };
    }(*runtime));
    EXPECT_TRUE(threads.work_on_pool);
    EXPECT_FALSE(threads.work_on_worker);
    EXPECT_TRUE(threads.resumed_on_worker) << "the task resumed off the workers";
    EXPECT_FALSE(threads.resumed_on_pool) << "the task resumed on a pool thread";
}

TEST(SpawnBlocking, CarriesVoidMoveOnlyAndNonDefaultResults)
{
    // Having no default constructor checks that a blocking result need not be
    // default-constructible.
    struct NoDefault {
        explicit NoDefault(int v)
            : value(v)
        {
        }
        int value;
    };
    auto runtime = Runtime::create(test_options());
    auto total = runtime->block_on([](Runtime& runtime) -> Task<int> {
        int side_effect = 0;
        co_await runtime.spawn_blocking([&side_effect] { side_effect = 1; });
        auto owned = co_await runtime.spawn_blocking([] { return std::make_unique<int>(20); });
        auto plain = co_await runtime.spawn_blocking([] { return NoDefault(300); });
        co_return side_effect + *owned + plain.value;
    }(*runtime));
    // 1 + 20 + 300 = 321, so each of the three results adds its own digit and any missing one
    // shows.
    EXPECT_EQ(total, 321);
}

// Counts the live copies of a blocking function's inputs.
struct InputProbe {
    // One counter is shared by all instances; every constructor adds one and the destructor
    // subtracts one, so zero means balanced.
    static inline std::atomic<int> live { 0 };
    InputProbe() { ++live; }
    InputProbe(InputProbe const&) { ++live; }
    InputProbe(InputProbe&&) noexcept { ++live; }
    ~InputProbe() { --live; }
};

TEST(SpawnBlocking, ReleasesTheFunctionsInputsExactlyOnce)
{
    auto runtime = Runtime::create(test_options());
    runtime->block_on([](Runtime& runtime) -> Task<void> {
        InputProbe probe;
        // Capturing by copy puts one probe copy in the closure, which spawn_blocking then takes
        // over.
        auto work = [probe] { return 1; };
        co_await runtime.spawn_blocking(std::move(work));
    }(*runtime));

    // Also when the awaiting task gives up first and the function, running by then, ends later.
    // (A function still queued when the runtime shuts down never runs; its inputs go with the
    // runtime.)
    std::promise<void> release;
    auto released = release.get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    auto ended = runtime->block_on([](Runtime& runtime, std::shared_future<void> released, std::shared_ptr<std::promise<void>> started) -> Task<bool> {
        InputProbe probe;
        // The closure holds the probe, the released future and the started promise, so all outlive
        // the task that awaits it.
        auto work = [probe, released, started] {
            started->set_value();
            released.wait();
        };
        // The 5 ms limit ends the wait while the function is still blocked, so the closure must be
        // released later on the pool side.
        co_return co_await timeout(5ms, runtime.spawn_blocking(std::move(work)));
    }(*runtime, released, started));
    EXPECT_FALSE(ended);
    // Waiting until the function has started rules out the queued-and-never-run case, which this
    // test does not cover.
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << "the blocking function never started";
    release.set_value();
    runtime->shutdown();
    // The count is read after shutdown, when every copy must have been destroyed exactly once.
    EXPECT_EQ(InputProbe::live, 0) << "copies of the inputs were leaked (> 0) or destroyed twice (< 0)";
}

TEST(SpawnBlocking, AnExceptionReachesTheAwaitingTaskOrBecomesAText)
{
    auto runtime = Runtime::create(test_options());
    auto caught = runtime->block_on([](Runtime& runtime) -> Task<std::string> {
        try {
            // The explicit int return type is needed because the body only throws.
            co_await runtime.spawn_blocking([]() -> int { throw std::runtime_error("printer gone"); });
        } catch (std::runtime_error const& error) {
            co_return error.what();
        }
        co_return "nothing thrown";
    }(*runtime));
    EXPECT_EQ(caught, "printer gone");

    // try_spawn_blocking returns the exception as an error text that starts with a fixed prefix,
    // instead of throwing into the task.
    auto failed = runtime->block_on(runtime->try_spawn_blocking([]() -> int { throw std::runtime_error("printer gone"); }));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Blocking task failed: printer gone");

    auto fine = runtime->block_on(runtime->try_spawn_blocking([] { return 4; }));
    EXPECT_EQ(fine, tavrel::Result<int>(4));
    // A void function gives a result that has a value but nothing to read.
    auto fine_void = runtime->block_on(runtime->try_spawn_blocking([] { }));
    EXPECT_TRUE(fine_void.has_value());
}

TEST(Timers, SleepForWaitsAtLeastItsDuration)
{
    auto runtime = Runtime::create(test_options());
    auto elapsed = runtime->block_on([]() -> Task<Duration> {
        auto const started = Clock::now();
        co_await sleep_for(15ms);
        co_return Clock::now() - started;
    }());
    // The lower bound is exact, since a sleep must not end early; the upper bound only catches a
    // timer that never fires.
    EXPECT_GE(elapsed, 15ms);
    EXPECT_LT(elapsed, 10s) << "the timer fired far too late";
}

TEST(Timers, TimeoutGivesTheValueOrNothing)
{
    auto runtime = Runtime::create(test_options());
    auto slow = [](Duration d) -> Task<int> {
        co_await sleep_for(d);
        co_return 9;
    };
    EXPECT_EQ(runtime->block_on(timeout(10s, slow(1ms))), std::optional<int>(9));

    auto const started = Clock::now();
    // The slow task is cancelled at the limit, so the call returns long before its 10 s sleep.
    EXPECT_EQ(runtime->block_on(timeout(5ms, slow(10s))), std::nullopt);
    EXPECT_LT(Clock::now() - started, 5s) << "the timed-out task was not cancelled";

    // timeout also takes a void task; its result then only says whether the task finished in time.
    EXPECT_TRUE(runtime->block_on(timeout(10s, sleep_for(1ms))));
    EXPECT_FALSE(runtime->block_on(timeout(1ms, sleep_for(10s))));
}
