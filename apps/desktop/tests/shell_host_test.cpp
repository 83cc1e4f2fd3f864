// The shell's hand-offs to the main loop: work posted from other threads and watched descriptors
// run on the thread that runs the loop.
#include "shell/gtk_host.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <thread>

using lorvek::shell::GtkHost;

namespace {

// Runs the default main context until `done` or 30 s.
void run_until(const bool& done) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
}

TEST(ShellHost, PostedWorkAndWatchedDescriptorsRunOnTheLoopThread) {
    GtkHost host(lorvek::shell::ShellOptions{});
    const auto loop_thread = std::this_thread::get_id();

    bool posted = false;
    std::thread::id posted_on;
    std::thread([&] { host.post_to_main([&] { posted = true; posted_on = std::this_thread::get_id(); }); }).join();
    run_until(posted);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted_on, loop_thread);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int reads = 0;
    bool woke = false;
    host.watch_fd(fds[0], [&] {
        char c;
        if (read(fds[0], &c, 1) == 1) ++reads;
        woke = true;
    });
    std::thread([&] { ASSERT_EQ(write(fds[1], "k", 1), 1); }).join();
    run_until(woke);
    EXPECT_EQ(reads, 1);
    // After a hang-up the watch ends instead of waking the loop for ever.
    close(fds[1]);
    woke = false;
    run_until(woke);
    EXPECT_TRUE(woke);
    woke = false;
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(woke);
    close(fds[0]);
}

}  // namespace
