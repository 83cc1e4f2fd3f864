// Child processes: posix_spawn with an argv list (never a shell), every descriptor of ours closed
// in the child, nice 10 for below-normal work, SIGPIPE ignored in this process (so a write to a
// dead child's pipe is an error, not our death) and every child reaped, also when dropped.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvek::core {

// Ignores SIGPIPE for the whole process; idempotent. Spawning calls it; main calls it early.
void ignore_sigpipe();

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);  // closes the one held, if any

private:
    int fd_ = -1;
};

// How a child ended: an exit code, or the signal that killed it (a failure, never a success).
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
    // "exit status N" or "killed by signal N".
    std::string text() const;
};

// A running (or finished) child. Dropping it does not kill the child: a running child is handed
// to a background reaper, which collects it when it ends. Not thread-safe; one owner at a time.
class Child {
public:
    Child(Child&& o) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    int pid() const { return pid_; }  // a pid_t
    // Our ends of the pipes asked for (empty otherwise). Take them to use them with Asio.
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // Writes all of `data` to the child's standard input; a closed pipe gives the system's text.
    std::expected<void, std::string> write_stdin(std::string_view data);
    void close_stdin() { stdin_.reset(); }

    std::optional<ExitStatus> try_wait();
    // As try_wait, but a check that fails (the child was collected elsewhere, say) gives the
    // system's text instead of an unknown end.
    std::expected<std::optional<ExitStatus>, std::string> try_wait_checked();
    // Waits at most `timeout`, woken as soon as the child ends; absent when it still runs.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
    // As wait_for, but a check that fails gives the system's text, as try_wait_checked does.
    std::expected<std::optional<ExitStatus>, std::string> wait_for_checked(std::chrono::milliseconds timeout);
    ExitStatus wait();
    // Sends SIGKILL (or `sig`). True when sent, or when the child has already been collected.
    bool kill(int sig = 9);

private:
    friend class Command;
    friend class ProcessHold;
    Child(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    std::optional<ExitStatus> reap(bool block);
    // The errno of a failed check, or the status (absent while running).
    std::expected<std::optional<ExitStatus>, int> reap_checked(bool block);

    int pid_;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
    std::optional<ExitStatus> status_;
};

enum class Stdio { inherit, null, pipe };

// What `Command::output` collects.
struct Output {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;  // the child was killed when the time ran out
};

// A child-process description: program, arguments and standard streams, then spawn.
class Command {
public:
    // A program with a '/' is taken as a path; a bare name is searched in the absolute folders
    // of PATH only.
    explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

    Command& arg(std::string a) { args_.push_back(std::move(a)); return *this; }
    Command& args(const std::vector<std::string>& as) { args_.insert(args_.end(), as.begin(), as.end()); return *this; }
    // nice 10, as below-normal priority. The child starts with it; nothing runs at 0 first.
    Command& below_normal(bool on = true) { below_normal_ = on; return *this; }
    Command& std_in(Stdio s) { stdin_ = s; return *this; }
    Command& std_out(Stdio s) { stdout_ = s; return *this; }
    Command& std_err(Stdio s) { stderr_ = s; return *this; }
    Command& env(std::string key, std::string value) { env_.emplace_back(std::move(key), std::move(value)); return *this; }
    Command& current_dir(std::filesystem::path dir) { cwd_ = std::move(dir); return *this; }

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    bool is_below_normal() const { return below_normal_; }

    // Starts the child; the error is the system's text (e.g. "No such file or directory").
    std::expected<Child, std::string> spawn() const;

    // Runs to the end with standard output and error collected (standard input gets `input`,
    // or /dev/null). With a timeout the child is killed when it runs out.
    std::expected<Output, std::string> output(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                              std::optional<std::string> input = std::nullopt) const;

private:
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::optional<std::filesystem::path> cwd_;
    bool below_normal_ = false;
    Stdio stdin_ = Stdio::inherit, stdout_ = Stdio::inherit, stderr_ = Stdio::inherit;
};

// The first absolute folder of PATH holding an executable regular file `name`; relative and
// empty entries are skipped so the current folder is never searched.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// Kills the children of every Command::output still running, in any thread, and of every one started
// from then on. For the exit: nothing will read their answers, and a hung one would outlive the
// program.
void kill_running_outputs();

// Replaces this process's program with `program` run with `argv` (argv[0] included), keeping the
// process and its open descriptors that are not close-on-exec. Comes back only when that fails,
// with the errno.
int replace_process(const std::filesystem::path& program, const std::vector<std::string>& argv);

// A second hold on a child's process, taken while its Child is held (so its pid still names that
// process). It stays valid whatever is done with the Child afterwards: the process can still be
// ended once the Child has been handed on. It never collects the process; that stays with the
// Child, or with the background reaper once the Child is dropped.
class ProcessHold {
public:
    explicit ProcessHold(const Child& child);
    // Sends SIGKILL and waits, at most `limit`, until the process has ended. True when it has;
    // false when the time ran out or nothing could be held.
    bool kill_and_wait(std::chrono::milliseconds limit) const;

private:
    UniqueFd pidfd_;
};

}  // namespace lorvek::core
