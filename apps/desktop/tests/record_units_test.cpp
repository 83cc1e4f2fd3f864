// Recording control without a recorder: the sidecar file form and its strict reader, the start
// argument, the timeline line and its rotation, session-folder listings, the failure summary, the
// region geometry, clip names and the private fallback root.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

#include "app/path_grants.hpp"
#include "commands/capture/capture_args.hpp"
#include "commands/tools/media_tools.hpp"
#include "commands/recordings/recordings_root.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/recordings/media_commands.hpp"
#include "commands/record/save_buffer.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/set_aside.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "commands/recordings/timeline.hpp"
#include "core/files.hpp"
#include "core/time_text.hpp"
#include "support/env.hpp"
#include "support/waits.hpp"
#include "support/sessions.hpp"
#include "support/unprivileged.hpp"
#include "support/test_records.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::capture;
using namespace lorvek::commands::tools;
using namespace lorvek::commands::record;
using lorvek::testing::ScopedEnv;
using lorvek::testing::TempDir;
namespace fs = std::filesystem;
using Json = lorvek::core::json::Value;

namespace {

// A failed read comes back as an empty string, so a missing file and an empty one look the same
// here. Where that difference matters, the tests ask fs::exists as well.
std::string slurp_file(const fs::path& p) {
    auto text = lorvek::core::files::read_all(p);
    return text ? *text : std::string();
}

// Creates or truncates the file, in binary mode so the bytes land exactly as given. The parent
// folder must already exist and a failed write is not reported. The stream is a temporary that
// closes at the end of the statement, so the content can be read or resized right after the call.
void put_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Plants the text as a sidecar in a folder of its own and reads it back through the real reader,
// so no case can see what another one left.
std::optional<RecordingMeta> read_text(const std::string& text) {
    TempDir dir;
    put_file(sidecar_path(dir.path()), text);
    return read_sidecar(dir.path());
}

}  // namespace

// Compares the file byte for byte: two-space indentation, a fixed member order and no newline
// after the closing brace. Optional members that were not set are left out, while the two counters
// are written even when they are 0.
TEST(Sidecar, FirstSidecarHoldsSixMembersInOrderAndReadsBack) {
    TempDir dir;
    RecordingMeta m;
    m.started_at_iso = "2026-03-01T20:15:07.250+00:00";
    m.backend = "wgc:windows";
    m.started_at_mono_ms = 1234;
    m.started_at_mono_basis = "instant";
    ASSERT_TRUE(write_sidecar(dir.path(), m));
    EXPECT_EQ(slurp_file(sidecar_path(dir.path())),
              "{\n  \"started_at_iso\": \"2026-03-01T20:15:07.250+00:00\",\n  \"backend\": \"wgc:windows\",\n"
              "  \"segment_count\": 0,\n  \"clips_saved\": 0,\n  \"started_at_mono_ms\": 1234,\n"
              "  \"started_at_mono_basis\": \"instant\"\n}");
    // The whole record is compared, so members missing from the file must come back unset and not
    // as some default value.
    EXPECT_EQ(read_sidecar(dir.path()), m);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The awkward values are deliberate: a negative segment index, and a zone name with non-ASCII
// letters, quotes and a newline that has to survive JSON escaping in both directions.
TEST(Sidecar, FullRecordRoundTripsAndKeepsWholeDurationsAsFloats) {
    TempDir dir;
    RecordingMeta m;
    m.started_at_iso = "";
    m.ended_at_iso = "b";
    m.duration_secs = 30.0;
    m.segment_count = 1;
    m.combat_started_at_utc = "2026-01-01T00:00:00.000Z";
    m.zone_name = "Été \"quoted\"\n";
    m.segment_index = -1;
    m.clips_saved = 3;
    m.stream_video_id = "v";
    ASSERT_TRUE(write_sidecar(dir.path(), m));
    // The search includes the comma, so a duration written as 30 would fail. A whole number of
    // seconds keeps its fraction in the file, although the reader takes the integer form too.
    EXPECT_NE(slurp_file(sidecar_path(dir.path())).find("\"duration_secs\": 30.0,"), std::string::npos);
    EXPECT_EQ(read_sidecar(dir.path()), m);
}

// The start text is the one required member and must be a string. Unknown members are skipped, and
// null is taken for an optional member but not for a counter. Counters refuse 1.0 and "1", and
// 2147483648 is one more than a 32-bit signed index can hold. A repeated member, a byte order mark
// and text after the closing brace each spoil the file, while a final newline does not. An array
// is read by position.
TEST(Sidecar, ReaderRules) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"started_at_iso":"a"})", true},
        {"{\"started_at_iso\":\"a\"}\n", true},
        {R"({"started_at_iso":"a","unknown":[1,{"x":null}]})", true},
        {R"({"started_at_iso":"a","duration_secs":30})", true},
        {R"({"started_at_iso":"a","segment_index":-1})", true},
        {R"({"started_at_iso":"a","ended_at_iso":null})", true},
        {R"(["a",null,2.5,"wgc:windows"])", true},
        {R"({"backend":"x"})", false},
        {R"({"started_at_iso":null})", false},
        {R"({"started_at_iso":"a","started_at_iso":"a"})", false},
        {R"({"started_at_iso":"a","segment_index":2147483648})", false},
        {R"({"started_at_iso":"a","clips_saved":1.0})", false},
        {R"({"started_at_iso":"a","clips_saved":null})", false},
        {R"({"started_at_iso":"a","segment_count":"1"})", false},
        {R"({"started_at_iso":5})", false},
        {"{\"started_at_iso\":\"a\"} x", false},
        {"\xEF\xBB\xBF{\"started_at_iso\":\"a\"}", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text(c.text).has_value(), c.valid) << c.text;
    // Absent members take their defaults, so the clip count is 0, and the integer 30 arrives as
    // the floating-point duration 30.0.
    auto missing = read_text(R"({"started_at_iso":"a","duration_secs":30})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->clips_saved, 0u);
    EXPECT_EQ(missing->duration_secs, 30.0);
}

// The writer must not create the session folder itself: a folder that has gone stays gone. The
// error names the full sidecar path, and the test leaves the reason after the last colon open.
TEST(Sidecar, WriteIntoMissingFolderFailsAndCreatesNothing) {
    TempDir dir;
    const fs::path gone = fs::path(dir.path()) / "gone";
    auto w = write_sidecar(gone, RecordingMeta{});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("Failed to write recording sidecar at " + (gone / kSidecarName).string() + ": "))
        << w.error();
    EXPECT_FALSE(fs::exists(gone));
}

