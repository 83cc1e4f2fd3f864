// Drives the real lorvek_desktop window through WebKitWebDriver (W3C WebDriver over loopback HTTP).
// The driver starts the program itself with --automation and hands its window "main" to the session.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace lorvek::testing {

class WebDriverSession {
public:
    // Starts WebKitWebDriver on a free loopback port and opens a session on `binary` started with
    // `args`. The program inherits this process's environment (DISPLAY, XDG folders, …).
    WebDriverSession(const std::string& binary, const std::vector<std::string>& args,
                     const std::string& log_path = "/tmp/lorvek-test-webdriver.log");
    ~WebDriverSession();
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // Runs `body` as the body of an async function in the page (so `await` works) and returns the
    // value it returns. A thrown value comes back as {"thrown": <value as text>}.
    nlohmann::json run(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
    // The current window as a PNG.
    std::string screenshot_png();
    // Closes the browsing context (the window); the session ends with it.
    void close_window();
    // A raw command: method "GET"/"POST"/"DELETE", path below /session/<id> ("" for the session).
    nlohmann::json command(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json::object());

private:
    // Starts WebKitWebDriver on a free loopback port and waits (bounded) until it answers there.
    void start_driver();
    nlohmann::json http(const std::string& method, const std::string& url, const std::string& body);
    // The last warnings and errors in the driver's log, which holds the program's own output (a page
    // process that crashed, a call the back end refused): what a driver error alone does not say.
    std::string program_warnings() const;
    // Copies the driver's log (which holds the program's standard error: an engine panic, a crash
    // report) and the program's own logs out of the test's home, which is removed with the test, into
    // test-artifacts/lost-sessions/; answers where, for the failure's text.
    std::string keep_logs();
    std::string kept_;
    bool driving_ = false;  // past the driver's start: a failure now is the program's or the session's
    std::string log_path_;
    pid_t driver_pid_ = -1;
    std::string base_;
    std::string session_;
};

// A free TCP port on 127.0.0.1 (bound and released; good enough for a private test server).
int free_loopback_port();

}  // namespace lorvek::testing

namespace lorvek::testing {

// The folders a driven program uses point into `home` (a fresh TempDir), so tests never touch the
// user's settings or web data; the accessibility bus is off.
void use_private_home(const std::string& home);

}  // namespace lorvek::testing

#include "support/sessions.hpp"

#include <memory>

namespace lorvek::testing {

// A private Xvfb, a fresh home and a WebKitWebDriver session on `program --automation`, ready once
// the page has its bridge.
struct DrivenWindow {
    explicit DrivenWindow(const std::string& program);
    XvfbSession xvfb{1600, 1000};
    TempDir home;
    std::unique_ptr<WebDriverSession> driver;
};

// Waits (bounded, 30 s: a killed program's children, ffmpeg among them, end only once they notice) until
// the process is gone or only waits to be reaped; true when it is.
bool wait_until_gone(pid_t pid);

}  // namespace lorvek::testing
