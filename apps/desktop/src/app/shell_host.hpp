// What start-up needs of the native window and its event loop. The GTK + WebKitGTK implementation
// lives in shell/; start-up only sees this interface.
#pragma once

#include "app/context.hpp"

#include "ipc/call.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lorvek::app {

// Passes one command message from the page to the dispatcher; answers whether a command of that
// name exists (when it does, `respond` is called exactly once, now or later, on the main thread).
using InvokeHandler = std::function<bool(std::string_view name, ipc::Payload args, ipc::Responder respond)>;

enum class RunEvent { Ready, ExitRequested, Exit };

struct ShellCallbacks {
    std::function<void()> setup;                    // once, when the loop is ready and window "main" exists
    InvokeHandler invoke;                           // every command message that is not a shell operation
    std::function<void(RunEvent)> on_run_event;     // every loop event, on the main thread
    std::function<void(const std::string&)> grant;  // every path the user picked in a file dialog
    std::function<void(const std::string&)> grant_save;  // every path the user named in a save dialog
    // Whether the local-file scheme and the media server may serve this canonical file. Any thread.
    std::function<bool(const std::filesystem::path&)> may_serve;
};

class ShellHost {
public:
    virtual ~ShellHost() = default;
    // The web interface compiled into this program.
    virtual AssetTable embedded_assets() const = 0;
    // Creates the windows of `ctx`, runs the event loop until it ends, then the Exit event, clean-up,
    // and a restart when one was asked for. Never returns.
    [[noreturn]] virtual void run(const AppContext& ctx, ShellCallbacks callbacks) = 0;
    // Evaluates a script in a window's page (main thread); the outcome is ignored.
    virtual void evaluate_script(const std::string& label, const std::string& script) = 0;
    // Runs fn on the main thread at the loop's next turn. Any thread.
    virtual void post_to_main(std::function<void()> fn) = 0;
    // Calls `on_readable` on the main thread whenever `fd` has data (or hangs up), for as long as the
    // loop runs; the global shortcuts feed their key presses into the loop this way. Main thread.
    virtual void watch_fd(int fd, std::function<void()> on_readable) = 0;
    // Sends an event to every window. Any thread.
    virtual void emit_to_all(const std::string& event, const std::string& payload_json) = 0;
    // Window operations by label for the back end. Any thread; false when there is no such window.
    virtual bool hide_window(const std::string& label) = 0;
    virtual bool show_window(const std::string& label) = 0;
    virtual bool focus_window(const std::string& label) = 0;
    // How the desktop's portals name the window, for a dialog they open on its behalf ("x11:<id>"
    // or "wayland:<handle>"); empty while it has none (not shown yet). Any thread.
    virtual std::string portal_handle(const std::string& label) = 0;
};

}  // namespace lorvek::app
