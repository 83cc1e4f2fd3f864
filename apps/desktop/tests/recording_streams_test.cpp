// Live-stream file access on real captures: slices of a capture that ffmpeg is still writing add up
// to the final file, a capture set aside by the recorder is found under its new path and refused
// under the old one, and the marks are set, listed and cleared as the upload drives them.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "ipc/app.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "commands/recordings/set_aside.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "commands/recordings/library.hpp"
#include "commands/recordings/streams.hpp"
#include "core/child_process.hpp"
#include "support/sessions.hpp"

using namespace lorvek;
using namespace lorvek::commands;
using namespace lorvek::commands::capture;
using namespace lorvek::commands::record;
using lorvek::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Streams {
    TempDir dir;
    fs::path root = fs::path(dir.path()) / "rec";
    RecorderState state;
    app::PathGrants grants;
    Streams() {
        fs::create_directories(root);
        (void)state.output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });
    }
};

void fresh_sidecar(const fs::path& folder) {
    fs::create_directories(folder);
    RecordingMeta m;
    m.started_at_iso = "2026-05-01T20:00:00Z";
    ASSERT_TRUE(write_sidecar(folder, m));
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string no_longer(const fs::path& p, const std::string& video) {
    return p.string() + " is no longer the recording streamed into " + video;
}

// ffmpeg encoding a test source in real time into fragmented MP4 on its standard output, passed
// box by box into `capture` by the recorder's own writer, as a running recording does.
struct LiveCapture {
    std::optional<core::Child> child;
    std::thread writer;
    std::expected<std::uint64_t, std::string> written = 0;
    LiveCapture(const fs::path& capture, double seconds) {
        auto spawned = core::Command("ffmpeg")
                           .args({"-v", "error", "-re", "-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=30:duration=" + std::to_string(seconds), "-c:v",
                                  "libx264", "-preset", "ultrafast", "-g", "15", "-f", "mp4", "-movflags",
                                  "frag_keyframe+empty_moov+default_base_moof", "pipe:1"})
                           .std_in(core::Stdio::null)
                           .std_out(core::Stdio::pipe)
                           .std_err(core::Stdio::null)
                           .spawn();
        if (!spawned) throw std::runtime_error(spawned.error());
        child.emplace(std::move(*spawned));
        int fd = child->stdout_pipe().release();
        writer = std::thread([this, fd, capture] { written = copy_fragmented_mp4(fd, capture); });
    }
    bool running() { return !child->try_wait().has_value(); }
    void finish() {
        if (writer.joinable()) writer.join();
        child->wait();
    }
    ~LiveCapture() {
        if (child) child->kill();
        finish();
    }
};

}  // namespace

TEST(RecordingStreams, SlicesOfACaptureBeingWrittenEqualTheFinalFile) {
    Streams s;
    const fs::path session = s.root / "recording_20260501_200000";
    fresh_sidecar(session);
    const fs::path capture = session / "capture.mp4";
    ASSERT_TRUE(mark_stream(s.state, s.grants, capture.string(), "vid-1", "sess-1"));
    (void)s.state.windows_session.with([](std::optional<WindowsRecorder>& r) { r.emplace(); });
    (void)s.state.session_dir.with([&](std::optional<std::string>& d) { d = session.string(); });

    std::string streamed;
    std::size_t slices_while_running = 0;
    {
        LiveCapture live(capture, 4);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < deadline; ++round) {
            const bool running = live.running();
            auto size = stream_size(s.state, s.grants, capture.string(), "vid-1");
            ASSERT_TRUE(size) << size.error();
            if (*size && **size > streamed.size()) {
                auto slice = stream_range(s.state, s.grants, capture.string(), "vid-1", streamed.size(), 64 * 1024);
                ASSERT_TRUE(slice) << slice.error();
                streamed.append(slice->data.begin(), slice->data.end());
                if (running) ++slices_while_running;
                continue;
            }
            if (!running) break;
            std::this_thread::sleep_for(20ms);
        }
        live.finish();
        ASSERT_TRUE(live.written) << live.written.error();
        // What the writer added after the last poll.
        for (int i = 0; i < 1000; ++i) {
            auto slice = stream_range(s.state, s.grants, capture.string(), "vid-1", streamed.size(), 64 * 1024);
            ASSERT_TRUE(slice) << slice.error();
            if (slice->data.empty()) break;
            streamed.append(slice->data.begin(), slice->data.end());
        }
    }
    EXPECT_GT(slices_while_running, 3u);
    const std::string final_bytes = read_all(capture);
    ASSERT_GT(final_bytes.size(), 1000u);
    EXPECT_TRUE(streamed == final_bytes) << streamed.size() << " vs " << final_bytes.size();

    // The held recorder's folder is live, even though nobody has noticed that it ended.
    auto pending = pending_streams(s.state, s.grants, std::nullopt);
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(pending->size(), 1u);
    core::json::Value j = (*pending)[0];
    EXPECT_EQ(j.dump(), "{\"file_path\":" + core::json::Value(capture.string()).dump() +
                            ",\"video_id\":\"vid-1\",\"session_id\":\"sess-1\",\"size\":" +
                            std::to_string(final_bytes.size()) + ",\"fragmented\":true,\"live\":true}");
    (void)s.state.windows_session.with([](std::optional<WindowsRecorder>& r) { r.reset(); });
    EXPECT_FALSE(pending_streams(s.state, s.grants, std::nullopt)->at(0).live);

    // Another video's name is refused; so is a missing file, before any sidecar is read.
    EXPECT_EQ(stream_size(s.state, s.grants, capture.string(), "vid-2").error(), no_longer(capture, "vid-2"));
    EXPECT_EQ(stream_range(s.state, s.grants, capture.string(), "vid-2", 0, 10).error(), no_longer(capture, "vid-2"));
    EXPECT_EQ(stream_size(s.state, s.grants, (session / "gone.mp4").string(), "vid-1").value(), std::nullopt);
    EXPECT_TRUE(stream_range(s.state, s.grants, (session / "gone.mp4").string(), "vid-1", 0, 10)
                    .error()
                    .starts_with("Failed to open "));
}

