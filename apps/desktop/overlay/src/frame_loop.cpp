/*
 * Draws incoming frames on the calling thread while a detached thread reads them. The reader
 * stores a frame in the shared mailbox first and then writes a byte to a pipe, so a woken loop can
 * find the frame waiting. The loop keeps the frame it took and presents it again when the redraw
 * timer runs out, until the end byte arrives or the display is gone.
 */
#include "frame_loop.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "line_reader.hpp"

namespace lorvek::overlay {
namespace {

using Clock = std::chrono::steady_clock;

// What the loop and the reader thread share; the detached reader may outlive the loop, so it holds
// its own reference.
struct Feed {
    FrameMailbox mailbox;
    int wake_read = -1;
    int wake_write = -1;

    ~Feed() {
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }
    void wake(Wake what) const {
        const char byte = static_cast<char>(what);
        while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
        }
    }
};

}  // namespace

int run_frame_loop(LoopPlatform& platform, int input_fd, const std::function<void(const std::string&)>& report) {
    auto feed = std::make_shared<Feed>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        report(std::string("cannot make a drawing surface: no wake-up pipe: ") + std::strerror(errno));
        return 1;
    }
    feed->wake_read = fds[0];
    feed->wake_write = fds[1];
    try {
        std::thread([feed, input_fd, report] {
            LineReader reader([input_fd](char* buf, std::size_t n) { return ::read(input_fd, buf, n); });
            read_frames(reader, feed->mailbox, [&](Wake w) { feed->wake(w); }, report);
        }).detach();
    } catch (const std::system_error&) {
        report("failed to spawn thread");
        return 1;
    }

    Presenter presenter;
    std::unique_ptr<Frame> current;
    LoopPlatform::Deadline timer;
    auto present = [&] {
        // Cleared first, so a present that returns no delay leaves no old deadline behind.
        timer.reset();
        if (auto delay = presenter.present(platform.surface(), current.get()))
            timer = Clock::now() + std::chrono::milliseconds(*delay);
    };
    for (;;) {
        const Waited waited = platform.wait(feed->wake_read, timer);
        if (waited == Waited::DisplayGone) break;
        // Goes by the clock, not by the wait's result, so a due redraw is not put off when a
        // wake-up arrives at the same moment.
        if (timer && Clock::now() >= *timer) present();
        if (waited != Waited::Woken) continue;
        char bytes[256];
        const ssize_t got = ::read(feed->wake_read, bytes, sizeof bytes);
        bool ended = false;
        // Bytes can outnumber frames: if three frames are stored before this read, the first byte
        // takes the newest and the other two find the mailbox empty.
        for (ssize_t i = 0; i < got && !ended; ++i) {
            if (bytes[i] == static_cast<char>(Wake::End)) {
                ended = true;
            } else if (auto frame = feed->mailbox.take()) {
                current = std::move(frame);
                present();
            }
        }
        if (ended) break;
    }
    return 0;
}

}  // namespace lorvek::overlay
