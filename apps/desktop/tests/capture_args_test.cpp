/*
 * Checks the ffmpeg argument lists built from a recording config and an encoder, for frames
 * arriving on standard input with sound as TCP inputs, and for pictures grabbed from an X11
 * display. ffmpeg applies an option to the next input or output named after it, so order is part
 * of the result and some lists are compared whole. Elsewhere a single option is looked up by its
 * key.
 */
#include "commands/capture/capture_args.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace lorvek::commands;
using namespace lorvek::commands::capture;

namespace {

// Joins with single spaces, so the borders between arguments are lost; an argument containing a
// space would look like two.
std::string joined(const Args& a) {
    std::string s;
    for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
    return s;
}

std::string after(const Args& a, const std::string& key) {
    auto it = std::find(a.begin(), a.end(), key);
    return it == a.end() || it + 1 == a.end() ? "<none>" : *(it + 1);
}

}  // namespace

TEST(FramePipeArgs, WholeListForX264WithOneFeed) {
    RecordingConfig c;
    c.framerate = 60;
    c.crf = 23;
    c.encoder_preset = "ultrafast";
    c.audio_bitrate_kbps = 192;
    // The picture is input 0, so the first feed is input 1 and its filter starts from [1:a].
    // Output goes to a pipe, which cannot seek back to write an index at the end, hence the
    // fragmented MP4 flags.
    EXPECT_EQ(joined(build_frame_pipe_args(c, H264Encoder::x264, {"tcp://127.0.0.1:50123"})),
              "-hide_banner -nostats -f matroska -i - -isync 0 -thread_queue_size 4096 -f matroska -i tcp://127.0.0.1:50123 "
              "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -crf 23 -force_key_frames expr:gte(t,n_forced*2) "
              "-sc_threshold 0 -fps_mode:v passthrough -filter_complex [1:a]aresample=async=1:first_pts=0[aout] -map 0:v:0 -map [aout] "
              "-c:a aac -b:a 192k -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof pipe:1");
}

TEST(FramePipeArgs, ClampsAndDefaultsBringValuesIntoRange) {
    struct Case {
        const char* name;
        std::function<void(RecordingConfig&)> set;
        const char* key;
        const char* value;
    };
    // Quality is held to 12 to 32 and audio bitrate to 64 to 384. Preset names must match exactly:
    // "Fast" falls back to ultrafast just as an unknown or empty name does.
    std::vector<Case> cases = {
        {"crf 0", [](RecordingConfig& c) { c.crf = 0; }, "-crf", "12"},
        {"crf 40", [](RecordingConfig& c) { c.crf = 40; }, "-crf", "32"},
        {"preset placebo", [](RecordingConfig& c) { c.encoder_preset = "placebo"; }, "-preset", "ultrafast"},
        {"preset Fast", [](RecordingConfig& c) { c.encoder_preset = "Fast"; }, "-preset", "ultrafast"},
        {"preset empty", [](RecordingConfig& c) { c.encoder_preset = ""; }, "-preset", "ultrafast"},
        {"preset medium", [](RecordingConfig& c) { c.encoder_preset = "medium"; }, "-preset", "medium"},
        {"bitrate 32", [](RecordingConfig& c) { c.audio_bitrate_kbps = 32; }, "-b:a", "64k"},
        {"bitrate 512", [](RecordingConfig& c) { c.audio_bitrate_kbps = 512; }, "-b:a", "384k"},
        {"scale r720 applies on the pipe", [](RecordingConfig& c) { c.video_scale = VideoScale::r720; }, "-vf", "scale=1280:720"},
    };
    for (const auto& cs : cases) {
        // A fresh config for each row, so one row's setting cannot carry over into the next.
        RecordingConfig c;
        cs.set(c);
        EXPECT_EQ(after(build_frame_pipe_args(c, H264Encoder::x264, {"tcp://127.0.0.1:1"}), cs.key), cs.value)
            << cs.name;
    }
    // Media Foundation's quality follows 100 - 2q of the clamped q.
    for (auto [crf, m] : std::vector<std::pair<int, const char*>>{{23, "54"}, {0, "76"}, {40, "36"}}) {
        // The clamp comes first: 23 gives 100 - 46 = 54, 0 becomes 12 and gives 76, and 40 becomes
        // 32 and gives 36.
        RecordingConfig c;
        c.crf = static_cast<std::uint8_t>(crf);
        EXPECT_EQ(after(build_frame_pipe_args(c, H264Encoder::mf, {}), "-quality"), m) << crf;
    }
}

