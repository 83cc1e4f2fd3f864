// What the commands over the recordings on disk may know of the recording being made. The recording
// control's RecorderState answers it; through it a file command never reaches the recorder itself.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lorvek::commands::record {

inline constexpr std::string_view kRecordTarget = "lorvek_lib::commands::record";

class CaptureFiles;

class LiveRecording {
public:
    virtual ~LiveRecording() = default;
    // The root the last start used, else the default one.
    virtual std::expected<std::string, std::string> root() = 0;
    // True while a recorder runs. A recorder found ended is recorded once first (its reason, the
    // "recorder_died" event, the resolved capture file).
    virtual std::expected<bool, std::string> running() = 0;
    // Whether a recorder is held now; an error when its slot is broken.
    virtual std::expected<bool, std::string> recorder_held() = 0;
    // Whether a stop is under way.
    virtual bool stopping() = 0;
    // The folder of the recording being made or last made.
    virtual std::expected<std::optional<std::string>, std::string> folder() = 0;
    // The capture file of the last recording, as stored.
    virtual std::expected<std::optional<std::string>, std::string> capture() = 0;

    // The capture files this App's recordings touch (the folder recorded into, the finishes under way).
    CaptureFiles& files() const { return *files_; }
    // The same, for a background finish that may outlive the call that began it.
    const std::shared_ptr<CaptureFiles>& shared_files() const { return files_; }

protected:
    LiveRecording();

private:
    std::shared_ptr<CaptureFiles> files_;
};

}  // namespace lorvek::commands::record