// Counting a clip means reading the sidecar, adding one and writing it back. Two threads that
// interleave those steps would both write the same number, so the steps have to run as one unit.
// Eight threads of 25 counts must give exactly 200.
TEST(Sidecar, ConcurrentCountsNeverLoseOne) {
    TempDir dir;
    RecordingMeta m;
    m.started_at_iso = "a";
    ASSERT_TRUE(write_sidecar(dir.path(), m));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) count_saved_clip(dir.path());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_sidecar(dir.path())->clips_saved, 200u);
    // Without a sidecar nothing is counted or created.
    TempDir empty;
    count_saved_clip(empty.path());
    EXPECT_FALSE(fs::exists(sidecar_path(empty.path())));
}

// A folder is completed when three things hold: its name marks it as a recording, its sidecar has
// no end, and it contains a capture. The other folders here each fail one of the three and must
// keep their records unchanged.
TEST(Sidecar, CutOffRecordingsAreCompletedFromTheirCaptures) {
    TempDir dir;
    const fs::path root = dir.path();
    RecordingMeta first;
    first.started_at_iso = "2026-12-15T20:00:00.000Z";
    first.backend = "wgc:windows";
    // Cut off: a sidecar without an end beside a real capture of 2 s.
    const fs::path cut = root / "recording_20261215_200000";
    fs::create_directories(cut);
    ASSERT_TRUE(write_sidecar(cut, first));
    // Fragmented MP4 is also what the recorder leaves when it is cut off. The result of the
    // command is not looked at, so on a machine without ffmpeg or libx264 the test fails just
    // below, where last_write_time throws on the missing file.
    lorvek::testing::run_capture("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -c:v libx264 "
                                 "-movflags frag_keyframe+empty_moov '" + (cut / "capture.mp4").string() + "'");
    // Moved back by an hour so that an end time taken from the clock could not be mistaken for one
    // taken from the file.
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(cut / "capture.mp4", written);
    // Finished, without a capture, and not a session folder: all left alone.
    RecordingMeta ended = first;
    ended.ended_at_iso = "2026-12-15T20:10:00.000Z";
    ended.duration_secs = 600.0;
    const fs::path finished = root / "recording_20261215_201000";
    fs::create_directories(finished);
    ASSERT_TRUE(write_sidecar(finished, ended));
    // The content is not a video. If this folder were completed after all, its 600 s would be
    // replaced and the comparison further down would notice.
    put_file(finished / "capture.mp4", "x");
    const fs::path empty = root / "recording_20261215_202000";
    fs::create_directories(empty);
    ASSERT_TRUE(write_sidecar(empty, first));
    const fs::path other = root / "saved";
    fs::create_directories(other);
    // This folder has an open sidecar and a capture like the first one, so its name alone keeps it
    // out.
    ASSERT_TRUE(write_sidecar(other, first));
    put_file(other / "capture.mp4", "x");

    // The length comes in as a callback, which keeps the completion itself free of ffprobe. Here
    // it is the real prober, while other tests pass a fixed number.
    auto length = [](const fs::path& p) { return lorvek::commands::tools::probe_duration_seconds(p.string()); };
    // The result lists the folders that were completed in this call, so it also proves that the
    // other three were passed over.
    EXPECT_EQ(complete_cut_off_sidecars(root, length), std::vector<fs::path>{cut});
    auto done = read_sidecar(cut);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->duration_secs);
    // The tolerance leaves room for how the container rounds its length; a test for exactly 2.0
    // would depend on the muxer.
    EXPECT_NEAR(*done->duration_secs, 2.0, 0.25);
    ASSERT_TRUE(done->ended_at_iso);
    // Ended when the capture was last written (not now), in the sidecar's time form.
    EXPECT_EQ(*done->ended_at_iso,
              lorvek::core::time_text::utc_rfc3339_text(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                  std::chrono::file_clock::to_sys(fs::last_write_time(cut / "capture.mp4")))));
    // The capture's own time must survive, because the end time is derived from it and the media
    // listing sorts by it.
    EXPECT_EQ(fs::last_write_time(cut / "capture.mp4"), written);
    // The sidecar was written with a count of 0; completing the folder sets it to the media files
    // found there, which is the one capture.
    EXPECT_EQ(done->segment_count, 1u);
    EXPECT_EQ(done->started_at_iso, first.started_at_iso);
    EXPECT_EQ(read_sidecar(finished), ended);
    EXPECT_EQ(read_sidecar(empty), first);
    EXPECT_EQ(read_sidecar(other), first);
    // Completed once: the next start finds nothing to do.
    EXPECT_TRUE(complete_cut_off_sidecars(root, length).empty());

    // An unreadable capture still gets an end, with no length to show.
    const fs::path broken = root / "recording_20261215_203000";
    fs::create_directories(broken);
    ASSERT_TRUE(write_sidecar(broken, first));
    put_file(broken / "capture.mp4", "not a video");
    EXPECT_EQ(complete_cut_off_sidecars(root, length), std::vector<fs::path>{broken});
    // When the prober has no answer the length becomes 0.0 instead of staying unset. The end
    // written beside it is what stops later starts from probing the same broken file again.
    EXPECT_EQ(read_sidecar(broken)->duration_secs, 0.0);
}

