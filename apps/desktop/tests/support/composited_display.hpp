// A compositing desktop for tests that read what the screen shows: xcompmgr on the current display
// (a private Xvfb), and an X connection of the test's own. Both end with it: the connection is
// closed, then the compositor stopped by its pid.
#pragma once

#include "support/sessions.hpp"

#include <string>

struct _XDisplay;

namespace lorvek::testing {

class CompositedDisplay {
public:
    // Throws when `display` cannot be opened.
    explicit CompositedDisplay(const std::string& display);
    ~CompositedDisplay();
    CompositedDisplay(const CompositedDisplay&) = delete;
    CompositedDisplay& operator=(const CompositedDisplay&) = delete;

    _XDisplay* connection() const { return connection_; }

private:
    BackgroundProcess compositor_;
    _XDisplay* connection_;
};

}  // namespace lorvek::testing
