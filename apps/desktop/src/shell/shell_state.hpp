// Internal state of the GTK shell, shared by its parts. Main thread only.
#pragma once

#include "app/shell_host.hpp"
#include "shell/gtk_host.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lorvek::shell {

struct ShellWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::multimap<std::string, std::uint64_t> listeners;  // event name -> listener id
    bool minimized = false;
    bool fullscreen = false;
    bool above = false;
};

struct ShellState {
    const app::AppContext* ctx = nullptr;
    app::ShellCallbacks callbacks;
    ShellOptions options;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<ShellWindow>> windows;
    std::string channel_key;
    std::uint64_t next_listener = 1;
    bool restart_requested = false;
    bool loop_running = false;
};

ShellState& shell_state();
ShellWindow* find_window(std::string_view label);

// Events to the page, from the shell's own sources or the back end.
void deliver_event(ShellWindow& w, const std::string& event, const std::string& payload_json);
void broadcast_event(const std::string& event, const std::string& payload_json);

// The close of a window: the page is asked first when it listens for "shell://close-requested".
void request_close(ShellWindow& w);
void destroy_window(ShellWindow& w);
// Ends the event loop; the exit steps run, then the process ends or starts anew.
void request_exit(bool restart);

// A call of one of the shell's own operations, already checked against the permission table.
void handle_shell_operation(ShellWindow& caller, const std::string& op, const nlohmann::json& args,
                            const std::shared_ptr<app::CommandResponder>& reply);

// Opens an address with the system's handler (xdg-open), only for http(s), mailto and tel links.
bool open_externally(const std::string& uri);

}  // namespace lorvek::shell
