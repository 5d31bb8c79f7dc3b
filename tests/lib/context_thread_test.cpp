/*
 * Checks run_on_thread_with_stack. The work must run on a thread other than the caller's, carry
 * the requested name and have at least the requested stack. A thread that cannot be created must
 * give an error without running the work. The attributes are read from inside the work through
 * Linux pthread extensions.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <string>

namespace {

using tavrel::lib::run_on_thread_with_stack;

TEST(ContextThread, RunsTheWorkOnANamedThreadWithTheRequestedStack)
{
    std::size_t stack_size = 0;
    std::string name;
    bool other_thread = false;
    auto caller = pthread_self();
    auto result = run_on_thread_with_stack(8 * 1024 * 1024, "build-context", [&] {
        other_thread = !pthread_equal(caller, pthread_self());
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        char buffer[32] {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(other_thread);
    // GE rather than EQ, so a stack larger than requested also passes.
    EXPECT_GE(stack_size, 8u * 1024 * 1024);
    EXPECT_EQ(name, "build-context");
}

TEST(ContextThread, AThreadThatCannotBeCreatedIsAnError)
{
    bool ran = false;
    // Half of SIZE_MAX is far beyond any stack that can be allocated, so thread creation fails,
    // and ran staying false shows the work never ran.
    auto result = run_on_thread_with_stack(SIZE_MAX / 2, "build-context", [&] { ran = true; });
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(ran);
}

} // namespace
