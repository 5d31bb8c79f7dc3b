#include <tavrel/runtime/runtime.h>

#include <tavrel/runtime/notify.h>
#include <tavrel/runtime/oneshot.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace tavrel::runtime;
using namespace tavrel::runtime::operators;

namespace {

enum class Side { sleep, receive, wait };

char const* name_of(Side side)
{
    switch (side) {
    case Side::sleep: return "Sleep";
    case Side::receive: return "Receive";
    case Side::wait: return "Wait";
    }
    return "Unknown";
}

struct RaceCase {
    Side left;
    Side right;
    std::size_t winner; // 0: left, 1: right
};

// One race between two of the runtime's waits. Only the winner's event happens before the race
// ends (a sleep that must win is short, one that must lose is long; a send or a notify comes from
// another thread); the loser's event happens afterwards and must find nothing consumed.
class Race : public testing::TestWithParam<RaceCase> {
public:
    Task<void> side(Side kind, bool wins, std::atomic<bool>& ran_past)
    {
        switch (kind) {
        case Side::sleep:
            co_await sleep_for(wins ? 5ms : 10s);
            break;
        case Side::receive:
            co_await receiver.receive();
            break;
        case Side::wait:
            co_await notify.wait();
            break;
        }
        ran_past = true;
    }

    void fire(Side kind)
    {
        if (kind == Side::receive) {
            EXPECT_TRUE(sender.send(42));
        }
        if (kind == Side::wait)
            notify.notify_one();
    }

    // Whether the event of `kind` is still there for a later wait.
    bool still_available(Side kind)
    {
        if (kind == Side::receive)
            return runtime->block_on(timeout(10s, receiver.receive())) == std::optional<std::optional<int>>(42);
        if (kind == Side::wait)
            return runtime->block_on(timeout(10s, notify.wait()));
        return true;
    }

    std::shared_ptr<Runtime> runtime = Runtime::create({ .worker_threads = 2, .blocking_threads = 1, .shutdown_grace = 200ms });
    OneShotSender<int> sender;
    OneShotReceiver<int> receiver;
    Notify notify;

    void SetUp() override { std::tie(sender, receiver) = make_oneshot<int>(); }
};

} // namespace

TEST_P(Race, EndsAtTheFirstEventAndTheLoserHasNoEffect)
{
    auto const [left, right, winner] = GetParam();
    Side const sides[2] = { left, right };
    Side const losing = sides[1 - winner];
    std::atomic<bool> ran_past[2] { false, false };

    std::jthread trigger([&] {
        std::this_thread::sleep_for(5ms);
        fire(sides[winner]);
    });
    auto const started = Clock::now();
    auto const index = runtime->block_on([](Race& race, Side left, Side right, std::size_t winner, std::atomic<bool>* ran_past) -> Task<std::size_t> {
        auto result = co_await (race.side(left, winner == 0, ran_past[0]) || race.side(right, winner == 1, ran_past[1]));
        co_return result.index();
    }(*this, left, right, winner, ran_past));
    auto const elapsed = Clock::now() - started;
    trigger.join();

    EXPECT_EQ(index, winner) << "the race ended on the wrong side";
    EXPECT_TRUE(ran_past[winner]) << "the winner did not finish";
    EXPECT_FALSE(ran_past[1 - winner]) << "the loser ran past its cancelled wait";
    // The loser's sleep is 10 s.
    EXPECT_LT(elapsed, 5s) << "the race waited for the loser instead of cancelling it";

    fire(losing);
    EXPECT_TRUE(still_available(losing)) << name_of(losing) << ": the cancelled side consumed its later event";
}

INSTANTIATE_TEST_SUITE_P(Pairs, Race,
    testing::Values(
        RaceCase { Side::sleep, Side::receive, 0 },
        RaceCase { Side::sleep, Side::receive, 1 },
        RaceCase { Side::sleep, Side::wait, 0 },
        RaceCase { Side::sleep, Side::wait, 1 },
        RaceCase { Side::receive, Side::wait, 0 },
        RaceCase { Side::receive, Side::wait, 1 }),
    [](auto const& info) {
        return std::string(name_of(info.param.left)) + "Vs" + name_of(info.param.right) + "Won" + (info.param.winner == 0 ? "ByLeft" : "ByRight");
    });

// Both events are ready before the race starts: one side wins, and the other gives its event back.
// The loser of such a race is woken and then cancelled, so its completion step is scheduled
// twice; the second may run after the wait's owner is gone, which each round's end brings about.
// Repeated to hit that close call.
TEST(RaceBothReady, TheLoserGivesItsEventBack)
{
    auto runtime = Runtime::create({ .worker_threads = 2, .blocking_threads = 1, .shutdown_grace = 200ms });
    for (int round = 0; round < 100; ++round) {
        for (bool receive_first : { true, false }) {
            auto [sender, receiver] = make_oneshot<int>();
            Notify notify;
            ASSERT_TRUE(sender.send(1));
            notify.notify_one();

            auto const received_won = runtime->block_on([](OneShotReceiver<int>& receiver, Notify& notify, bool receive_first) -> Task<bool> {
                if (receive_first)
                    co_return (co_await (receiver.receive() || notify.wait())).index() == 0;
                co_return (co_await (notify.wait() || receiver.receive())).index() == 1;
            }(receiver, notify, receive_first));

            if (received_won) {
                ASSERT_TRUE(runtime->block_on(timeout(10s, notify.wait()))) << "round " << round << ": the losing wait kept the permit";
            } else {
                ASSERT_EQ(runtime->block_on(timeout(10s, receiver.receive())), std::optional<std::optional<int>>(1))
                    << "round " << round << ": the losing receive kept the value";
            }
        }
    }
}

// A notify from another thread that lands while the sleep side wins: the permit is either taken by
// the wait that won, or still stored afterwards; it is never lost. Repeated to hit the close calls.
TEST(RaceCloseCalls, APermitIsNeverLost)
{
    auto runtime = Runtime::create({ .worker_threads = 3, .blocking_threads = 1, .shutdown_grace = 200ms });
    Notify notify;
    int wait_won = 0;
    int sleep_won = 0;
    for (int round = 0; round < 200; ++round) {
        std::jthread trigger([&] {
            std::this_thread::sleep_for(1ms);
            notify.notify_one();
        });
        auto const index = runtime->block_on([](Notify& notify) -> Task<std::size_t> {
            co_return (co_await (sleep_for(1ms) || notify.wait())).index();
        }(notify));
        trigger.join();
        if (index == 1) {
            ++wait_won;
            ASSERT_FALSE(runtime->block_on(timeout(1ms, notify.wait()))) << "round " << round << ": a second permit appeared";
        } else {
            ++sleep_won;
            ASSERT_TRUE(runtime->block_on(timeout(10s, notify.wait()))) << "round " << round << ": the permit was lost";
        }
    }
    RecordProperty("wait_won", wait_won);
    RecordProperty("sleep_won", sleep_won);
}
