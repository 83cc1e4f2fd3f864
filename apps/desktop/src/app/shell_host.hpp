// What start-up needs of the native window and its event loop. The GTK + WebKitGTK implementation
// lives in shell/; start-up only sees this interface.
#pragma once

#include "app/context.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorvek::app {

// One command call from the page: its name and either a JSON value or a raw byte body.
struct CommandCall {
    std::string name;
    std::variant<nlohmann::json, std::vector<std::uint8_t>> args;
};

// Settles one call, exactly once. Usable from any thread; the reply reaches the page from the main
// thread.
class CommandResponder {
public:
    virtual ~CommandResponder() = default;
    virtual void resolve_json(std::string compact_json) = 0;
    virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
    virtual void reject(std::string text) = 0;
};

// Answers whether a command of that name exists; when it does, the responder is settled (now or later).
using InvokeHandler = std::function<bool(CommandCall call, std::shared_ptr<CommandResponder> reply)>;

enum class RunEvent { Ready, ExitRequested, Exit };

struct ShellCallbacks {
    std::function<void()> setup;                    // once, when the loop is ready and window "main" exists
    InvokeHandler invoke;                           // every command message that is not a shell operation
    std::function<void(RunEvent)> on_run_event;     // every loop event, on the main thread
    std::function<void(const std::string&)> grant;  // every path the user picked in a file dialog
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
    // Sends an event to every window. Any thread.
    virtual void emit_to_all(const std::string& event, const std::string& payload_json) = 0;
    // Window operations by label for the back end. Any thread; false when there is no such window.
    virtual bool hide_window(const std::string& label) = 0;
    virtual bool show_window(const std::string& label) = 0;
    virtual bool focus_window(const std::string& label) = 0;
};

}  // namespace lorvek::app
