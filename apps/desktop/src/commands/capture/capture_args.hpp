// ffmpeg command lines of a recording: ffmpeg's own X11 grabber (x11grab) for hardware encoders, or
// raw frames on standard input (the frame pipe), already in the encoder's 4:2:0 layout. Both write fragmented MP4 to standard output.
// Pure: they only read their inputs and return argument lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/capture/frame_pixels.hpp"
#include "commands/capture/h264_encoder.hpp"
#include "commands/capture/recording_config.hpp"

namespace lorvek::commands::capture {

using Args = std::vector<std::string>;

// What x11grab captures: a monitor's rectangle of the screen, or one window by its id.
struct X11GrabSource {
    std::string display;  // the X display name, e.g. ":0"
    bool window = false;
    std::uint64_t window_id = 0;
    int x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

Args build_x11grab_args(const X11GrabSource& source, const RecordingConfig& config, H264Encoder encoder,
                        const std::vector<std::string>& feed_urls);
// The picture comes on standard input as the pump's stream (frame_stream.hpp), which tells its size,
// layout and rate itself.
Args build_frame_pipe_args(const RecordingConfig& config, H264Encoder encoder, const std::vector<std::string>& feed_urls);
// The layout of the frames on the pipe: the one the encoder takes.
PipeLayout frame_pipe_layout(H264Encoder encoder);

// Parts of the two lists.
void push_feed_inputs(Args& args, const std::vector<std::string>& feed_urls);
void push_video_encoder_args(Args& args, const RecordingConfig& config, H264Encoder encoder, bool with_pixel_format);
Args build_audio_map_args(std::size_t feeds, const RecordingConfig& config);
std::string x264_preset_name(const RecordingConfig& config);
Args forced_idr_args(H264Encoder encoder);

// The output size that video_scale asks for; none for "source".
std::optional<std::pair<std::uint32_t, std::uint32_t>> scaled_size(VideoScale scale);
std::uint32_t effective_framerate(const RecordingConfig& config);
std::uint8_t clamped_quality(const RecordingConfig& config);

}  // namespace lorvek::commands::capture
