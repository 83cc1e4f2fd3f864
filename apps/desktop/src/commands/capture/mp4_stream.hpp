// Fragmented MP4 as ffmpeg writes it to its standard output, passed into the capture file in whole
// top-level boxes only, so the file on disk always ends at a box boundary while others read it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lorvek::commands::capture {

// Largest top-level box passed on; anything bigger is taken for a damaged stream.
inline constexpr std::uint64_t kMaxMp4BoxBytes = 1073741824;  // 1 GiB

class Mp4BoxFilter {
public:
    // Appends `bytes` to the stream and returns the top-level boxes that are now complete, in stream
    // order, concatenated (often empty). Never fails: a stream that stops looking like boxes stops the
    // filter for good and everything after that point is dropped.
    std::vector<std::uint8_t> push(std::span<const std::uint8_t> bytes);

    // The same walk as push, but whole boxes go to `sink` as views: straight from `bytes` where they
    // lie whole inside it, so the copy into the capture file needs no copy of its own.
    using Sink = std::function<void(const std::uint8_t* data, std::size_t size)>;
    void feed(std::span<const std::uint8_t> bytes, const Sink& sink);

    // While a box has begun and its length is known, the rest of it can be read straight into place:
    // a region of at most `max` bytes to fill (empty when not applicable), then commit_pending with
    // how much was filled. Saves the copy from a read buffer for boxes that span many reads.
    std::span<std::uint8_t> reserve_pending(std::size_t max);
    void commit_pending(std::size_t filled, const Sink& sink);

    bool stopped() const { return stopped_; }
    bool seen_moof() const { return seen_moof_; }
    // Why the filter stopped (empty while it passes).
    const std::string& stop_reason() const { return stop_reason_; }
    // True when it stopped at the random-access index (mfra) that ffmpeg writes as a finished
    // stream's last box: the expected end, not damage.
    bool stopped_at_index() const { return stopped_at_index_; }
    std::size_t pending_bytes() const { return pending_.size(); }

private:
    // Bytes kept between calls; its memory is reused from box to box and never zero-filled.
    class Buffer {
    public:
        std::uint8_t* data() const { return data_.get(); }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        void clear() { size_ = 0; }
        void release() {
            data_.reset();
            size_ = cap_ = 0;
        }
        void reserve(std::size_t n);
        void append(const std::uint8_t* p, std::size_t n);
        void grow_by(std::size_t n) { size_ += n; }

    private:
        std::unique_ptr<std::uint8_t[]> data_;
        std::size_t size_ = 0, cap_ = 0;
    };

    void stop(std::string reason);
    std::optional<std::uint64_t> pending_box_length() const;
    void finish_pending(const Sink& sink);

    Buffer pending_;
    bool seen_moof_ = false;
    bool stopped_ = false;
    bool stopped_at_index_ = false;
    std::string stop_reason_;
};

struct CopyHooks {
    // Called once, at the moment the filter stops for good on a damaged stream, with its reason (not
    // at the closing index of a finished one).
    std::function<void(const std::string&)> on_filter_stopped;
};

// Reads `fd` (ffmpeg's output pipe) to its end through a new Mp4BoxFilter and writes what passes into
// `capture_path`, which is created (truncated) at the first whole box with no link followed anywhere
// on its path (a canonical path; a link on the way fails the create). Returns the bytes written, or
// the error text of a failed read, create or write. Closes `fd` in every case.
std::expected<std::uint64_t, std::string> copy_fragmented_mp4(int fd,
                                                              const std::filesystem::path& capture_path,
                                                              const CopyHooks& hooks = {});

// How many seconds of media a fragmented MP4 holds, read from its own fragments: per track from the
// first fragment's decode time to the end of its last sample, across the tracks from the earliest
// start to the latest end. Only fragments whose media box is whole on disk count. None when the file
// cannot be read or holds no such fragment.
std::optional<double> fragmented_mp4_seconds(const std::filesystem::path& path);

// How many seconds a plain (not fragmented) MP4 holds, as its movie header says; none for a file
// that cannot be read, is fragmented or gives no length.
std::optional<double> movie_seconds(const std::filesystem::path& path);

// The four-character types of the file's top-level boxes, in file order.
std::expected<std::vector<std::string>, std::string> list_top_level_boxes(const std::filesystem::path& path);

}  // namespace lorvek::commands::capture
