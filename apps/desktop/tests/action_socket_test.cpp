// The action socket and `lorvek_desktop --action NAME`: real Unix sockets in a private runtime folder,
// the real program as the sender; peers of another user refused by the folder's mode and by their
// credentials.
#include "platform/action_socket.hpp"
#include "support/env.hpp"
#include "support/unprivileged.hpp"
#include "support/waits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace platform = lorvek::platform;
using namespace std::chrono_literals;

namespace {

// Exercises the action socket from both ends, with the library's sender, raw sockets and the real
// program as clients. Each test points XDG_RUNTIME_DIR at a fresh private folder, listens there
// with a recording handler and plays the main loop by polling and dispatching. Senders that wait
// for an answer run on another thread or in a child process, since nothing is answered until the
// loop dispatches. The recorded actions then show what reached the handler.
constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

struct RuntimeDir {
    RuntimeDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/lorvek-actions-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::chmod(dir.c_str(), 0700);
        // Must come before the path is asked for, since the path is derived from this variable.
        env.emplace("XDG_RUNTIME_DIR", dir.string());
        path = platform::action_socket_path().value();
    }
    ~RuntimeDir() {
        env.reset();
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::string path;
    // Optional so that it can be set once the folder exists and be undone before the folder goes.
    std::optional<lorvek::testing::ScopedEnv> env;
};

// The main loop as the shell runs it, until `done` or the limit.
template <class F>
void pump(platform::ActionSocket& socket, F&& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Running out of time is not reported, so callers check the outcome themselves.
    while (!done() && std::chrono::steady_clock::now() < end) {
        pollfd p{socket.poll_fd(), POLLIN, 0};
        // The 50 ms wait lets `done` be looked at again even when nothing arrives.
        if (::poll(&p, 1, 50) > 0) socket.dispatch();
    }
}

// Sends on another thread while this one runs the loop.
std::expected<void, std::string> send_pumped(platform::ActionSocket& socket, const std::string& path,
                                             const std::string& action) {
    auto sent = std::async(std::launch::async, [&] { return platform::send_action(path, action, 10s); });
    // The 15 s limit is longer than the sender's own 10 s, so a stuck send ends with its own error
    // first.
    pump(socket, [&] { return sent.wait_for(0ms) == std::future_status::ready; }, 15s);
    return sent.get();
}

// Gives a connected descriptor that the caller must close, or -1 when the connection fails.
int connect_raw(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Recorded {
    std::vector<std::string> actions;
    platform::ActionHandler handler() {
        // The handler keeps a pointer to this object, so a Recorded must outlive the socket that
        // uses it; the tests declare it first. A refused action is not recorded.
        return [this](const std::string& a) -> std::expected<void, std::string> {
            if (a == "refuse-me") return std::unexpected(std::string("unknown action 'refuse-me'"));
            actions.push_back(a);
            return {};
        };
    }
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Keeps the permission and special bits and drops the file type, so the result compares
    // directly with 0600 or 0700.
    return st.st_mode & 07777;
}

TEST(ActionSocket, PrivateFolderAndSocketAnswerEachLine) {
    RuntimeDir rt;
    EXPECT_EQ(rt.path, (rt.dir / "lorvek/actions.sock").string());
    Recorded rec;
    auto socket = platform::listen_for_actions(rt.path, rec.handler());
    ASSERT_TRUE(socket.has_value()) << socket.error();
    EXPECT_EQ(mode_of(rt.dir / "lorvek"), 0700u);
    EXPECT_EQ(mode_of(rt.path), 0600u);

    EXPECT_TRUE(send_pumped(**socket, rt.path, "lorvek.stop").has_value());
    auto refused = send_pumped(**socket, rt.path, "refuse-me");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "unknown action 'refuse-me'");
    EXPECT_EQ(rec.actions, std::vector<std::string>{"lorvek.stop"});

    socket->reset();  // the program's exit removes its socket
    EXPECT_FALSE(fs::exists(rt.path));
    auto gone = platform::send_action(rt.path, "lorvek.stop", 2s);
    ASSERT_FALSE(gone.has_value());
    EXPECT_NE(gone.error().find("Lorvek is not running"), std::string::npos) << gone.error();
}

TEST(ActionSocket, BoundedLinesAndSilentSendersHoldNothingUp) {
    RuntimeDir rt;
    Recorded rec;
    auto socket = platform::listen_for_actions(rt.path, rec.handler());
    ASSERT_TRUE(socket.has_value()) << socket.error();

    // More silent connections than the table holds: the oldest are dropped, and a real sender
    // behind them is still answered.
    std::vector<int> silent;
    // The connections stay open until the end of the test, so they compete with the real senders
    // throughout.
    for (int i = 0; i < 24; ++i) {
        silent.push_back(connect_raw(rt.path));
        ASSERT_GE(silent.back(), 0);
        // The condition is never true, so the loop runs its full 20 ms and each connection can be
        // accepted before the next is made.
        pump(**socket, [] { return false; }, 20ms);  // taken in, as the loop would
    }
    EXPECT_TRUE(send_pumped(**socket, rt.path, "lorvek.save-buffer").has_value());

    // A line past the bound is refused without reaching the handler.
    auto long_line = send_pumped(**socket, rt.path, std::string(platform::kMaxActionLine + 1, 'x'));
    ASSERT_FALSE(long_line.has_value());
    EXPECT_NE(long_line.error().find("at most 256 bytes"), std::string::npos) << long_line.error();
    // A sender that ends without a newline has sent its line.
    int fd = connect_raw(rt.path);
    ASSERT_GE(fd, 0);
    // 19 is the length of the text alone: neither newline nor terminator is sent. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a signal that ends the test.
    ASSERT_EQ(::send(fd, "lorvek.marker.death", 19, MSG_NOSIGNAL), 19);
    ::shutdown(fd, SHUT_WR);
    // One action is already recorded from the earlier send, so the second is this one.
    pump(**socket, [&] { return rec.actions.size() >= 2; });
    char reply[16] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // The receive is an argument, so it has filled the buffer before the string is built from it.
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(::recv(fd, reply, sizeof reply, 0))), "ok\n");
    ::close(fd);
    for (int s : silent) ::close(s);
    EXPECT_EQ(rec.actions, (std::vector<std::string>{"lorvek.save-buffer", "lorvek.marker.death"}));
}

