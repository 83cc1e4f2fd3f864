// Hotkeys and the HUD's settings on a Wayland desktop that lets no program grab keys, in the real
// window on a private headless sway: the Hotkeys pane gives the line for sway's configuration and the
// Overlay pane says the HUD is a layer surface (screenshots of both). The line taken from the pane,
// pasted into sway's configuration and pressed with a virtual keyboard (wtype), runs
// `lorvek_desktop --action` as sway's user, whose action reaches that user's action socket; a sender
// of another user id is refused by its credentials.
#include "platform/action_socket.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/wayland_stack.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace lt = lorvek::testing;
namespace platform = lorvek::platform;
using lorvek::testing::wait_for;
using lorvek::testing::page::invoke;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForTextWithin;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Stands in for the program of sway's user: its action socket, each action written to `log`, until
// `done` appears. Runs as that user, in a child.
pid_t listen_as(const passwd& user, const std::string& runtime, const fs::path& log, const fs::path& done) {
    const uid_t uid = user.pw_uid;
    const gid_t gid = user.pw_gid;
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto path = platform::action_socket_path();
    if (!path) ::_exit(4);
    auto socket = platform::listen_for_actions(*path, [&](const std::string& action) -> std::expected<void, std::string> {
        std::ofstream(log, std::ios::app) << action << "\n";
        return {};
    });
    if (!socket) {
        std::ofstream(log, std::ios::app) << "listen failed: " << socket.error() << "\n";
        ::_exit(5);
    }
    auto end = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(done) && std::chrono::steady_clock::now() < end) {
        pollfd p{(*socket)->poll_fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) (*socket)->dispatch();
    }
    ::_exit(0);
}

const char* kPaneLine = R"(
    const code = document.querySelector('[data-pane=hotkeys] .deskline[data-action="lorvek.save-buffer"] code');
    return code ? code.textContent : null;)";

TEST(WaylandSettings, PanesTellTheDesktopsWayAndThePanesLineRunsTheAction) {
    ASSERT_EQ(::geteuid(), 0u) << "sway runs as its own account; the test needs root to act as it";
    lt::TempDir home;
    lt::use_private_home(home.path());  // before the stack's environment, which it would undo (GDK_BACKEND)
    lt::WaylandStackOptions options;
    options.portal = false;  // sway's portal has no GlobalShortcuts anyway
    lt::WaylandStack stack(options);
    stack.export_environment();
    lt::PulseSession pulse;
    const std::string socket = stack.runtime_dir() + "/lorvek/actions.sock";
    fs::create_directories(LORVEK_ARTIFACTS_DIR);

    std::string line;
    const std::string driver_log = home.path() + "/webdriver.log";
    // A driver that cannot reach the window says little itself; the program's log says why.
    struct TellLog {
        const std::string& path;
        ~TellLog() {
            if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0)
                std::cerr << "--- the driver's and program's log:\n" << read_file(path) << "\n";
        }
    } tell{driver_log};
    {
        lt::WebDriverSession driver(kProgram, {"--automation"}, driver_log);
        ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
        ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
        const json status = invoke(driver, "get_hotkey_status");
        EXPECT_EQ(status["session_type"], "wayland") << status.dump();
        EXPECT_EQ(status["compositor"], "sway") << status.dump();
        EXPECT_EQ(status["grabs_keys"], false) << status.dump();
        EXPECT_EQ(status["socket_path"], socket) << status.dump();
        EXPECT_EQ(status["cli"], std::string(kProgram) + " --action") << status.dump();
        invoke(driver, "set_hotkeys", {{"bindings", json::array({json{{"action", "lorvek.save-buffer"}, {"accelerator", "Ctrl+Shift+F9"}, {"label", nullptr}},
                                                                 json{{"action", "lorvek.stop"}, {"accelerator", "Alt+F10"}, {"label", nullptr}}})}});
        // Nothing is grabbed here, and nothing is reported failed: the desktop holds the keys.
        EXPECT_EQ(invoke(driver, "get_hotkey_status")["failed"], json::array());

        driver.run("document.querySelector('[data-testid=sidebar] a[data-link=settings]').click(); return null;");
        ASSERT_EQ(driver.run(kClick, json::array({"KHotkeys", "nav[aria-label='Settings sections']"})), true);
        ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-pane=hotkeys]", "Bind the keys in sway"})), true);
        ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-pane=hotkeys]", "~/.config/sway/config"})), true);
        line = driver.run(kPaneLine).get<std::string>();
        EXPECT_EQ(line, std::string("bindsym Ctrl+Shift+F9 exec ") + kProgram + " --action lorvek.save-buffer");
        std::ofstream(LORVEK_ARTIFACTS_DIR "/wayland-settings-hotkeys.png", std::ios::binary) << driver.screenshot_png();

        ASSERT_EQ(driver.run(kClick, json::array({"OOverlay", "nav[aria-label='Settings sections']"})), true);
        EXPECT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-pane=overlay]", "Drawn on the desktop’s overlay layer"})), true)
            << invoke(driver, "get_overlay_status").dump();
        std::ofstream(LORVEK_ARTIFACTS_DIR "/wayland-settings-overlay.png", std::ios::binary) << driver.screenshot_png();
    }

    // The program ran as root; keys bound in sway run their command as sway's user, whose program
    // this stands in for.
    std::error_code ec;
    fs::remove_all(stack.runtime_dir() + "/lorvek", ec);
    const passwd* user = ::getpwnam(lt::kWaylandTestUser);
    ASSERT_NE(user, nullptr);
    const fs::path scratch = stack.scratch_dir();
    const fs::path log = scratch / "actions", done = scratch / "done";
    pid_t listener = listen_as(*user, stack.runtime_dir(), log, done);
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(wait_for([&] { return fs::exists(socket); }, 20s)) << read_file(log);

    stack.add_config({line});
    stack.press_keys("-M ctrl -M shift -k F9 -m shift -m ctrl");
    EXPECT_TRUE(wait_for([&] { return read_file(log) == "lorvek.save-buffer\n"; }, 30s)) << read_file(log) << stack.logs();

    // This test runs as root, not as sway's user: its action is refused though root passes the modes.
    auto refused = platform::send_action(socket, "lorvek.stop", 10s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "refused: the sender is another user");

    std::ofstream(done) << "";
    int status = -1;
    ASSERT_EQ(::waitpid(listener, &status, 0), listener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(log), "lorvek.save-buffer\n");
}

}  // namespace
