// The single slot between the input reader and the window's thread: the newest untaken frame wins.
#pragma once

#include <memory>
#include <mutex>

#include "frame.hpp"

namespace lorvek::overlay {

class FrameMailbox {
public:
    void store(std::unique_ptr<Frame> frame) {
        std::unique_ptr<Frame> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(slot_);
            slot_ = std::move(frame);
        }
        // The replaced frame is destroyed outside the lock.
    }
    std::unique_ptr<Frame> take() {
        std::lock_guard lock(mutex_);
        return std::move(slot_);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<Frame> slot_;
};

}  // namespace lorvek::overlay
