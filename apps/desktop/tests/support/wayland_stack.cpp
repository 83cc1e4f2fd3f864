/*
 * Brings up a private headless Wayland desktop for a test and takes it down again: a session bus,
 * sway, PipeWire, WirePlumber and, if asked for, the screen cast portal. start_all() makes a
 * folder under /tmp, writes the configuration there, and starts the pieces one after another,
 * waiting for each to answer because later ones need its socket or bus name. The helpers then run
 * shell commands in that desktop's environment. stop_all() serves both the destructor and a failed
 * constructor: it stops the pieces, kills what still lives in the desktop, restores exported
 * variables and removes the folder.
 */
#include "support/wayland_stack.hpp"

#include "support/sessions.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process's own environment; POSIX leaves its declaration to the program.
extern char** environ;


namespace lorvek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds for one piece to come up: it takes well under a second here; the rest is room for a loaded
// machine three times slower, never a guess at its speed.
constexpr auto kPieceLimit = 30s;

// Keeps the end, where a failing program usually says why: of 3500 bytes with n = 3000 the first
// 500 go, and the mark in front shows the cut.
std::string tail(const std::string& text, std::size_t n = 3000) {
    return text.size() <= n ? text : "…" + text.substr(text.size() - n);
}

// Makes any text a single shell word: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// execve does not search PATH, and searching in the child after fork would not be
// async-signal-safe, so the parent does it. A name with a slash is returned as it is, unchecked.
std::string find_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream in(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(in, dir, ':');) {
        // An empty entry in PATH stands for the current folder, as in a shell.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " is not installed (run scripts/setup)");
}

// This process's environment with `over` laid on top, as it is at the time of the call. Going
// through a map leaves one entry for a name, so a child cannot see an old value beside the new
// one.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& over) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        // Split at the first equals sign, so a value may contain more of them: A=b=c is A with the
        // value b=c.
        const auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : over) {
        if (v.empty()) all.erase(k);  // an empty value unsets it
        else all[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// The account a child changes to before it runs its program.
struct Credentials {
    uid_t uid;
    gid_t gid;
};

// fork and exec with everything prepared first: the child only makes async-signal-safe calls, since
// the test program may have threads. The child dies with the thread that started it (PR_SET_PDEATHSIG),
// so a test program that crashes leaves no desktop behind.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log_path,
                 std::optional<Credentials> drop, bool open_umask) {
    // Throws in the parent when the program is not installed, which says more than a child that
    // exits with 127.
    const std::string exe = find_on_path(argv.at(0));
    std::vector<char*> args, envp;
    // The pointers lead into argv and env, which outlive the fork. The cast only fits execve's
    // signature; it does not write to the strings.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Opened before the change of user, so the child can log to a folder its account may not write
    // to. The close-on-exec flag does not carry over to the dup2 copies on 1 and 2, which stay
    // open in the program.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("cannot open " + log_path + ": " + std::strerror(errno));
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before the fork, for the child to compare with its parent later.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log_fd);
        ::close(null_fd);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        // The uid goes last: once it is given up, the process no longer has the right to change
        // its groups or gid.
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(drop->gid) != 0 || ::setuid(drop->uid) != 0)) {
            // Fixed text and a plain write, since building a string may allocate, which is not
            // allowed between fork and exec here.
            static const char msg[] = "could not drop to the test account\n";
            (void)!::write(2, msg, sizeof msg - 1);
            ::_exit(126);
        }
        // After the change of user: a change of credentials clears the death signal.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was set, that signal would never come; a
        // changed parent pid shows it.
        if (::getppid() != parent) ::_exit(125);
        // With no umask, a socket the program creates keeps the permission bits it asks for, so
        // another account can connect to it.
        if (open_umask) ::umask(0);
        ::execve(exe.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    ::close(log_fd);
    ::close(null_fd);
    // Returned right after the fork: a failed exec is not reported here but shows up as a child
    // that has exited.
    return pid;
}

