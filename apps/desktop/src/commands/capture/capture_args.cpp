/*
 * Turns a recording configuration into the argument list for ffmpeg, with either the X11 grabber
 * or a Matroska stream on standard input as the picture. Both builders append in the order ffmpeg
 * parses: leading options, the picture input, the audio feeds, the video filter and encoder, the
 * audio graph, then the output. The picture must stay input 0, because the feeds synchronise to it
 * and the audio graph counts its inputs from 1.
 */
#include "commands/capture/capture_args.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string_view>

namespace lorvek::commands::capture {
namespace {

constexpr int kKeyFrameIntervalSeconds = 2;

void push(Args& args, std::initializer_list<std::string_view> items) {
    for (auto i : items) args.emplace_back(i);
}

void push_leading(Args& args) { push(args, {"-hide_banner", "-nostats"}); }

void push_output(Args& args) {
    // A pipe can't be rewound to fill in an index at the end, so empty_moov writes the header up
    // front and frag_keyframe starts a new fragment at each key frame.
    push(args, {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "pipe:1"});
}

}  // namespace

// push_video_encoder_args names this same layout in -pix_fmt, so the frames on the pipe and the
// encoder's input agree without a conversion between them.
PipeLayout frame_pipe_layout(H264Encoder e) { return e == H264Encoder::x264 ? PipeLayout::yuv420p : PipeLayout::nv12; }

std::optional<std::pair<std::uint32_t, std::uint32_t>> scaled_size(VideoScale scale) {
    switch (scale) {
        case VideoScale::r1440: return std::pair{2560u, 1440u};
        case VideoScale::r1080: return std::pair{1920u, 1080u};
        case VideoScale::r720: return std::pair{1280u, 720u};
        // 480 lines at 16:9 would be 853.3 wide; 854 is the even width that 4:2:0 needs.
        case VideoScale::r480: return std::pair{854u, 480u};
        case VideoScale::source: break;
    }
    return std::nullopt;
}

// A rate of 0 becomes 1, so -framerate gets a positive number.
std::uint32_t effective_framerate(const RecordingConfig& config) {
    return config.framerate == 0 ? 1 : config.framerate;
}

// Quality stays within 12 to 32 whatever the configuration holds: 0 gives 12, 23 stays 23 and 51
// gives 32.
std::uint8_t clamped_quality(const RecordingConfig& config) {
    return std::clamp<std::uint8_t>(config.crf, 12, 32);
}

// Matches the configured text exactly against the list, so an empty, misspelt or differently
// capitalised name gives "ultrafast" and no unlisted text reaches the command line.
std::string x264_preset_name(const RecordingConfig& config) {
    static constexpr std::array<std::string_view, 9> kPresets = {
        "ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow"};
    for (auto p : kPresets)
        if (p == config.encoder_preset) return std::string(p);
    return "ultrafast";
}

// Asks for the forced key frames of push_video_encoder_args to be IDR frames, from which decoding
// can start afresh. The option's spelling differs by encoder: a hyphen for nvenc, an underscore
// for amf and qsv. The others get no option here.
Args forced_idr_args(H264Encoder encoder) {
    switch (encoder) {
        case H264Encoder::nvenc: return {"-forced-idr", "1"};
        case H264Encoder::amf:
        case H264Encoder::qsv: return {"-forced_idr", "1"};
        case H264Encoder::mf:
        case H264Encoder::x264: break;
    }
    return {};
}

void push_feed_inputs(Args& args, const std::vector<std::string>& feed_urls) {
    for (const auto& url : feed_urls) {
        // These options apply to the input that follows, so they are repeated before each URL.
        // -isync 0 ties the feed's timestamps to input 0, the picture.
        push(args, {"-isync", "0", "-thread_queue_size", "4096", "-f", "matroska", "-i"});
        args.push_back(url);
    }
}

void push_video_encoder_args(Args& args, const RecordingConfig& config, H264Encoder encoder, bool with_pixel_format) {
    std::uint8_t q = clamped_quality(config);
    // The grabber route passes false, since its filter chain already ends in format=nv12.
    if (with_pixel_format) push(args, {"-pix_fmt", pipe_layout_name(frame_pipe_layout(encoder))});
    push(args, {"-c:v", ffmpeg_encoder_name(encoder)});
    if (encoder == H264Encoder::x264) {
        push(args, {"-preset"});
        args.push_back(x264_preset_name(config));
        push(args, {"-crf"});
        args.push_back(std::to_string(q));
    } else {
        for (auto& a : encoder_quality_args(encoder, q)) args.push_back(std::move(a));
        for (auto& a : forced_idr_args(encoder)) args.push_back(std::move(a));
    }
    push(args, {"-force_key_frames"});
    // With an interval of 2, key frames are forced at the first frame at or after 0, 2, 4 seconds
    // and so on: n_forced counts those already forced. As the output is cut at key frames, this
    // also bounds the length of a fragment.
    args.push_back(fmt::format("expr:gte(t,n_forced*{})", kKeyFrameIntervalSeconds));
    // Turns off x264's extra key frames at scene changes, leaving the forced rhythm to set the
    // cuts.
    if (encoder == H264Encoder::x264) push(args, {"-sc_threshold", "0"});
}

Args build_audio_map_args(std::size_t feeds, const RecordingConfig& config) {
    Args args;
    if (feeds == 0) {
        args.emplace_back("-an");
        return args;
    }
    // async=1 fills or trims the sound where its timestamps drift or leave gaps, and first_pts=0
    // pads a late start with silence so the track begins at 0.
    constexpr std::string_view kResample = "[{}:a]aresample=async=1:first_pts=0[{}]";
    std::string graph;
    if (feeds == 1) {
        graph = fmt::format(kResample, 1, "aout");
    } else {
        std::string resamples, labels;
        for (std::size_t i = 1; i <= feeds; ++i) {
            if (i > 1) resamples += ';';
            resamples += fmt::format(kResample, i, fmt::format("a{}", i));
            labels += fmt::format("[a{}]", i);
        }
        // Two feeds give "[1:a]…[a1];[2:a]…[a2];[a1][a2]amix=inputs=2…[aout]". duration=longest
        // keeps the mix going when one feed ends early, and normalize=0 leaves each feed at its
        // own level instead of scaling it down by the number of inputs.
        graph = fmt::format("{};{}amix=inputs={}:duration=longest:dropout_transition=0:normalize=0[aout]", resamples,
                            labels, feeds);
    }
    push(args, {"-filter_complex"});
    args.push_back(std::move(graph));
    // The mixed track has to be mapped by its label, and once one -map is given ffmpeg no longer
    // picks streams itself, so the picture is mapped too.
    push(args, {"-map", "0:v:0", "-map", "[aout]", "-c:a", "aac", "-b:a"});
    // The bitrate is held to 64 to 384 kbit/s: 32 becomes "64k" and 500 becomes "384k".
    args.push_back(fmt::format("{}k", std::clamp<std::uint32_t>(config.audio_bitrate_kbps, 64, 384)));
    return args;
}

Args build_x11grab_args(const X11GrabSource& source, const RecordingConfig& config, H264Encoder encoder,
                        const std::vector<std::string>& feed_urls) {
    Args args;
    push_leading(args);
    // The grabber's frames are stamped with the wall clock as they are read; the audio feeds' blocks
    // are stamped on the same clock.
    push(args, {"-use_wallclock_as_timestamps", "1"});
    push(args, {"-f", "x11grab", "-draw_mouse", config.capture_cursor ? "1" : "0", "-framerate"});
    args.push_back(std::to_string(effective_framerate(config)));
    if (source.window) {
        push(args, {"-window_id"});
        args.push_back(std::to_string(source.window_id));
    } else {
        push(args, {"-video_size"});
        args.push_back(fmt::format("{}x{}", source.width, source.height));
        push(args, {"-grab_x"});
        args.push_back(std::to_string(source.x));
        push(args, {"-grab_y"});
        args.push_back(std::to_string(source.y));
    }
    push(args, {"-i"});
    args.push_back(source.display);
    push_feed_inputs(args, feed_urls);
    // The grabber hands over system-memory BGR frames; hardware encoders take NV12 uploads, scaled
    // first when a size was chosen.
    std::string filter = "format=nv12";
    // For r1080 the chain becomes "scale=1920:1080,format=nv12"; for the source size it is just
    // "format=nv12".
    if (auto size = scaled_size(config.video_scale)) filter = fmt::format("scale={}:{},{}", size->first, size->second, filter);
    push(args, {"-vf"});
    args.push_back(std::move(filter));
    push_video_encoder_args(args, config, encoder, false);
    for (auto& a : build_audio_map_args(feed_urls.size(), config)) args.push_back(std::move(a));
    push_output(args);
    return args;
}

Args build_frame_pipe_args(const RecordingConfig& config, H264Encoder encoder, const std::vector<std::string>& feed_urls) {
    Args args;
    push_leading(args);
    // The pump converts each frame into the encoder's layout, cut to even sizes as 4:2:0 needs, and
    // stamps it with its place on the recording's clock (frame_stream.hpp): ffmpeg's own clock as it
    // reads would put a frame late by however long the pipe held it. The stamps pass through as they
    // are, so a slot ffmpeg was too slow for is left to the frame before it. The audio feeds count
    // their blocks from the first picture's time to match.
    push(args, {"-f", "matroska", "-i", "-"});
    push_feed_inputs(args, feed_urls);
    if (auto size = scaled_size(config.video_scale)) {
        push(args, {"-vf"});
        args.push_back(fmt::format("scale={}:{}", size->first, size->second));
    }
    push_video_encoder_args(args, config, encoder, true);
    push(args, {"-fps_mode:v", "passthrough"});
    for (auto& a : build_audio_map_args(feed_urls.size(), config)) args.push_back(std::move(a));
    push_output(args);
    return args;
}

}  // namespace lorvek::commands::capture
