#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/child_process.hpp"
#include "core/runtime.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"

using namespace std::chrono_literals;
using lorvek::core::Command;
using lorvek::core::Stdio;
namespace fs = std::filesystem;

TEST(ChildProcess, BelowNormalRunsAtNiceTenAndNormalDoesNot) {
    auto nice_of = [](const std::string& pid) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string field;
        for (int i = 0; i < 19; ++i) stat >> field;  // field 19 is the nice value
        return field;
    };
    const std::string ours = nice_of("self");
    ASSERT_LE(std::stoi(ours), 10) << "the test itself runs below nice 10";
    // The shell prints its own nice value.
    const std::string script = "set -- $(cat /proc/$$/stat); echo ${19}";
    auto low = Command("sh").args({"-c", script}).below_normal().output(10s);
    ASSERT_TRUE(low) << low.error();
    EXPECT_EQ(low->stdout_text, "10\n");
    auto normal = Command("sh").args({"-c", script}).output(10s);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->stdout_text, ours + "\n");
    EXPECT_EQ(nice_of("self"), ours) << "our own priority is untouched";
}

// The page's work runs at the lowest priority and so does whatever it starts, below-normal children
// included (never raised to nice 10), so a flood of it leaves the processor to recording control.
TEST(ChildProcess, ThePagesPoolsAndTheirChildrenRunAtTheLowestPriority) {
    namespace rt = lorvek::core::runtime;
    for (auto* pool : {&rt::page_work_pool(), &rt::page_look_pool()}) {
        auto seen = boost::asio::co_spawn(*pool, []() -> rt::Task<std::string> {
            std::ifstream stat(fmt::format("/proc/self/task/{}/stat", ::gettid()));
            std::string field;
            for (int i = 0; i < 19; ++i) stat >> field;
            std::string children;
            for (bool low : {false, true}) {
                auto out = Command("sh").args({"-c", "set -- $(cat /proc/$$/stat); echo ${19}"}).below_normal(low).output(10s);
                children += out ? out->stdout_text : "failed ";
            }
            co_return field + " " + children;
        }, boost::asio::use_future);
        EXPECT_EQ(seen.get(), fmt::format("{} {}\n{}\n", rt::kPageWorkNice, rt::kPageWorkNice, rt::kPageWorkNice));
    }
}

TEST(ChildProcess, NoDescriptorOfOursLeaksIntoTheChild) {
    // A descriptor opened without close-on-exec, as a careless library would, on a file that only this
    // test opens, so that the child's own short-lived descriptors (the loader opening its libraries just
    // after exec) are never mistaken for it.
    const fs::path marker = fs::temp_directory_path() / fmt::format("lorvek-leak-{}", ::getpid());
    std::ofstream(marker).put('x');
    const int leaky = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto child = Command("sleep").arg("5").std_in(Stdio::pipe).std_out(Stdio::pipe).std_err(Stdio::null).spawn();
    ASSERT_TRUE(child) << child.error();
    const auto fd_dir = fs::path(fmt::format("/proc/{}/fd", child->pid()));
    std::string leaked;
    auto listing = [&] {
        std::set<std::string> fds;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
            fds.insert(e.path().filename());
            if (fs::read_symlink(e.path(), ec) == marker) leaked = e.path().filename();
        }
        return fds;
    };
    // Once the child has exec'ed, a leaked descriptor is there for good; the loader's come and go.
    ASSERT_TRUE(lorvek::testing::wait_for(
        [&] {
            std::error_code ec;
            return fs::read_symlink(fmt::format("/proc/{}/exe", child->pid()), ec).filename() == "sleep";
        },
        30s, 10ms));
    std::set<std::string> fds;
    lorvek::testing::wait_for([&] { return (fds = listing()) == std::set<std::string>{"0", "1", "2"} || !leaked.empty(); }, 30s, 10ms);
    EXPECT_EQ(leaked, "") << "our descriptor reached the child";
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(child->kill());
    auto status = child->wait();
    EXPECT_FALSE(status.success());
    EXPECT_EQ(status.text(), "killed by signal 9");
    ::close(leaky);
    fs::remove(marker);
}

TEST(ChildProcess, WritingToADeadChildIsAnErrorNotOurDeath) {
    auto child = Command("true").std_in(Stdio::pipe).spawn();
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->wait().success());
    const std::string big(1 << 20, 'x');
    auto written = child->write_stdin(big);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Broken pipe");
}

TEST(ChildProcess, OutputCollectsBothStreamsFeedsInputAndReportsStatus) {
    auto r = Command("sh").args({"-c", "cat; echo err >&2; exit 3"}).output(10s, std::string(200000, 'a'));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text.size(), 200000u);
    EXPECT_EQ(r->stderr_text, "err\n");
    EXPECT_EQ(r->status.text(), "exit status 3");
    EXPECT_FALSE(r->status.success());
    EXPECT_FALSE(r->timed_out);

    auto slow = Command("sleep").arg("30").output(200ms);
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->timed_out);
    EXPECT_EQ(slow->status.signal, 9);

    auto self_killed = Command("sh").args({"-c", "kill -TERM $$"}).output(10s);
    ASSERT_TRUE(self_killed);
    EXPECT_FALSE(self_killed->status.success());
    EXPECT_EQ(self_killed->status.text(), "killed by signal 15");
}

