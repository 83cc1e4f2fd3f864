// Finishing a stopped capture: the cases a stop, a recovery and a folder the user may only read meet.
// Captures are ffmpeg's output copied by the recorder's own writer, so they end as the recorder
// leaves them (fragmented, no closing index, a header that says nothing of their length).
#include "commands/recordings/finish.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "commands/capture/mp4_stream.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/sidecar.hpp"
#include "core/replaced_files.hpp"
#include "support/sessions.hpp"
#include "support/unprivileged.hpp"

using namespace lorvek::commands::capture;

namespace fs = std::filesystem;
using lorvek::commands::capture::fragmented_mp4_seconds;
using lorvek::commands::capture::list_top_level_boxes;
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
        auto copied = lorvek::commands::capture::copy_fragmented_mp4(dup(fileno(ffmpeg)), capture);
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
    lorvek::commands::record::CaptureFiles files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        const std::string before = read_bytes(path);
        std::optional<std::expected<lorvek::commands::record::FinishOutcome, std::string>> got;
        if (c.unprivileged) {
            const std::string outcome = lorvek::testing::run_unprivileged([&] {
                auto r = finish_capture_now(files, path);
                return r ? std::string("finished in a folder it may not write") : "error: " + r.error();
            });
            ASSERT_TRUE(outcome.starts_with("error: ")) << outcome;
            got = std::unexpected(outcome.substr(7));
        } else {
            got = finish_capture_now(files, path);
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
        auto again = finish_capture_now(files, path);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->kind, FinishKind::not_fragmented);
        EXPECT_EQ(read_bytes(path), finished);
    }
}

namespace {

// A fragmented capture as the recorder leaves it, `seconds` long.
void make_capture(const std::string& path, double seconds) {
    FILE* ffmpeg = popen(("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t " + std::to_string(seconds) +
                          " -c:v libx264 -preset ultrafast -force_key_frames 'expr:gte(t,n_forced*1)' -f mp4 "
                          "-movflags frag_keyframe+empty_moov+default_base_moof pipe:1")
                             .c_str(),
                         "r");
    ASSERT_NE(ffmpeg, nullptr);
    auto copied = lorvek::commands::capture::copy_fragmented_mp4(dup(fileno(ffmpeg)), path);
    ASSERT_EQ(pclose(ffmpeg), 0);
    ASSERT_TRUE(copied.has_value()) << copied.error();
}

std::size_t temporaries_in(const fs::path& folder) {
    return std::count_if(fs::directory_iterator(folder), fs::directory_iterator(), [](const fs::directory_entry& e) {
        return e.path().filename().string().starts_with(lorvek::commands::record::kKeptRemuxPrefix);
    });
}

std::string read_through(lorvek::core::UniqueFd fd, std::size_t from, std::size_t length) {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        auto n = lorvek::core::io::read_at(fd.get(), std::span(out.data() + got, length - got), from + got);
        if (!n || *n == 0) break;
        got += *n;
    }
    out.resize(got);
    return out;
}

}  // namespace

