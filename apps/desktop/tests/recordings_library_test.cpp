// The recordings library on real files: the walk over a generated recordings tree, the sidecar
// lookup, the metadata and read/delete commands, and the path rule against hostile paths, applied by
// every command that takes a path.
#include <fcntl.h>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/app.hpp"
#include "startup/table.hpp"
#include "app/path_grants.hpp"
#include "commands/media/export.hpp"
#include "commands/recordings/file_access.hpp"
#include "commands/recordings/library.hpp"
#include "commands/recordings/media_commands.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "commands/recordings/streams.hpp"
#include "commands/media/transcode.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "support/sessions.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
using namespace lorvek::commands::media;
using namespace lorvek::commands::record;
using namespace lorvek::commands::capture;
using lorvek::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Sets the file's modification time to `secs` since 1970 (negative: before it).
void set_mtime(const fs::path& p, std::int64_t secs) {
    struct timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void media(const fs::path& p, std::int64_t secs, std::string_view content = "media") {
    write_file(p, content);
    set_mtime(p, secs);
}

void sidecar(const fs::path& folder, std::string started, std::optional<double> duration = std::nullopt) {
    fs::create_directories(folder);
    RecordingMeta m;
    m.started_at_iso = std::move(started);
    m.duration_secs = duration;
    ASSERT_TRUE(write_sidecar(folder, m));
}

struct Library {
    TempDir dir;
    fs::path root = fs::path(dir.path()) / "rec";
    fs::path outside = fs::path(dir.path()) / "outside";
    ipc::App app{lorvek::test::records()};
    RecorderState* state = &app.state<RecorderState>();
    app::PathGrants* grants = &app.state<app::PathGrants>();
    Library() {
        fs::create_directories(root);
        fs::create_directories(outside);
        (void)state->output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });
    }
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(RecordingsLibrary, GeneratedTreeListsTheTwelveNewestWithTheirFields) {
    Library lib;
    const fs::path& r = lib.root;
    const fs::path session = r / "recording_20260301_200000";
    sidecar(session, "2026-03-01T19:00:00Z", 3600.5);
    media(session / "capture.mp4", 1'800'000'100);                   // sidecar in its folder
    media(session / "cuts" / "a.mkv", 1'800'000'090);                 // sidecar one level up
    media(session / "cuts" / "deep" / "b.MOV", 1'800'000'080);        // two levels up
    media(session / "cuts" / "deep" / "deeper" / "c.webm", 1'800'000'070);  // three up: not found
    sidecar(r / "saved" / "clip_1", "2026-03-02T10:00:00Z");
    media(r / "saved" / "clip_1" / "clip.mp4", 1'800'000'060);
    media(r / "saved" / "clip_1" / ".capture.remux-4242.mp4", 1'800'000'200);  // never listed
    media(r / "saved" / "clip_1" / "uploads" / "clip.review.mp4", 1'800'000'050);
    media(r / "buffer" / "capture.mp4", 1'800'000'300);               // "buffer" skipped
    media(session / "cuts" / "buffer" / "x.mp4", 1'800'000'300);      // at any depth
    media(r / "Buffer" / "kept.avi", 1'800'000'040);                  // but "Buffer" is walked
    media(r / "top.mp4", 1'800'000'030);                              // directly in the root
    media(r / "odd\xff.mp4", 1'800'000'020);                          // invalid UTF-8 name
    media(r / "old.mp4", -300'000'000);                               // before 1970
    media(r / "UPPER.MP4", 1'800'000'010);
    media(r / "z.mp4", 1'700'000'000);                                // 13th: left out
    media(r / "notes.txt", 1'800'000'500);
    media(r / "half.mp4.part", 1'800'000'500);
    ASSERT_EQ(::mkfifo((r / "x.mp4").c_str(), 0600), 0);
    // Links: one to a folder inside (walked once), one out of the root (files there never listed),
    // a loop, a file link out, a dangling link.
    media(lib.outside / "secret.mp4", 1'800'000'900);
    fs::create_directory_symlink(r / "saved", r / "saved_link");
    fs::create_directory_symlink(lib.outside, r / "outside_link");
    fs::create_directories(r / "loop");
    fs::create_directory_symlink(r / "loop", r / "loop" / "again");
    fs::create_symlink(lib.outside / "secret.mp4", r / "secret_link.mp4");
    fs::create_symlink(r / "gone.mp4", r / "dangling.mp4");

    // A file that vanished after the listing saw it is simply no recording.
    EXPECT_FALSE(recent_recording_entry(r, r / "vanished.mp4").has_value());

    auto list = recent_recordings(*lib.state);
    ASSERT_TRUE(list) << list.error();
    struct Want {
        std::string rel, name;
        std::optional<std::string> session, started;
        std::optional<double> duration;
        std::int64_t ms;
    };
    const std::string s = "recording_20260301_200000";
    const std::vector<Want> want = {
        {s + "/capture.mp4", "capture.mp4", s, "2026-03-01T19:00:00Z", 3600.5, 1'800'000'100'000},
        {s + "/cuts/a.mkv", "a.mkv", s, "2026-03-01T19:00:00Z", 3600.5, 1'800'000'090'000},
        {s + "/cuts/deep/b.MOV", "b.MOV", s, "2026-03-01T19:00:00Z", 3600.5, 1'800'000'080'000},
        {s + "/cuts/deep/deeper/c.webm", "c.webm", s, std::nullopt, std::nullopt, 1'800'000'070'000},
        {"saved/clip_1/clip.mp4", "clip.mp4", "saved", "2026-03-02T10:00:00Z", std::nullopt, 1'800'000'060'000},
        {"saved/clip_1/uploads/clip.review.mp4", "clip.review.mp4", "saved", "2026-03-02T10:00:00Z", std::nullopt,
         1'800'000'050'000},
        {"Buffer/kept.avi", "kept.avi", "Buffer", std::nullopt, std::nullopt, 1'800'000'040'000},
        {"top.mp4", "top.mp4", std::nullopt, std::nullopt, std::nullopt, 1'800'000'030'000},
        {"odd\xef\xbf\xbd.mp4", "recording", std::nullopt, std::nullopt, std::nullopt, 1'800'000'020'000},
        {"UPPER.MP4", "UPPER.MP4", std::nullopt, std::nullopt, std::nullopt, 1'800'000'010'000},
        {"z.mp4", "z.mp4", std::nullopt, std::nullopt, std::nullopt, 1'700'000'000'000},
        {"old.mp4", "old.mp4", std::nullopt, std::nullopt, std::nullopt, 0},
    };
    // saved_link leads to the same folder as saved: whichever way the walk met it first, it is
    // listed once, so only the first two components of those paths may differ.
    ASSERT_EQ(list->size(), 12u);
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& got = (*list)[i];
        SCOPED_TRACE(want[i].rel);
        std::string expected_path = (r / want[i].rel).string();
        if (want[i].rel.starts_with("saved/") && got.file_path.find("/saved_link/") != std::string::npos)
            expected_path = (r / ("saved_link" + want[i].rel.substr(5))).string();
        EXPECT_EQ(got.file_path, expected_path);
        EXPECT_EQ(got.file_name, want[i].name);
        if (!got.file_path.contains("/saved_link/")) {
            EXPECT_EQ(got.session_name, want[i].session);
        }
        EXPECT_EQ(got.started_at_iso, want[i].started);
        EXPECT_EQ(got.duration_secs, want[i].duration);
        EXPECT_EQ(got.modified_at_epoch_ms, want[i].ms);
        EXPECT_EQ(got.size_bytes, 5u);
    }
    // The JSON form: session_name always written, absent sidecar fields left out.
    core::json::Value top = (*list)[7];
    EXPECT_EQ(top.dump(), "{\"file_path\":" + core::json::Value((r / "top.mp4").string()).dump() +
                              ",\"file_name\":\"top.mp4\",\"session_name\":null,\"size_bytes\":5,"
                              "\"modified_at_epoch_ms\":1800000030000}");

    // A missing root is an empty list.
    (void)lib.state->output_dir.with([&](std::optional<std::string>& d) { d = (lib.outside / "none").string(); });
    auto empty = recent_recordings(*lib.state);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(RecordingsLibrary, SidecarLookupAndMetadataCommands) {
    Library lib;
    const fs::path session = lib.root / "recording_1";
    sidecar(session, "2026-01-01T00:00:00Z", 12.25);
    media(session / "capture.mp4", 1'700'000'000, "0123456789");
    write_file(lib.root / "bare" / "no_started.mp4", "x");
    write_file(lib.root / "bare" / "recording.lorvek.json", "{\"duration_secs\": 3}");  // lacks started_at_iso

    EXPECT_EQ(find_sidecar_for(session / "capture.mp4", lib.root), session / kSidecarName);
    EXPECT_EQ(find_sidecar_for(session / "a" / "b" / "f.mp4", lib.root), session / kSidecarName);
    EXPECT_EQ(find_sidecar_for(session / "a" / "b" / "c" / "f.mp4", lib.root), std::nullopt);
    EXPECT_EQ(read_sidecar_for(lib.root / "bare" / "no_started.mp4", lib.root), std::nullopt);

    auto meta = file_metadata(*lib.state, *lib.grants, (session / "capture.mp4").string());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(core::json::Value(*meta).dump(),
              "{\"file_path\":" + core::json::Value((session / "capture.mp4").string()).dump() +
                  ",\"file_name\":\"capture.mp4\",\"size_bytes\":10,\"modified_at_epoch_ms\":1700000000000,"
                  "\"started_at_iso\":\"2026-01-01T00:00:00Z\",\"duration_secs\":12.25}");
    EXPECT_EQ(file_metadata(*lib.state, *lib.grants, session.string()).error(), kNotAFile);
    write_file(lib.root / "odd\xfe.mp4", "x");
    EXPECT_EQ(file_metadata(*lib.state, *lib.grants, (lib.root / "odd\xfe.mp4").string())->file_name, "video");
    EXPECT_TRUE(file_metadata(*lib.state, *lib.grants, (lib.root / "missing.mp4").string())
                    .error()
                    .starts_with("Failed to read file metadata: "));

    auto rm = recording_meta(*lib.state, *lib.grants, (session / "capture.mp4").string());
    ASSERT_TRUE(rm && *rm);
    EXPECT_EQ((*rm)->duration_secs, 12.25);
    EXPECT_EQ(recording_meta(*lib.state, *lib.grants, (lib.root / "bare" / "no_started.mp4").string()).value(), std::nullopt);
    EXPECT_EQ(recording_meta(*lib.state, *lib.grants, (lib.root / "missing.mp4").string()).error(), kFileDoesNotExist);

    EXPECT_EQ(file_size_of(*lib.state, *lib.grants, (session / "capture.mp4").string()).value(), std::optional<std::uint64_t>(10));
    EXPECT_EQ(file_size_of(*lib.state, *lib.grants, (lib.root / "missing.mp4").string()).value(), std::nullopt);
    EXPECT_EQ(file_size_of(*lib.state, *lib.grants, session.string()).error(), kNotAFile);  // regular files only

    // Outside the root: refused until the user picks the file in a dialog.
    media(lib.outside / "picked.mp4", 1'700'000'000, "pick");
    const std::string picked = (lib.outside / "picked.mp4").string();
    EXPECT_EQ(file_metadata(*lib.state, *lib.grants, picked).error(), kOutsideForReading);
    EXPECT_EQ(recording_meta(*lib.state, *lib.grants, picked).error(), kOutsideForReading);
    EXPECT_EQ(file_size_of(*lib.state, *lib.grants, picked).error(), kOutsideForReading);
    lib.grants->grant_path(lib.outside / "." / "picked.mp4");
    EXPECT_TRUE(file_metadata(*lib.state, *lib.grants, picked));
    EXPECT_EQ(file_size_of(*lib.state, *lib.grants, picked).value(), std::optional<std::uint64_t>(4));
    write_file(lib.outside / "other.mp4", "keep");
    auto refused = remove_file(*lib.state, *lib.grants, (lib.outside / "other.mp4").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kOutsideForDeleting);
    EXPECT_TRUE(fs::exists(lib.outside / "other.mp4"));
}

// A capture picked in the open dialog from an earlier recordings folder is read with the sidecar
// beside it (its folder, its parent or its grandparent); the stream marks still never write there.
TEST(RecordingsLibrary, PickedFileOutsideTheRootReadsItsSidecar) {
    Library lib;
    const fs::path old_session = lib.outside / "old_root" / "recording_1";
    sidecar(old_session, "2025-06-01T20:00:00Z", 42.5);
    struct Case {
        fs::path file;
        bool found;
    };
    for (const auto& c : std::vector<Case>{{old_session / "capture.mp4", true},
                                           {old_session / "a" / "clip.mp4", true},
                                           {old_session / "a" / "b" / "clip.mp4", true},
                                           {old_session / "a" / "b" / "c" / "clip.mp4", false}}) {
        SCOPED_TRACE(c.file.string());
        media(c.file, 1'700'000'000, "pick");
        lib.grants->grant_path(c.file);
        auto meta = file_metadata(*lib.state, *lib.grants, c.file.string());
        ASSERT_TRUE(meta) << meta.error();
        auto rm = recording_meta(*lib.state, *lib.grants, c.file.string());
        ASSERT_TRUE(rm) << rm.error();
        EXPECT_EQ(rm->has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(meta->started_at_iso, "2025-06-01T20:00:00Z");
            EXPECT_EQ(meta->duration_secs, 42.5);
            EXPECT_EQ((*rm)->started_at_iso, "2025-06-01T20:00:00Z");
        } else {
            EXPECT_FALSE(meta->started_at_iso);
        }
        EXPECT_EQ(find_sidecar_for(c.file, lib.root), std::nullopt);
    }
    // Not granted: refused before any sidecar is looked for.
    media(old_session / "other.mp4", 1'700'000'000);
    EXPECT_EQ(recording_meta(*lib.state, *lib.grants, (old_session / "other.mp4").string()).error(), kOutsideForReading);
}

TEST(RecordingsLibrary, ReadsAndDeletes) {
    Library lib;
    const fs::path file = lib.root / "s" / "capture.mp4";
    write_file(file, "abcdefghij");
    const std::string path = file.string();

    struct RangeCase {
        std::uint64_t offset;
        std::uint32_t len;
        std::string want;
    };
    for (const auto& c : std::vector<RangeCase>{{0, 4, "abcd"}, {8, 100, "ij"}, {10, 5, ""}, {50, 5, ""}, {3, 0, ""}}) {
        auto got = file_range(*lib.state, *lib.grants, path, c.offset, c.len);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(std::string(got->data.begin(), got->data.end()), c.want) << c.offset << "+" << c.len;
    }
    EXPECT_TRUE(file_range(*lib.state, *lib.grants, (lib.root / "nope.mp4").string(), 0, 1).error().starts_with("Failed to open "));

    // One read is bounded: a slice of more than 16 MiB is refused with a clear text, not allocated.
    const fs::path big = lib.root / "big.bin";
    {
        std::ofstream(big, std::ios::binary).close();
        fs::resize_file(big, kMaxRangeRead + 10);
    }
    auto too_big = file_range(*lib.state, *lib.grants, big.string(), 0, 0xffffffffu);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().find("at most 16777216 bytes"), std::string::npos) << too_big.error();
    EXPECT_EQ(file_range(*lib.state, *lib.grants, big.string(), 10, 0xffffffffu)->data.size(), kMaxRangeRead);
    // A whole file has a bound of its own: one past it is refused before a byte is read.
    fs::resize_file(big, kMaxWholeRead + 1);
    auto whole_too_big = file_bytes(*lib.state, *lib.grants, big.string());
    ASSERT_FALSE(whole_too_big);
    EXPECT_NE(whole_too_big.error().find("larger than the 64 MiB one read may answer"), std::string::npos)
        << whole_too_big.error();

    auto whole = file_bytes(*lib.state, *lib.grants, path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data.size(), 10u);
    EXPECT_EQ(file_bytes(*lib.state, *lib.grants, (lib.root / "s").string()).error(), kNotAFile);

    // Text: invalid bytes become U+FFFD; the limit is inclusive.
    write_file(lib.root / "latin1.txt", "caf\xe9");
    EXPECT_EQ(text_file(*lib.state, *lib.grants, (lib.root / "latin1.txt").string()).value(), "caf\xef\xbf\xbd");
    EXPECT_EQ(text_file(*lib.state, *lib.grants, (lib.root / "s").string()).error(), kNotAFile);
    const fs::path limit = lib.root / "limit.txt";
    { std::ofstream(limit, std::ios::binary).close(); }
    fs::resize_file(limit, kTextFileLimit);
    EXPECT_EQ(text_file(*lib.state, *lib.grants, limit.string()).value().size(), kTextFileLimit);
    fs::resize_file(limit, kTextFileLimit + 1);
    EXPECT_EQ(text_file(*lib.state, *lib.grants, limit.string()).error(), kTextTooLarge);
    fs::remove(limit);
    fs::remove(big);

    // The recorded file: none stored yet, then the stored capture; a link out of the root refused;
    // nothing at all while a recorder is held.
    EXPECT_EQ(recording_file(*lib.state, std::nullopt).error(), kNoRecordedFile);
    (void)lib.state->windows_session.with([](std::optional<WindowsRecorder>& r) { r.emplace(); });
    EXPECT_EQ(recording_file(*lib.state, path).error(), kStillRecording);
    (void)lib.state->windows_session.with([](std::optional<WindowsRecorder>& r) { r.reset(); });
    (void)lib.state->capture_path.with([&](std::optional<std::string>& p) { p = path; });
    EXPECT_EQ(recording_file(*lib.state, std::nullopt)->data.size(), 10u);
    write_file(lib.outside / "secret.mp4", "secret");
    fs::create_symlink(lib.outside / "secret.mp4", lib.root / "s" / "link.mp4");
    EXPECT_EQ(recording_file(*lib.state, (lib.root / "s" / "link.mp4").string()).error(), kOutsideForReading);
    EXPECT_EQ(remove_recording_file(*lib.state, (lib.root / "s" / "link.mp4").string()).error(), kOutsideForDeleting);
    EXPECT_TRUE(recording_file(*lib.state, (lib.root / "s" / "gone.mp4").string())
                    .error()
                    .starts_with("Failed to resolve recorded file at "));

    // Deletes act on the canonical path; a missing file is no error; a folder is never deleted.
    fs::create_symlink(file, lib.root / "inner_link.mp4");
    ASSERT_TRUE(remove_file(*lib.state, *lib.grants, (lib.root / "inner_link.mp4").string()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(remove_file(*lib.state, *lib.grants, (lib.root / "never.mp4").string()));
    EXPECT_TRUE(remove_recording_file(*lib.state, (lib.root / "never.mp4").string()));
    EXPECT_EQ(remove_file(*lib.state, *lib.grants, (lib.root / "s").string()).error(), kNotAFile);
    EXPECT_TRUE(fs::is_directory(lib.root / "s"));
    EXPECT_EQ(read_text(lib.outside / "secret.mp4"), "secret");
}

namespace {

// Every command that takes a path, called with `path`; the answer's error, or none on success.
std::vector<std::pair<std::string, std::optional<std::string>>> every_file_command(ipc::App& app, const std::string& path,
                                                                                  const fs::path& out_dir) {
    auto err = [](const auto& r) -> std::optional<std::string> {
        if (r) return std::nullopt;
        return r.error();
    };
    using core::runtime::block_on;
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    rows.emplace_back("get_file_metadata", err(get_file_metadata(app, path)));
    rows.emplace_back("get_recording_meta", err(get_recording_meta(app, path)));
    rows.emplace_back("file_size", err(file_size(app, path)));
    rows.emplace_back("read_file_bytes", err(read_file_bytes(app, path)));
    rows.emplace_back("read_file_range", err(read_file_range(app, path, 0, 16)));
    rows.emplace_back("read_text_file", err(read_text_file(app, path)));
    rows.emplace_back("read_recording_file", err(read_recording_file(app, path)));
    rows.emplace_back("delete_file", err(delete_file(app, path)));
    rows.emplace_back("delete_recording_file", err(delete_recording_file(app, path)));
    rows.emplace_back("stream_file_size", err(stream_file_size(app, path, "v1")));
    rows.emplace_back("read_stream_range", err(read_stream_range(app, path, "v1", 0, 16)));
    rows.emplace_back("mark_recording_stream", err(mark_recording_stream(app, path, "v1", "s1")));
    rows.emplace_back("clear_recording_stream", err(clear_recording_stream(app, path, std::nullopt)));
    rows.emplace_back("export_clip", err(block_on(export_clip(app, path, 0, 1, (out_dir / "clip.mp4").string()))));
    rows.emplace_back("remux_to_mp4", err(block_on(remux_to_mp4(app, path))));
    rows.emplace_back("probe_media_duration", err(block_on(commands::record::probe_media_duration(app, path))));
    rows.emplace_back("transcode_for_upload",
                      err(block_on(transcode_for_upload(app, path, std::nullopt, std::nullopt, std::nullopt,
                                                        EncoderPreference::cpu))));
    return rows;
}

}  // namespace

TEST(RecordingsLibrary, HostilePathsAreRefusedByEveryFileCommand) {
    Library lib;
    // Each hostile target holds something a careless command would read, stream, rewrite or delete.
    const std::string victim = "victim bytes";
    for (const char* name : {"victim.mkv", "-version", "concat:a|b", "subfile:x.mkv"}) write_file(lib.outside / name, victim);
    sidecar(lib.outside, "2026-01-01T00:00:00Z");
    fs::create_symlink(lib.outside / "victim.mkv", lib.root / "link_out.mkv");
    ASSERT_EQ(::mkfifo((lib.root / "x.mp4").c_str(), 0600), 0);
    const fs::path out_dir = fs::path(lib.dir.path()) / "exports";
    // A descriptor of this process on an outside file, a link inside the root that leads nowhere,
    // and a missing file in an outside folder (whose sidecar a careless mark would rewrite).
    const int held = ::open((lib.outside / "victim.mkv").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::create_symlink(lib.outside / "nowhere.mkv", lib.root / "dangling.mkv");

    const fs::path old_cwd = fs::current_path();
    fs::current_path(lib.outside);  // the protocol-looking and option-looking names are relative
    const std::vector<std::string> hostile = {
        (lib.root / ".." / "outside" / "victim.mkv").string(),
        (lib.root / "link_out.mkv").string(),
        "-version",
        "concat:a|b",
        "subfile:x.mkv",
        (lib.root / "x.mp4").string(),
        "/proc/self/fd/" + std::to_string(held),
        (lib.root / "dangling.mkv").string(),
        (lib.outside / "missing.mkv").string(),
    };
    for (const auto& path : hostile) {
        for (const auto& [command, error] : every_file_command(lib.app, path, out_dir)) {
            // The two root-bound commands answer a path that does not resolve as a missing file.
            if ((command == "delete_recording_file" || command == "read_recording_file") &&
                (path.ends_with("dangling.mkv") || path.ends_with("missing.mkv")))
                continue;
            EXPECT_TRUE(error.has_value()) << command << " accepted " << path;
            if (error && path != (lib.root / "x.mp4").string() && command != "read_recording_file" &&
                command != "delete_recording_file") {
                // A clip's source that names a protocol is no path at all.
                const bool protocol = command == "export_clip" && !path.starts_with("/") && path.find(':') != std::string::npos;
                const std::string want = protocol ? fmt::format(fmt::runtime(kSourceNotAllowed), path)
                                         : !path.starts_with("/")          ? std::string(kNotAbsolute)
                                         : command.starts_with("delete")   ? std::string(kOutsideForDeleting)
                                                                           : std::string(kOutsideForReading);
                EXPECT_EQ(*error, want) << command << " " << path;
            }
        }
    }
    ::close(held);
    fs::current_path(old_cwd);
    for (const char* name : {"victim.mkv", "-version", "concat:a|b", "subfile:x.mkv"})
        EXPECT_EQ(read_text(lib.outside / name), victim) << name;
    EXPECT_FALSE(read_sidecar(lib.outside)->stream_video_id);
    EXPECT_FALSE(fs::exists(lib.outside / "victim.mp4"));
    EXPECT_FALSE(fs::exists(lib.outside / "uploads"));
    EXPECT_FALSE(fs::exists(out_dir / "clip.mp4"));
    EXPECT_TRUE(fs::is_fifo(lib.root / "x.mp4"));

    // The stream listing's folder follows the same rule.
    for (const auto& dir : {(lib.root / ".." / "outside").string(), (lib.root / "link_dir").string()}) {
        fs::create_directory_symlink(lib.outside, lib.root / "link_dir");
        EXPECT_EQ(list_pending_streams(lib.app, dir).error(), kOutsideForReading) << dir;
        fs::remove(lib.root / "link_dir");
    }
}

TEST(RecordingsLibrary, OutputsAndGrantsNeverReachPastTheRule) {
    Library lib;
    const std::string secret = "outside bytes";
    write_file(lib.outside / "target.mp4", secret);
    write_file(lib.root / "s" / "clip.mkv", "not really matroska");
    // The remux's output name is a link to an outside file: it is refused, not granted.
    fs::create_symlink(lib.outside / "target.mp4", lib.root / "s" / "clip.mp4");
    auto remuxed = run_remux_to_mp4(*lib.state, *lib.grants, (lib.root / "s" / "clip.mkv").string());
    ASSERT_FALSE(remuxed);
    EXPECT_NE(remuxed.error().find("is a link"), std::string::npos) << remuxed.error();
    EXPECT_FALSE(lib.grants->is_path_granted(lib.outside / "target.mp4"));
    EXPECT_EQ(file_bytes(*lib.state, *lib.grants, (lib.root / "s" / "clip.mp4").string()).error(), kOutsideForReading);

    // Exports: outside the root, over a file the program did not make, through a link, or relative,
    // all refused before ffmpeg runs; the folders they name are not made.
    const std::string input = (lib.root / "s" / "clip.mkv").string();
    write_file(lib.root / "mine.mp4", "user's own file");
    fs::create_symlink(lib.outside / "target.mp4", lib.root / "out_link.mp4");
    struct Case {
        fs::path output;
        std::string_view want;
    };
    for (const auto& c : std::vector<Case>{{lib.outside / "new" / "clip.mp4", kOutputOutsideRoot},
                                           {lib.root / ".." / "outside" / "clip.mp4", "climb"},
                                           {lib.outside / "target.mp4", kOutputOutsideRoot},
                                           {lib.root / "mine.mp4", "Lorvek did not create it"},
                                           {lib.root / "out_link.mp4", "through a link"},
                                           {"clip.mp4", "absolute"}}) {
        auto r = run_export_clip(*lib.state, *lib.grants, input, 0, 1, c.output.string());
        ASSERT_FALSE(r) << c.output;
        EXPECT_NE(r.error().find(c.want), std::string::npos) << c.output << ": " << r.error();
    }
    EXPECT_FALSE(fs::exists(lib.outside / "new"));
    EXPECT_EQ(read_text(lib.outside / "target.mp4"), secret);
    EXPECT_EQ(read_text(lib.root / "mine.mp4"), "user's own file");

    // A name the save dialog handed out may be written even outside the root (the dialog asked).
    lib.grants->grant_save_target(lib.outside / "chosen.mp4");
    auto chosen = run_export_clip(*lib.state, *lib.grants, input, 0, 1, (lib.outside / "chosen.mp4").string());
    // The input is no real media, so ffmpeg fails; the refusal text is what must not appear.
    EXPECT_TRUE(!chosen && chosen.error().starts_with("ffmpeg exited")) << (chosen ? "ok" : chosen.error());
}

TEST(RecordingsLibrary, DeletingANameThatIsNotUtf8ReportsTheFailure) {
    Library lib;
    // The listing names such a file lossily; deleting that name must not answer "deleted".
    write_file(lib.root / "s" / "night\xff.mp4", "x");
    auto listed = recent_recordings(*lib.state);
    ASSERT_TRUE(listed && listed->size() == 1);
    const std::string shown = listed->front().file_path;
    using Delete = std::function<std::expected<void, std::string>(const std::string&)>;
    for (const Delete& del : {Delete([&](const std::string& p) { return remove_file(*lib.state, *lib.grants, p); }),
                              Delete([&](const std::string& p) { return remove_recording_file(*lib.state, p); })}) {
        auto r = del(shown);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("not valid UTF-8"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(fs::exists(lib.root / "s" / "night\xff.mp4"));
    EXPECT_TRUE(remove_file(*lib.state, *lib.grants, (lib.root / "s" / "never.mp4").string()));  // plainly missing: ok
}

TEST(RecordingsLibrary, CommandRowsReadTheirKeysAndAnswerBytesOrJson) {
    Library lib;
    write_file(lib.root / "s" / "capture.mp4", "0123456789");
    // Byte reads answer from the blocking pool (with no main thread installed, right there).
    auto call = [&](std::string_view name, std::string_view json) {
        auto reply = std::make_shared<std::promise<ipc::Reply>>();
        auto answer = reply->get_future();
        EXPECT_TRUE(lorvek::startup::dispatch(lib.app, name, core::json::parse_strict(json).value(),
                                  [reply](ipc::Reply r) { reply->set_value(std::move(r)); }))
            << name;
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return ipc::Reply::error("no reply");
        return answer.get();
    };
    const std::string file = core::json::Value((lib.root / "s" / "capture.mp4").string()).dump();
    auto range = call("read_file_range", R"({"filePath":)" + file + R"(,"offset":2,"len":3})");
    ASSERT_EQ(range.kind, ipc::Reply::Kind::bytes) << range.text;
    EXPECT_EQ(std::string(range.bytes.begin(), range.bytes.end()), "234");
    auto negative = call("read_file_range", R"({"filePath":)" + file + R"(,"offset":-1,"len":3})");
    EXPECT_EQ(negative.kind, ipc::Reply::Kind::error);
    EXPECT_TRUE(negative.text.starts_with("invalid args `offset` for command `read_file_range`")) << negative.text;
    auto recent = call("get_recent_recordings", "{}");
    ASSERT_EQ(recent.kind, ipc::Reply::Kind::json) << recent.text;
    EXPECT_NE(recent.text.find("\"file_name\":\"capture.mp4\""), std::string::npos);
    EXPECT_EQ(call("file_size", R"({"filePath":)" + file + "}").text, "10");
    EXPECT_EQ(call("list_pending_streams", R"({"outputDir":null})").text, "[]");
    EXPECT_EQ(call("delete_file", R"({"filePath":)" + file + "}").text, "null");
    EXPECT_FALSE(fs::exists(lib.root / "s" / "capture.mp4"));
}
