// The capture files one App's recordings touch: the folder its recorder writes into now, which no
// finish opens or replaces meanwhile, and its finishes running in the background. Every App has its
// own (its LiveRecording holds it), so two Apps share none of it; where they must still keep out of
// each other's way the folders themselves are locked (flock): the folder recorded into is held
// exclusively while recorded into, and a finish holds it shared while it checks and replaces a
// capture, so a finish through any App, or another process, never rewrites a capture another records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/file_io.hpp"

namespace lorvek::commands::record {

class CaptureFiles {
public:
    // The names of captures that a start and a finish change. A finish checks what lies at its
    // capture's name and renames its copy over it in one step under this lock; a start marks its
    // folder as recorded into, and moves or clears the buffer's capture, under it, so neither slips
    // between the other's check and change. Held only around renames and removals, never a copy.
    std::unique_lock<std::mutex> lock_names() { return std::unique_lock(names_mutex_); }

    // Under lock_names: the folder the recorder writes into now, or none. Set by a start (before
    // anything at the capture's name changes) and cleared once the recorder has ended. The folder is
    // held locked meanwhile; a start waits a little for a finish elsewhere replacing a file in it.
    void set_recording_folder(std::optional<std::filesystem::path> folder);

    // Under lock_names: the folder is recorded into, by this App or (its lock says) by another or
    // another process. `held`, when given, receives the folder locked (shared) so none starts
    // recording into it until it is let go.
    bool recorded_into(const std::filesystem::path& folder, core::UniqueFd* held = nullptr) const;

    // One background finish running, counted until the token is dropped.
    class Token {
    public:
        explicit Token(CaptureFiles& files);
        ~Token();
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

    private:
        CaptureFiles& files_;
    };
    // Waits, at most `limit`, until none of this App's background finishes runs; true when none does.
    bool wait_for_background(std::chrono::milliseconds limit);

private:
    std::mutex names_mutex_;
    std::optional<std::filesystem::path> recording_folder_;
    core::UniqueFd folder_lock_;

    std::mutex background_mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

}  // namespace lorvek::commands::record
