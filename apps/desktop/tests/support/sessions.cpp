/*
 * Starts and stops the helper processes that tests run beside, and gives each test private X and
 * PulseAudio servers. The sessions share one spawn routine and one stop routine, and point this
 * process's environment at their server, so children started later inherit it. A session's
 * constructor returns only once its server has reported a display or answered pactl, and throws
 * otherwise. Detached programs take another path: a shell starts them, so they are watched by
 * signal probes instead of being waited for.
 */
#include "support/sessions.hpp"

#include "core/files.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lorvek::testing {
namespace {

// Returns the pid of a direct child, which the caller must reap through stop(). A close_fd of 0 or
// more is closed in the child only; -1 means there is none.
pid_t spawn(const std::vector<std::string>& argv, int close_fd, const std::string& log_path) {
    // The pointers borrow from argv, which outlives the call; posix_spawnp wants a null-terminated
    // array of non-const char pointers.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (close_fd >= 0) posix_spawn_file_actions_addclose(&fa, close_fd);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns its error number, so the message is built from rc and not from errno.
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Asks 100 times, 20 ms apart, so about 2 s pass before SIGKILL. The guard matters because kill()
// takes 0 as the caller's process group and -1 as every process it may signal.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string make_temp_dir(const char* prefix) {
    std::string templ = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

}  // namespace

XvfbSession::XvfbSession(int width, int height, int depth, const std::vector<std::string>& extra_args)
    : width_(width), height_(height) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const char* prev = std::getenv("DISPLAY");
    had_previous_ = prev != nullptr;
    if (prev) previous_display_ = prev;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                     "-nolisten", "tcp", "-ac", "+extension", "RANDR",
                                     "+extension", "Composite", "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // The write end is inherited by Xvfb, which writes the display number into it.
    pid_ = spawn(argv, fds[0], "/tmp/lorvek-test-xvfb.log");
    // With our copy of the write end closed, the read below sees end of file if Xvfb exits early;
    // otherwise the loop would wait out its full 30 s.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each poll lasts at most 100 ms, so the deadline is checked again even when nothing
        // arrives. Output of "99" and a newline leaves number as "99" and display_ as ":99".
        if (poll(&p, 1, 100) > 0) {
            char c;
            ssize_t n = read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            number.push_back(c);
        }
    }
    close(fds[0]);
    if (number.empty()) {
        // A constructor that throws gets no destructor call, so the server has to be stopped here.
        stop(pid_);
        throw std::runtime_error("Xvfb did not report a display within 30 s");
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

XvfbSession::~XvfbSession() {
    stop(pid_);
    if (had_previous_) setenv("DISPLAY", previous_display_.c_str(), 1);
    else unsetenv("DISPLAY");
}

PulseSession::PulseSession(const std::string& extra_script) {
    dir_ = make_temp_dir("lorvek-pulse-");
    std::string socket = dir_ + "/native";
    {
        // The enclosing block closes the stream, so the script is completely written before the
        // daemon starts and reads it.
        std::ofstream script(dir_ + "/daemon.pa");
        script << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=lorvek_test_sink\n"
               << "set-default-sink lorvek_test_sink\n"
               << extra_script << "\n";
    }
    server_ = "unix:" + socket;
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    // No real-time threads and no CPU watchdog: on a loaded machine either can end a test's server
    // under it (the kernel's real-time budget, or the daemon's own load check).
    std::vector<std::string> argv = {"pulseaudio", "-n", "-F", dir_ + "/daemon.pa", "--daemonize=no",
                                     "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
                                     "--realtime=no", "--high-priority=no", "--no-cpu-limit=yes"};
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    std::string home_before = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);  // keeps its cookie and state out of the real home
    pid_ = spawn(argv, -1, dir_ + "/daemon.log");
    setenv("HOME", home_before.c_str(), 1);
    setenv("PULSE_SERVER", server_.c_str(), 1);
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < bound;) {
        if (std::system(("pactl info >/dev/null 2>&1")) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The destructor will not run after this throw, so the daemon is stopped here; its folder
    // stays, with the log the message names.
    stop(pid_);
    throw std::runtime_error("PulseAudio did not answer within 30 s (see " + dir_ + "/daemon.log)");
}

PulseSession::~PulseSession() {
    // The daemon goes first, so it is no longer using the folder when that is removed. The
    // error_code form keeps a failed removal from throwing out of the destructor.
    stop(pid_);
    unsetenv("PULSE_SERVER");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Names the server in the command itself, so the call reaches this daemon even if PULSE_SERVER has
// since changed. The arguments go to the shell unquoted, so callers quote them as needed.
std::string PulseSession::pactl(const std::string& args) const {
    try {
        return run_capture("PULSE_SERVER='" + server_ + "' pactl " + args);
    } catch (const std::runtime_error& e) {
        // Say whether the server is gone, and what it wrote last, so a failure here explains itself.
        siginfo_t info{};  // looked at, not reaped: the destructor still reaps it
        // With WNOHANG, waitid also returns 0 for a child that is still running and leaves si_pid
        // at 0, hence the comparison with pid_.
        const bool gone = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
        std::ifstream log(dir_ + "/daemon.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        if (text.size() > 4096) text = text.substr(text.size() - 4096);
        std::string why = !gone                       ? "still running"
                          : info.si_code == CLD_EXITED ? "gone, exit status " + std::to_string(info.si_status)
                                                       : "gone, killed by signal " + std::to_string(info.si_status);
        throw std::runtime_error(std::string(e.what()) + "; the PulseAudio server is " + why + "; its log ends:\n" + text);
    }
}

pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log_path) {
    return spawn(argv, -1, log_path);
}

void stop_process(pid_t pid) { stop(pid); }

TempDir::TempDir() : path_(make_temp_dir("lorvek-test-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
    pid_ = spawn(argv, -1, "/dev/null");
}

BackgroundProcess::~BackgroundProcess() { stop(); }

void BackgroundProcess::stop() {
    lorvek::testing::stop(pid_);
    // Makes a second stop(), such as the destructor's, do nothing rather than signal a pid that
    // may have been reused.
    pid_ = -1;
}

// Each argument is single-quoted for the shell, so it's becomes 'it'\''s'. The exec replaces the
// subshell with the program, which makes $! the program's own pid.
DetachedProcess::DetachedProcess(const std::vector<std::string>& argv) {
    std::string line = "(exec";
    for (const auto& a : argv) {
        std::string quoted = "'";
        for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += " " + quoted + "'";
    }
    // The shell prints the program's pid and exits, leaving the program to be adopted.
    line += " </dev/null >/dev/null 2>&1) & echo $!";
    // run_capture reads until the pipe closes, so it returns promptly only because the program's
    // output was redirected away from it.
    pid_ = static_cast<pid_t>(std::stol(run_capture(line)));
}

DetachedProcess::~DetachedProcess() { stop(); }

void DetachedProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // waitpid works only on children, so signal 0 is used to ask whether the pid still exists, for
    // up to about 2 s.
    for (int i = 0; i < 100 && kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kill(pid_, 0) == 0) kill(pid_, SIGKILL);
    pid_ = -1;
}

std::string read_file_or_empty(const std::string& path) {
    return core::files::read_all(path).value_or(std::string{});
}

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) throw std::runtime_error("popen failed: " + command);
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    // This is a wait status, not a bare exit code: a command that exits with 1 shows as 256 in the
    // message.
    int status = pclose(f);
    if (status != 0) throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
    return out;
}

}  // namespace lorvek::testing
