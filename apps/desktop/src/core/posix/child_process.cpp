#include "core/child_process.hpp"

#include "core/errno_text.hpp"
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace lorvek::core {

// The header keeps process ids as int so that it needs no system header.
static_assert(std::is_same_v<pid_t, int>);

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

// How often a wait on a child without a pidfd looks for its end.
constexpr int kNoPidfdStepMs = 10;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// Collects children whose handles were dropped while they still ran. One thread, started on
// first use, polls their pidfds and an eventfd that announces new ones.
class Reaper {
public:
    static Reaper& get() {
        static Reaper* r = new Reaper();  // lives until the process ends
        return *r;
    }

    void adopt(pid_t pid, UniqueFd pidfd) {
        {
            std::lock_guard lock(mutex_);
            orphans_.emplace_back(pid, std::move(pidfd));
        }
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                for (auto& [pid, fd] : orphans_) fds.push_back({fd.get(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            uint64_t drained;
            [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
            std::lock_guard lock(mutex_);
            std::erase_if(orphans_, [](auto& entry) {
                int raw = 0;
                return ::waitpid(entry.first, &raw, WNOHANG) != 0;  // reaped, or not ours any more
            });
        }
    }

    std::mutex mutex_;
    std::vector<std::pair<pid_t, UniqueFd>> orphans_;
    UniqueFd wake_;
};

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

struct PipePair {
    UniqueFd read, write;
};

std::expected<PipePair, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The process descriptors of the children that Command::output is waiting on, so the exit can end
// them. Each is a copy owned by its entry: the Child closes its own when it reaps, and a closed
// number may be reused, while a copy of a reaped child's descriptor only answers that it is gone.
struct RunningOutputs {
    std::mutex mutex;
    std::condition_variable settled;
    std::set<int> pidfds;
    int starting = 0;     // runs between their spawn and their entry here
    bool ending = false;  // set at the exit: a run that starts after it is ended at once
};

RunningOutputs& running_outputs() {
    static RunningOutputs* all = new RunningOutputs;  // never destroyed: used until the process ends
    return *all;
}

class RunningOutput {
public:
    explicit RunningOutput(int pidfd) : pidfd_(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1) {
        if (pidfd_ < 0) return;
        std::lock_guard lock(running_outputs().mutex);
        running_outputs().pidfds.insert(pidfd_);
        if (running_outputs().ending) (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    }
    ~RunningOutput() {
        if (pidfd_ < 0) return;
        {
            std::lock_guard lock(running_outputs().mutex);
            running_outputs().pidfds.erase(pidfd_);
        }
        ::close(pidfd_);
    }
    RunningOutput(const RunningOutput&) = delete;
    RunningOutput& operator=(const RunningOutput&) = delete;

private:
    int pidfd_;
};

}  // namespace

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string ExitStatus::text() const {
    if (signal) return fmt::format("killed by signal {}", *signal);
    if (code) return fmt::format("exit status {}", *code);
    return "unknown exit status";
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)), stderr_(std::move(o.stderr_)), status_(std::move(o.status_)) {}

Child::~Child() {
    if (pid_ <= 0 || status_) return;
    stdin_.reset();
    if (!reap(false)) Reaper::get().adopt(pid_, std::move(pidfd_));
}

std::expected<std::optional<ExitStatus>, int> Child::reap_checked(bool block) {
    if (status_) return status_;
    int raw = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
        if (r == pid_) {
            status_ = decode(raw);
            pidfd_.reset();
            return status_;
        }
        if (r == 0) return std::optional<ExitStatus>{};
        if (errno == EINTR) continue;
        return std::unexpected(errno);
    }
}

std::optional<ExitStatus> Child::reap(bool block) {
    auto r = reap_checked(block);
    if (r) return *r;
    // ECHILD: someone else collected it; report an unknown end rather than hang.
    status_ = ExitStatus{};
    pidfd_.reset();
    return status_;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait_checked() {
    auto r = reap_checked(false);
    if (!r) {
        // Collected elsewhere: nothing to wait for from now on either.
        status_ = ExitStatus{};
        pidfd_.reset();
        return std::unexpected(errno_text(r.error()));
    }
    return *r;
}

std::expected<void, std::string> Child::write_stdin(std::string_view data) {
    if (!stdin_) return std::unexpected(errno_text(EBADF));
    while (!data.empty()) {
        const ssize_t n = ::write(stdin_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{stdin_.get(), POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return std::unexpected(errno_text(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::optional<ExitStatus> Child::try_wait() { return reap(false); }

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
    auto r = wait_for_checked(timeout);
    // A failed check has already recorded an unknown end.
    return r ? *r : status_;
}

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for_checked(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto r = try_wait_checked();
        if (!r || *r) return r;
        const int left = remaining_ms(deadline);
        if (left == 0) return std::optional<ExitStatus>{};
        // The pidfd turns readable when the child ends. Without one (it could not be opened) there
        // is nothing to wake on, so the end is looked for in short steps.
        pollfd p{pidfd_.get(), POLLIN, 0};
        if (!pidfd_ || (::poll(&p, 1, left) < 0 && errno != EINTR))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kNoPidfdStepMs)));
    }
}

ExitStatus Child::wait() { return *reap(true); }

bool Child::kill(int sig) {
    if (status_) return true;
    if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 || errno == ESRCH;
    return ::kill(pid_, sig) == 0;
}

std::optional<fs::path> find_in_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            fs::path candidate = fs::path(entry) / fs::path(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::expected<Child, std::string> Command::spawn() const {
    ignore_sigpipe();

    fs::path exe = program_;
    if (program_.native().find('/') == std::string::npos) {
        auto found = find_in_path(program_.native());
        if (!found) return std::unexpected(errno_text(ENOENT));
        exe = *found;
    }

    PipePair in, out, err;
    auto want = [](Stdio s, PipePair& p) -> std::expected<void, std::string> {
        if (s != Stdio::pipe) return {};
        auto made = make_pipe();
        if (!made) return std::unexpected(made.error());
        p = std::move(*made);
        return {};
    };
    if (auto r = want(stdin_, in); !r) return std::unexpected(r.error());
    if (auto r = want(stdout_, out); !r) return std::unexpected(r.error());
    if (auto r = want(stderr_, err); !r) return std::unexpected(r.error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto route = [&](Stdio s, int target, int pipe_end, int null_flags) {
        if (s == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        else if (s == Stdio::null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    };
    route(stdin_, 0, in.read.get(), O_RDONLY);
    route(stdout_, 1, out.write.get(), O_WRONLY);
    route(stderr_, 2, err.write.get(), O_WRONLY);
    // Whatever a library opened without close-on-exec must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (cwd_) posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // SIG_IGN survives exec: give the child default dispositions and an empty mask.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text;
    argv_text.push_back(program_.native());
    argv_text.insert(argv_text.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    std::vector<char*> envp;
    char** env_ptr = environ;
    if (!env_.empty()) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry = *e;
            const auto key = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [k, v] : env_) replaced = replaced || k == key;
            if (!replaced) env_text.emplace_back(entry);
        }
        for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        env_ptr = envp.data();
    }

    pid_t pid = -1;
    int rc = 0;
    auto do_spawn = [&] { rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), env_ptr); };
    if (below_normal_) {
        // A child inherits the nice value of the spawning thread. Lowering our own priority is
        // one-way, so a short-lived thread lowers itself and spawns.
        // A thread already lower (the page's work, at nice 19) keeps its own: never raised to 10.
        std::thread([&] {
            const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
            errno = 0;
            const int now = ::getpriority(PRIO_PROCESS, tid);
            if (errno != 0 || now < 10) ::setpriority(PRIO_PROCESS, tid, 10);
            do_spawn();
        }).join();
    } else {
        do_spawn();
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(errno_text(rc));

    Child child(pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
    child.stdin_ = std::move(in.write);
    child.stdout_ = std::move(out.read);
    child.stderr_ = std::move(err.read);
    return child;
}

std::expected<Output, std::string> Command::output(std::optional<std::chrono::milliseconds> timeout,
                                                   std::optional<std::string> input) const {
    Command cmd = *this;
    cmd.std_in(input ? Stdio::pipe : Stdio::null).std_out(Stdio::pipe).std_err(Stdio::pipe);
    // A run counts as starting from before its spawn until its entry is in, so the exit, which waits
    // for the starting ones, never misses a child spawned while it was ending the others.
    {
        std::lock_guard lock(running_outputs().mutex);
        if (running_outputs().ending) return std::unexpected(std::string("the program is exiting"));
        ++running_outputs().starting;
    }
    struct Started {
        ~Started() {
            std::lock_guard lock(running_outputs().mutex);
            --running_outputs().starting;
            running_outputs().settled.notify_all();
        }
    };
    std::optional<Started> started(std::in_place);
    auto spawned = cmd.spawn();
    if (!spawned) return std::unexpected(spawned.error());
    Child& child = *spawned;
    const RunningOutput running(child.pidfd_ ? child.pidfd_.get() : -1);
    started.reset();

    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    Output result;
    std::string_view pending = input ? std::string_view(*input) : std::string_view();
    if (child.stdin_pipe()) ::fcntl(child.stdin_pipe().get(), F_SETFL, O_NONBLOCK);
    if (child.stdin_pipe() && pending.empty()) child.close_stdin();

    char buf[16384];
    while (child.stdout_pipe() || child.stderr_pipe()) {
        std::vector<pollfd> fds;
        if (child.stdout_pipe()) fds.push_back({child.stdout_pipe().get(), POLLIN, 0});
        if (child.stderr_pipe()) fds.push_back({child.stderr_pipe().get(), POLLIN, 0});
        if (child.stdin_pipe()) fds.push_back({child.stdin_pipe().get(), POLLOUT, 0});
        const int wait_ms = timeout ? remaining_ms(deadline) : -1;
        if (timeout && wait_ms == 0) {
            result.timed_out = true;
            break;
        }
        const int n = ::poll(fds.data(), fds.size(), wait_ms);
        if (n < 0 && errno != EINTR) break;
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == child.stdin_pipe().get()) {
                const ssize_t w = ::write(p.fd, pending.data(), pending.size());
                if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
                // A child that stops reading (or exits) just gets no more input.
                if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) child.close_stdin();
                continue;
            }
            const ssize_t r = ::read(p.fd, buf, sizeof buf);
            if (r > 0) {
                (p.fd == child.stdout_pipe().get() ? result.stdout_text : result.stderr_text)
                    .append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                (p.fd == child.stdout_pipe().get() ? child.stdout_pipe() : child.stderr_pipe()).reset();
            }
        }
    }
    child.close_stdin();
    if (!result.timed_out && timeout) {
        if (auto s = child.wait_for(std::chrono::milliseconds(remaining_ms(deadline)))) {
            result.status = *s;
            return result;
        }
        result.timed_out = true;
    }
    if (result.timed_out) child.kill();
    result.status = child.wait();
    return result;
}

void kill_running_outputs() {
    std::unique_lock lock(running_outputs().mutex);
    running_outputs().ending = true;
    for (int fd : running_outputs().pidfds) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    // Runs spawned meanwhile are ended as their entries go in; wait (bounded) until they have.
    running_outputs().settled.wait_for(lock, std::chrono::seconds(5), [] { return running_outputs().starting == 0; });
}

int replace_process(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // execv never writes them
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    return errno;
}

// A copy of the child's own pidfd: it names that process even once its pid has been reused. Only a
// child started without one is looked up by its pid.
ProcessHold::ProcessHold(const Child& child)
    : pidfd_(child.pidfd_ ? ::fcntl(child.pidfd_.get(), F_DUPFD_CLOEXEC, 0)
             : child.pid() > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0))
                               : -1) {}

bool ProcessHold::kill_and_wait(std::chrono::milliseconds limit) const {
    if (!pidfd_) return false;
    (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    // The pidfd turns readable once the process has ended, collected or not.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace lorvek::core