TEST(ChildProcess, ABoundedWaitEndsWithTheChildOrTheLimit) {
    // Ended while waited for: its status. The child waits for its input to close, so it is surely
    // running when the wait begins.
    auto ending = Command("sh").args({"-c", "cat; exit 4"}).std_in(Stdio::pipe).spawn();
    ASSERT_TRUE(ending) << ending.error();
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        ending->close_stdin();
    });
    auto ended = ending->wait_for_checked(10min);
    closer.join();
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(ended->has_value()) << "the wait gave up on a child that ended";
    EXPECT_EQ((*ended)->text(), "exit status 4");

    // Still running at the limit: nothing, and the child is still there to be ended.
    auto running = Command("sleep").arg("30").spawn();
    ASSERT_TRUE(running) << running.error();
    auto still = running->wait_for_checked(50ms);
    ASSERT_TRUE(still) << still.error();
    EXPECT_FALSE(still->has_value());
    EXPECT_FALSE(running->wait_for(50ms).has_value());
    EXPECT_TRUE(running->kill());
    EXPECT_EQ(running->wait_for(10min).value_or(lorvek::core::ExitStatus{}).signal, SIGKILL);

    // Collected by someone else: the checked wait names the failure; the plain one gives an unknown end.
    for (bool checked : {true, false}) {
        auto taken = Command("true").spawn();
        ASSERT_TRUE(taken) << taken.error();
        int raw = 0;
        ASSERT_EQ(::waitpid(taken->pid(), &raw, 0), taken->pid());
        if (checked) {
            auto failed = taken->wait_for_checked(10min);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error(), std::system_category().message(ECHILD));
        } else {
            auto unknown = taken->wait_for(10min);
            ASSERT_TRUE(unknown.has_value());
            EXPECT_EQ(unknown->text(), "unknown exit status");
        }
    }
}

TEST(ChildProcess, ArgumentsAreNeverShellText) {
    lorvek::testing::TempDir dir;
    const std::string marker = dir.path() + "/pwned";
    auto r = Command("echo").arg("x; touch " + marker).arg("$(touch " + marker + ")").output(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "x; touch " + marker + " $(touch " + marker + ")\n");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ChildProcess, EnvironmentDirectoryAndMissingProgram) {
    lorvek::testing::TempDir dir;
    auto r = Command("sh").args({"-c", "echo $LORVEK_T:$(pwd)"}).env("LORVEK_T", "v1").current_dir(dir.path()).output(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "v1:" + fs::canonical(dir.path()).string() + "\n");
    auto missing = Command("lorvek-no-such-tool").spawn();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    // A relative PATH entry (here ".") is never searched.
    std::ofstream(dir.path() + "/lorvek-here") << "#!/bin/sh\necho ran\n";
    fs::permissions(dir.path() + "/lorvek-here", fs::perms::owner_all);
    const std::string old_path = getenv("PATH");
    const auto old_cwd = fs::current_path();
    fs::current_path(dir.path());
    setenv("PATH", (".:" + old_path).c_str(), 1);
    EXPECT_FALSE(Command("lorvek-here").spawn());
    setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
    auto found = Command("lorvek-here").output(10s);
    setenv("PATH", old_path.c_str(), 1);
    fs::current_path(old_cwd);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->stdout_text, "ran\n");
}

TEST(ChildProcess, DroppedChildrenAreReaped) {
    pid_t pid;
    {
        auto child = Command("sleep").arg("0.2").spawn();
        ASSERT_TRUE(child);
        pid = child->pid();
    }  // still running: handed to the reaper
    bool gone = false;
    for (const auto bound = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < bound;) {
        std::this_thread::sleep_for(10ms);
        gone = !fs::exists(fmt::format("/proc/{}", pid));  // a zombie would still be listed
    }
    EXPECT_TRUE(gone);
}

TEST(ChildProcess, ReplaceProcessRunsTheProgramWithItsArgumentsOrGivesTheErrno) {
    // A program that cannot run leaves this process as it was, with the reason.
    EXPECT_EQ(lorvek::core::replace_process("/nonexistent/lorvek-tool", {"lorvek-tool"}), ENOENT);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The shell's exit status is the argument count after the script: argv reaches the new program.
        const int err = lorvek::core::replace_process("/bin/sh", {"sh", "-c", "exit $#", "sh", "a", "b", "c"});
        _exit(100 + err);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ChildProcess, AHoldEndsTheProcessWhateverBecameOfItsChild) {
    // The Child kept: the hold kills it and the Child collects it.
    auto kept = Command("sleep").arg("30").spawn();
    ASSERT_TRUE(kept) << kept.error();
    const lorvek::core::ProcessHold kept_hold(*kept);
    EXPECT_TRUE(kept_hold.kill_and_wait(30s));
    EXPECT_EQ(kept->wait().signal, SIGKILL);

    // The Child dropped while the process runs: the hold still ends it, and the reaper collects it.
    pid_t pid = -1;
    std::optional<lorvek::core::ProcessHold> hold;
    {
        auto child = Command("sleep").arg("30").spawn();
        ASSERT_TRUE(child) << child.error();
        pid = child->pid();
        hold.emplace(*child);
    }
    EXPECT_TRUE(fs::exists(fmt::format("/proc/{}", pid)));
    EXPECT_TRUE(hold->kill_and_wait(30s));
    EXPECT_TRUE(lorvek::testing::wait_for([&] { return !fs::exists(fmt::format("/proc/{}", pid)); }, 30s, 10ms));
}
