/*
 * Tests Guarded, a value kept behind a lock and reached through copy, exchange, set and with. Four
 * threads each doing 20000 increments through with() must reach 80000.
 */
#include <tavrel/runtime/sync.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace tavrel::runtime;

TEST(Guarded, CopiesInAndOutUnderItsLock)
{
    Guarded<std::string> name("first");
    EXPECT_EQ(name.copy(), "first");
    EXPECT_EQ(name.exchange("second"), "first");
    name.set("third");
    EXPECT_EQ(name.with([](std::string& value) { return value.size(); }), 5u);

    Guarded<long> counter;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i)
                counter.with([](long& value) { ++value; });
        });
    // Clearing the vector joins every jthread, so all increments are done before the check.
    threads.clear();
    EXPECT_EQ(counter.copy(), 80000) << "updates under with() were lost";
}
