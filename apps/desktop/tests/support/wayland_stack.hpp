// A private Wayland desktop for one test program: headless sway, a session bus of its own, PipeWire
// with WirePlumber, and xdg-desktop-portal with the wlr back end that scripts/setup builds. Nothing of
// the user's session is touched: every piece gets a private runtime folder, home and bus, and all of
// it is stopped (by pid) and removed when the stack goes, also after a failing test.
//
// sway refuses to run as root, so when the test runs as root (as CI does) sway alone runs as the
// unprivileged account scripts/setup makes; the rest runs as the test's own user, which reaches that
// account's sockets. See support/README.md.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lorvek::testing {

// The account sway runs as under root (made by scripts/setup).
inline constexpr const char* kWaylandTestUser = "lorvek-test";

struct WaylandStackOptions {
    int width = 1280;
    int height = 720;
    // Lines added to sway's configuration before it starts.
    std::vector<std::string> sway_config;
    // Start xdg-desktop-portal and its wlr back end (tests of a stand-in portal leave them out).
    bool portal = true;
};

// A picture read back from the output: 8-bit RGB, row after row.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    struct Pixel {
        std::uint8_t r, g, b;
    };
    Pixel at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

class WaylandStack {
public:
    // Starts every piece and waits, bounded, until each answers. Throws std::runtime_error naming the
    // piece that did not come up, with the end of its log; whatever had started is stopped again.
    // The pieces die with the thread that made the stack (so a crashed test leaves none behind): make
    // it on a thread that outlives it, as SetUpTestSuite or a test body does.
    explicit WaylandStack(WaylandStackOptions options = {});
    ~WaylandStack();
    WaylandStack(const WaylandStack&) = delete;
    WaylandStack& operator=(const WaylandStack&) = delete;

    // The output's name ("HEADLESS-1") and size.
    const std::string& output() const { return output_; }
    int width() const { return options_.width; }
    int height() const { return options_.height; }

    const std::string& runtime_dir() const { return runtime_dir_; }
    const std::string& wayland_display() const { return wayland_display_; }
    const std::string& bus_address() const { return bus_address_; }
    const std::string& sway_socket() const { return sway_socket_; }
    // A folder for the test's own files, writable by the test and by sway's account.
    const std::string& scratch_dir() const { return scratch_dir_; }

    // What a child program needs to live on this desktop: WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
    // DBUS_SESSION_BUS_ADDRESS, PIPEWIRE_RUNTIME_DIR, XDG_SESSION_TYPE=wayland,
    // XDG_CURRENT_DESKTOP=sway, SWAYSOCK, GDK_BACKEND=wayland; DISPLAY unset (empty value).
    std::map<std::string, std::string> environment() const;
    // The same as "NAME=value" strings merged over this process's environment, for exec/posix_spawn.
    std::vector<std::string> child_environment() const;
    // Sets environment() in this process (DISPLAY removed) until the stack goes, for code under test
    // that runs in the test program itself.
    void export_environment();

    // Runs a shell command line with environment() (as the test's user); returns its standard output.
    // Throws, with its output and error, when it exits non-zero.
    std::string run(const std::string& command) const;
    // swaymsg with these arguments (already quoted for the shell); throws when sway answers an error.
    std::string swaymsg(const std::string& args) const;
    // Starts `command` inside sway (swaymsg exec): it runs as sway's account, with sway's environment.
    void exec_in_sway(const std::string& command) const;
    // Appends lines to sway's configuration and reloads it; throws when sway rejects the reload.
    void add_config(const std::vector<std::string>& lines);
    // The whole output now, by grim.
    Screenshot screenshot() const;
    // Saves the output as a PNG at `path`, by grim.
    void save_screenshot(const std::string& path) const;
    // Presses keys with a virtual keyboard: `wtype_args` go to wtype as they are (e.g. "-M ctrl -k F9").
    void press_keys(const std::string& wtype_args) const;

    // The output chooser (xdg-desktop-portal-wlr's dmenu chooser, a script here) picks the first output
    // unless told otherwise: `output` is the name it answers, "" cancels; nullopt returns to the first.
    void set_chooser_answer(const std::optional<std::string>& output) const;
    // How often the portal has asked the chooser (a dialog a user would have seen).
    int chooser_asks() const;

    // The end of every piece's log, for a failure message.
    std::string logs() const;

private:
    struct Piece {
        std::string name;
        pid_t pid = -1;
        std::string log;
    };
    void start_all();
    void stop_all();
    Piece& start(const std::string& name, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, bool as_test_user, bool open_umask = false);
    [[noreturn]] void fail(const std::string& piece, const std::string& why);
    bool alive(const Piece& piece) const;
    void wait_for_bus_name(const std::string& piece, const std::string& name);
    std::map<std::string, std::string> base_env() const;

    WaylandStackOptions options_;
    std::string root_, runtime_dir_, home_, sway_home_, scratch_dir_, log_dir_;
    std::string sway_config_, sway_extra_config_;
    std::string output_ = "HEADLESS-1";
    std::string wayland_display_, bus_address_, sway_socket_;
    std::optional<uid_t> drop_uid_;
    gid_t drop_gid_ = 0;
    std::vector<Piece> pieces_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace lorvek::testing
