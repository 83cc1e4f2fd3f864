#include "commands/capture/mp4_stream.hpp"
#include "commands/tools/media_tools.hpp"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/sessions.hpp"

using lorvek::commands::capture::copy_fragmented_mp4;
using lorvek::commands::capture::fragmented_mp4_seconds;
using lorvek::commands::capture::list_top_level_boxes;
using lorvek::commands::capture::Mp4BoxFilter;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes box(const std::string& type, std::size_t payload, std::uint8_t fill = 0xAB) {
    std::size_t len = payload + 8;
    Bytes b = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    b.insert(b.end(), type.begin(), type.end());
    b.insert(b.end(), payload, fill);
    return b;
}

Bytes large_box(const std::string& type, std::uint64_t declared, std::size_t actual_payload) {
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), type.begin(), type.end());
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    b.insert(b.end(), actual_payload, 0x11);
    return b;
}

Bytes header_only(std::uint32_t size, const std::string& type) {
    return {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
            static_cast<std::uint8_t>(type[0]), static_cast<std::uint8_t>(type[1]),
            static_cast<std::uint8_t>(type[2]), static_cast<std::uint8_t>(type[3])};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kFtyp = box("ftyp", 16), kMoov = box("moov", 40), kMoof = box("moof", 24), kMdat = box("mdat", 300);

}  // namespace

// What a whole stream passes, pushed at once and one byte at a time (the same boxes either way).
TEST(Mp4BoxFilter, PassesWholeBoxesOnlyAndStopsOnDamage) {
    struct Case {
        const char* name;
        Bytes stream;
        Bytes passed;
        bool stopped;
    };
    Bytes fragmented = cat({kFtyp, kMoov, kMoof, kMdat, kMoof, kMdat});
    std::vector<Case> cases = {
        {"fragmented capture", fragmented, fragmented, false},
        {"mfra after a fragment", cat({fragmented, box("mfra", 8), kMoof}), fragmented, true},
        {"moov after a fragment", cat({kFtyp, kMoov, kMoof, kMdat, kMoov}), cat({kFtyp, kMoov, kMoof, kMdat}), true},
        {"plain mp4", cat({kFtyp, kMoov, kMdat}), cat({kFtyp, kMoov, kMdat}), false},
        {"largesize 24", cat({kFtyp, large_box("mdat", 24, 8)}), cat({kFtyp, large_box("mdat", 24, 8)}), false},
        {"largesize below its header", cat({kFtyp, large_box("mdat", 12, 0)}), kFtyp, true},
        {"size 7", cat({kFtyp, header_only(7, "free")}), kFtyp, true},
        {"size 0", cat({kFtyp, header_only(0, "mdat"), Bytes(32, 0)}), kFtyp, true},
        {"hyphen in the type", cat({kFtyp, box("mo-f", 4), kMdat}), kFtyp, true},
        {"blank in the type passes", cat({box("ab c", 4)}), box("ab c", 4), false},
        {"truncated last box", cat({kFtyp, kMoof, Bytes(kMdat.begin(), kMdat.end() - 1)}), cat({kFtyp, kMoof}), false},
        {"above 1 GiB", cat({kFtyp, large_box("mdat", 1073741825, 0)}), kFtyp, true},
    };
    for (const auto& c : cases) {
        Mp4BoxFilter whole;
        EXPECT_EQ(whole.push(c.stream), c.passed) << c.name;
        EXPECT_EQ(whole.stopped(), c.stopped) << c.name;
        EXPECT_EQ(whole.stopped_at_index(), std::string(c.name) == "mfra after a fragment") << c.name;

        Mp4BoxFilter bytewise;
        Bytes got;
        for (std::uint8_t b : c.stream) {
            Bytes out = bytewise.push(std::span<const std::uint8_t>(&b, 1));
            got.insert(got.end(), out.begin(), out.end());
        }
        EXPECT_EQ(got, c.passed) << c.name << " (one byte per push)";
        EXPECT_EQ(bytewise.stopped(), c.stopped) << c.name << " (one byte per push)";
    }
}