// The default output folder is worked out from the environment, so both variables are pinned
// first. Otherwise the settings of whoever runs the test would decide the expected path.
TEST(RecordingConfigReading, DefaultsTypesAndPositions) {
    TempDir home;
    ScopedEnv h("HOME", home.path());
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    auto empty = read_recording_config(Json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty->output_dir, home.path() + "/Videos/lorvek");
    EXPECT_EQ(empty->framerate, 60u);
    EXPECT_TRUE(empty->capture_cursor);
    EXPECT_EQ(empty->crf, 23);
    EXPECT_EQ(empty->encoder_preset, "ultrafast");
    EXPECT_EQ(empty->audio_bitrate_kbps, 192u);
    EXPECT_FALSE(empty->buffer_mode);
    EXPECT_EQ(empty->encoder, EncoderPreference::automatic);

    // The snake_case spelling is the one that counts: bufferMode true does not switch buffering on
    // beside buffer_mode false. Null for an optional member means it is not set.
    auto camel = read_recording_config(Json::parse(R"({"bufferMode":true,"buffer_mode":false,"video_source_id":null})"));
    ASSERT_TRUE(camel);
    EXPECT_FALSE(camel->buffer_mode);
    EXPECT_FALSE(camel->video_source_id);

    // An array fills the members in their declared order, output folder first and frame rate
    // second. Members past its end keep their defaults.
    auto positional = read_recording_config(Json::parse(R"(["/r",30])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(*positional->output_dir, "/r");
    EXPECT_EQ(positional->framerate, 30u);
    EXPECT_EQ(positional->encoder, EncoderPreference::automatic);

    // Reading checks types, not whether a value is sensible. A crf of 5 comes through unchanged
    // here and is brought into range later, when the command line is built.
    auto accepted = read_recording_config(Json::parse(R"({"crf":5,"encoder_preset":"Fast","output_dir":""})"));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->crf, 5);
    EXPECT_EQ(*accepted->output_dir, "");

    // Each text breaks one rule. The crf has to fit an unsigned byte, so 256 and -1 fail while 255
    // is accepted. Integers refuse a fraction even when it is zero, as in 60.0. Null does not
    // stand for a default where the member is not optional, unknown choice names are errors, and a
    // bare string, number or boolean is no config at all.
    for (const char* bad : {R"({"crf":256})", R"({"crf":-1})", R"({"crf":23.5})", R"({"framerate":60.0})",
                            R"({"framerate":"60"})", R"({"capture_cursor":null})", R"({"video_scale":"R1080"})",
                            R"({"encoder":"nvenc"})", R"({"audio_sources":["a",1]})", R"("x")", "5", "true",
                            R"(["a",1,true,"monitor",null,[],"source",23,"ultrafast",192,false,"auto",1])"})
        EXPECT_FALSE(read_recording_config(Json::parse(bad))) << bad;
    // The message has to help whoever wrote the config: it repeats the rejected name and lists the
    // accepted ones, of which vulkan is checked as a sample.
    auto unknown = read_recording_config(Json::parse(R"({"encoder":"nvenc"})"));
    EXPECT_NE(unknown.error().find("nvenc"), std::string::npos);
    EXPECT_NE(unknown.error().find("`vulkan`"), std::string::npos);
    EXPECT_EQ(read_recording_config(Json("x")).error(), "invalid type: string \"x\", expected struct RecordingConfig");
}

// One call covers creating and checking. Whatever the starting point, success means a real folder
// that belongs to the user with mode 0700.
TEST(PrivateFolder, CreatedPrivateTightenedAndLinksRefused) {
    TempDir dir;
    const fs::path fresh = fs::path(dir.path()) / "fresh";
    ASSERT_TRUE(ensure_private_folder(fresh));
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const fs::path loose = fs::path(dir.path()) / "loose";
    fs::create_directory(loose);
    // Set explicitly because the umask would take bits away from a folder that was merely created.
    // The next call has to narrow an existing 0777 folder to 0700, not refuse it.
    fs::permissions(loose, fs::perms::all);
    ASSERT_TRUE(ensure_private_folder(loose));
    ASSERT_EQ(::stat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const fs::path link = fs::path(dir.path()) / "link";
    // The link leads to a folder that would pass by itself, so the refusal can only come from the
    // link.
    fs::create_directory_symlink(fresh, link);
    auto refused = ensure_private_folder(link);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is not a folder of your own"), std::string::npos);
    // A folder of another user is refused the same way (checked as a user other than root, the owner
    // of /, so it runs under CI's root too).
    std::string failed = lorvek::testing::run_unprivileged([]() -> std::string {
        // The outcome leaves the lambda as text, with an empty string for success, and is asserted
        // outside it. A wrong acceptance and a wrong message therefore give different failure
        // texts.
        auto other = ensure_private_folder("/");
        if (other) return "root's / was taken as a folder of one's own";
        if (other.error().find("is not a folder of your own") == std::string::npos) return other.error();
        return "";
    });
    EXPECT_EQ(failed, "");
}

TEST(Timeline, LineFormSortedDetailEscapedNameAndRotation) {
    // The members go in as path, bytes, nested and come out as bytes, nested, path. Sorting
    // reaches down to objects inside arrays, so equal details give equal lines whatever order the
    // caller built them in.
    Json detail = Json::object();
    detail["path"] = "a";
    detail["bytes"] = 3;
    detail["nested"] = Json::parse(R"({"z":1,"a":[{"y":2,"b":null}]})");
    EXPECT_EQ(timeline_line("T", "first_bytes", detail), R"(T first_bytes {"bytes":3,"nested":{"a":[{"b":null,"y":2}],"z":1},"path":"a"})");
    // A missing detail is written as null and an empty object as {}, so each line has its third
    // part.
    EXPECT_EQ(timeline_line("T", "x", Json()), "T x null");
    EXPECT_EQ(timeline_line("T", "x", Json::object()), "T x {}");
    // Spaces and newlines are escaped because a space separates the parts of a line and a newline
    // ends it. The percent sign is escaped too, or an escaped name could not be told from one that
    // contained %20 to begin with.
    EXPECT_EQ(escape_event_name("two words\nnext%"), "two%20words%0Anext%25");

    TempDir dir;
    const fs::path log = fs::path(dir.path()) / "deep" / "t.log";
    ScopedEnv env("LORVEK_TIMELINE_LOG", log.string());
    // The folder "deep" does not exist yet, so the first append has to create it along with the
    // log.
    append_timeline_event("a b", Json());
    const std::string line = slurp_file(log);
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    // The time varies, so the length is compared with a sample line. Whole seconds in UTC take 20
    // characters, which puts the Z at index 19.
    EXPECT_EQ(line.size(), std::string("2026-03-01T20:15:07Z a%20b null\n").size());
    EXPECT_EQ(line[19], 'Z');

    // Set aside once it has reached the bound: one byte short of it, it just grows past it.
    put_file(log, std::string(kTimelineRotateBytes - 1, 'x'));
    append_timeline_event("grows", Json());
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "deep" / "t.log.1"));
    // The size is checked before the line is added, so a log can end up past the bound by the
    // length of its last line.
    EXPECT_GT(fs::file_size(log), kTimelineRotateBytes);
    put_file(log, std::string(kTimelineRotateBytes, 'x'));
    // An earlier rotation is already there. One is kept, and the new one must replace it.
    put_file(fs::path(dir.path()) / "deep" / "t.log.1", "old rotation");
    append_timeline_event("after", Json());
    // The rotated file is exactly as long as the bound, so the event that triggered the rotation
    // went into the new log and not onto the end of the old one.
    EXPECT_EQ(fs::file_size(fs::path(dir.path()) / "deep" / "t.log.1"), kTimelineRotateBytes);
    const std::string fresh = slurp_file(log);
    EXPECT_NE(fresh.find(" after null\n"), std::string::npos);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

// The page's events are bounded: a huge one is cut to one short line that says so, a flood is held to
// its rate and counted, and the log is private to the user (an older, readable one is tightened).
TEST(Timeline, PageEventsAreCutRateBoundAndPrivate) {
    TempDir dir;
    const fs::path log = fs::path(dir.path()) / "t.log";
    ScopedEnv env("LORVEK_TIMELINE_LOG", log.string());
    put_file(log, "");
    ::chmod(log.c_str(), 0644);
    lorvek::ipc::App app{lorvek::test::records()};

    Json huge = Json::object();
    // 100 MiB of text. The second member sorts after it, so the kept beginning of the detail has
    // to start with the blob.
    huge["blob"] = std::string(100u << 20, 'a');
    huge["n"] = 1;
    // The name is 1000 one-byte letters plus one letter of two bytes, 1002 bytes in all. The note
    // below must report this size, which is counted in bytes and taken before the cut.
    log_timeline_event(app, std::string(1000, 'e') + "\xC3\xA9", huge);
    std::string text = slurp_file(log);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    // The bound applies to the line without its newline, hence the extra one.
    EXPECT_LE(text.size(), kTimelineLineBytes + 1);
    const std::string line = text.substr(0, text.size() - 1);
    // The name starts at offset 21, after a time of 20 characters and one space. The second space
    // of the line ends it, which works because names never contain a raw space.
    const auto detail_at = line.find(' ', line.find(' ') + 1);
    EXPECT_EQ(line.substr(21, detail_at - 21), std::string(kTimelineEventNameBytes, 'e'));
    // A cut detail must still parse. The kept beginning is therefore stored as a JSON string
    // inside a small note, not written as a broken object.
    const nlohmann::json note = nlohmann::json::parse(line.substr(detail_at + 1));
    EXPECT_EQ(note["cut"]["event_bytes"], 1002);
    // The reported size is that of the serialised detail, so quotes, braces and the second member
    // push it past the 100 MiB of the blob itself.
    EXPECT_GT(note["cut"]["detail_bytes"].get<std::uint64_t>(), 100u << 20);
    EXPECT_TRUE(note["head"].get<std::string>().starts_with(R"({"blob":"aaaa)"));
    struct stat st{};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The file was created readable by others with mode 0644; appending to it was enough to narrow
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Short events pass unchanged.
    EXPECT_EQ(bounded_timeline_line("T", "x", Json::object()), "T x {}");
    // A new log is made private from the start.
    {
        const fs::path fresh = fs::path(dir.path()) / "fresh.log";
        // Holds for this block alone. The flood below goes to the first log again.
        ScopedEnv other("LORVEK_TIMELINE_LOG", fresh.string());
        append_timeline_event("recording_started", Json::object());
        ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // A flood: no more than the burst plus what the rate refilled meanwhile gets in.
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kSent = 1000;
    for (int i = 0; i < kSent; ++i) log_timeline_event(app, "flood", Json::object());
    // The allowance grows with the time the loop really took, so a slow machine is granted more
    // events and the test does not depend on speed.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    text = slurp_file(log);
    // Captures the text by reference, so later calls count in whatever was read last. Refresh the
    // text first, then count.
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // The leading space keeps "after_flood" out of this count, since that name has an underscore
    // in front of "flood".
    const std::size_t taken = count(" flood {}\n");
    // The extra one covers a refill that was partly complete when the clock was read.
    EXPECT_LE(static_cast<double>(taken), kTimelinePageBurst + kTimelinePagePerSecond * elapsed + 1);
    // Something must have been left out, or the checks on the dropped notice below would have
    // nothing to find.
    ASSERT_LT(taken, static_cast<std::size_t>(kSent));
    // The next event taken says how many were left out.
    ASSERT_TRUE(lorvek::testing::wait_for([&] {
        // While the share is used up this event is refused as well, so it is sent again until a
        // refill lets one through. The first one accepted ends the loop, so exactly one is
        // expected.
        log_timeline_event(app, "after_flood", Json::object());
        text = slurp_file(log);
        return count(" after_flood {}\n") == 1;
    }, std::chrono::seconds(10)));
    const auto dropped_at = text.find(std::string(" ") + std::string(kTimelineDroppedEvent) + " ");
    ASSERT_NE(dropped_at, std::string::npos) << text.substr(text.size() - 300);
    // The notice goes in ahead of the event that made room for it, so the log shows the gap where
    // it happened.
    EXPECT_LT(dropped_at, text.find(" after_flood {}"));
    // Nine is the length of the searched text {"count": and leads to the first digit.
    const auto value_at = text.find("{\"count\":", dropped_at) + 9;
    // At least, not exactly: the refused attempts of the wait above are counted too. If 60 of the
    // 1000 flood events had got in, the notice would have to say 940 or more.
    EXPECT_GE(std::stoul(text.substr(value_at)), kSent - taken);
}

// The page's share of the log belongs to its App: a flood through one leaves another's share whole.
TEST(Timeline, EachAppHasItsOwnPageShare) {
    TempDir dir;
    const fs::path log = fs::path(dir.path()) / "t.log";
    ScopedEnv env("LORVEK_TIMELINE_LOG", log.string());
    lorvek::ipc::App flooded{lorvek::test::records()}, other{lorvek::test::records()};
    for (int i = 0; i < 1000; ++i) log_timeline_event(flooded, "flood", Json::object());
    // Half a burst fits into an untouched share without any refill, so each of these events must
    // get in, however fast the loop runs.
    constexpr int kOwn = kTimelinePageBurst / 2;
    for (int i = 0; i < kOwn; ++i) log_timeline_event(other, "own", Json::object());
    const std::string text = slurp_file(log);
    std::size_t flood = 0, own = 0;
    for (auto at = text.find(" flood {}\n"); at != std::string::npos; at = text.find(" flood {}\n", at + 1)) ++flood;
    for (auto at = text.find(" own {}\n"); at != std::string::npos; at = text.find(" own {}\n", at + 1)) ++own;
    // Shows that the first share really was used up. Without this, the full count of the other App
    // would prove nothing.
    EXPECT_LT(flood, 1000u);
    EXPECT_EQ(own, static_cast<std::size_t>(kOwn));
}

TEST(Timeline, EmptyVariableWritesNothing) {
    TempDir home;
    // The configuration folder is pointed at a temporary home, so a log written to a default place
    // below it would show up as a "lorvek" folder there.
    ScopedEnv h("XDG_CONFIG_HOME", home.path());
    ScopedEnv env("LORVEK_TIMELINE_LOG", "");
    append_timeline_event("x", Json());
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / "lorvek"));
}

// The ending decides what counts as media, in upper or lower case, but the entry must also be a
// regular file. A folder named x.mp4 and a link to a real capture are both left out.
TEST(SessionMedia, ListsMediaNewestFirstAndSizesRegularFilesOnly) {
    TempDir dir;
    const fs::path d = dir.path();
    put_file(d / "capture.mp4", "12345");
    put_file(d / "clip.MKV", "1");
    put_file(d / "notes.txt", "x");
    fs::create_directory(d / "x.mp4");
    fs::create_symlink(d / "capture.mp4", d / "link.mp4");
    // Access and modification time, in seconds since 1970. The capture becomes far older than the
    // clip, and its 1000 s must be listed as 1000000 ms.
    struct utimbuf old{1000, 1000};
    ::utime((d / "capture.mp4").c_str(), &old);
    auto list = list_session_media(d);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].path, (d / "clip.MKV").string());
    EXPECT_EQ((*list)[1].path, (d / "capture.mp4").string());
    EXPECT_EQ((*list)[1].modified_ms, 1000000);
    // No folder and a folder that does not exist both count as zero rather than as errors.
    EXPECT_EQ(count_session_media(std::nullopt), 0u);
    EXPECT_EQ(count_session_media(d / "missing"), 0u);
    EXPECT_EQ(regular_file_size(d / "capture.mp4"), 5u);
    EXPECT_FALSE(regular_file_size(d / "x.mp4"));
    EXPECT_FALSE(regular_file_size(d / "link.mp4"));
    EXPECT_FALSE(regular_file_size(d / "missing"));
    // These files do not exist, so the name alone is judged. The last ending decides, and a bare
    // "mp4" without a dot has none.
    EXPECT_TRUE(is_media_file("a/B.WebM"));
    EXPECT_FALSE(is_media_file("mp4"));
    EXPECT_FALSE(is_media_file("a.mp4.txt"));
    EXPECT_FALSE(elapsed_secs(std::nullopt));
    EXPECT_NEAR(*elapsed_secs(std::chrono::steady_clock::now() - std::chrono::milliseconds(1500)), 1.5, 0.2);
}