TEST(RecordingStreams, MovedCaptureIsFollowedAndClearingRemuxesIt) {
    Streams s;
    const fs::path buffer = s.root / "buffer";
    fresh_sidecar(buffer);
    const fs::path old_capture = buffer / "capture.mp4";
    {
        LiveCapture live(old_capture, 1);
        live.finish();
        ASSERT_TRUE(live.written) << live.written.error();
    }
    ASSERT_TRUE(mark_stream(s.state, s.grants, old_capture.string(), "vid-7", "sess-7"));

    // The next buffered start sets the capture aside with its sidecar and begins a new one.
    auto kept = set_aside_previous_capture(buffer, s.root);
    ASSERT_TRUE(kept && *kept) << (kept ? "nothing kept" : kept.error());
    const fs::path moved = **kept;
    EXPECT_TRUE(is_stream_marked(moved.parent_path()));
    EXPECT_FALSE(is_stream_marked(std::nullopt));
    fresh_sidecar(buffer);
    std::ofstream(old_capture, std::ios::binary) << "new session bytes";

    EXPECT_EQ(stream_size(s.state, s.grants, old_capture.string(), "vid-7").error(), no_longer(old_capture, "vid-7"));
    EXPECT_EQ(stream_range(s.state, s.grants, old_capture.string(), "vid-7", 0, 4).error(), no_longer(old_capture, "vid-7"));
    auto pending = pending_streams(s.state, s.grants, "   ");
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].file_path, moved.string());
    EXPECT_EQ((*pending)[0].video_id, "vid-7");
    EXPECT_TRUE((*pending)[0].fragmented);
    EXPECT_EQ(stream_range(s.state, s.grants, moved.string(), "vid-7", 0, 8)->data.size(), 8u);

    // Clearing for another video changes nothing; for this one it clears and remuxes the kept
    // capture in the background into a regular MP4.
    const std::string before = read_all(moved.parent_path() / kSidecarName);
    ASSERT_TRUE(clear_stream(s.state, s.grants, moved.string(), "vid-other"));
    EXPECT_EQ(read_all(moved.parent_path() / kSidecarName), before);
    ASSERT_TRUE(clear_stream(s.state, s.grants, moved.string(), "vid-7"));
    EXPECT_FALSE(is_stream_marked(moved.parent_path()));
    EXPECT_TRUE(pending_streams(s.state, s.grants, std::nullopt)->empty());
    bool remuxed = false;
    for (const auto bound = std::chrono::steady_clock::now() + 60s; !remuxed && std::chrono::steady_clock::now() < bound;) {
        auto boxes = list_top_level_boxes(moved);
        remuxed = boxes && std::find(boxes->begin(), boxes->end(), "moof") == boxes->end() &&
                  std::find(boxes->begin(), boxes->end(), "moov") != boxes->end();
        if (!remuxed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(remuxed);
}

TEST(RecordingStreams, MarksListingAndClearingRules) {
    Streams s;
    const fs::path session = s.root / "recording_a";
    fresh_sidecar(session);
    const fs::path nested = session / "x" / "y" / "clip.mp4";
    fs::create_directories(nested.parent_path());
    std::ofstream(nested) << "not an mp4 at all";

    // Two folders down the grandparent's sidecar is found and only the name is stored; the readers
    // look only at the file's own folder.
    ASSERT_TRUE(mark_stream(s.state, s.grants, nested.string(), "v", "s"));
    EXPECT_EQ(read_sidecar(session)->stream_file_name, std::optional<std::string>("clip.mp4"));
    EXPECT_EQ(stream_size(s.state, s.grants, nested.string(), "v").error(), no_longer(nested, "v"));
    auto listed = pending_streams(s.state, s.grants, std::nullopt);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].file_path, (session / "clip.mp4").string());
    EXPECT_EQ((*listed)[0].size, std::nullopt);

    // Without a file name the folder's capture.mp4 is meant; a file that is no MP4 is not fragmented.
    const fs::path other = s.root / "recording_b";
    fresh_sidecar(other);
    std::ofstream(other / "capture.mp4") << "plain bytes";
    ASSERT_TRUE(update_sidecar(other, [](RecordingMeta& m) {
        m.stream_video_id = "v2";
        m.stream_session_id = "s2";
    }));
    // A mark without a session is not listed.
    const fs::path third = s.root / "saved" / "recording_c";
    fresh_sidecar(third);
    ASSERT_TRUE(update_sidecar(third, [](RecordingMeta& m) { m.stream_video_id = "v3"; }));
    listed = pending_streams(s.state, s.grants, std::nullopt);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].file_path, (other / "capture.mp4").string());
    EXPECT_EQ((*listed)[1].size, std::optional<std::uint64_t>(11));
    EXPECT_FALSE((*listed)[1].fragmented);
    EXPECT_TRUE(pending_streams(s.state, s.grants, (s.root / "nowhere").string())->empty());

    // Re-marking replaces; clearing without a video clears whatever is stored.
    ASSERT_TRUE(mark_stream(s.state, s.grants, (other / "capture.mp4").string(), "v9", "s9"));
    EXPECT_EQ(read_sidecar(other)->stream_video_id, std::optional<std::string>("v9"));
    ASSERT_TRUE(clear_stream(s.state, s.grants, (other / "capture.mp4").string(), std::nullopt));
    const auto cleared = read_sidecar(other);
    EXPECT_FALSE(cleared->stream_video_id || cleared->stream_session_id || cleared->stream_file_name);
    EXPECT_EQ(cleared->started_at_iso, "2026-05-01T20:00:00Z");

    const fs::path lonely = fs::path(s.dir.path()) / "a" / "b" / "c" / "d.mp4";
    fs::create_directories(lonely.parent_path());
    std::ofstream(lonely) << "x";
    (void)s.state.output_dir.with([&](std::optional<std::string>& d) { d = s.dir.path(); });
    EXPECT_EQ(mark_stream(s.state, s.grants, lonely.string(), "v", "s").error(), "No recording sidecar beside " + lonely.string());
    EXPECT_TRUE(clear_stream(s.state, s.grants, lonely.string(), std::nullopt));
    std::ofstream(s.root / "recording_b" / kSidecarName) << "{broken";
    EXPECT_EQ(mark_stream(s.state, s.grants, (other / "capture.mp4").string(), "v", "s").error(),
              "Unreadable recording sidecar at " + (other / kSidecarName).string());
}

