// Actions sent by the desktop's own key bindings: where a program may not grab keys (Wayland), the
// desktop runs `lorvek_desktop --action NAME` for a bound key, which hands NAME to the running program
// over a Unix socket private to the user. It also works beside the X11 grabs.
//
// One request per connection: a line "NAME\n" of at most kMaxActionLine bytes; the answer is one line,
// "ok" or "error <text>". Like the shortcut facility, the listener has no thread of its own: the main
// loop watches `poll_fd()` and calls `dispatch()` when it is readable, so the handler runs there.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lorvek::platform {

inline constexpr std::size_t kMaxActionLine = 256;

// The handler's answer to one action: done, or the text the sender is told.
using ActionHandler = std::function<std::expected<void, std::string>(const std::string& action)>;

class ActionSocket {
public:
    virtual ~ActionSocket() = default;
    virtual const std::string& path() const = 0;
    virtual int poll_fd() const = 0;
    // Accepts and answers whatever is waiting. Never blocks.
    virtual void dispatch() = 0;
};

// The socket of this user's program: "lorvek/actions.sock" in $XDG_RUNTIME_DIR; an error text when
// that folder is not set (no other place is private enough).
std::expected<std::string, std::string> action_socket_path();

// Listens on `path`, whose folder is made private to this user (0700) and the socket 0600. A stale
// socket left by an earlier run is replaced; one another running program answers on is not. Peers of
// another user id are refused by their credentials.
std::expected<std::unique_ptr<ActionSocket>, std::string> listen_for_actions(const std::string& path,
                                                                             ActionHandler handler);

// Sends one action and waits, at most `timeout`, for the program's answer; the error text says why it
// was not done (no program listens, the program refused it, no answer in time).
std::expected<void, std::string> send_action(const std::string& path, std::string_view action,
                                             std::chrono::milliseconds timeout);

}  // namespace lorvek::platform
