/*
 * Routes Xlib's process-wide error callbacks by connection, through tables guarded by one mutex. A
 * protocol error goes to the innermost ErrorTrap of its connection, which keeps only the first
 * one; with no trap it is dropped for a connection from open_display and handed to the previous
 * handler for another. Xlib runs on_error inside calls such as XSync, and on_error locks the same
 * non-recursive mutex, so XSync and XCloseDisplay have to run before the lock is taken. Traps on
 * one connection must end innermost first and before it closes, since a nested trap points at the
 * outer one's state.
 */
#include "platform/linux/x11_errors.hpp"

#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace lorvek::platform::x11 {
struct TrapState {
    std::optional<std::string> text;
    int code = 0;
};

namespace {

std::mutex g_mutex;
std::map<Display*, TrapState*> g_traps;  // innermost trap per connection
std::set<Display*> g_lost;
std::set<Display*> g_owned;  // connections opened here; others keep whatever handled them before
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;

std::string error_text(Display* dpy, const XErrorEvent& e) {
    char name[256] = {};
    XGetErrorText(dpy, e.error_code, name, sizeof name);
    std::string request;
    // Major codes below 128 are core requests, named through Xlib's error database or by bare
    // number if it has no entry. Higher ones belong to extensions: code 140 with minor code 5
    // reads "extension request 140.5".
    if (e.request_code < 128) {
        char req[128] = {};
        XGetErrorDatabaseText(dpy, "XRequest", std::to_string(e.request_code).c_str(), "", req, sizeof req);
        request = req[0] ? req : std::to_string(e.request_code);
    } else {
        request = fmt::format("extension request {}.{}", e.request_code, e.minor_code);
    }
    return fmt::format("{} in {} (resource 0x{:x})", name, request, e.resourceid);
}

int on_error(Display* dpy, XErrorEvent* e) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_traps.find(dpy);
        if (it != g_traps.end()) {
            if (!it->second->text) {
                it->second->text = error_text(dpy, *e);
                it->second->code = e->error_code;
            }
            return 0;
        }
        // Errors on our own connections outside a trap are dropped; another toolkit's connection
        // (the window's) gets the handler it had before ours.
        if (!g_owned.count(dpy)) previous = g_previous_error;
    }
    return previous ? previous(dpy, e) : 0;
}

int on_io_error(Display* dpy) {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (g_owned.count(dpy)) {
            g_lost.insert(dpy);
            return 0;
        }
        previous = g_previous_io;
    }
    return previous ? previous(dpy) : 0;
}

void on_io_exit(Display* dpy, void*) {
    // Returning here, instead of exiting, leaves the connection dead and the process running.
    std::lock_guard lock(g_mutex);
    g_lost.insert(dpy);
}

}  // namespace

void install_error_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_previous_error = XSetErrorHandler(on_error);
        g_previous_io = XSetIOErrorHandler(on_io_error);
    });
}

Display* open_display() {
    install_error_handlers();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return nullptr;
    XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
    std::lock_guard lock(g_mutex);
    g_owned.insert(dpy);
    return dpy;
}

void close_display(Display* dpy) {
    if (!dpy) return;
    // Closing can still deliver errors, so the connection stays listed as owned until this
    // returns. The entries must go afterwards, because a later Display may be allocated at the
    // same address.
    XCloseDisplay(dpy);
    std::lock_guard lock(g_mutex);
    g_lost.erase(dpy);
    g_traps.erase(dpy);
    g_owned.erase(dpy);
}

bool connection_lost(Display* dpy) {
    std::lock_guard lock(g_mutex);
    return g_lost.count(dpy) > 0;
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy) {
    install_error_handlers();
    XSync(dpy_, False);  // errors of earlier requests belong to no trap
    auto* state = new TrapState;
    std::lock_guard lock(g_mutex);
    // try_emplace leaves an existing entry untouched, so when fresh is false it->second is still
    // the outer trap's state.
    auto [it, fresh] = g_traps.try_emplace(dpy_, state);
    if (!fresh) {
        // Nested traps on one connection: the outer one resumes when this one ends.
        state->text = std::nullopt;
        prev_ = it->second;
        it->second = state;
    }
    state_ = state;
}

ErrorTrap::~ErrorTrap() {
    XSync(dpy_, False);
    std::lock_guard lock(g_mutex);
    auto it = g_traps.find(dpy_);
    if (it != g_traps.end() && it->second == state_) {
        if (prev_) it->second = prev_;
        else g_traps.erase(it);
    }
    delete state_;
}

std::optional<std::string> ErrorTrap::take() {
    XSync(dpy_, False);
    std::lock_guard lock(g_mutex);
    // first_code() reads this copy, so it describes the latest take() and is 0 before the first
    // one.
    code_ = state_->code;
    state_->code = 0;
    return std::exchange(state_->text, std::nullopt);
}

}  // namespace lorvek::platform::x11