// While a finish copies a capture, its temporary file lies beside it and is the newest media file of
// the folder. Nothing that resolves the capture through the listing may name it or count it.
TEST(SessionMedia, AFinishsTemporaryFileIsNeverTheCaptureNorCounted) {
    TempDir dir;
    // A session folder, so the cut-off completion (it looks at recording_* folders) sees it too.
    const fs::path d = fs::path(dir.path()) / "recording_20260101_000000";
    fs::create_directory(d);
    put_file(d / "capture.mp4", "12345");
    // The capture is made the oldest file, so a listing that let a temporary name through would
    // put that one first and report 3 files instead of 1.
    struct utimbuf old{1000, 1000};
    ::utime((d / "capture.mp4").c_str(), &old);
    put_file(d / (std::string(kKeptRemuxPrefix) + "4242-0123abcd.mp4"), "12");
    put_file(d / ".capture.remux-77.mp4", "1");  // the name an earlier version of the finish used
    RecordingMeta meta;
    meta.started_at_iso = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(write_sidecar(d, meta));

    RecorderState state;
    // The status finds its folder through this shared field, so it must be set before the cases
    // run.
    ASSERT_TRUE(state.session_dir.with([&](std::optional<std::string>& s) { s = d.string(); }));
    // Each way of finding the capture gives a name, a count or both. The half a case does not have
    // is filled with a value that passes: an empty name is skipped, and a fixed 1 matches.
    struct Case {
        const char* what;
        std::function<std::string()> named;  // the capture it resolves, "" for none
        std::function<std::uint64_t()> counted;
    };
    const std::vector<Case> cases = {
        {"the listing", [&] { return (*list_session_media(d)).front().path; }, [&] { return (*list_session_media(d)).size(); }},
        {"the count", [] { return std::string(); }, [&] { return *count_session_media(d); }},
        {"the capture resolver", [&] { return (*resolve_capture_file(state, d.string())).value_or(""); }, [] { return 1u; }},
        {"the status", [&] { return (*recording_status(state)).file_path.value_or(""); },
         [&] { return (*recording_status(state)).segment_count; }},
        {"a cut-off recording's sidecar",
         [] { return std::string(); },
         [&] {
             // This case writes to the sidecar, setting its end and count, so it stands last,
             // after the cases that merely read. The fixed length of 1 s avoids probing a file
             // that is not a video.
             complete_cut_off_sidecars(d.parent_path(), [](const fs::path&) { return std::optional<double>(1.0); });
             auto m = read_sidecar(d);
             return m ? m->segment_count : 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string named = c.named();
        if (!named.empty()) {
            EXPECT_EQ(fs::path(named).filename(), "capture.mp4");
        }
        EXPECT_EQ(c.counted(), 1u);
    }
}

TEST(StopRequest, AWaitEndsWithTheRequestOrItsLimit) {
    StopRequest stop;
    EXPECT_FALSE(stop.is_set());
    // The result tells the two endings apart: false when the limit ran out, true when a request
    // was made.
    EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(20)));
    // Made from another thread, before the wait or while it is under way: either way it ends the wait.
    std::thread requester([&] { stop.set(); });
    // The limit is far above what is needed. A wake-up that got lost would show as a test hanging
    // here, not as a quick failure.
    EXPECT_TRUE(stop.wait_for(std::chrono::minutes(10)));
    requester.join();
    EXPECT_TRUE(stop.is_set());
    // A request stays made. A wait that begins after it returns true at once, even with no time to
    // wait.
    EXPECT_TRUE(stop.wait_for(std::chrono::milliseconds(0)));
}

