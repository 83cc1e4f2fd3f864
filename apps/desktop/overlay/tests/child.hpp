// The real lorvek-overlay as a child process: a pipe into its input, its output and errors in files.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; the spawn call below passes it on so that the
// child gets the test's environment.
extern char** environ;

namespace lorvek::overlay::testing {

// Owns the child and the write end of its input pipe. The destructor kills and reaps a child whose
// status was not collected, so a test that stops early leaves no process behind.
class OverlayChild {
public:
    // Failure is not thrown: a failed pipe or spawn leaves pid_ at -1, which started() shows.
    // `dir` must exist, since the opens create files but no directories.
    OverlayChild(const std::vector<std::string>& args, const std::string& dir) {
        out_path_ = dir + "/stdout";
        err_path_ = dir + "/stderr";
        int fds[2];
        // Close-on-exec keeps the write end out of the child; if it held a copy, its input would
        // not end when close_input runs. The copy dup2 puts on descriptor 0 doesn't carry the
        // flag.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {LORVEK_OVERLAY_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        // These pointers lead into the strings of argv, which must stay unchanged until the spawn
        // returns.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Leaves the child as the only reader, so the pipe has none once it exits.
        close(fds[0]);
        in_ = fds[1];
    }
    ~OverlayChild() {
        close_input();
        // After a successful wait the pid is no longer ours and may have been given to another
        // process, so it must not be signalled.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    OverlayChild(const OverlayChild&) = delete;
    OverlayChild& operator=(const OverlayChild&) = delete;

    bool started() const { return pid_ > 0; }
    bool send(const std::string& line) {
        std::string s = line + "\n";
        // A partial write counts as failure too.
        return in_ >= 0 && ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // The exit status, or none when it is still running after `timeout`; -1 for a signal.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // A child can be reaped only once, so later calls answer from the stored status.
        if (status_) return status_;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // The file is read afresh on each call, so a running child's output so far can be checked.
    std::string out() const { return slurp(out_path_); }
    std::string err() const { return slurp(err_path_); }

private:
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    pid_t pid_ = -1;
    int in_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
};

inline int count_of(const std::string& haystack, const std::string& needle) {
    int n = 0;
    // The search resumes one character further, so overlapping matches count: "aa" is found twice
    // in "aaa".
    for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace lorvek::overlay::testing
