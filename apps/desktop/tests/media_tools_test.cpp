// Clip cuts and duration probes with the real ffmpeg and ffprobe, and the generic tool runner.
#include "commands/tools/media_tools.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/sessions.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::tools;
using lorvek::testing::run_capture;
using lorvek::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A 10 s fragmented capture like the recorder writes, made from a test source.
std::string make_capture(const TempDir& dir) {
    std::string file = dir.path() + "/capture.mp4";
    // A keyframe is forced at each whole second and frag_keyframe opens a fragment there, so a cut
    // that copies the stream has one possible start per second. The path sits in single quotes for
    // the shell, so it must not hold one itself.
    run_capture("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=30:duration=10 -c:v libx264 -preset "
                "ultrafast -force_key_frames 'expr:gte(t,n_forced*1)' -f mp4 -movflags "
                "frag_keyframe+empty_moov+default_base_moof '" + file + "'");
    return file;
}

}  // namespace

TEST(MediaTools, CutOfTheLastThreeSecondsAndItsDuration) {
    TempDir dir;
    std::string capture = make_capture(dir);
    auto full = probe_duration_seconds(capture);
    ASSERT_TRUE(full.has_value());
    EXPECT_NEAR(*full, 10.0, 0.2);

    std::string clip = dir.path() + "/clip.mp4";
    auto cut = cut_last_seconds(capture, 3, clip);
    ASSERT_TRUE(cut.has_value()) << cut.error();
    auto clip_len = probe_duration_seconds(clip);
    ASSERT_TRUE(clip_len.has_value());
    // The wide tolerance covers a cut that starts at a keyframe: with one keyframe a second, a 3 s
    // request can give a clip nearly a second longer.
    EXPECT_NEAR(*clip_len, 3.0, 1.1);
    // Nothing but the clip is left in the folder: the temporary name was renamed away.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // directory_iterator gives entries in no set order, so the names are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"capture.mp4", "clip.mp4"}));
}

TEST(MediaTools, FailedCutKeepsAnEarlierFileAndReportsFfmpegsLines) {
    TempDir dir;
    std::string out = dir.path() + "/clip.mp4";
    { std::ofstream(out) << "earlier clip"; }
    auto cut = cut_last_seconds(dir.path() + "/missing.mp4", 3, out);
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().starts_with("ffmpeg exited exit code: 1: ")) << cut.error();
    EXPECT_NE(cut.error().find("missing.mp4"), std::string::npos) << cut.error();
    std::ifstream in(out);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "earlier clip");
    // One entry means the failed cut left no partial output beside the earlier clip.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(probe_duration_seconds(dir.path() + "/missing.mp4").has_value());
    // Here the file exists but holds plain text, so the probe must give no value for unreadable
    // media as well as for a missing file.
    EXPECT_FALSE(probe_duration_seconds(out).has_value());
}

TEST(MediaTools, CommandLinesPassAbsoluteFilePaths) {
    // Zero seconds is raised to one, giving -sseof -1. The output name starts with a hyphen, which
    // ffmpeg would take for an option without the file: prefix and absolute path.
    auto args = cut_last_seconds_args("rel/in.mp4", 0, "-out.mp4");
    // Gives the argument after the key, so the key must be present and must not come last.
    auto at = [&](const std::string& key) { return *(std::find(args.begin(), args.end(), key) + 1); };
    EXPECT_EQ(at("-sseof"), "-1");
    EXPECT_EQ(at("-i"), "file:" + (fs::current_path() / "rel/in.mp4").string());
    EXPECT_EQ(args.back(), "file:" + (fs::current_path() / "-out.mp4").string());
    // Index 5 is the value of -sseof; an argument added ahead of it shifts this position.
    EXPECT_EQ(cut_last_seconds_args("/a.mp4", 30, "/b.mp4")[5], "-30");
    EXPECT_EQ(probe_duration_args("/x y.mp4").back(), "file:/x y.mp4");
}

TEST(MediaTools, ToolRunnerResults) {
    struct Case {
        std::string script;
        bool ok;
        std::string text;
    };
    // Success returns stdout untouched, blanks and newline included. Failure reports trimmed
    // stderr, then trimmed stdout if stderr is empty, and the exit status or signal only when both
    // are.
    std::vector<Case> cases = {
        {"printf '  out\\n'", true, "  out\n"},
        {"echo oops >&2; exit 3", false, "sh failed: oops"},
        {"echo '  only stdout  '; exit 1", false, "sh failed: only stdout"},
        {"exit 2", false, "sh exited with status exit code: 2"},
        {"kill -9 $$", false, "sh exited with status killed by signal 9"},
    };
    for (const auto& c : cases) {
        auto r = run_tool_capture_output("sh", {"-c", c.script});
        // Must stop the test on a mismatch, because the next line reads the value or the error
        // according to c.ok.
        ASSERT_EQ(r.has_value(), c.ok) << c.script;
        EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.script;
    }
    auto missing = run_tool_capture_output("lorvek-no-such-tool", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Failed to run lorvek-no-such-tool: ")) << missing.error();
    // A negative code is shown as its 32-bit two's complement in hex: 4294967296 - 5 = 4294967291
    // = 0xfffffffb.
    EXPECT_EQ(exit_code_text({std::optional<int>(-5), std::nullopt}), "exit code: 0xfffffffb");
}