// Sidecars above the recordings root belong to nobody's recording here: marking or clearing a file
// in the root never reads or rewrites them, whatever the depth, and a file picked outside the root has
// none. The one inside the root is still found.
TEST(RecordingStreams, SidecarsAboveTheRootAreNeverWritten) {
    Streams s;
    const fs::path above = fs::path(s.dir.path());  // the root's parent
    fresh_sidecar(above);
    RecordingMeta marked;
    marked.started_at_iso = "2026-05-01T20:00:00Z";
    marked.stream_video_id = "theirs";
    marked.stream_session_id = "theirs";
    ASSERT_TRUE(write_sidecar(above, marked));
    const std::string before = read_all(above / kSidecarName);

    struct Case {
        fs::path file;
        bool inside_sidecar;  // a sidecar of its own inside the root
    };
    const std::vector<Case> cases = {
        {s.root / "capture.mp4", false},
        {s.root / "a" / "capture.mp4", false},
        {s.root / "a" / "b" / "capture.mp4", false},
        {s.root / "in" / "capture.mp4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        fs::create_directories(c.file.parent_path());
        std::ofstream(c.file) << "x";
        if (c.inside_sidecar) fresh_sidecar(c.file.parent_path());
        auto mark = mark_stream(s.state, s.grants, c.file.string(), "v", "s");
        EXPECT_EQ(mark.has_value(), c.inside_sidecar) << (mark ? "" : mark.error());
        EXPECT_TRUE(clear_stream(s.state, s.grants, c.file.string(), std::nullopt));
        EXPECT_TRUE(clear_stream(s.state, s.grants, c.file.string(), std::string("theirs")));
        EXPECT_EQ(find_sidecar_for(c.file, s.root).has_value(), c.inside_sidecar);
        EXPECT_EQ(read_all(above / kSidecarName), before);
    }
    EXPECT_EQ(read_sidecar(s.root / "in")->stream_video_id, std::nullopt);  // marked, then cleared

    // A path that only climbs lexically out of the root is no way round it.
    EXPECT_EQ(find_sidecar_for(s.root / ".." / "capture.mp4", s.root), std::nullopt);
    EXPECT_EQ(find_sidecar_for(above / "capture.mp4", s.root), std::nullopt);
    EXPECT_EQ(read_all(above / kSidecarName), before);
}