TEST(ActionSocket, StaleSocketReplacedLiveOneKept) {
    RuntimeDir rt;
    fs::create_directory(rt.dir / "lorvek");
    // What a killed run leaves: a bound socket nobody listens on.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, rt.path.c_str(), sizeof a.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(stale);

    Recorded first;
    auto socket = platform::listen_for_actions(rt.path, first.handler());
    ASSERT_TRUE(socket.has_value()) << socket.error();
    Recorded second;
    auto again = platform::listen_for_actions(rt.path, second.handler());
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find("another Lorvek already listens"), std::string::npos) << again.error();
    // The failed second attempt must leave the first listener reachable at the same path.
    EXPECT_TRUE(send_pumped(**socket, rt.path, "lorvek.stop").has_value());
    EXPECT_EQ(first.actions.size(), 1u);

    // Something else at the path is never removed.
    socket->reset();
    // The reset removed the socket file, so this creates an ordinary file in its place.
    std::ofstream(rt.path) << "mine";
    auto blocked = platform::listen_for_actions(rt.path, first.handler());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(fs::is_regular_file(rt.path));
}

TEST(ActionSocket, AnotherUserIsRefused) {
    // Root is needed both to act as the other user and to hand a folder over to one.
    ASSERT_EQ(::geteuid(), 0u) << "needs root, to act as a second user";
    // Root's socket: another user cannot even reach it through the private folder.
    {
        RuntimeDir rt;
        Recorded rec;
        auto socket = platform::listen_for_actions(rt.path, rec.handler());
        ASSERT_TRUE(socket.has_value()) << socket.error();
        ::chmod(rt.dir.c_str(), 0755);  // even where the runtime folder itself were open
        std::string result = lorvek::testing::run_unprivileged([&]() -> std::string {
            auto sent = platform::send_action(rt.path, "lorvek.stop", 2s);
            if (sent) return "another user's action was taken";
            // An empty string means the check passed; any other text is the reason it did not.
            return sent.error().find("Permission denied") != std::string::npos ? "" : sent.error();
        });
        EXPECT_EQ(result, "");
        // Gives the loop time to dispatch anything that got through, so the empty list below means
        // something.
        pump(**socket, [] { return false; }, 200ms);
        EXPECT_TRUE(rec.actions.empty());
    }
    // An unprivileged user's program: root passes the folder's mode, so the credentials must refuse it.
    RuntimeDir rt;
    ::chown(rt.dir.c_str(), lorvek::testing::kUnprivilegedId, lorvek::testing::kUnprivilegedId);
    // The file is the stop signal: the owner's loop runs until it appears.
    const fs::path done = rt.dir / "done";
    std::string result;
    std::thread owner([&] {
        result = lorvek::testing::run_unprivileged([&]() -> std::string {
            Recorded rec;
            auto socket = platform::listen_for_actions(rt.path, rec.handler());
            if (!socket) return "listen: " + socket.error();
            pump(**socket, [&] { return fs::exists(done); }, 30s);
            return rec.actions.empty() ? "" : "the handler ran for " + rec.actions.front();
        });
    });
    // The socket file can exist before anyone listens on it, so readiness is shown by a connection
    // that succeeds. The probes send no line.
    ASSERT_TRUE(lorvek::testing::wait_for([&] {
        int fd = connect_raw(rt.path);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }, 20s));
    // No pumping here, because the owner's thread runs the loop.
    auto sent = platform::send_action(rt.path, "lorvek.stop", 10s);
    std::ofstream(done) << "";
    // The thread writes `result`, so it is read only after the join.
    owner.join();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "refused: the sender is another user");
    EXPECT_EQ(result, "");
}

