// Private X and sound servers for tests. Each test program that needs a display or sound starts its
// own, so tests can run side by side without sharing state with the user's desktop.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace lorvek::testing {

// A private Xvfb on a free display number (found with -displayfd). While it lives, DISPLAY points
// at it for this process and its children.
class XvfbSession {
public:
    // `extra_args` go to Xvfb as they are (e.g. "-extension", "MIT-SHM" to run without it).
    explicit XvfbSession(int width = 1280, int height = 720, int depth = 24,
                         const std::vector<std::string>& extra_args = {});
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    const std::string& display() const { return display_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string previous_display_;
    bool had_previous_ = false;
    int width_, height_;
};

// A private PulseAudio daemon with a null sink "lorvek_test_sink" as the default sink, reachable
// through PULSE_SERVER for this process and its children. `extra_script` lines are appended to the
// daemon's start-up script (e.g. more null sinks).
class PulseSession {
public:
    explicit PulseSession(const std::string& extra_script = {});
    ~PulseSession();
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    const std::string& server() const { return server_; }
    const std::string& dir() const { return dir_; }
    // Runs pactl against this daemon; returns its standard output, or throws on failure.
    std::string pactl(const std::string& args) const;

private:
    pid_t pid_ = -1;
    std::string dir_;
    std::string server_;
};

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A helper program (a fixture window, a stand-in peer) running for the length of a test. Its output
// goes to /dev/null; it is stopped (SIGTERM, then SIGKILL) and reaped by pid on stop() or destruction.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    pid_t pid() const { return pid_; }
    void stop();

private:
    pid_t pid_ = -1;
};

// A helper program that is not a descendant of this process (a shell starts it in the background
// and exits), as another program on the desktop would be. Stopped by its pid (SIGTERM, then SIGKILL)
// on stop() or destruction; whoever adopted it reaps it.
class DetachedProcess {
public:
    explicit DetachedProcess(const std::vector<std::string>& argv);
    ~DetachedProcess();
    DetachedProcess(const DetachedProcess&) = delete;
    DetachedProcess& operator=(const DetachedProcess&) = delete;
    pid_t pid() const { return pid_; }
    void stop();

private:
    pid_t pid_ = -1;
};
// Starts a program (argv, searched on PATH) with standard output and error appended to `log_path`
// and standard input from /dev/null. Throws when it cannot start.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log_path);

// Stops a program started by spawn_logged: SIGTERM, up to 2 s, then SIGKILL; always reaped.
void stop_process(pid_t pid);

// The whole file, or "" when it does not exist (yet) or cannot be read.
std::string read_file_or_empty(const std::string& path);

// Runs a shell command line, returns its standard output; throws when it exits non-zero.
std::string run_capture(const std::string& command);

}  // namespace lorvek::testing
