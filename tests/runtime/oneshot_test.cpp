/*
 * Tests the one-shot channel built by make_oneshot, where a sender hands at most one value to a
 * receiver. receive() gives an optional that is empty when the sender went away without sending or
 * the value was already taken. The cases cover a value sent before the receive, a value sent from
 * another thread while block_on waits, and senders dropped at scope end, from another thread, or
 * by being overwritten through move assignment. A send after the receiver is gone must fail and
 * must not keep the value alive, and a stored value must die with its receiver.
 */
#include <tavrel/runtime/oneshot.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace tavrel::runtime;

namespace {

std::shared_ptr<Runtime> make_runtime()
{
    return Runtime::create({ .worker_threads = 2, .blocking_threads = 1, .shutdown_grace = 200ms });
}

} // namespace

TEST(OneShot, DeliversAValueSentBeforeOrDuringTheReceive)
{
    auto runtime = make_runtime();
    {
        auto [sender, receiver] = make_oneshot<std::string>();
        EXPECT_TRUE(sender.send("ready"));
        EXPECT_EQ(runtime->block_on(receiver.receive()), std::optional<std::string>("ready"));
    }
    {
        // A move-only payload checks that the value goes through the channel without being copied.
        auto [sender, receiver] = make_oneshot<std::unique_ptr<int>>();
        std::jthread from_elsewhere([&sender] {
            std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(sender.send(std::make_unique<int>(3)));
        });
        // block_on suspends here until the other thread's send arrives about 5 ms later.
        auto value = runtime->block_on(receiver.receive());
        ASSERT_TRUE(value.has_value() && *value) << "no value arrived from the other thread";
        EXPECT_EQ(**value, 3);
    }
}

TEST(OneShot, ADroppedSenderEndsTheReceiveWithNothing)
{
    auto runtime = make_runtime();
    {
        auto [sender, receiver] = make_oneshot<int>();
        { auto gone = std::move(sender); }
        EXPECT_EQ(runtime->block_on(receiver.receive()), std::nullopt);
    }
    {
        // Dropped while the receive waits, from another thread.
        auto [sender, receiver] = make_oneshot<int>();
        // The sender is moved into the thread, so the channel loses its sender only when this
        // local copy is dropped there.
        std::jthread from_elsewhere([sender = std::move(sender)]() mutable {
            std::this_thread::sleep_for(5ms);
            auto gone = std::move(sender);
        });
        EXPECT_EQ(runtime->block_on(receiver.receive()), std::nullopt);
    }
    {
        // A moved-over sender closes the channel it replaced.
        auto [first_sender, first_receiver] = make_oneshot<int>();
        auto [second_sender, second_receiver] = make_oneshot<int>();
        // Move assignment drops the first channel's sender, so the first receive ends empty, while
        // first_sender now feeds the second channel.
        first_sender = std::move(second_sender);
        EXPECT_EQ(runtime->block_on(first_receiver.receive()), std::nullopt);
        EXPECT_TRUE(first_sender.send(8));
        EXPECT_EQ(runtime->block_on(second_receiver.receive()), std::optional<int>(8));
    }
}

TEST(OneShot, SendsAtMostOnce)
{
    auto runtime = make_runtime();
    auto [sender, receiver] = make_oneshot<int>();
    EXPECT_TRUE(sender.send(1));
    // The channel already holds a value, so the second send is refused and the receiver sees only
    // the first.
    EXPECT_FALSE(sender.send(2)) << "a second send was accepted";
    EXPECT_EQ(runtime->block_on(receiver.receive()), std::optional<int>(1));
    // With the one value taken, this receive must end at once with nothing; a receive that
    // suspended instead would hang the test.
    EXPECT_EQ(runtime->block_on(receiver.receive()), std::nullopt) << "the channel delivered twice";
}

TEST(OneShot, SendAfterTheReceiverGaveUpFailsAndReleasesTheValue)
{
    auto runtime = make_runtime();
    auto [sender, receiver] = make_oneshot<std::shared_ptr<int>>();
    // The receiver gives up after a deadline, as a waiting job does.
    auto waited = runtime->block_on([](OneShotReceiver<std::shared_ptr<int>> receiver) -> Task<bool> {
        co_return (co_await timeout(5ms, receiver.receive())).has_value();
    }(std::move(receiver)));
    EXPECT_FALSE(waited);

    auto payload = std::make_shared<int>(5);
    std::weak_ptr<int> watch = payload;
    // The shared_ptr is moved into send, so after a refusal the test holds no owner of its own.
    EXPECT_FALSE(sender.send(std::move(payload))) << "a send to a dropped receiver was accepted";
    // The weak_ptr expires only if the refused shared_ptr was destroyed rather than kept inside
    // the channel.
    EXPECT_TRUE(watch.expired()) << "the refused value is still held somewhere";

    // A value stored before the receiver went away is released with it.
    auto [early_sender, early_receiver] = make_oneshot<std::shared_ptr<int>>();
    auto early = std::make_shared<int>(6);
    std::weak_ptr<int> early_watch = early;
    EXPECT_TRUE(early_sender.send(std::move(early)));
    { auto gone = std::move(early_receiver); }
    // The value was stored in the channel but never received, so destroying the receiver must
    // destroy it too.
    EXPECT_TRUE(early_watch.expired()) << "the unreceived value outlived its receiver";
}
