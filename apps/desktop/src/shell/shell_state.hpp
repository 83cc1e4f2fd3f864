// Internal state of the GTK shell, shared by its parts. Main thread only.
#pragma once

#include "app/shell_host.hpp"
#include "core/json.hpp"
#include "shell/gtk_host.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lorvek::shell {

// Settles one call from the page, exactly once; usable from any thread (the answer reaches the page
// from the main thread).
class PageReply {
public:
    virtual ~PageReply() = default;
    virtual void resolve_json(std::string compact_json) = 0;
    virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
    virtual void reject(std::string text) = 0;
};

struct ShellWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::multimap<std::string, std::uint64_t> listeners;  // event name -> listener id
    bool loaded = false;                        // the first page load has finished
    std::vector<std::string> scripts_after_load;  // evaluated once it has
    bool minimized = false;
    bool fullscreen = false;
    bool above = false;
    // Presses of the user's own mouse and keys; each may open at most one outside link.
    std::uint64_t gestures = 0;
    std::uint64_t gesture_used = 0;
};

struct ShellState {
    const app::AppContext* ctx = nullptr;
    app::ShellCallbacks callbacks;
    ShellOptions options;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<ShellWindow>> windows;
    std::string channel_key;
    std::string media_base;  // the loopback media server's base address, empty when it is not there
    std::uint64_t next_listener = 1;
    bool restart_requested = false;
    // Bytes results waiting for the page to fetch them, by one-time key, with the time each was
    // stored; each one's size is counted in ipc::byte_replies until it is fetched or dropped.
    std::map<std::string, std::pair<std::vector<std::uint8_t>, gint64>> pending_bytes;
    guint pending_sweep = 0;  // the timer that drops unfetched ones, while any wait
    bool loop_running = false;
};

ShellState& shell_state();
ShellWindow* find_window(std::string_view label);

// Keeps a bytes result for the page to fetch once from lorvek://ipc/<key>; returns the key.
std::string store_pending_bytes(std::vector<std::uint8_t> bytes);
// Takes it out again; false when there is none under that key. Its size stays counted in
// ipc::byte_replies: the taker releases it once the bytes are gone.
bool take_pending_bytes(const std::string& key, std::vector<std::uint8_t>& out);
std::string random_hex(std::size_t bytes);

// Events to the page, from the shell's own sources or the back end.
void deliver_event(ShellWindow& w, const std::string& event, const std::string& payload_json);
void broadcast_event(const std::string& event, const std::string& payload_json);

// The close of a window: the page is asked first when it listens for "shell://close-requested".
void request_close(ShellWindow& w);
void destroy_window(ShellWindow& w);
// Ends the event loop; the exit steps run, then the process ends or starts anew.
void request_exit(bool restart);

// A call of one of the shell's own operations, already checked against the permission table.
void handle_shell_operation(ShellWindow& caller, const std::string& op, const core::json::Value& args,
                            const std::shared_ptr<PageReply>& reply);

// Opens an address with the system's handler (xdg-open), only for http(s), mailto and tel links.
bool open_externally(const std::string& uri);

}  // namespace lorvek::shell