// The exit code, or 128 plus the signal's number, with the two output streams kept apart.
struct CommandResult {
    int status = -1;
    std::string out, err;
};

// Runs a shell command to its end with no input and collects what it prints. There is no time
// limit, and reading goes on until both pipes are closed by whoever holds them, so a command that
// leaves a background process behind must redirect that process's output.
CommandResult run_command(const std::string& command, const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    ::close(null_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    CommandResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    // Both pipes are read as data comes. Reading one to its end first could hang, with the command
    // blocked on the other one being full.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report a hang-up without data; it still has to be read, since the
            // read that returns 0 is what closes it here.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished pipe keeps its place in the
                // array and index 0 still means standard output.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command killed by SIGKILL gives 128 + 9 = 137, as a shell would report it.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Polls every 20 ms. The check after the deadline catches a condition that came true during the
// last sleep.
template <class F>
bool wait_until(F&& ok, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ok()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ok();
}

// Gives the uid in digits when it has no account entry.
std::string user_name(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
    return std::to_string(uid);
}

// The single entry of `dir` whose name starts with `prefix` and ends with `suffix`, or "".
std::string find_entry(const std::string& dir, const std::string& prefix, const std::string& suffix) {
    // With an error code, a folder that cannot be opened gives "" instead of an exception, so
    // callers can poll.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // The compositor keeps a lock file beside its socket, such as wayland-1.lock next to
        // wayland-1, and it would match the prefix too.
        if (name.starts_with(prefix) && name.ends_with(suffix) && !name.ends_with(".lock")) return name;
    }
    return {};
}

void write_file(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closed before the check, so an error in writing out the buffer is noticed as well.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    // Set explicitly, so the result does not depend on the umask the tests run with.
    fs::permissions(path, mode);
}

// Giving a file away needs root; start_all() calls this only when it runs as root.
void chown_to(const std::string& path, uid_t uid, gid_t gid) {
    if (::chown(path.c_str(), uid, gid) != 0)
        throw std::runtime_error("cannot hand " + path + " to the test account: " + std::strerror(errno));
}

}  // namespace

WaylandStack::WaylandStack(WaylandStackOptions options) : options_(std::move(options)) {
    try {
        start_all();
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the pieces already started
        // and the folder are cleared away here.
        stop_all();
        throw;
    }
}

WaylandStack::~WaylandStack() { stop_all(); }

