#include "support/webdriver.hpp"

#include "support/page_scripts.hpp"
#include "support/sessions.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <future>
#include <string_view>
#include <csignal>
#include <sstream>

namespace lorvek::testing {
namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Whether `pid` holds a socket listening on TCP `port` (any address), from /proc.
bool listens_on(pid_t pid, int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state == "0A" && local.ends_with(hex)) inodes.push_back("socket:[" + inode + "]");
        }
    }
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
        for (const auto& i : inodes)
            if (target == i) return true;
    }
    return false;
}

}  // namespace

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

nlohmann::json WebDriverSession::http(const std::string& method, const std::string& url, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string response;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("WebDriver request failed: ") + curl_easy_strerror(rc) + keep_logs());
    nlohmann::json j = nlohmann::json::parse(response, nullptr, false);
    if (j.is_discarded()) throw std::runtime_error("WebDriver answered no JSON: " + response + keep_logs());
    if (status >= 400) throw std::runtime_error("WebDriver error: " + j.dump() + program_warnings() + keep_logs());
    return j.contains("value") ? j["value"] : j;
}

std::string WebDriverSession::keep_logs() {
    namespace fs = std::filesystem;
    // Once a session: the first failure is the one that tells.
    if (!kept_.empty()) return "\nthe program's logs are kept in " + kept_;
    if (!driving_) return "";  // the driver's own start, probed until it listens
    const fs::path log(log_path_);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "session";
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    const fs::path dir = fs::path(LORVEK_LOST_SESSIONS_DIR) / (name + "-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(std::time(nullptr)));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "";
    fs::copy_file(log, dir / log.filename(), fs::copy_options::overwrite_existing, ec);
    // The program's own log files, wherever its private home keeps them.
    if (log.has_parent_path())
        for (auto it = fs::recursive_directory_iterator(log.parent_path(), fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (it->is_regular_file(ec) && file.starts_with("lorvek") && file.ends_with(".log"))
                fs::copy_file(it->path(), dir / file, fs::copy_options::overwrite_existing, ec);
        }
    kept_ = dir.string();
    return "\nthe program's logs are kept in " + kept_;
}

std::string WebDriverSession::program_warnings() const {
    std::istringstream log(read_file_or_empty(log_path_));
    std::vector<std::string> found;
    for (std::string line; std::getline(log, line);)
        if (line.find("] [warning] ") != std::string::npos || line.find("] [error] ") != std::string::npos ||
            line.find("] [critical] ") != std::string::npos)
            found.push_back(line);
    if (found.empty()) return "";
    std::string out = "\nthe program's last warnings:";
    for (std::size_t i = found.size() > 5 ? found.size() - 5 : 0; i < found.size(); ++i) out += "\n  " + found[i];
    return out;
}

namespace {

// The driver picks the port the program's inspector listens on; a port it found free can be taken by
// another program before the program binds it (a flood of loopback connections beside this test),
// and the session then never starts.
constexpr std::string_view kInspectorPortTaken = "Failed to start remote inspector server";

// Ends the driver's children (the program it started) at once.
void kill_children_of(pid_t parent) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = read_file_or_empty("/proc/" + name + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
}

}  // namespace

WebDriverSession::WebDriverSession(const std::string& binary, const std::vector<std::string>& args,
                                   const std::string& log_path)
    : log_path_(log_path) {
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}},
            // Page-side waits are bounded by their own loops; on a loaded machine those run past
            // the default 30 s, so the driver gives them until just before the HTTP bound.
            {"timeouts", {{"script", 110000}}}}}}}};
    for (int attempt = 0;; ++attempt) {
        const std::size_t log_from = read_file_or_empty(log_path_).size();
        start_driver();
        driving_ = true;
        // The session starts the program; a program that could not bind its inspector is ended at
        // once, so the request fails soon, and the session is tried again with another driver.
        auto started = std::async(std::launch::async, [&] { return http("POST", base_ + "/session", caps.dump()); });
        bool inspector_taken = false;
        while (started.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (!inspector_taken && read_file_or_empty(log_path_).find(kInspectorPortTaken, log_from) != std::string::npos) {
                inspector_taken = true;
                kill_children_of(driver_pid_);
            }
        }
        try {
            nlohmann::json v = started.get();
            session_ = v.at("sessionId").get<std::string>();
            return;
        } catch (...) {
            kill_children_of(driver_pid_);
            stop_process(driver_pid_);
            driver_pid_ = -1;
            if (!inspector_taken || attempt == 2) throw;
            driving_ = false;
            kept_.clear();  // that copy was of a start tried again, not of this session's failure
        }
    }
}

