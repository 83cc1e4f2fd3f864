#include "x11/run.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "render/renderer.hpp"
#include "src/diag.hpp"
#include "src/line_reader.hpp"
#include "src/monitors.hpp"
#include "src/present.hpp"
#include "x11/x11_overlay.hpp"

namespace lorvek::overlay {
namespace {

using Clock = std::chrono::steady_clock;

// Shared with the detached reader thread for the whole process.
FrameMailbox g_mailbox;
int g_wake_write = -1;

void wake(Wake what) {
    const char byte = static_cast<char>(what);
    while (::write(g_wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
}

void reader_main() {
    LineReader reader([](char* buf, std::size_t n) { return ::read(STDIN_FILENO, buf, n); });
    read_frames(reader, g_mailbox, wake, diag);
}

// Both modes make the window first and tell that X11 cannot keep it out of a capture.
std::unique_ptr<X11Overlay> open_window(int status_if_display_lost) {
    set_lost_display_status(status_if_display_lost);
    auto window = X11Overlay::create(diag);
    if (!window) {
        diag("cannot make a window: " + window.error());
        return nullptr;
    }
    diag(kCaptureWarning);
    return std::move(*window);
}

}  // namespace

int run_overlay(const std::optional<std::string>& fonts) {
    std::unique_ptr<X11Overlay> window = open_window(0);
    if (!window) return 1;
    X11Overlay& overlay = *window;
    if (!overlay.compositor_running()) diag(kNoCompositorWarning);

    auto renderer = Renderer::create(fonts, diag);
    if (!renderer) {
        diag("cannot make a drawing surface: " + renderer.error());
        return 1;
    }
    overlay.set_renderer(renderer->get());

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        diag(std::string("cannot make a drawing surface: no wake-up pipe: ") + std::strerror(errno));
        return 1;
    }
    g_wake_write = fds[1];
    try {
        std::thread(reader_main).detach();
    } catch (const std::system_error&) {
        diag("failed to spawn thread");
        return 1;
    }

    Presenter presenter;
    std::unique_ptr<Frame> current;
    bool timer_armed = false;
    Clock::time_point timer{};
    auto present = [&] {
        timer_armed = false;
        if (auto delay = presenter.present(overlay, current.get())) {
            timer_armed = true;
            timer = Clock::now() + std::chrono::milliseconds(*delay);
        }
    };

    bool quit = false;
    while (!quit) {
        overlay.drain_events();
        int timeout = -1;
        if (timer_armed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(timer - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(left, 0));
        }
        pollfd p[2] = {{overlay.connection_fd(), POLLIN, 0}, {fds[0], POLLIN, 0}};
        int n = ::poll(p, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the loop cannot wait any more: end as the loop's retrieval failing does
        }
        if ((p[0].revents & (POLLERR | POLLHUP)) != 0) break;
        if (timer_armed && Clock::now() >= timer) present();
        if ((p[1].revents & POLLIN) != 0) {
            char bytes[256];
            ssize_t got = ::read(fds[0], bytes, sizeof bytes);
            for (ssize_t i = 0; i < got && !quit; ++i) {
                if (bytes[i] == static_cast<char>(Wake::End)) {
                    quit = true;
                } else if (auto frame = g_mailbox.take()) {
                    current = std::move(frame);
                    present();
                }
            }
        }
    }
    // The reader may still be blocked on its input; the process ends without waiting for it.
    current.reset();
    window.reset();
    renderer->reset();
    return 0;
}

int run_probe(const std::optional<std::string>& fonts) {
    std::unique_ptr<X11Overlay> window = open_window(1);
    if (!window) return 1;
    std::vector<MonitorInfo> monitors = window->enumerate_monitors();
    if (auto renderer = Renderer::create(fonts, diag)) {
        if (!(*renderer)->faces_resolve()) diag("the overlay's own faces did not load; text will fall back");
    }
    auto chosen = pick_monitor(monitors, std::nullopt);
    std::string line;
    try {
        line = probe_json("x11", window->exclude_from_capture(), describe_monitors(monitors, chosen));
    } catch (const std::exception& e) {
        diag(std::string("cannot describe this display: ") + e.what());
        return 1;
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace lorvek::overlay
