// Fragmented MP4 as ffmpeg writes it to its standard output, passed into the capture file in whole
// top-level boxes only, so the file on disk always ends at a box boundary while others read it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace lorvek::commands {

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

    bool stopped() const { return stopped_; }
    bool seen_moof() const { return seen_moof_; }
    // Why the filter stopped (empty while it passes).
    const std::string& stop_reason() const { return stop_reason_; }
    std::size_t pending_bytes() const { return pending_.size(); }

private:
    void stop(std::string reason);

    std::vector<std::uint8_t> pending_;
    bool seen_moof_ = false;
    bool stopped_ = false;
    std::string stop_reason_;
};

struct CopyHooks {
    // Called once, at the moment the filter stops for good, with its reason.
    std::function<void(const std::string&)> on_filter_stopped;
};

// Reads `fd` (ffmpeg's output pipe) to its end through a new Mp4BoxFilter and writes what passes into
// `capture_path`, which is created (truncated) at the first whole box. Returns the bytes written, or
// the error text of a failed read, create or write. Closes `fd` in every case.
std::expected<std::uint64_t, std::string> copy_fragmented_mp4(int fd,
                                                              const std::filesystem::path& capture_path,
                                                              const CopyHooks& hooks = {});

// The four-character types of the file's top-level boxes, in file order.
std::expected<std::vector<std::string>, std::string> list_top_level_boxes(const std::filesystem::path& path);

}  // namespace lorvek::commands