// A finish is asked for when its capture stops, and copies for a while. Whatever a start does to
// the name meanwhile, the finish replaces only the very file it copied.
TEST(FinishCapture, ReplacesOnlyTheFileItCopied) {
    namespace record = lorvek::commands::record;
    lorvek::testing::TempDir dir;
    const fs::path source = fs::path(dir.path()) / "source.mp4";
    make_capture(source.string(), 2.0);
    struct Case {
        const char* name;
        // What happens at the name between the open and the finish; answers where the copied file is now.
        std::function<fs::path(const fs::path& folder)> meanwhile;
        FinishKind kind;
    };
    // This App's files, and another App's in the same process.
    record::CaptureFiles files, other;
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path& f) { return f / "capture.mp4"; }, FinishKind::finished},
        {"set aside, then a new capture at its name",
         [](const fs::path& f) {
             fs::create_directories(f / "saved");
             fs::rename(f / "capture.mp4", f / "saved/capture.mp4");
             std::ofstream(f / "capture.mp4") << "the new recording's first bytes";
             return f / "saved/capture.mp4";
         },
         FinishKind::moved},
        {"cleared",
         [](const fs::path& f) {
             fs::create_hard_link(f / "capture.mp4", f / "keep-for-test");
             fs::remove(f / "capture.mp4");
             return f / "keep-for-test";
         },
         FinishKind::moved},
        {"its folder recorded into again",
         [&](const fs::path& f) {
             auto held = files.lock_names();
             files.set_recording_folder(f);
             return f / "capture.mp4";
         },
         FinishKind::moved},
        {"its folder recorded into through another App",
         [&](const fs::path& f) {
             auto held = other.lock_names();
             other.set_recording_folder(f);
             return f / "capture.mp4";
         },
         FinishKind::moved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fs::path(dir.path()) / std::to_string(&c - cases.data());
        fs::create_directories(folder);
        fs::copy_file(source, folder / "capture.mp4");
        auto opened = record::open_capture(files, folder / "capture.mp4");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        const std::string copied_bytes = read_bytes((folder / "capture.mp4").string());
        const fs::path copied_now = c.meanwhile(folder);
        const std::string at_name = read_bytes((folder / "capture.mp4").string());
        auto done = record::finish_opened_capture(files, std::move(*opened));
        for (auto* f : {&files, &other}) {
            auto held = f->lock_names();
            f->set_recording_folder(std::nullopt);
        }
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(done->kind, c.kind);
        EXPECT_EQ(temporaries_in(folder), 0u);
        if (c.kind == FinishKind::finished) {
            EXPECT_FALSE(has_box((folder / "capture.mp4").string(), "moof"));
            EXPECT_NEAR(ffprobe_seconds((folder / "capture.mp4").string()), 2.0, 0.1);
            continue;
        }
        // Both files are as they were: the new one at the name, the copied one where it went.
        EXPECT_EQ(read_bytes((folder / "capture.mp4").string()), at_name);
        EXPECT_EQ(read_bytes(copied_now.string()), copied_bytes);
    }
    // A folder being recorded into, through this App or another, is not opened for finishing at all;
    // once its recorder has ended it is.
    const fs::path live = fs::path(dir.path()) / "live";
    fs::create_directories(live);
    fs::copy_file(source, live / "capture.mp4");
    for (auto* recording : {&files, &other}) {
        {
            auto held = recording->lock_names();
            recording->set_recording_folder(live);
        }
        auto refused = record::finish_capture_now(files, live / "capture.mp4");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), record::kStillBeingRecorded);
        EXPECT_TRUE(has_box((live / "capture.mp4").string(), "moof"));
        auto held = recording->lock_names();
        recording->set_recording_folder(std::nullopt);
    }
    auto done = record::finish_capture_now(files, live / "capture.mp4");
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->kind, FinishKind::finished);
}

// A reader that began on the fragmented file and goes on after the rename reads the old file to its
// end; a reader that starts after it reads the finished one from its start.
TEST(FinishCapture, AReaderSeesOneWholeFile) {
    namespace replaced = lorvek::core::replaced_files;
    lorvek::testing::TempDir dir;
    const fs::path capture = fs::path(dir.path()) / "capture.mp4";
    make_capture(capture.string(), 2.0);
    const std::string old_bytes = read_bytes(capture.string());
    const std::size_t half = old_bytes.size() / 2;
    auto first = replaced::open_for_read(capture, 0);
    ASSERT_TRUE(first.has_value());
    const std::string head = read_through(std::move(*first), 0, half);
    lorvek::commands::record::CaptureFiles files;
    auto done = finish_capture_now(files, capture);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->kind, FinishKind::finished);
    const std::string new_bytes = read_bytes(capture.string());
    ASSERT_NE(new_bytes, old_bytes);

    auto rest = replaced::open_for_read(capture, half);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(head + read_through(std::move(*rest), half, old_bytes.size()), old_bytes);
    // A new reader starts from the beginning and stays with the new file.
    auto again = replaced::open_for_read(capture, 0);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(read_through(std::move(*again), 0, new_bytes.size() + 10), new_bytes);
    auto later = replaced::open_for_read(capture, half);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(read_through(std::move(*later), half, 100), new_bytes.substr(half, 100));
}