TEST(FramePipeArgs, TheEncodersLayoutAndNoFeedsMeansNoAudio) {
    RecordingConfig c;
    Args a = build_frame_pipe_args(c, H264Encoder::x264, {});
    EXPECT_EQ(after(a, "-vf"), "<none>");
    EXPECT_EQ(after(a, "-pix_fmt"), "yuv420p");
    EXPECT_EQ(frame_pipe_layout(H264Encoder::x264), PipeLayout::yuv420p);
    Args hw = build_frame_pipe_args(c, H264Encoder::nvenc, {});
    EXPECT_EQ(after(hw, "-pix_fmt"), "nv12");
    // The layout reported for the pipe and the encoder's -pix_fmt have to agree, or ffmpeg would
    // convert every frame.
    EXPECT_EQ(frame_pipe_layout(H264Encoder::nvenc), PipeLayout::nv12);
    // Without feeds there is no filter graph and so no [aout] to map; sound is switched off
    // outright.
    EXPECT_EQ(std::count(a.begin(), a.end(), "-an"), 1);
    for (const char* absent : {"-map", "-c:a", "-b:a", "-filter_complex"})
        EXPECT_EQ(std::count(a.begin(), a.end(), absent), 0) << absent;
    EXPECT_EQ(std::count(a.begin(), a.end(), "-pix_fmt"), 1);
    RecordingConfig still;
    still.framerate = 0;
    EXPECT_EQ(effective_framerate(still), 1u);  // the pump's slots, never a rate of zero
}

TEST(AudioMapArgs, ThreeFeedsAreResampledAndMixed) {
    RecordingConfig c;
    // Each feed gets its own label before the mix, while a single feed writes straight to [aout],
    // so the mapping is the same for both. normalize=0 keeps each source at its own level instead
    // of scaling it down by the number of inputs.
    Args a = build_audio_map_args(3, c);
    EXPECT_EQ(after(a, "-filter_complex"),
              "[1:a]aresample=async=1:first_pts=0[a1];[2:a]aresample=async=1:first_pts=0[a2];"
              "[3:a]aresample=async=1:first_pts=0[a3];[a1][a2][a3]amix=inputs=3:duration=longest:"
              "dropout_transition=0:normalize=0[aout]");
    // Skips the filter option and its value, already checked above.
    EXPECT_EQ(joined(Args(a.begin() + 2, a.end())), "-map 0:v:0 -map [aout] -c:a aac -b:a 192k");
}

TEST(X11GrabArgs, MonitorAndWindowSourcesPerEncoder) {
    RecordingConfig c;
    c.framerate = 30;
    c.capture_cursor = false;
    c.video_scale = VideoScale::r1080;
    X11GrabSource monitor{":7", false, 0, 1920, 0, 2560, 1440};
    // The grab starts at x 1920, the monitor's offset on the display. Scaling and the nv12
    // conversion share one -vf, because a second -vf would replace the first.
    EXPECT_EQ(joined(build_x11grab_args(monitor, c, H264Encoder::nvenc, {})),
              "-hide_banner -nostats -use_wallclock_as_timestamps 1 -f x11grab -draw_mouse 0 -framerate 30 "
              "-video_size 2560x1440 -grab_x 1920 -grab_y 0 -i :7 -vf scale=1920:1080,format=nv12 -c:v h264_nvenc "
              "-preset p4 -rc vbr -cq 23 -b:v 0 -forced-idr 1 -force_key_frames expr:gte(t,n_forced*2) -an "
              "-f mp4 -movflags frag_keyframe+empty_moov+default_base_moof pipe:1");

    c.capture_cursor = true;
    c.video_scale = VideoScale::source;
    // A window is found by its id, so its size stays zero and no -video_size may be passed.
    X11GrabSource window{":7", true, 4194305, 0, 0, 0, 0};
    Args w = build_x11grab_args(window, c, H264Encoder::qsv, {});
    EXPECT_EQ(after(w, "-window_id"), "4194305");
    EXPECT_EQ(after(w, "-draw_mouse"), "1");
    EXPECT_EQ(after(w, "-vf"), "format=nv12");
    // This encoder's option is spelled with an underscore, whereas the nvenc list above has
    // "-forced-idr".
    EXPECT_EQ(after(w, "-forced_idr"), "1");
    EXPECT_EQ(std::count(w.begin(), w.end(), "-pix_fmt"), 0);
    EXPECT_EQ(std::count(w.begin(), w.end(), "-video_size"), 0);
    EXPECT_EQ(std::count(w.begin(), w.end(), "-sc_threshold"), 0);
}
