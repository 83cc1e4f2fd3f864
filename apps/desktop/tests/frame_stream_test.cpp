// The pump's stream into ffmpeg, read by ffmpeg itself: the frames' size and layout as the header
// says, each frame at the time it was stamped however unevenly they come, and the last one lasting
// one slot, so the file ends a slot after its last frame.
#include "commands/capture/frame_stream.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/sessions.hpp"

using namespace lorvek::commands::capture;
using lorvek::testing::run_capture;
using lorvek::testing::TempDir;

TEST(FrameStream, FfmpegReadsEachFrameAtItsStampInBothLayouts) {
    constexpr std::uint32_t kWidth = 64, kHeight = 48, kRate = 30;
    // A run at the rate, a gap of most of a second (slots ffmpeg was too slow for), then on again.
    const std::vector<std::uint64_t> stamps = {0, 33'333, 66'667, 1'000'000, 1'033'333, 1'966'667};
    for (PipeLayout layout : {PipeLayout::yuv420p, PipeLayout::nv12}) {
        SCOPED_TRACE(std::string(pipe_layout_name(layout)));
        TempDir dir;
        const std::string in = dir.path() + "/in.mkv", out = dir.path() + "/out.mp4";
        const std::size_t frame_bytes = pipe_frame_bytes(kWidth, kHeight);
        {
            std::ofstream f(in, std::ios::binary);
            const auto header = frame_stream_header(kWidth, kHeight, layout, kRate);
            f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
            for (std::size_t i = 0; i < stamps.size(); ++i) {
                const auto block = frame_block_header(stamps[i], frame_bytes);
                f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
                // Dark, then light from the frame after the gap: the luma plane tells them apart.
                std::vector<std::uint8_t> frame(frame_bytes, 128);
                std::fill_n(frame.begin(), kWidth * kHeight, static_cast<std::uint8_t>(i < 3 ? 30 : 220));
                f.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
            }
        }
        // Through a pipe, as the recorder hands it over, and with the recorder's own timing options.
        run_capture("cat '" + in + "' | ffmpeg -v error -f matroska -i - -c:v libx264 -preset ultrafast "
                    "-fps_mode:v passthrough -f mp4 -y '" + out + "' 2>&1");
        const auto probe = nlohmann::json::parse(run_capture(
            "ffprobe -v error -select_streams v:0 -show_entries stream=width,height:frame=pts_time:format=duration "
            "-of json '" + out + "'"));
        ASSERT_EQ(probe["frames"].size(), stamps.size()) << probe.dump();
        for (std::size_t i = 0; i < stamps.size(); ++i)
            EXPECT_NEAR(std::stod(probe["frames"][i]["pts_time"].get<std::string>()), stamps[i] / 1e6, 0.001) << i;
        EXPECT_EQ(probe["streams"][0]["width"], kWidth);
        EXPECT_EQ(probe["streams"][0]["height"], kHeight);
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), stamps.back() / 1e6 + 1.0 / kRate, 0.002);
        // The light picture first shows where it was stamped, not a frame sooner or later.
        const std::string levels = run_capture("ffmpeg -v error -i '" + out + "' -vf scale=1:1,format=gray -fps_mode passthrough -f rawvideo - ");
        ASSERT_EQ(levels.size(), stamps.size());
        for (std::size_t i = 0; i < stamps.size(); ++i)
            EXPECT_EQ(static_cast<unsigned char>(levels[i]) > 128, i >= 3) << i << ": " << int(static_cast<unsigned char>(levels[i]));
    }
}