TEST(Mp4BoxFilter, ReturnsEachBoxFromThePushThatCompletesIt) {
    Mp4BoxFilter f;
    Bytes half(kMdat.begin(), kMdat.begin() + 100);
    EXPECT_EQ(f.push(cat({kMoof, half})), kMoof);
    EXPECT_EQ(f.pending_bytes(), 100u);
    EXPECT_EQ(f.push(Bytes(kMdat.begin() + 100, kMdat.end())), kMdat);
    EXPECT_EQ(f.pending_bytes(), 0u);
    EXPECT_TRUE(f.seen_moof());
    // Once stopped, nothing more passes, even whole boxes.
    EXPECT_TRUE(f.push(box("moov", 0)).empty());
    EXPECT_TRUE(f.stopped());
    EXPECT_NE(f.stop_reason().find("moov"), std::string::npos);
    EXPECT_FALSE(f.stopped_at_index());
    EXPECT_TRUE(f.push(kMoof).empty());
}

TEST(Mp4BoxFilter, OneGibIsTheLargestBoxItWaitsFor) {
    // Judged from the header alone, so the test need not hold a whole gibibyte: at exactly 1 GiB the
    // filter keeps waiting for the box, one byte more stops it.
    Mp4BoxFilter at_limit;
    EXPECT_TRUE(at_limit.push(cat({large_box("mdat", 1073741824, 4096)})).empty());
    EXPECT_FALSE(at_limit.stopped());
    EXPECT_EQ(at_limit.pending_bytes(), 16u + 4096u);

    Mp4BoxFilter above;
    EXPECT_EQ(above.push(cat({kFtyp, large_box("mdat", 1073741825, 4096)})), kFtyp);
    EXPECT_TRUE(above.stopped());
    EXPECT_EQ(above.pending_bytes(), 0u);
}

TEST(CopyFragmentedMp4, WritesWholeBoxesAndCreatesTheFileAtTheFirstBox) {
    lorvek::testing::TempDir dir;
    const std::string path = dir.path() + "/capture.mp4";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Bytes stream = cat({kFtyp, kMoov, kMoof, kMdat, box("mfra", 4), kMoof});
    std::string stopped_reason;
    std::thread feeder([&] {
        // The first write holds only part of the first box: no file yet.
        ASSERT_EQ(write(fds[1], stream.data(), 5), 5);
        // Judged once the copy has read those bytes (the pipe is empty again), and a moment later, in
        // which a copy that made the file too early would have made it.
        int left = 5;
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             left > 0 && std::chrono::steady_clock::now() < bound;) {
            if (ioctl(fds[0], FIONREAD, &left) != 0) break;
            if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(left, 0) << "the copy never read the first bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(std::filesystem::exists(path));
        ASSERT_EQ(write(fds[1], stream.data() + 5, stream.size() - 5), static_cast<ssize_t>(stream.size() - 5));
        // After the filter stopped, the copy still drains the pipe.
        Bytes more(1 << 20, 0x55);
        EXPECT_EQ(write(fds[1], more.data(), more.size()), static_cast<ssize_t>(more.size()));
        close(fds[1]);
    });
    auto written = copy_fragmented_mp4(fds[0], path, {[&](const std::string& r) { stopped_reason = r; }});
    feeder.join();
    ASSERT_TRUE(written.has_value()) << written.error();
    Bytes expected = cat({kFtyp, kMoov, kMoof, kMdat});
    EXPECT_EQ(*written, expected.size());
    EXPECT_EQ(std::filesystem::file_size(path), expected.size());
    // The closing index of a finished stream is its expected end: no damage is reported.
    EXPECT_TRUE(stopped_reason.empty()) << stopped_reason;
    auto types = list_top_level_boxes(path);
    ASSERT_TRUE(types.has_value());
    EXPECT_EQ(*types, (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
}

TEST(CopyFragmentedMp4, NoWholeBoxLeavesNoFileAndUncreatableFileIsAnError) {
    lorvek::testing::TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], kFtyp.data(), 10), 10);
    close(fds[1]);
    auto none = copy_fragmented_mp4(fds[0], dir.path() + "/capture.mp4");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/capture.mp4"));

    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], kFtyp.data(), kFtyp.size()), static_cast<ssize_t>(kFtyp.size()));
    close(fds[1]);
    auto failed = copy_fragmented_mp4(fds[0], dir.path() + "/missing-folder/capture.mp4");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("could not create"), std::string::npos) << failed.error();

    // A session folder swapped for a link, or a link at the capture's name: the capture is not
    // written through it, and the file the link points to keeps its bytes.
    namespace fs = std::filesystem;
    const fs::path outside = fs::path(dir.path()) / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "capture.mp4") << "their video";
    fs::create_directory_symlink(outside, fs::path(dir.path()) / "recording_1");
    fs::create_directories(fs::path(dir.path()) / "recording_2");
    fs::create_symlink(outside / "capture.mp4", fs::path(dir.path()) / "recording_2" / "capture.mp4");
    for (const char* through : {"/recording_1/capture.mp4", "/recording_2/capture.mp4"}) {
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], kFtyp.data(), kFtyp.size()), static_cast<ssize_t>(kFtyp.size()));
        close(fds[1]);
        auto refused = copy_fragmented_mp4(fds[0], dir.path() + through);
        ASSERT_FALSE(refused.has_value()) << through;
        EXPECT_NE(refused.error().find("could not create"), std::string::npos) << refused.error();
    }
    std::ifstream in(outside / "capture.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "their video");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST(ListTopLevelBoxes, WalksHeadersLikeAReader) {
    lorvek::testing::TempDir dir;
    auto write_file = [&](const std::string& name, const Bytes& bytes) {
        std::string p = dir.path() + "/" + name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        return p;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> types;
    };
    std::vector<Case> cases = {
        {"fragmented", cat({kFtyp, kMoov, kMoof, kMdat}), {"ftyp", "moov", "moof", "mdat"}},
        {"last box size 0 runs to the end", cat({kFtyp, header_only(0, "mdat"), Bytes(50, 1)}), {"ftyp", "mdat"}},
        {"last box runs past the end", cat({kFtyp, Bytes(kMdat.begin(), kMdat.begin() + 20)}), {"ftyp", "mdat"}},
        {"size 7 ends the walk", cat({kFtyp, header_only(7, "free"), kMoov}), {"ftyp"}},
        {"bad type ends the walk", cat({kFtyp, box("a-b ", 0), kMoov}), {"ftyp"}},
        {"largesize", cat({large_box("mdat", 40, 24), kMoof}), {"mdat", "moof"}},
        {"shorter than a header", Bytes(7, 0), {}},
    };
    for (const auto& c : cases) {
        auto got = list_top_level_boxes(write_file("f.mp4", c.bytes));
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.types) << c.name;
    }
    EXPECT_FALSE(list_top_level_boxes(dir.path() + "/absent.mp4").has_value());
}

