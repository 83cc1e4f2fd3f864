// What the sound of a recording hands to the rest: the recorder's view of a started capture
// (`RecorderAudio`) and the starter that makes one, the start options that carry that starter, and
// the sound sources the picker lists. The options and the inventory are state records, made by
// wasapi_capture's factories at start-up; without them a recording carries no sound and the picker
// lists none.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands/audio/audio_feed.hpp"
#include "commands/tools/recorder_notices.hpp"

namespace lorvek::commands::audio {

// What the recorder needs of the recording's sound: the feed addresses ffmpeg reads, the stop flags
// the pump sets when the picture ends, and the stop (which waits for the capture threads).
struct RecorderAudio {
    std::vector<std::string> feed_urls;
    std::vector<tools::StopFlag> stop_flags;
    // Each feed's one accepted client: set to the ffmpeg the start spawned.
    std::vector<EncoderPid> encoders;
    // Each feed's clock origin: set to the first picture's time when ffmpeg numbers the frames itself.
    std::vector<FeedOrigin> origins;
    std::function<void()> stop;
};

// Starts the captures of the given audio sources (in order); sources that cannot be captured are
// reported through the sinks and left out. Absent: recordings carry no sound.
using AudioStarter = std::function<RecorderAudio(const std::vector<std::string>& sources, const tools::NoticeSinks& sinks)>;

// What the recorder's start may be given beyond its three inputs.
struct RecorderStartOptions {
    AudioStarter audio;  // absent: no audio inputs ("-an")
};

// One sound source as the picker lists it.
struct AudioSourceItem {
    std::string id;
    std::string label;
    bool is_default = false;
    std::string kind;  // "device" or "application"
};

// The sound inventory; its warnings are appended to `warnings`. Absent: no sound source is listed.
using AudioInventory = std::function<std::vector<AudioSourceItem>(std::vector<std::string>& warnings)>;

// The inventory as the App holds it, for get_recording_sources.
struct AudioSourceInventory {
    AudioInventory list;
};

}  // namespace lorvek::commands::audio
