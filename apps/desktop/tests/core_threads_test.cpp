/*
 * Runs callables through run_on_large_stack and checks, from inside the thread and after the call,
 * its stack size, its name, the wait for its end and the passing on of its exception.
 */
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "core/threads.hpp"

namespace core = lorvek::core;

TEST(Threads, LargeStackThreadHasTheStackAndNameAndIsWaitedFor) {
    constexpr std::size_t kStack = 64u * 1024 * 1024;  // far above the usual 8 MiB default
    std::size_t stack = 0;
    std::string name;
    std::thread::id ran_on;
    auto done = core::run_on_large_stack(kStack, "stack-test-thread-long-name", [&] {
        ran_on = std::this_thread::get_id();
        pthread_attr_t attr;
        // A failed ASSERT returns from the lambda only; stack and name then stay 0 and empty, so
        // the checks after the call fail too.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        std::ifstream("/proc/thread-self/comm") >> name;
    });
    ASSERT_TRUE(done) << done.error();
    // The results are there when the call returns: it waited for the thread.
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GE(stack, kStack);
    EXPECT_EQ(name, "stack-test-thre");  // the system keeps 15 bytes
}

TEST(Threads, LargeStackThreadPassesItsExceptionOut) {
    auto run = [] { return core::run_on_large_stack(1u << 20, "throws", [] { throw std::runtime_error("from the thread"); }); };
    EXPECT_THROW(
        {
            try {
                (void)run();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "from the thread");
                // EXPECT_THROW has to see the exception itself: without the rethrow this catch
                // would swallow it and the test would report that nothing was thrown.
                throw;
            }
        },
        std::runtime_error);
}
