/*
 * Cuts the input into capped lines and turns them into stored frames and wake-ups. next() searches
 * the buffered bytes from start_ and calls fill() only when they hold no complete line.
 * read_frames reports oversized or unparsable lines and carries on, but a read error ends it just
 * as the end of input does, with a final End wake-up.
 */
#include "line_reader.hpp"

#include <cerrno>
#include <cstring>

namespace lorvek::overlay {

bool LineReader::fill() {
    if (eof_) return false;
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    char chunk[65536];
    for (;;) {
        ssize_t n = read_(chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        eof_ = true;
        return false;
    }
}

LineReader::Result LineReader::next() {
    std::size_t scanned = start_;
    for (;;) {
        std::size_t limit = std::min(buffer_.size(), start_ + kMaxLineBytes);
        std::size_t lf = buffer_.find('\n', scanned);
        // The cap counts the line feed: 1048575 bytes plus a line feed still pass, one byte more
        // is too long.
        if (lf != std::string::npos && lf < limit) {
            Result r{Status::Line, buffer_.substr(start_, lf + 1 - start_), {}};
            start_ = lf + 1;
            return r;
        }
        if (buffer_.size() - start_ >= kMaxLineBytes) {
            // Skip through the next line feed; a read error while skipping counts as the end.
            start_ += kMaxLineBytes;
            for (;;) {
                std::size_t skip_lf = buffer_.find('\n', start_);
                if (skip_lf != std::string::npos) {
                    start_ = skip_lf + 1;
                    break;
                }
                buffer_.erase(0, buffer_.size());
                start_ = 0;
                if (!fill()) {
                    // With the error cleared and eof_ still set, the following call returns End
                    // instead of Error.
                    error_.clear();
                    break;
                }
            }
            return Result{Status::TooLong, {}, {}};
        }
        // Bytes already searched are not searched again; the mark moves back with the data when
        // the used front is erased.
        scanned = buffer_.size();
        if (start_ > 0) {
            buffer_.erase(0, start_);
            scanned -= start_;
            start_ = 0;
        }
        if (!fill()) {
            // An error comes before leftover bytes, so a line cut off by a failed read is not
            // handed out, while a last line without a line feed at a normal end is.
            if (!error_.empty()) return Result{Status::Error, {}, error_};
            if (buffer_.size() > start_) {
                Result r{Status::Line, buffer_.substr(start_), {}};
                start_ = buffer_.size();
                return r;
            }
            return Result{Status::End, {}, {}};
        }
    }
}

void read_frames(LineReader& reader, FrameMailbox& mailbox, const std::function<void(Wake)>& wake,
                 const std::function<void(const std::string&)>& report) {
    for (;;) {
        LineReader::Result r = reader.next();
        if (r.status == LineReader::Status::End) break;
        if (r.status == LineReader::Status::Error) {
            report("cannot read stdin: " + r.error);
            break;
        }
        if (r.status == LineReader::Status::TooLong) {
            report("a line over 1 MiB is not a frame; discarded");
            continue;
        }
        LineResult parsed = parse_frame_line(sanitize_utf8(r.line));
        if (std::holds_alternative<Blank>(parsed)) continue;
        if (auto* e = std::get_if<FrameError>(&parsed)) {
            report(e->text);
            continue;
        }
        // Stored before the wake-up, because the woken side takes from the mailbox at once.
        mailbox.store(std::make_unique<Frame>(std::move(std::get<Frame>(parsed))));
        wake(Wake::Frame);
    }
    wake(Wake::End);
}

}  // namespace lorvek::overlay