TEST(RecorderStatus, FailureSummaryPicksErrorLinesAndRingKeepsForty) {
    RecorderState state;
    auto push = [&](std::string l) { push_recorder_notice(*state.sinks.notices, std::move(l)); };
    EXPECT_EQ(recent_failure_summary(state), "");
    push("frame=1");
    push("frame=2");
    // With no line that looks like an error, the newest lines are joined with spaces, so the user
    // still sees something.
    EXPECT_EQ(recent_failure_summary(state), "frame=1 frame=2");
    push("first Error");
    push("second FAILED");
    push("third fatal");
    push("frame=3");
    // Three lines match in any mix of case, and the newest two are kept in order. The later
    // "frame=3" does not count, because once there are error lines the others are ignored.
    EXPECT_EQ(recent_failure_summary(state), "second FAILED third fatal");
    {
        // A full disk is named first, even once the failures it caused have pushed its line out of
        // the two newest.
        RecorderState full;
        // The line about the full disk is the third newest error here, so picking the newest two
        // would miss it. It must be found by looking further back and is then named in front of
        // those two.
        for (const char* l : {"frame=9", "error: could not write the recording: No space left on device",
                              "Conversion failed!", "error: the screen capture stopped: ffmpeg stopped reading frames (Broken pipe)"})
            push_recorder_notice(*full.sinks.notices, l);
        EXPECT_EQ(recent_failure_summary(full), std::string(kDiskFull) +
                                                    " Conversion failed! error: the screen capture stopped: ffmpeg stopped reading frames (Broken pipe)");
        RecorderState quota;
        // A used-up quota has other wording but the same meaning for the user, so it gets the same
        // lead.
        push_recorder_notice(*quota.sinks.notices, "[out#0] Error writing trailer: Disk quota exceeded");
        EXPECT_TRUE(recent_failure_summary(quota).starts_with(kDiskFull));
    }
    for (int i = 1; i <= 41; ++i) push("line " + std::to_string(i));
    auto ring = state.sinks.notices->snapshot();
    ASSERT_EQ(ring->size(), 40u);
    EXPECT_EQ(ring->front(), "line 2");

    // Right after start-up: five keys omitted.
    auto status = recording_status(state);
    ASSERT_TRUE(status);
    Json j = *status;
    EXPECT_EQ(j.dump(), R"({"recording":false,"file_path":null,"session_dir":null,"segment_count":0,"segmented":false,"duration_secs":null,"backend":null})");
}