void WebDriverSession::start_driver() {
    // The port was free a moment ago; another program can take it before the driver binds it, and
    // then the driver ends at once while whatever holds the port answers. So an answer counts only
    // once our driver is the one listening there, and a driver that ended is started again on
    // another port.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
        const int port = free_loopback_port();
        driver_pid_ = spawn_logged({"WebKitWebDriver", "--port=" + std::to_string(port)}, log_path_);
        base_ = "http://127.0.0.1:" + std::to_string(port);
        bool ended = false;
        const auto still_running = [&] {
            int status = 0;
            if (!ended && ::waitpid(driver_pid_, &status, WNOHANG) == driver_pid_) {
                ended = true;
                driver_pid_ = -1;  // reaped: nothing of ours to stop any more
            }
            return !ended;
        };
        // The driver answers /status once it listens; bounded wait.
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !up && still_running() && std::chrono::steady_clock::now() < bound;) {
            if (listens_on(driver_pid_, port)) {
                try {
                    http("GET", base_ + "/status", "");
                    up = true;
                    break;
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!up && !ended) {
            stop_process(driver_pid_);
            throw std::runtime_error("WebKitWebDriver did not answer within 30 s");
        }
    }
    if (!up) throw std::runtime_error("WebKitWebDriver could not listen on a free port (3 tries)");
}

WebDriverSession::~WebDriverSession() {
    driving_ = false;  // the program may well have ended already
    if (!session_.empty()) {
        try {
            http("DELETE", base_ + "/session/" + session_, "");
        } catch (const std::exception&) {
        }
    }
    stop_process(driver_pid_);
}

nlohmann::json WebDriverSession::command(const std::string& method, const std::string& path,
                                         const nlohmann::json& body) {
    return http(method, base_ + "/session/" + session_ + path, method == "GET" ? "" : body.dump());
}

nlohmann::json WebDriverSession::run(const std::string& body, const nlohmann::json& args) {
    // A function of its own, so `arguments` in the body holds just the arguments given: an argument
    // left out reads undefined, not the driver's callback.
    const std::string script = "const done = arguments[arguments.length - 1];"
                               "(async function () {" + body + "}).apply(window, Array.from(arguments).slice(0, -1))"
                               ".then((v) => done(v === undefined ? null : v),"
                               " (e) => done({thrown: typeof e === 'string' ? e : String(e && e.message || e)}));";
    return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

std::string WebDriverSession::screenshot_png() {
    const std::string b64 = command("GET", "/screenshot").get<std::string>();
    std::string out(b64.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.c_str(), b64.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("the screenshot is not base64");
    out.resize(len);
    return out;
}

void WebDriverSession::close_window() {
    driving_ = false;
    try {
        command("DELETE", "/window");
    } catch (const std::exception&) {
        // The program ends with its last window; the driver may report the lost connection.
    }
}

}  // namespace lorvek::testing

namespace lorvek::testing {

void use_private_home(const std::string& home) {
    setenv("HOME", home.c_str(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        setenv(var, (home + "/" + var).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
}

}  // namespace lorvek::testing

namespace lorvek::testing {

DrivenWindow::DrivenWindow(const std::string& program) {
    use_private_home(home.path());
    driver = std::make_unique<WebDriverSession>(program, std::vector<std::string>{"--automation"},
                                                home.path() + "/webdriver.log");
    const nlohmann::json ready = driver->run(page::kWaitForBridge);
    if (ready != "object") throw std::runtime_error("the page has no bridge: " + ready.dump());
}

bool wait_until_gone(pid_t pid) {
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < bound;) {
        // A process that ends between the open and the read fails the read: gone too.
        const std::string stat = read_file_or_empty(stat_path);
        if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace lorvek::testing