// The media length read from a capture's own fragments, against ffprobe on real ffmpeg output written
// the way the recorder writes it (fragments at keyframes, one a second here).
TEST(FragmentedMp4Seconds, MatchesFfprobeOnRealCapturesAndCountsOnlyWholeFragments) {
    lorvek::testing::TempDir dir;
    auto make = [&](const std::string& name, const std::string& inputs) {
        const std::string path = dir.path() + "/" + name;
        lorvek::testing::run_capture("ffmpeg -v error -y " + inputs +
                                     " -c:v libx264 -preset ultrafast -force_key_frames 'expr:gte(t,n_forced*1)' -c:a aac "
                                     "-f mp4 -movflags frag_keyframe+empty_moov+default_base_moof '" + path + "'");
        return path;
    };
    auto probe = [](const std::string& path) {
        return std::stod(lorvek::testing::run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'"));
    };
    const std::string video = make("video.mp4", "-f lavfi -i testsrc=size=160x120:rate=30 -t 3.5");
    const std::string both =
        make("both.mp4", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2.2");
    for (const auto& path : {video, both}) {
        auto seconds = fragmented_mp4_seconds(path);
        ASSERT_TRUE(seconds.has_value()) << path;
        EXPECT_NEAR(*seconds, probe(path), 0.1) << path;
    }
    EXPECT_NEAR(*fragmented_mp4_seconds(video), 3.5, 0.1);

    // A fragment whose media box never reached the disk does not count: cut the file where its last
    // media box begins (a box boundary, as a writer stopped there leaves it).
    auto boxes = list_top_level_boxes(video);
    ASSERT_TRUE(boxes.has_value());
    // Writing a file, ffmpeg closes it with an index after the last media box (the recorder drops it).
    const auto last_mdat = std::find(boxes->rbegin(), boxes->rend(), "mdat");
    ASSERT_NE(last_mdat, boxes->rend());
    const std::size_t before_last_mdat = static_cast<std::size_t>(boxes->rend() - last_mdat) - 1;
    auto cut_after = [&](const std::string& name, std::size_t kept_boxes) {
        const std::string path = dir.path() + "/" + name;
        std::filesystem::copy_file(video, path);
        int fd = open(path.c_str(), O_RDONLY);
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < kept_boxes; ++i) {
            std::uint8_t head[8];
            EXPECT_EQ(pread(fd, head, 8, static_cast<off_t>(offset)), 8);
            offset += (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) | (std::uint64_t{head[2]} << 8) | head[3];
        }
        close(fd);
        std::filesystem::resize_file(path, offset);
        return path;
    };
    auto shorter = fragmented_mp4_seconds(cut_after("cut.mp4", before_last_mdat));
    ASSERT_TRUE(shorter.has_value());
    EXPECT_NEAR(*shorter, 3.0, 0.1);

    // Nothing to read: no file, not an MP4, the header boxes with no fragment, a folder.
    const std::string text = dir.path() + "/notes.mp4";
    std::ofstream(text) << "not a movie at all";
    const std::string header_only_file = cut_after("header.mp4", 2);
    ASSERT_EQ(*list_top_level_boxes(header_only_file), (std::vector<std::string>{"ftyp", "moov"}));
    for (const auto& path : {dir.path() + "/missing.mp4", text, header_only_file, dir.path()})
        EXPECT_FALSE(fragmented_mp4_seconds(path).has_value()) << path;
}

// A clip as a buffer save cuts it (the last seconds of a fragmented capture, stream-copied into a
// plain file): its length is read from its movie header as ffprobe reports it; a fragmented file or
// one with no header gives none.
TEST(MovieSeconds, MatchesFfprobeOnACutClipAndKnowsNoneElse) {
    using lorvek::commands::capture::movie_seconds;
    lorvek::testing::TempDir dir;
    const std::string capture = dir.path() + "/capture.mp4", clip = dir.path() + "/clip.mp4";
    lorvek::testing::run_capture("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -preset ultrafast "
                                 "-force_key_frames 'expr:gte(t,n_forced*1)' -c:a aac -f mp4 "
                                 "-movflags frag_keyframe+empty_moov+default_base_moof '" + capture + "'");
    std::string cut = "ffmpeg";
    for (const auto& a : lorvek::commands::tools::cut_last_seconds_args(capture, 2, clip)) cut += " '" + a + "'";
    lorvek::testing::run_capture(cut);
    const double probed = std::stod(lorvek::testing::run_capture(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 'file:" + clip + "'"));
    auto seconds = movie_seconds(clip);
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds, probed, 0.05);
    const std::string text = dir.path() + "/notes.mp4";
    std::ofstream(text) << "not a movie at all";
    for (const auto& path : {capture, text, dir.path() + "/missing.mp4", dir.path()})
        EXPECT_FALSE(movie_seconds(path).has_value()) << path;
}

// A write that finds the disk full mid-fragment: the capture is cut back to its last whole
// fragment, so what was captured still decodes to its end. (A file-size limit stands in for the full
// disk: the write fails part-way just the same.)
TEST(CopyFragmentedMp4, AFailedWriteLeavesOnlyWholeFragments) {
    lorvek::testing::TempDir dir;
    const std::string path = dir.path() + "/capture.mp4";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024 * 1024, 1024 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        FILE* ffmpeg = popen("ffmpeg -v quiet -f lavfi -i testsrc=size=160x120:rate=25 -t 120 -c:v libx264 -preset ultrafast "
                             "-force_key_frames 'expr:gte(t,n_forced*0.5)' -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof pipe:1",
                             "r");
        if (!ffmpeg) _exit(2);
        auto copied = copy_fragmented_mp4(dup(fileno(ffmpeg)), path);
        pclose(ffmpeg);
        _exit(!copied && copied.error().find("could not write") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy did not fail on its write";
    const auto size = std::filesystem::file_size(path);
    EXPECT_LT(size, 1024u * 1024);
    auto boxes = lorvek::commands::capture::list_top_level_boxes(path);
    ASSERT_TRUE(boxes.has_value());
    ASSERT_GE(boxes->size(), 4u);
    EXPECT_EQ(boxes->back(), "mdat") << "a fragment's header was left without its media";
    EXPECT_EQ(lorvek::testing::run_capture("ffmpeg -v error -i 'file:" + path + "' -f null - 2>&1"), "");
}