// Whoever waits for the background finishes finds every capture handed to one finished, however
// long its copy took.
TEST(FinishCapture, AWaitForBackgroundFinishesEndsWithThem) {
    lorvek::testing::TempDir dir;
    std::vector<fs::path> captures;
    for (const char* name : {"a.mp4", "b.mp4"}) {
        captures.push_back(fs::path(dir.path()) / name);
        make_capture(captures.back().string(), 2.0);
        ASSERT_TRUE(has_box(captures.back().string(), "moof"));
    }
    auto files = std::make_shared<lorvek::commands::record::CaptureFiles>();
    for (const auto& c : captures) lorvek::commands::record::finish_capture_later(files, c);
    ASSERT_TRUE(lorvek::commands::record::wait_for_background_finishes(*files, std::chrono::seconds(120)));
    for (const auto& c : captures) {
        EXPECT_FALSE(has_box(c.string(), "moof")) << c;
        EXPECT_NEAR(header_seconds(c.string()), 2.0, 0.1) << c;
    }
}

// A finish the program's exit ended leaves a fragmented capture and its temporary file; the next
// start of the program finishes the capture and clears the leftover, wherever a recording may lie.
TEST(FinishCapture, LeftCapturesAreFinishedAtTheNextStart) {
    namespace record = lorvek::commands::record;
    lorvek::testing::TempDir dir;
    const fs::path root = dir.path();
    const std::vector<fs::path> finished = {root / "recording_20260101_000000/capture.mp4", root / "buffer/capture.mp4",
                                            root / "saved/recording_20260101_010000/capture.mp4"};
    for (const auto& f : finished) {
        fs::create_directories(f.parent_path());
        make_capture(f.string(), 1.5);
    }
    const fs::path stale = root / "recording_20260101_000000" / (std::string(record::kKeptRemuxPrefix) + "999999-0badc0de.mp4");
    std::ofstream(stale) << "half a copy";
    // Left alone: a folder no recording goes to, and a capture a live stream still sends.
    const fs::path other = root / "elsewhere/capture.mp4";
    fs::create_directories(other.parent_path());
    make_capture(other.string(), 1.0);
    const fs::path streamed = root / "recording_20260101_020000/capture.mp4";
    fs::create_directories(streamed.parent_path());
    make_capture(streamed.string(), 1.0);
    record::RecordingMeta meta;
    meta.started_at_iso = "2026-01-01T02:00:00Z";
    meta.stream_video_id = "v1";
    ASSERT_TRUE(record::write_sidecar(streamed.parent_path(), meta));

    record::CaptureFiles files;
    record::finish_left_captures(files, {root});
    for (const auto& f : finished) {
        SCOPED_TRACE(f.string());
        EXPECT_FALSE(has_box(f.string(), "moof"));
        EXPECT_NEAR(ffprobe_seconds(f.string()), 1.5, 0.1);
    }
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(has_box(other.string(), "moof"));
    EXPECT_TRUE(has_box(streamed.string(), "moof"));
}