struct ProgramRun {
    // Stays -1 when the pipe could not be made and nothing was run.
    int status = -1;
    std::string err;
};

// The real program with `args`, its standard error read.
ProgramRun run_program(std::vector<std::string> args) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 2);
        ::close(pipefd[0]);
        std::vector<char*> argv{const_cast<char*>(kProgram)};
        for (auto& a : args) argv.push_back(a.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(kProgram, argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    ProgramRun out;
    char buf[512];
    // Reads to the end of the pipe before waiting, so a child with much to write cannot block on a
    // full pipe. The end arrives only because the parent has closed its own writing side.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.err.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A signal is reported the way shells do it: exit status 1 stays 1, while signal 9 gives 137.
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

TEST(ActionCommand, ExitStatusAndTextsOfTheCommandLine) {
    RuntimeDir rt;
    lorvek::testing::ScopedEnv no_display{"DISPLAY", std::nullopt};  // it never opens a window

    // Nothing listens yet, so the program can finish without the loop being run.
    ProgramRun none = run_program({"--action", "lorvek.stop"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("Lorvek is not running"), std::string::npos) << none.err;

    Recorded rec;
    auto socket = platform::listen_for_actions(rt.path, rec.handler());
    ASSERT_TRUE(socket.has_value()) << socket.error();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    // The recording handler would accept "lorvek.nope", and the final list lacks it, so the
    // program itself turns that name down before it reaches the handler. Status 2 covers this and
    // the missing name; 1 above meant no listener.
    const std::vector<Case> cases = {
        {{"--action", "lorvek.marker.death"}, 0, ""},
        {{"--action=lorvek.save-buffer"}, 0, ""},
        {{"--action", "lorvek.nope"}, 2, "unknown action 'lorvek.nope'"},
        {{"--action"}, 2, "usage: lorvek_desktop --action NAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto run = std::async(std::launch::async, [&] { return run_program(c.args); });
        pump(**socket, [&] { return run.wait_for(0ms) == std::future_status::ready; }, 20s);
        ProgramRun got = run.get();
        EXPECT_EQ(got.status, c.status) << got.err;
        // Empty text needs its own check, since searching for an empty string succeeds in any
        // output.
        if (c.text.empty()) EXPECT_EQ(got.err, "");
        else EXPECT_NE(got.err.find(c.text), std::string::npos) << got.err;
    }
    EXPECT_EQ(rec.actions, (std::vector<std::string>{"lorvek.marker.death", "lorvek.save-buffer"}));
}

}  // namespace