// What the pieces have in common: private home folders, runtime folder and bus. The empty DISPLAY
// makes merged_environment() unset it, so nothing falls back to the machine's own X server. It
// reads the members as they are now, so the paths must be set first.
std::map<std::string, std::string> WaylandStack::base_env() const {
    return {
        {"HOME", home_},
        {"XDG_RUNTIME_DIR", runtime_dir_},
        {"XDG_CONFIG_HOME", home_ + "/.config"},
        {"XDG_DATA_HOME", home_ + "/.local/share"},
        {"XDG_STATE_HOME", home_ + "/.local/state"},
        {"XDG_CACHE_HOME", home_ + "/.cache"},
        {"PIPEWIRE_RUNTIME_DIR", runtime_dir_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", "sway"},
        {"DISPLAY", ""},
    };
}

// For programs the test starts itself. The display and sway's socket are known only after sway is
// up, so this is complete from then on.
std::map<std::string, std::string> WaylandStack::environment() const {
    auto env = base_env();
    // The test's own files stay where the test put them: only the desktop's folders are private.
    for (const char* k : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) env.erase(k);
    env["WAYLAND_DISPLAY"] = wayland_display_;
    env["SWAYSOCK"] = sway_socket_;
    env["GDK_BACKEND"] = "wayland";
    return env;
}

std::vector<std::string> WaylandStack::child_environment() const { return merged_environment(environment()); }

// Puts the desktop's variables into this process, for code that reads them directly, until
// stop_all() puts the old ones back. Other threads must not be using the environment meanwhile.
void WaylandStack::export_environment() {
    for (const auto& [k, v] : environment()) {
        const char* old = std::getenv(k.c_str());
        // An empty optional means the variable was not set, which is different from being set to
        // nothing: the first is unset again later, the second restored.
        saved_env_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        if (v.empty()) ::unsetenv(k.c_str());
        else ::setenv(k.c_str(), v.c_str(), 1);
    }
}

// Starts a program and notes it for stop_all(), without waiting for it to be ready. The log is
// named after the piece, which is how fail() and swaymsg() find it. The returned reference leads
// into pieces_, which grows with later starts, so callers copy the piece.
WaylandStack::Piece& WaylandStack::start(const std::string& name, const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env, bool as_test_user,
                                         bool open_umask) {
    Piece piece{name, -1, log_dir_ + "/" + name + ".log"};
    std::optional<Credentials> drop;
    // drop_uid_ is set only when the tests run as root; otherwise the piece runs as the current
    // user, whatever was asked.
    if (as_test_user && drop_uid_) drop = Credentials{*drop_uid_, drop_gid_};
    piece.pid = spawn_with(argv, merged_environment(env), piece.log, drop, open_umask);
    pieces_.push_back(piece);
    return pieces_.back();
}

bool WaylandStack::alive(const Piece& piece) const {
    // Starts zeroed: for a child that has not ended, waitid succeeds and leaves si_pid at 0, while
    // an ended one puts its pid there.
    siginfo_t info{};
    // Looked at, not reaped: stop_all reaps it.
    return ::waitid(P_PID, static_cast<id_t>(piece.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Throws in every case, so code after a call is not reached. `piece` must be the name given to
// start(), or the message carries neither log nor state.
void WaylandStack::fail(const std::string& piece, const std::string& why) {
    std::string text;
    for (const auto& p : pieces_)
        if (p.name == piece) text = read_file_or_empty(p.log);
    std::string state;
    for (const auto& p : pieces_)
        if (p.name == piece) state = alive(p) ? " (still running)" : " (it has exited)";
    throw std::runtime_error("Wayland test stack: " + piece + " did not come up" + state + ": " + why + "; its log ends:\n" +
                             tail(text) + "\n(the stack's folder: " + root_ + ")");
}

// Polls the private bus until `name` has an owner. It gives up early when the piece exits, so a
// crash is reported at once and not after the whole time limit.
void WaylandStack::wait_for_bus_name(const std::string& piece, const std::string& name) {
    // Stays null for a name that was not started; then only the time limit ends the wait.
    const Piece* me = nullptr;
    for (const auto& p : pieces_)
        if (p.name == piece) me = &p;
    GDBusConnection* bus = nullptr;
    std::string last_error;
    bool exited = false;
    const bool owned = wait_until(
        [&] {
            if (me && !alive(*me)) {
                // Returning true merely ends the wait; this flag tells an exit from success and is
                // looked at first below.
                exited = true;
                return true;
            }
            if (!bus) {  // the bus's socket appears a moment after the daemon starts
                GError* error = nullptr;
                // A connection of its own to the stack's address, not the process-wide shared one,
                // which would follow the test program's environment. Once made, it serves the
                // remaining polls.
                bus = g_dbus_connection_new_for_address_sync(
                    bus_address_.c_str(),
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error);
                if (!bus) {
                    // Kept for the failure message, since the bus refusing the connection looks
                    // from outside like a name that never appears.
                    last_error = error ? error->message : "unknown error";
                    g_clear_error(&error);
                    return false;
                }
            }
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // A failed call counts as not yet, and the next poll asks again.
            if (!reply) return false;
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
            return has == TRUE;
        },
        kPieceLimit);
    // Released before fail(), which leaves by an exception.
    if (bus) g_object_unref(bus);
    if (exited) fail(piece, "it exited before owning " + name + " on the bus");
    if (!owned)
        fail(piece, name + " was not owned on the bus within " + std::to_string(kPieceLimit.count()) + " s" +
                        (last_error.empty() ? "" : " (connecting: " + last_error + ")"));
}

// The order follows the needs: the bus first, then sway, PipeWire, WirePlumber, the portal's back
// end and its front end. A step that fails throws and leaves the clean-up to the constructor.
void WaylandStack::start_all() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. It creates
    // the folder for its owner alone, hence the wider mode below.
    char templ[] = "/tmp/lorvek-wayland-XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    fs::permissions(root_, fs::perms(0755));  // sway's account reads its configuration here
    runtime_dir_ = root_ + "/run";
    home_ = root_ + "/home";
    sway_home_ = root_ + "/sway-home";
    scratch_dir_ = root_ + "/scratch";
    log_dir_ = root_ + "/logs";
    for (const auto& d : {runtime_dir_, home_, sway_home_, scratch_dir_, log_dir_}) fs::create_directories(d);
    // The runtime folder is meant to be open to its owner alone; programs that use it may insist
    // on that.
    fs::permissions(runtime_dir_, fs::perms(0700));
    fs::permissions(home_, fs::perms(0700));
    // Open to all, because sway's account and the test's account may both leave files here.
    fs::permissions(scratch_dir_, fs::perms(0777));
    bus_address_ = "unix:path=" + runtime_dir_ + "/bus";

    // The accounts the bus will let in: the one running the tests and, under root, sway's as well.
    std::vector<std::string> users = {user_name(::geteuid())};
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam(kWaylandTestUser);
        if (!pw)
            throw std::runtime_error(std::string("Wayland test stack: the account ") + kWaylandTestUser +
                                     " that runs sway under root is missing (run scripts/setup)");
        drop_uid_ = pw->pw_uid;
        drop_gid_ = pw->pw_gid;
        users.push_back(kWaylandTestUser);
        // sway creates its sockets in here. The bus and PipeWire keep running as root, which the
        // folder's mode does not hold back.
        chown_to(runtime_dir_, pw->pw_uid, pw->pw_gid);
        chown_to(sway_home_, pw->pw_uid, pw->pw_gid);
    }

    // The session bus: only the listed users may connect; the permission store (where the portal keeps
    // restore tokens) is started on demand from a private service folder.
    const std::string services = root_ + "/bus-services";
    // Made before the bus starts, since its configuration names this folder.
    fs::create_directories(services);
    write_file(services + "/org.freedesktop.impl.portal.PermissionStore.service",
               "[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\nExec=/usr/libexec/xdg-permission-store\n");
    std::string allow;
    // Under root this gives two lines, because programs inside sway reach the same bus from the
    // test account.
    for (const auto& u : users) allow += "    <allow user=\"" + u + "\"/>\n";
    write_file(root_ + "/bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>" + bus_address_ + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n  <servicedir>" + services + "</servicedir>\n"
               "  <policy context=\"default\">\n" + allow +
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    // --nofork keeps the daemon as this process's direct child, so the recorded pid is the one
    // that alive() checks and stop_all() stops.
    start("dbus-daemon", {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + root_ + "/bus.conf"}, base_env(), false);
    // The bus itself owns this name, so it has an owner as soon as connections are answered.
    wait_for_bus_name("dbus-daemon", "org.freedesktop.DBus");

    // sway: one headless output of the asked size, no Xwayland, no cursor in screenshots, and an
    // included file that add_config() fills.
    sway_config_ = root_ + "/sway.conf";
    sway_extra_config_ = root_ + "/sway-extra.conf";
    // Without borders a window's own content fills its whole area in a screenshot, and focus does
    // not depend on where the pointer happens to be.
    std::string config = "xwayland disable\n"
                         "output " + output_ + " mode " + std::to_string(options_.width) + "x" + std::to_string(options_.height) +
                         " position 0 0 bg #000000 solid_color\n"
                         "seat * hide_cursor 1\n"
                         "default_border none\n"
                         "default_floating_border none\n"
                         "focus_follows_mouse no\n";
    // The test's lines come after the defaults and the include comes last, so a later setting can
    // replace an earlier one.
    for (const auto& line : options_.sway_config) config += line + "\n";
    config += "include " + sway_extra_config_ + "\n";
    write_file(sway_config_, config);
    // Written empty before sway starts, so the include finds a file from the first load on.
    write_file(sway_extra_config_, "");
    auto sway_env = base_env();
    // Its own home, which its account may write (what it starts inside keeps its state there).
    sway_env["HOME"] = sway_home_;
    sway_env["XDG_CONFIG_HOME"] = sway_home_ + "/.config";
    sway_env["XDG_DATA_HOME"] = sway_home_ + "/.local/share";
    sway_env["XDG_STATE_HOME"] = sway_home_ + "/.local/state";
    sway_env["XDG_CACHE_HOME"] = sway_home_ + "/.cache";
    // The headless backend needs no screen and opens no seat, so several stacks can run beside a
    // real desktop.
    sway_env["WLR_BACKENDS"] = "headless";
    // Draws in software, so no GPU is needed.
    sway_env["WLR_RENDERER"] = "pixman";
    // Lets wlroots start although there is no input device.
    sway_env["WLR_LIBINPUT_NO_DEVICES"] = "1";
    sway_env["WLR_HEADLESS_OUTPUTS"] = "1";
    // Empty, and so unset: the values of a desktop the tests were started from must not reach this
    // sway.
    sway_env["WAYLAND_DISPLAY"] = "";
    sway_env["SWAYSOCK"] = "";
    sway_env["GDK_BACKEND"] = "wayland";
    // Runs under the test account when the tests run as root.
    Piece& sway = start("sway", {"sway", "--config", sway_config_}, sway_env, true);
    // A copy, since the reference leads into pieces_.
    const Piece sway_piece = sway;
    if (!wait_until(
            [&] {
                // Ends the wait early when sway has exited; the alive() check after the wait turns
                // that into a failure.
                if (!alive(sway_piece)) return true;
                // sway picks the names of its sockets itself, so they are looked up. The runtime
                // folder is new, so what is found there belongs to this sway.
                wayland_display_ = find_entry(runtime_dir_, "wayland-", "");
                sway_socket_ = find_entry(runtime_dir_, "sway-ipc.", ".sock");
                return !wayland_display_.empty() && !sway_socket_.empty();
            },
            kPieceLimit) ||
        !alive(sway_piece))
        fail("sway", "no Wayland and IPC sockets in " + runtime_dir_);
    // swaymsg needs the full path. The display stays a bare name, which clients look up in
    // XDG_RUNTIME_DIR.
    sway_socket_ = runtime_dir_ + "/" + sway_socket_;
    // Up when it reports the output active at the asked size.
    std::string outputs;
    if (!wait_until(
            [&] {
                const auto r = run_command("swaymsg -s " + quote(sway_socket_) + " -r -t get_outputs", child_environment());
                outputs = r.out + r.err;
                if (r.status != 0) return false;
                // Parsing without exceptions gives a discarded value for broken text, which is no
                // array, so the poll simply goes on.
                const auto list = nlohmann::json::parse(r.out, nullptr, false);
                if (!list.is_array()) return false;
                for (const auto& o : list)
                    if (o.value("name", "") == output_ && o.value("active", false) && o.contains("current_mode") &&
                        o["current_mode"].value("width", 0) == options_.width && o["current_mode"].value("height", 0) == options_.height)
                        return true;
                return false;
            },
            kPieceLimit))
        fail("sway", "swaymsg -t get_outputs did not list " + output_ + " active at " + std::to_string(options_.width) + "x" +
                         std::to_string(options_.height) + ": " + tail(outputs, 1500));

    // PipeWire with a silent sink of its own, and WirePlumber watching no hardware: a test never opens
    // the machine's sound cards, cameras or Bluetooth.
    const std::string config_home = home_ + "/.config";
    // base_env() points XDG_CONFIG_HOME here, so PipeWire and WirePlumber read these files and not
    // those of the user running the tests.
    fs::create_directories(config_home + "/pipewire/pipewire.conf.d");
    write_file(config_home + "/pipewire/pipewire.conf.d/lorvek-test.conf",
               "context.objects = [\n"
               "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = lorvek_test_sink\n"
               "      media.class = Audio/Sink object.linger = true audio.position = [ FL FR ] } }\n"
               "]\n");
    // The Bluetooth settings have a folder of their own, so each gets the file that fits it.
    for (const char* dir : {"main.lua.d", "bluetooth.lua.d"}) {
        fs::create_directories(config_home + "/wireplumber/" + dir);
        write_file(config_home + "/wireplumber/" + dir + "/60-lorvek-test.lua",
                   std::string(dir) == "main.lua.d"
                       ? "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n"
                       : "bluez_monitor.enabled = false\n");
    }
    // Its socket is open to sway's account too (the programs a test starts inside sway).
    auto pw_env = base_env();
    pw_env["WAYLAND_DISPLAY"] = wayland_display_;
    // Runs as the test's own account. The last argument clears the umask, which is what opens the
    // socket to sway's account.
    Piece& pipewire = start("pipewire", {"pipewire"}, pw_env, false, true);
    const Piece pw_piece = pipewire;
    // The wait also ends when the process has died, so alive() is asked once more before this
    // counts as success.
    if (!wait_until([&] { return !alive(pw_piece) || fs::exists(runtime_dir_ + "/pipewire-0"); }, kPieceLimit) || !alive(pw_piece))
        fail("pipewire", "no socket " + runtime_dir_ + "/pipewire-0");

    // WirePlumber links streams to their targets; it is up once it has published the default-node
    // metadata.
    Piece& wireplumber = start("wireplumber", {"wireplumber"}, pw_env, false);
    const Piece wp_piece = wireplumber;
    std::string metadata;
    if (!wait_until(
            [&] {
                if (!alive(wp_piece)) return true;
                // Asked through PipeWire itself: a listing that works but lacks the name only
                // means that WirePlumber is not that far yet.
                const auto r = run_command("pw-cli ls Metadata", merged_environment(pw_env));
                metadata = r.out + r.err;
                return r.status == 0 && metadata.find("metadata.name = \"default\"") != std::string::npos;
            },
            kPieceLimit) ||
        !alive(wp_piece))
        fail("wireplumber", "no \"default\" metadata in PipeWire: " + tail(metadata, 800));

    // Tests that record no screen stop here and save the start of two more services.
    if (!options_.portal) return;

    const char* xdpw_override = std::getenv("LORVEK_XDPW");
    // The variable wins over the path set at build time; an empty one counts as not set.
    const std::string xdpw = xdpw_override && *xdpw_override ? xdpw_override : LORVEK_XDPW_BINARY;
    if (::access(xdpw.c_str(), X_OK) != 0)
        throw std::runtime_error("Wayland test stack: the patched xdg-desktop-portal-wlr is missing at " + xdpw +
                                 " (run scripts/setup)");
    // The chooser answers without asking anyone and counts how often it was asked; a test may change
    // its answer (set_chooser_answer) or make it cancel.
    const std::string chooser = root_ + "/chooser";
    // The back end writes the outputs on offer to the script's input and reads the choice from its
    // output. The script keeps the first line, reads the rest so the writer does not meet a closed
    // pipe, and adds one line to the log, which chooser_asks() counts. It prints the answer file
    // if there is one, else the first output offered.
    write_file(chooser,
               "#!/bin/sh\n"
               "IFS= read -r first\n"
               "cat >/dev/null\n"
               "echo asked >> " + quote(root_ + "/chooser.log") + "\n"
               "if [ -f " + quote(root_ + "/chooser-answer") + " ]; then cat " + quote(root_ + "/chooser-answer") +
                   "; else echo \"$first\"; fi\n",
               fs::perms(0755));
    write_file(root_ + "/xdpw.conf", "[screencast]\nchooser_type=dmenu\nchooser_cmd=" + chooser + "\nmax_fps=30\n");
    auto portal_env = base_env();
    portal_env["WAYLAND_DISPLAY"] = wayland_display_;
    portal_env["XDPW_PERSIST_MODE"] = "permanent";
    start("xdg-desktop-portal-wlr", {xdpw, "-l", "DEBUG", "-c", root_ + "/xdpw.conf"}, portal_env, false);
    // The front end started below forwards to this name, so it must be on the bus first.
    wait_for_bus_name("xdg-desktop-portal-wlr", "org.freedesktop.impl.portal.desktop.wlr");

    // The portal front end, told of the wlr back end alone.
    const std::string portals = root_ + "/portals";
    fs::create_directories(portals);
    // UseIn names sway, which matches the XDG_CURRENT_DESKTOP that base_env() sets.
    write_file(portals + "/wlr.portal",
               "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.wlr\n"
               "Interfaces=org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.ScreenCast;\n"
               "UseIn=sway;wlroots;\n");
    // A setting for the back end alone; the front end gets the rest of the same environment.
    portal_env.erase("XDPW_PERSIST_MODE");
    portal_env["XDG_DESKTOP_PORTAL_DIR"] = portals;
    start("xdg-desktop-portal", {"/usr/libexec/xdg-desktop-portal", "--verbose"}, portal_env, false);
    // This is the name applications call, so the whole portal can be used once it is owned.
    wait_for_bus_name("xdg-desktop-portal", "org.freedesktop.portal.Desktop");
}

// The processes still living in the desktop at `runtime_dir`: what sway started (its exec detaches
// them) and whatever else a test started with its environment, but not this test program.
static std::vector<pid_t> processes_of(const std::string& runtime_dir) {
    // The zero byte at the end makes the whole value match: a folder /tmp/x/run is not found in an
    // entry for /tmp/x/run2.
    const std::string mark = "XDG_RUNTIME_DIR=" + runtime_dir + '\0';
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // In /proc the folders with all-digit names are the processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // stop_all() kills what this returns, so the test program must not be in it.
        if (pid == ::getpid()) continue;
        // Holds the environment a process was started with, not what it changed later. A process
        // that has just ended yields no text and so no match.
        std::string env = read_file_or_empty(e.path().string() + "/environ");
        // A zero byte in front lets the first variable match like the others, while a longer name
        // that merely ends in XDG_RUNTIME_DIR does not.
        env.insert(0, 1, '\0');
        if (env.find('\0' + mark) != std::string::npos) out.push_back(pid);
    }
    return out;
}

// Works on a half-built stack as well: pieces_ holds what was started, and the two paths are empty
// until they are set.
void WaylandStack::stop_all() {
    // The newest first: the portal before its back end, PipeWire before the bus, sway last.
    for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) stop_process(it->pid);
    pieces_.clear();
    if (!runtime_dir_.empty()) {
        // These are mostly not this process's children, so they are found by their environment.
        // The folder can go only after they have ended, or they could write into it again.
        for (pid_t pid : processes_of(runtime_dir_)) ::kill(pid, SIGKILL);
        // Bounded: a killed process that is not ours is reaped by whoever adopted it.
        wait_until([&] { return processes_of(runtime_dir_).empty(); }, 10s);
    }
    // Backwards, so that after two exports the value saved first, the one from before the stack,
    // is restored last.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
    saved_env_.clear();
    // With this variable set, the folder stays with its logs and configuration for a look after a
    // failure.
    if (!root_.empty() && !std::getenv("LORVEK_KEEP_WAYLAND_STACK")) {
        // Errors are dropped, because this runs in the destructor, where an exception would end
        // the program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

// The command goes to the shell as written, so callers quote their arguments. What it printed as
// errors is lost on success and part of the exception on failure.
std::string WaylandStack::run(const std::string& command) const {
    const auto r = run_command(command, child_environment());
    if (r.status != 0)
        throw std::runtime_error("`" + command + "` exited with " + std::to_string(r.status) + ": " + tail(r.err + r.out, 2000));
    return r.out;
}

// `args` is shell text too. On failure the end of sway's log is added, since the reason often
// stands there and not in swaymsg's reply.
std::string WaylandStack::swaymsg(const std::string& args) const {
    const auto r = run_command("swaymsg -s " + quote(sway_socket_) + " " + args, child_environment());
    if (r.status != 0)
        throw std::runtime_error("swaymsg " + args + " failed (" + std::to_string(r.status) + "): " + tail(r.out + r.err, 2000) +
                                 "\nsway's log ends:\n" + tail(read_file_or_empty(log_dir_ + "/sway.log"), 2000));
    return r.out;
}

// Quoted as a whole, so the shell hands the command to swaymsg in one piece and quotes inside it
// are left for sway. It returns once sway has taken the command, not when the program ends.
void WaylandStack::exec_in_sway(const std::string& command) const { swaymsg(quote("exec " + command)); }

// The lines are added to those of earlier calls and stay for the life of the stack, because the
// reload reads the whole configuration again.
void WaylandStack::add_config(const std::vector<std::string>& lines) {
    std::string text = read_file_or_empty(sway_extra_config_);
    for (const auto& l : lines) text += l + "\n";
    write_file(sway_extra_config_, text);
    swaymsg("reload");
}

// The script looks for this file each time it is asked, so a change counts from the next request
// on. Without a value the file goes and the first output offered is chosen again.
void WaylandStack::set_chooser_answer(const std::optional<std::string>& output) const {
    const std::string path = root_ + "/chooser-answer";
    if (!output) {
        std::error_code ec;
        fs::remove(path, ec);
    } else {
        write_file(path, *output + "\n");
    }
}

// One line for each time the script ran; before the first request there is no log, and the count
// is 0.
int WaylandStack::chooser_asks() const {
    const std::string text = read_file_or_empty(root_ + "/chooser.log");
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The picture comes through the command's standard output, whose bytes run() keeps unchanged, so
// no temporary file is needed.
Screenshot WaylandStack::screenshot() const {
    const std::string ppm = run("grim -t ppm -o " + quote(output_) + " -");
    // P6 <w> <h> <max>\n then the pixels.
    std::istringstream in(ppm);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    // A maximum of 255 means one byte per colour, which the size below relies on.
    if (magic != "P6" || w <= 0 || h <= 0 || max != 255) throw std::runtime_error("grim wrote no P6 picture");
    // Exactly one whitespace byte separates the head from the pixels. Skipping more would be
    // wrong, as a pixel's byte can have the same value as a space.
    in.get();
    const auto offset = static_cast<std::size_t>(in.tellg());
    Screenshot shot;
    shot.width = w;
    shot.height = h;
    // Three bytes per pixel: 1280 by 720 gives 2764800.
    const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
    // Checked before the copy, which would otherwise run past the end of the output.
    if (ppm.size() < offset + size) throw std::runtime_error("grim's picture is cut short");
    shot.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(offset), ppm.begin() + static_cast<std::ptrdiff_t>(offset + size));
    return shot;
}

// grim runs as a child of the test, so a relative path starts from the test's working folder.
void WaylandStack::save_screenshot(const std::string& path) const { run("grim -t png -o " + quote(output_) + " " + quote(path)); }

// The arguments are passed to the shell unquoted, so that several can be given; text with spaces
// needs quotes from the caller.
void WaylandStack::press_keys(const std::string& wtype_args) const { run("wtype " + wtype_args); }

// Meant for a failure message: the last 2000 bytes of each log, in whatever order the folder lists
// them, and "" if there is no log folder.
std::string WaylandStack::logs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(log_dir_, ec))
        out += "--- " + e.path().filename().string() + "\n" + tail(read_file_or_empty(e.path().string()), 2000) + "\n";
    return out;
}

}  // namespace lorvek::testing