// The form is width x height followed by two signed offsets, with an optional plus in front. An
// offset may carry a second sign, so "+-5" means -5. Sizes fill an unsigned 32-bit number, so
// 4294967295 passes and one more fails; offsets stop at 2147483647. This is a check of form: a
// region of 0x0 is accepted, while a space or a third offset is not.
TEST(RegionGeometry, AcceptedAndRefusedTexts) {
    struct Case {
        const char* text;
        std::optional<Region> want;
    } cases[] = {
        {"1920x1080+0+0", Region{1920, 1080, 0, 0}},
        {"+640x480-10+20", Region{640, 480, -10, 20}},
        {"100x100+-5+-7", Region{100, 100, -5, -7}},
        {"0x0+0+0", Region{0, 0, 0, 0}},
        {"4294967295x1+2147483647-2147483647", Region{4294967295u, 1, 2147483647, -2147483647}},
        {"1920x1080+0", std::nullopt},
        {"1920x1080+0+0+0", std::nullopt},
        {"1920x1080 +0+0", std::nullopt},
        {"-1920x1080+0+0", std::nullopt},
        {"1920x1080+2147483648+0", std::nullopt},
        {"x1080+0+0", std::nullopt},
        {"1920x+0+0", std::nullopt},
        {"4294967296x1+0+0", std::nullopt},
        {"+x1+0+0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_region_geometry(c.text), c.want) << c.text;
}

TEST(ClipNames, SlugsAndDefaultNames) {
    // A space becomes an underscore and the colon a dash, and the dash that follows replaces
    // nothing else, which gives "3-_Boss". Outer spaces are trimmed first, so they leave no
    // underscores at the ends.
    EXPECT_EQ(clip_base_name("Pull 3: Boss"), "Pull_3-_Boss");
    EXPECT_EQ(clip_base_name("  Wipe #2  "), "Wipe_-2");
    EXPECT_EQ(clip_base_name("a-b/c.d"), "a-b-c-d");
    // Replacement goes by character, not by byte: each accented letter takes two bytes in UTF-8
    // but leaves a single dash.
    EXPECT_EQ(clip_base_name("Été"), "-t-");
    EXPECT_EQ(slugify_label("a\tb"), "a-b");
    // The last text holds an ideographic space, so blank has to be judged by Unicode and not just
    // by ASCII. The default name contains the current time, so its start and length are checked
    // instead of its text.
    for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>(" \u3000 ")}) {
        const std::string name = clip_base_name(blank);
        EXPECT_TRUE(name.starts_with("save_")) << name;
        EXPECT_EQ(name.size(), std::string("save_20260301_201507").size());
    }
}

