// Finishing a stopped capture: the cases a stop, a recovery and a folder the user may only read meet.
// Captures are ffmpeg's output copied by the recorder's own writer, so they end as the recorder
// leaves them (fragmented, no closing index, a header that says nothing of their length).
#include "commands/record/finish.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "commands/capture/mp4_stream.hpp"
#include "support/sessions.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using lorvek::commands::fragmented_mp4_seconds;
using lorvek::commands::list_top_level_boxes;
using lorvek::commands::record::finish_capture_now;
using lorvek::commands::record::FinishKind;

namespace {

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The movie header's length in seconds (duration over time scale), read as a player reads it.
double header_seconds(const std::string& path) {
    const std::string b = read_bytes(path);
    const auto at = b.find("mvhd");
    if (at == std::string::npos || at + 24 > b.size()) return -1;
    auto u32 = [&](std::size_t i) {
        return (std::uint32_t(std::uint8_t(b[i])) << 24) | (std::uint32_t(std::uint8_t(b[i + 1])) << 16) |
               (std::uint32_t(std::uint8_t(b[i + 2])) << 8) | std::uint32_t(std::uint8_t(b[i + 3]));
    };
    if (b[at + 4] != 0) return -2;  // a version 1 header is not what ffmpeg writes for these
    const double timescale = u32(at + 16), duration = u32(at + 20);
    return timescale > 0 ? duration / timescale : -1;
}

double ffprobe_seconds(const std::string& path) {
    return std::stod(lorvek::testing::run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 'file:" + path + "'"));
}

bool has_box(const std::string& path, const std::string& type) {
    auto boxes = list_top_level_boxes(path);
    return boxes && std::find(boxes->begin(), boxes->end(), type) != boxes->end();
}

}  // namespace

TEST(FinishCapture, RewritesAStoppedCaptureWithItsLengthOrLeavesItAsItWas) {
    lorvek::testing::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the unprivileged case walks in here
    const std::string capture = dir.path() + "/capture.mp4";
    {
        FILE* ffmpeg = popen("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                             "-t 3.5 -c:v libx264 -preset ultrafast -force_key_frames 'expr:gte(t,n_forced*1)' -c:a aac -f mp4 "
                             "-movflags frag_keyframe+empty_moov+default_base_moof pipe:1",
                             "r");
        ASSERT_NE(ffmpeg, nullptr);
        auto copied = lorvek::commands::copy_fragmented_mp4(dup(fileno(ffmpeg)), capture);
        ASSERT_EQ(pclose(ffmpeg), 0);
        ASSERT_TRUE(copied.has_value()) << copied.error();
    }
    ASSERT_EQ(header_seconds(capture), 0.0) << "ffmpeg's fragmented header already carries a length";
    const double whole = *fragmented_mp4_seconds(capture);
    ASSERT_NEAR(whole, 3.5, 0.1);
    auto boxes = list_top_level_boxes(capture);
    ASSERT_TRUE(boxes.has_value());
    // Offsets of the top-level boxes, to cut files where a box begins or inside one.
    std::vector<std::uint64_t> offsets;
    {
        const std::string b = read_bytes(capture);
        for (std::uint64_t off = 0; off + 8 <= b.size();) {
            offsets.push_back(off);
            off += (std::uint64_t(std::uint8_t(b[off])) << 24) | (std::uint64_t(std::uint8_t(b[off + 1])) << 16) |
                   (std::uint64_t(std::uint8_t(b[off + 2])) << 8) | std::uint64_t(std::uint8_t(b[off + 3]));
        }
    }
    ASSERT_GE(offsets.size(), 8u);  // ftyp, moov, then at least three fragments

    auto copy_as = [&](const std::string& path) {
        fs::copy_file(capture, path, fs::copy_options::overwrite_existing);
        return path;
    };
    struct Case {
        const char* name;
        std::function<std::string()> make;  // the file to finish
        std::optional<FinishKind> kind;     // none: an error is the answer
        std::string error;                  // part of it
        double length = 0;                  // the finished file's, as its header and ffprobe read it
        bool unprivileged = false;
    };
    std::vector<Case> cases = {
        {"normal stop", [&] { return copy_as(dir.path() + "/stop.mp4"); }, FinishKind::finished, "", whole},
        {"last fragment cut short",
         [&] {
             // Cut inside the last media box: the fragments before it keep their length.
             const std::string path = copy_as(dir.path() + "/cut.mp4");
             fs::resize_file(path, offsets.back() + 100);
             return path;
         },
         FinishKind::finished, "", *fragmented_mp4_seconds([&] {
             const std::string path = copy_as(dir.path() + "/cut-measure.mp4");
             fs::resize_file(path, offsets.back() + 100);
             return path;
         }())},
        {"no fragment",
         [&] {
             const std::string path = copy_as(dir.path() + "/empty.mp4");
             fs::resize_file(path, offsets[2]);
             return path;
         },
         FinishKind::no_fragment},
        {"not MP4",
         [&] {
             const std::string path = dir.path() + "/notes.mp4";
             std::ofstream(path) << "not a movie at all, however long this text runs on";
             return path;
         },
         std::nullopt, "is not an MP4 file"},
        {"read-only folder",
         [&] {
             const std::string folder = dir.path() + "/shared";
             fs::create_directory(folder);
             copy_as(folder + "/capture.mp4");
             EXPECT_EQ(chmod((folder + "/capture.mp4").c_str(), 0644), 0);
             EXPECT_EQ(chmod(folder.c_str(), 0555), 0);
             return folder + "/capture.mp4";
         },
         std::nullopt, "Permission denied", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        const std::string before = read_bytes(path);
        std::optional<std::expected<lorvek::commands::record::FinishOutcome, std::string>> got;
        if (c.unprivileged) {
            const std::string outcome = lorvek::testing::run_unprivileged([&] {
                auto r = finish_capture_now(path);
                return r ? std::string("finished in a folder it may not write") : "error: " + r.error();
            });
            ASSERT_TRUE(outcome.starts_with("error: ")) << outcome;
            got = std::unexpected(outcome.substr(7));
        } else {
            got = finish_capture_now(path);
        }
        const auto left = std::count_if(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator(),
                                        [](const fs::directory_entry& e) { return e.path().filename().string().starts_with("."); });
        EXPECT_EQ(left, 0) << "a temporary file was left behind";
        if (!c.kind) {
            ASSERT_FALSE(got->has_value());
            EXPECT_NE(got->error().find(c.error), std::string::npos) << got->error();
            EXPECT_EQ(read_bytes(path), before) << "a failure leaves the file as it was";
            continue;
        }
        ASSERT_TRUE(got->has_value()) << got->error();
        EXPECT_EQ((*got)->kind, *c.kind);
        if (*c.kind != FinishKind::finished) {
            EXPECT_EQ(read_bytes(path), before) << "nothing to finish, nothing written";
            continue;
        }
        // A plain MP4 whose header says how long it is, as long as its whole fragments were.
        EXPECT_FALSE(has_box(path, "moof"));
        EXPECT_NEAR(header_seconds(path), c.length, 0.05);
        EXPECT_NEAR(ffprobe_seconds(path), c.length, 0.05);
        ASSERT_TRUE((*got)->seconds.has_value());
        EXPECT_NEAR(*(*got)->seconds, c.length, 0.05);
        // Finishing it again finds nothing to do.
        const std::string finished = read_bytes(path);
        auto again = finish_capture_now(path);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->kind, FinishKind::not_fragmented);
        EXPECT_EQ(read_bytes(path), finished);
    }
}
