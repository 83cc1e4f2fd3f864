/*
 * Pushes one run of bytes into a non-blocking pipe, advancing over partial writes until nothing is
 * left. The limit and the stop flag are looked at only when the pipe is full, so a reader that
 * keeps up gets the whole run even after a stop.
 */
#include "commands/capture/frame_pipe.hpp"

#include <cerrno>
#include <chrono>
#include <optional>

#include "commands/capture/recorder_common.hpp"
#include "core/errno_text.hpp"

namespace lorvek::commands::capture {

using Clock = std::chrono::steady_clock;

WriteOutcome send_frame(int fd, const std::uint8_t* p, std::size_t n, bool& splice, const tools::StopRequest& stop,
                        std::string& error, const HandOverLimit& until,
                        const std::function<void()>& while_full, std::chrono::milliseconds poll, bool begun) {
    const std::size_t total = n;
    std::optional<Clock::time_point> give_up;
    while (n > 0) {
        auto w = core::io::splice_to_pipe(fd, {p, n}, splice);
        if (w && *w > 0) {
            p += *w;
            n -= *w;
            continue;
        }
        if (!w && (w.error() == EAGAIN || w.error() == EWOULDBLOCK)) {
            // Asked on every full round, because passed() is also what starts the grace period
            // once it sees the stop.
            if (until.passed()) return WriteOutcome::stopped;
            if (stop.is_set()) {
                if (n == total && !begun) return WriteOutcome::stopped;
                // The second counts from the first full pipe seen after the stop. Giving up here
                // can leave part of the run in the pipe.
                if (!give_up) give_up = Clock::now() + std::chrono::seconds(1);
                else if (Clock::now() >= *give_up) return WriteOutcome::stopped;
            }
            if (while_full) while_full();
            (void)core::io::wait_ready(fd, core::io::Ready::write, poll);
            continue;
        }
        // A write of zero bytes carries no error code, so it is reported as EIO.
        error = core::errno_text(w ? EIO : w.error());
        return WriteOutcome::failed;
    }
    return WriteOutcome::done;
}

}  // namespace lorvek::commands::capture