// The finish makes its copy, checks the name and renames in the folder it opened with the capture.
// A link put meanwhile at the capture's name or at its folder's (another account's doing in a shared
// root) carries nothing out: the file outside is never read, written or replaced.
TEST(FinishCapture, ALinkPlantedMeanwhileCarriesNothingOut) {
    namespace record = lorvek::commands::record;
    lorvek::testing::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path source = base / "source.mp4";
    make_capture(source.string(), 2.0);
    struct Case {
        const char* name;
        // Plants the link; answers where the opened capture lies now.
        std::function<fs::path(const fs::path& folder, const fs::path& outside)> plant;
        FinishKind kind;
    };
    const std::vector<Case> cases = {
        {"capture", [](const fs::path& f, const fs::path& out) {
             fs::rename(f / "capture.mp4", f / "kept.mp4");
             fs::create_symlink(out / "capture.mp4", f / "capture.mp4");
             return f / "kept.mp4";
         }, FinishKind::moved},
        {"folder", [](const fs::path& f, const fs::path& out) {
             fs::rename(f, fs::path(f.string() + "-moved"));
             fs::create_directory_symlink(out, f);
             return fs::path(f.string() + "-moved") / "capture.mp4";
         }, FinishKind::finished},
    };
    record::CaptureFiles files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = base / (std::string("in-") + c.name);
        const fs::path outside = base / (std::string("outside-") + c.name);
        fs::create_directories(folder);
        fs::create_directories(outside);
        fs::copy_file(source, folder / "capture.mp4");
        fs::copy_file(source, outside / "capture.mp4");
        const std::string outside_bytes = read_bytes((outside / "capture.mp4").string());
        auto opened = record::open_capture(files, folder / "capture.mp4", /*canonical=*/true);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        const fs::path opened_now = c.plant(folder, outside);
        auto done = record::finish_opened_capture(files, std::move(*opened));
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(done->kind, c.kind);
        EXPECT_EQ(read_bytes((outside / "capture.mp4").string()), outside_bytes);
        EXPECT_EQ(temporaries_in(outside), 0u);
        EXPECT_EQ(temporaries_in(opened_now.parent_path()), 0u);
        if (c.kind == FinishKind::finished) {
            EXPECT_FALSE(has_box(opened_now.string(), "moof"));
            EXPECT_NEAR(header_seconds(opened_now.string()), 2.0, 0.1);
        } else {
            EXPECT_TRUE(fs::is_symlink(folder / "capture.mp4"));
            EXPECT_TRUE(has_box(opened_now.string(), "moof"));
        }
    }
    // A folder that is a link when the finish of a canonical path opens it is refused outright.
    const fs::path linked = base / "linked";
    fs::create_directory_symlink(base / "outside-capture", linked);
    const std::string before = read_bytes((base / "outside-capture/capture.mp4").string());
    EXPECT_FALSE(record::finish_capture_now(files, linked / "capture.mp4", /*canonical=*/true).has_value());
    EXPECT_EQ(read_bytes((base / "outside-capture/capture.mp4").string()), before);
}

// On a disk with no room left the copy cannot be made: the finish says so and leaves the capture as
// it was, with no half copy beside it.
TEST(FinishCapture, OnAFullDiskTheCaptureStaysAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    lorvek::testing::TempDir dir;
    const fs::path mount_at = fs::path(dir.path()) / "small";
    fs::create_directories(mount_at);
    ASSERT_EQ(::mount("tmpfs", mount_at.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_at};
    const fs::path capture = mount_at / "capture.mp4";
    make_capture(capture.string(), 2.0);
    const std::string bytes = read_bytes(capture.string());
    struct statvfs info{};
    ASSERT_EQ(::statvfs(mount_at.c_str(), &info), 0);
    lorvek::testing::run_capture("fallocate -l " + std::to_string(std::uint64_t(info.f_bavail) * info.f_frsize) + " '" +
                                 (mount_at / "filler.bin").string() + "'");
    ASSERT_EQ(::statvfs(mount_at.c_str(), &info), 0);
    ASSERT_EQ(info.f_bavail, 0u);
    lorvek::commands::record::CaptureFiles files;
    auto done = finish_capture_now(files, capture, /*canonical=*/true);
    EXPECT_FALSE(done.has_value());
    EXPECT_EQ(read_bytes(capture.string()), bytes);
    EXPECT_EQ(temporaries_in(mount_at), 0u);
}