TEST(SetAside, NothingKeptForEmptyOrCountedCapturesAndNamesAvoidFoldersAndFiles) {
    TempDir root;
    const fs::path buffer = fs::path(root.path()) / "buffer";
    fs::create_directories(buffer);
    ScopedEnv env("LORVEK_TIMELINE_LOG", root.path() + "/t.log");
    // No capture and an empty one are both a success without a path. An error is reserved for a
    // capture that should have been kept and could not be.
    EXPECT_FALSE(set_aside_previous_capture(buffer, root.path()).value());
    put_file(buffer / "capture.mp4", "");
    EXPECT_FALSE(set_aside_previous_capture(buffer, root.path()).value());

    // A finished session whose clips were saved: dropped.
    put_file(buffer / "capture.mp4", "data");
    RecordingMeta m;
    m.started_at_iso = "2026-03-01T20:15:07+00:00";
    m.ended_at_iso = "2026-03-01T20:16:07+00:00";
    m.clips_saved = 2;
    ASSERT_TRUE(write_sidecar(buffer, m));
    // Nothing is kept, but the file itself is not deleted here: the same capture is still in the
    // buffer for the next call. Emptying the buffer is a separate step.
    EXPECT_FALSE(set_aside_previous_capture(buffer, root.path()).value());

    // With a stream id it is kept, named after its start in local time, with "_2", "_3" … while a
    // folder or a file holds the name; the file on the name is left as it was.
    m.stream_video_id = "v1";
    ASSERT_TRUE(write_sidecar(buffer, m));
    // Folder names use local time. With the zone pinned to UTC, a start at 20:15:07 gives 201507
    // wherever the test runs.
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    const fs::path saved = fs::path(root.path()) / "saved";
    fs::create_directories(saved / "recording_20260301_201507");
    put_file(saved / "recording_20260301_201507_2", "someone's file");
    auto kept = set_aside_previous_capture(buffer, root.path());
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(*kept);
    EXPECT_EQ(**kept, saved / "recording_20260301_201507_3" / "capture.mp4");
    EXPECT_EQ(slurp_file((saved / "recording_20260301_201507_2").string()), "someone's file");
    EXPECT_TRUE(fs::exists(sidecar_path((*kept)->parent_path())));
    // The capture is moved, not copied, and its sidecar goes with it, so the buffer is free for
    // the next recording.
    EXPECT_FALSE(fs::exists(buffer / "capture.mp4"));
    // Members are sorted in the log, so bytes comes before path, and 4 is the length of "data". A
    // change in that order would break this search.
    EXPECT_NE(slurp_file(root.path() + "/t.log").find(R"(previous_set_aside {"bytes":4,"path":")"), std::string::npos);

    // Without a sidecar: unfinished, kept as recovered_ with the current time.
    put_file(buffer / "capture.mp4", "data");
    // The sidecar left with the previous capture, so this one has no record of a start or an end
    // and counts as cut off.
    auto recovered = set_aside_previous_capture(buffer, root.path());
    ASSERT_TRUE(recovered && *recovered);
    EXPECT_TRUE((*recovered)->parent_path().filename().string().starts_with("recovered_"));
    EXPECT_NE(slurp_file(root.path() + "/t.log").find("\"unfinished\":true"), std::string::npos);
}

// A root another account may write to: links planted at the recorder's own folder names lead
// nothing out, and every refusal says that a link is in the way.
TEST(FolderLinks, PlantedLinksAtTheRecordersNamesAreRefusedAndTheOutsideKept) {
    TempDir dir;
    const fs::path root = fs::path(dir.path()) / "rec", outside = fs::path(dir.path()) / "outside";
    ScopedEnv env("LORVEK_TIMELINE_LOG", dir.path() + "/t.log");
    // Removing the root takes away links inside it but not what they lead to. The outside folder
    // is rebuilt as well, so each part starts with the same three files.
    const auto fresh = [&] {
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(root);
        fs::create_directories(outside);
        put_file(outside / "capture.mp4", "their video");
        put_file(outside / "segments.ffconcat", "their list");
        put_file(outside / "keep.mkv", "their other video");
    };
    // The count of three catches a file added outside, which comparing the contents alone would
    // miss.
    const auto outside_intact = [&] {
        return slurp_file(outside / "capture.mp4") == "their video" && slurp_file(outside / "segments.ffconcat") == "their list" &&
               slurp_file(outside / "keep.mkv") == "their other video" &&
               std::distance(fs::directory_iterator(outside), fs::directory_iterator()) == 3;
    };
    const auto link_refused = [](const std::string& e) { return e.find(kLinkInTheWay) != std::string::npos; };

    // `buffer` is a link: the buffered start is refused before anything is cleared or moved.
    fresh();
    fs::create_directory_symlink(outside, root / "buffer");
    auto buffer = ensure_buffer_dir(root);
    ASSERT_FALSE(buffer);
    EXPECT_TRUE(buffer.error().starts_with("Failed to create buffer dir " + (root / "buffer").string() + ": ")) << buffer.error();
    EXPECT_TRUE(link_refused(buffer.error())) << buffer.error();
    clear_buffer_dir(root / "buffer");  // even called on the link, it clears nothing through it
    // Accepts two outcomes, an error or a success with nothing kept. What matters is that no
    // capture reached through the link is reported as kept.
    EXPECT_TRUE(set_aside_previous_capture(root / "buffer", root).value_or(std::nullopt) == std::nullopt);
    EXPECT_TRUE(outside_intact());
    EXPECT_FALSE(fs::exists(root / "saved"));

    // A real buffer holding a link at the capture's name: the link goes, its target stays.
    fresh();
    ASSERT_TRUE(ensure_buffer_dir(root));
    fs::create_symlink(outside / "capture.mp4", root / "buffer" / "capture.mp4");
    fs::create_symlink(outside / "segments.ffconcat", root / "buffer" / "segments.ffconcat");
    // A link at the capture's name is not a capture, so this succeeds with nothing kept instead of
    // moving the link or its target.
    auto kept = set_aside_previous_capture(root / "buffer", root);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(*kept);
    clear_buffer_dir(root / "buffer");
    EXPECT_TRUE(fs::is_empty(root / "buffer"));
    EXPECT_TRUE(outside_intact());

    // `saved` is a link: the previous capture stays in the buffer, nothing is made outside.
    fresh();
    ASSERT_TRUE(ensure_buffer_dir(root));
    put_file(root / "buffer" / "capture.mp4", "previous");
    fs::create_directory_symlink(outside, root / "saved");
    auto refused = set_aside_previous_capture(root / "buffer", root);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(link_refused(refused.error())) << refused.error();
    // A refusal must not cost the user the previous recording: the destination is checked before
    // the capture leaves the buffer.
    EXPECT_EQ(slurp_file(root / "buffer" / "capture.mp4"), "previous");
    EXPECT_TRUE(outside_intact());

    // A session folder's name already held by a link: the next free name is taken instead.
    fresh();
    fs::remove(root / "saved");
    fs::create_directory_symlink(outside, root / "taken");
    auto folder = create_unique_folder(root / "taken");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, root / "taken_2");
    // The status is taken without following links, so this proves that a real folder was made
    // under the new name.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder)));
    EXPECT_TRUE(outside_intact());
}

