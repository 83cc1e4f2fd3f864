// X error handling for the whole program: protocol errors become texts that the caller collects,
// and a lost server connection marks that connection dead instead of ending the process. Only the
// connections opened here are handled so; another toolkit's connection keeps the handler it had.
#pragma once

#include <X11/Xlib.h>
#include <optional>
#include <string>

namespace lorvek::platform::x11 {

struct TrapState;

// Installs the process-wide handlers once; safe to call from any thread, any number of times.
void install_error_handlers();

// Opens a connection with the handlers installed; nullptr when the server cannot be reached.
Display* open_display();

// Closes a connection opened by open_display.
void close_display(Display* dpy);

// True once the connection to the server was lost; every later request on it is void.
bool connection_lost(Display* dpy);

// Collects protocol errors on one connection while it lives. take() syncs with the server first,
// so errors of every request made before it are in.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* dpy);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // The first error since the trap was set (or since the last take), as text.
    std::optional<std::string> take();
    // The X error code of that first error (0 when none).
    int first_code() const { return code_; }

private:
    Display* dpy_;
    int code_ = 0;
    TrapState* state_ = nullptr;
    TrapState* prev_ = nullptr;
};

}  // namespace lorvek::platform::x11
