// Bounded waits for conditions outside the page: a test never assumes how fast something happens.
#pragma once

#include "support/sessions.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace lorvek::testing {

// Polls `ok` every `step` until it holds or `limit` has passed; answers whether it held (checked
// once more at the end).
template <class F>
bool wait_for(F&& ok, std::chrono::milliseconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ok()) return true;
        std::this_thread::sleep_for(step);
    }
    return ok();
}

// The length of the media in `file` by ffprobe, in seconds; 0 while it cannot be read yet.
inline double media_seconds(const std::string& file) {
    try {
        const std::string out = run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 'file:" + file + "'");
        return out.empty() ? 0 : std::stod(out);
    } catch (const std::exception&) {
        return 0;
    }
}

// Waits until the capture being written holds at least `seconds` of media: a loaded machine starts
// ffmpeg late, so wall time says little about what is on disk.
inline bool wait_for_media(const std::string& file, double seconds, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_for([&] { return media_seconds(file) >= seconds; }, limit, std::chrono::milliseconds(200));
}

}  // namespace lorvek::testing