// Sidecars planted by another account: a FIFO, a huge file, a link. Every read answers at once with
// nothing and the start's completion of cut-off recordings goes past them.
TEST(Sidecar, FifosHugeFilesAndLinksAreNeverRead) {
    TempDir dir;
    const fs::path root = dir.path();
    const fs::path fifo = root / "recording_fifo", huge = root / "recording_huge", linked = root / "recording_link";
    for (const auto& f : {fifo, huge, linked}) {
        fs::create_directories(f);
        // Each folder has a name and a capture that qualify for completion, so the unreadable
        // sidecar is what keeps it out.
        put_file(f / "capture.mp4", "data");
    }
    // Opening a FIFO for reading normally waits until someone writes to it. A reader that opened
    // it like a plain file would hang the test here.
    ASSERT_EQ(::mkfifo(sidecar_path(fifo).c_str(), 0600), 0);
    {
        // The file begins with a valid record and is then stretched to 300 MiB, so it looks fine
        // at its start. It must be given up without loading it whole.
        std::ofstream(sidecar_path(huge)) << R"({"started_at_iso":"a"})";
        fs::resize_file(sidecar_path(huge), 300ull * 1024 * 1024);  // sparse: costs no disk
    }
    put_file(root / "elsewhere.json", R"({"started_at_iso":"a"})");
    fs::create_symlink(root / "elsewhere.json", sidecar_path(linked));
    for (const auto& f : {fifo, huge, linked}) EXPECT_FALSE(read_sidecar(f)) << f;
    // The fixed length would make any folder that got this far look complete, so an empty list
    // means that none did.
    EXPECT_TRUE(complete_cut_off_sidecars(root, [](const fs::path&) { return 1.0; }).empty());
    EXPECT_EQ(slurp_file(root / "elsewhere.json"), R"({"started_at_iso":"a"})");
    // A write replaces the link itself, never the file it points to.
    ASSERT_TRUE(write_sidecar(linked, RecordingMeta{.started_at_iso = "b"}));
    EXPECT_FALSE(fs::is_symlink(sidecar_path(linked)));
    EXPECT_EQ(slurp_file(root / "elsewhere.json"), R"({"started_at_iso":"a"})");
}

TEST(RecordingRoot, OnlyTheDefaultOrAPickedFolder) {
    TempDir home;
    ScopedEnv h("HOME", home.path());
    ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    // The picked folder and Videos exist, but Videos/lorvek is left out on purpose: the default
    // must be accepted before the first recording creates it.
    fs::create_directories(home.path() + "/picked");
    fs::create_directories(home.path() + "/Videos");
    fs::create_directory_symlink(home.path(), home.path() + "/Videos/to_home");
    lorvek::app::PathGrants grants;
    // Grants this one folder. The table shows that neither its parent nor a folder inside it is
    // covered.
    grants.grant_path(home.path() + "/picked");
    struct Case {
        std::string root;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{
             {home.path() + "/Videos/lorvek", true},        // the default, before it exists
             {home.path() + "/Videos/./lorvek/", true},
             {home.path() + "/picked", true},
             {home.path() + "/picked/../picked", true},
             {home.path(), false},                          // the home folder itself
             {home.path() + "/Videos/to_home", false},      // a link to it
             {home.path() + "/picked/sub", false},          // a pick does not cover folders below it
             {"/", false},
             {"picked", false},                             // relative, always
             {"", false},
         }) {
        // Roots are compared by where they lead, not by spelling. "picked/../picked" below the
        // home folder is therefore the picked folder, and the link under Videos is refused as the
        // home folder it leads to.
        auto r = check_recordings_root(grants, c.root);
        EXPECT_EQ(r.has_value(), c.ok) << c.root << (r ? "" : ": " + r.error());
        if (!r) {
            // The message depends on the mistake: an absolute path is told about the folder
            // dialog, anything else that a path has to be absolute.
            EXPECT_NE(r.error().find(c.root.starts_with("/") ? "folder dialog" : "absolute"), std::string::npos)
                << r.error();
        }
    }
}

// Only the frame rate has a cap here; quality and bit rate reach the command line as given, which
// brings them into range.
TEST(RecordingValues, OnlyTheFramerateCapRefuses) {
    struct Case {
        const char* config;
        bool accepted;
        const char* crf;      // after "-crf" when accepted
        const char* bitrate;  // after "-b:a" when accepted
    };
    for (const auto& c : std::vector<Case>{{R"({})", true, "23", "192k"},
                                           {R"({"crf":5})", true, "12", "192k"},
                                           {R"({"crf":60})", true, "32", "192k"},
                                           {R"({"crf":255})", true, "32", "192k"},
                                           {R"({"audio_bitrate_kbps":0})", true, "23", "64k"},
                                           {R"({"audio_bitrate_kbps":1000})", true, "23", "384k"},
                                           {R"({"framerate":240})", true, "23", "192k"},
                                           {R"({"framerate":241})", false, nullptr, nullptr},
                                           {R"({"framerate":1000000000})", false, nullptr, nullptr}}) {
        auto config = read_recording_config(Json::parse(c.config));
        ASSERT_TRUE(config) << c.config;
        // A separate step after reading: a frame rate of 1000000000 has the right type and reads
        // well, and it is refused here. 240 is the last value accepted.
        auto r = check_recording_values(*config);
        ASSERT_EQ(r.has_value(), c.accepted) << c.config;
        if (!r) {
            EXPECT_TRUE(r.error().starts_with("framerate")) << r.error();
            // A refused config has no expected arguments, so the comparisons below must not be
            // reached with their null pointers.
            continue;
        }
        // The command line holds crf between 12 and 32 and the audio rate between 64 and 384
        // kbit/s. So 5 becomes 12, 60 and 255 become 32, 0 becomes 64k and 1000 becomes 384k.
        const auto args = build_frame_pipe_args(*config, H264Encoder::x264, {"tcp://127.0.0.1:1"});
        auto after = [&](std::string_view flag) {
            auto it = std::find(args.begin(), args.end(), flag);
            // A flag that is missing or has nothing after it gives an empty string, so the
            // comparison fails with a readable message instead of reading past the end.
            return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
        };
        EXPECT_EQ(after("-crf"), c.crf) << c.config;
        EXPECT_EQ(after("-b:a"), c.bitrate) << c.config;
    }
}
