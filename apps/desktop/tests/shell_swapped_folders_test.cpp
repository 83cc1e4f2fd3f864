// Another account that may write to a folder inside the recordings root swaps a folder there for a
// link to a folder outside, over and over, while the page reads, deletes, exports and plays in it.
// Every answer comes from inside, and nothing outside is written or deleted.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/app.hpp"
#include "commands/media/export.hpp"
#include "commands/recordings/file_access.hpp"
#include "commands/recordings/library.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "commands/recordings/streams.hpp"
#include "core/file_io.hpp"
#include "serve/local_files.hpp"
#include "support/sessions.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
using namespace lorvek::commands;
using namespace lorvek::commands::media;
using namespace lorvek::commands::record;
namespace fs = std::filesystem;

namespace {

// Used as both uid and gid: the swapping child drops to it and SetUp gives it the shared folder,
// so the child keeps the right to rename there.
constexpr uid_t kNobody = 65534;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Works from an open folder descriptor, so the text lands in that folder whatever its path names
// by then. A failed ASSERT returns from this helper alone; the caller carries on.
void write_at(int dir, const char* name, std::string_view text) {
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// A link counts as present by itself, even when its target is gone. Any failure of the lookup
// counts as absent.
bool exists_at(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void make_clip(const fs::path& out, const char* size) {
    auto made = core::Command("ffmpeg")
                    .args({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc=size={}:rate=10", size),
                           "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", out.string()})
                    .output(std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success()) << out;
}

// The other account: exchanges `a` and `b` until it is killed. When the tests run as root it
// drops to nobody first, so it can do only what that account may.
class Swapper {
public:
    Swapper(const fs::path& a, const fs::path& b) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // The group goes first: once the uid is no longer root, the process may not change its
            // gid. `_exit` ends the child without running the exit handlers it inherited from the
            // test program.
            if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
            // RENAME_EXCHANGE swaps both names in one atomic step, so neither is missing in
            // between. A failed exchange is simply tried again.
            for (;;) ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    }
    ~Swapper() {
        // After a failed fork the pid is -1, and kill with -1 would signal every process the test
        // has permission to signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Whether it is still swapping (it has not exited on a failed drop of rights).
    bool running() const {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child lives and its pid once it has exited.
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

// Builds a real folder and a link that trade names during a race. Tests tell the two sides apart
// by content, and check results through `inside` and `outside`, which the swapping does not
// redirect. Members are initialised in declaration order: the paths need `dir`, and `state` and
// `grants` point into `app`.
struct SwappedFolder : ::testing::Test {
    lorvek::testing::TempDir dir;
    fs::path root = fs::path(dir.path()) / "rec";
    fs::path shared = root / "shared";     // the other account's folder inside the root
    fs::path sub = shared / "night";       // swapped with `link` all the time
    fs::path link = shared / "elsewhere";  // a link to `outside`
    fs::path outside = fs::path(dir.path()) / "outside";
    core::UniqueFd inside;                 // the real folder, wherever its name is at the moment
    ipc::App app{lorvek::test::records()};
    RecorderState* state = &app.state<RecorderState>();
    app::PathGrants* grants = &app.state<app::PathGrants>();

    void SetUp() override {
        fs::create_directories(sub);
        fs::create_directories(outside);
        // The two clips differ in picture size, so their bytes can show which folder an answer
        // came from.
        make_clip(sub / "clip.mp4", "64x48");
        make_clip(outside / "clip.mp4", "96x64");
        std::ofstream(sub / "note.txt") << "inside";
        std::ofstream(outside / "note.txt") << "OUTSIDE";
        // Starts out only in the outside folder; the delete test makes its own file of this name
        // inside.
        std::ofstream(outside / "gone.txt") << "keep me";
        fs::create_directory_symlink(outside, link);
        if (::geteuid() == 0) {
            // Others get search permission only, which lets nobody pass through the temporary
            // folder to reach `shared` by path.
            fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
            // lchown changes the link itself; chown would follow it and give away `outside`.
            ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(sub.c_str(), kNobody, kNobody), 0);
        }
        // Opened before any swapping starts. The descriptor stays on this directory through later
        // renames, so checks made through it see the real folder.
        auto opened = core::io::open(sub, {.access = core::io::Access::directory});
        ASSERT_TRUE(opened);
        inside = std::move(*opened);
        (void)state->output_dir.with([&](std::optional<std::string>& d) { d = root.string(); });
    }

    // Runs `attempt` until it has answered from inside `wanted` times, or once from outside, or
    // `most` attempts were made; each attempt says what it saw.
    enum class Saw { inside, outside, refused };
    // Refusals are allowed in any number, as long as `wanted` inside answers come within `most`
    // attempts. The child is killed at an arbitrary moment, so afterwards `sub` may name either
    // the folder or the link; later steps must not assume which.
    template <class F>
    void race(int wanted, F attempt, int most = 200000) {
        Swapper swapper(sub, link);
        int seen_inside = 0, seen_outside = 0, refused = 0;
        for (int i = 0; i < most && seen_inside < wanted && seen_outside == 0; ++i) {
            switch (attempt()) {
                case Saw::inside: ++seen_inside; break;
                case Saw::outside: ++seen_outside; break;
                case Saw::refused: ++refused; break;
            }
            // Checks at attempts 0, 1024, 2048 and so on. If the child had exited, nothing would
            // be swapped and inside answers would prove nothing.
            if ((i & 1023) == 0) {
                ASSERT_TRUE(swapper.running()) << "the swapping account stopped";
            }
        }
        EXPECT_EQ(seen_outside, 0) << seen_inside << " answers from inside, " << refused << " refused";
        EXPECT_GE(seen_inside, wanted) << refused << " refused";
    }
};

}  // namespace

TEST_F(SwappedFolder, ReadsAnswerOnlyFromInside) {
    const std::string file = (sub / "note.txt").string();
    // Both clips are read before the first race, while `sub` still names the real folder.
    const std::string clip_inside = read_text(sub / "clip.mp4");
    const std::string clip_outside = read_text(outside / "clip.mp4");
    ASSERT_NE(clip_inside, clip_outside);
    // Any other text, including an empty or partial one, counts as refused, so it neither passes
    // nor fails the race by itself.
    auto saw_text = [](std::string_view text) {
        return text == "inside" ? Saw::inside : text == "OUTSIDE" ? Saw::outside : Saw::refused;
    };
    auto saw_bytes = [&](const ipc::RawBytes& bytes) {
        return saw_text(std::string_view(reinterpret_cast<const char*>(bytes.data.data()), bytes.data.size()));
    };
    // The 64 bytes asked for exceed both texts (6 and 7 bytes), so a complete answer can be
    // compared whole.
    race(300, [&] {
        auto got = file_range(*state, *grants, file, 0, 64);
        return got ? saw_bytes(*got) : Saw::refused;
    });
    race(300, [&] {
        auto got = file_bytes(*state, *grants, file);
        return got ? saw_bytes(*got) : Saw::refused;
    });
    race(300, [&] {
        auto got = text_file(*state, *grants, file);
        return got ? saw_text(*got) : Saw::refused;
    });
    // The local-file scheme and the media server: the rule, then the open of what it resolved.
    const auto may_serve = [&](const fs::path& p) { return check_path_access(*state, *grants, p.string(), Access::reading).has_value(); };
    // Resolving and opening are separate calls, so a swap can fall between them; the bytes finally
    // read decide the outcome.
    race(100, [&] {
        const serve::LocalFileTarget target = serve::resolve_local_file((sub / "clip.mp4").string(), may_serve);
        if (target.status != 200) return Saw::refused;
        serve::OpenedRange opened = serve::open_for_range(target, "");
        if (!opened.fd) return Saw::refused;
        std::string bytes(opened.size, '\0');
        auto n = core::io::read_at(opened.fd.get(), bytes, 0);
        if (!n) return Saw::refused;
        // Cut to what was really read: a short read then matches neither clip and counts as
        // refused.
        bytes.resize(*n);
        return bytes == clip_inside ? Saw::inside : bytes == clip_outside ? Saw::outside : Saw::refused;
    });
}

TEST_F(SwappedFolder, DeletesRemoveNothingOutside) {
    const std::string file = (sub / "gone.txt").string();
    race(200, [&] {
        // Made anew for each attempt, since a successful delete removes it. Going through `inside`
        // puts it in the real folder even while `sub` names the link.
        write_at(inside.get(), "gone.txt", "mine");
        const bool ok = remove_file(*state, *grants, file).has_value();
        // Checked before the command's own result, so a loss outside is caught even when the
        // command reports failure.
        if (!fs::exists(outside / "gone.txt")) return Saw::outside;
        return ok && !exists_at(inside.get(), "gone.txt") ? Saw::inside : Saw::refused;
    });
    // The loop checks only that the outside file exists; this also catches changed contents.
    EXPECT_EQ(read_text(outside / "gone.txt"), "keep me");
}

TEST_F(SwappedFolder, ExportsLandOnlyInside) {
    int n = 0;
    race(8, [&] {
        // Every other clip goes to a folder the export has to make first.
        const std::string name = n % 2 ? fmt::format("cut-{}.mp4", n) : fmt::format("made-{}/cut.mp4", n);
        ++n;
        auto done = run_export_clip(*state, *grants, (sub / "clip.mp4").string(), 0, 0.5, (sub / name).string());
        // SetUp put three files here. Any further entry, even an empty folder or a partial file,
        // means the export reached outside.
        for (const auto& e : fs::directory_iterator(outside))
            if (e.path().filename() != "clip.mp4" && e.path().filename() != "note.txt" && e.path().filename() != "gone.txt")
                return Saw::outside;
        // A reported success counts only when the file is also found through the descriptor of the
        // real folder.
        return done && exists_at(inside.get(), name.c_str()) ? Saw::inside : Saw::refused;
    }, 50000);
}

TEST_F(SwappedFolder, StreamMarksRewriteOnlyTheSidecarInside) {
    RecordingMeta meta;
    meta.started_at_iso = "2026-01-01T02:00:00Z";
    ASSERT_TRUE(write_sidecar(sub, meta));
    // Both sidecars start with the same metadata, so a mark or clear that followed the link would
    // find a usable one there.
    ASSERT_TRUE(write_sidecar(outside, meta));
    const std::string untouched = read_text(outside / kSidecarName);
    const std::string file = (sub / "clip.mp4").string();
    const std::string name(kSidecarName);
    // Reads the sidecar through the descriptor, up to 64 KiB, and gives an empty string when it
    // cannot be opened or read.
    const auto inside_sidecar = [&] {
        core::UniqueFd fd(::openat(inside.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::string text(64 * 1024, '\0');
        const ssize_t n = fd.get() >= 0 ? ::read(fd.get(), text.data(), text.size()) : -1;
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    };
    int n = 0;
    race(200, [&] {
        // `n` goes up here, before the tests of its parity below: the first attempt uses video-0
        // and marks with n = 1, the second clears with n = 2, and so on in turn.
        const std::string video = fmt::format("video-{}", n++);
        const bool marked = (n % 2 ? mark_stream(*state, *grants, file, video, "session") : clear_stream(*state, *grants, file, std::nullopt)).has_value();
        if (read_text(outside / kSidecarName) != untouched) return Saw::outside;
        const std::string now = inside_sidecar();
        // After a mark the new id must be in the sidecar; after a clear no id starting with video-
        // may remain.
        const bool shows = n % 2 ? now.find(video) != std::string::npos : now.find("video-") == std::string::npos;
        return marked && shows ? Saw::inside : Saw::refused;
    });
}

TEST_F(SwappedFolder, RecordingMetaAndPendingStreamsAnswerOnlyFromInside) {
    // The session id is the same on both sides, so the start text and the video id are what tell
    // the answers apart.
    RecordingMeta in, out;
    in.started_at_iso = "inside";
    in.stream_video_id = "video-inside";
    in.stream_session_id = "session";
    out.started_at_iso = "OUTSIDE";
    out.stream_video_id = "video-OUTSIDE";
    out.stream_session_id = "session";
    ASSERT_TRUE(write_sidecar(sub, in));
    ASSERT_TRUE(write_sidecar(outside, out));
    // A FIFO planted as a sidecar beside them is passed over at once, never waited on.
    fs::create_directories(shared / "fifo");
    ASSERT_EQ(::mkfifo(sidecar_path(shared / "fifo").c_str(), 0666), 0);
    const std::string file = (sub / "clip.mp4").string();
    race(300, [&] {
        auto got = recording_meta(*state, *grants, file);
        // Both a failed call and a successful one without metadata count as refused.
        if (!got || !*got) return Saw::refused;
        const std::string& started = (*got)->started_at_iso;
        return started == "inside" ? Saw::inside : started == "OUTSIDE" ? Saw::outside : Saw::refused;
    });
    race(300, [&] {
        auto got = pending_streams(*state, *grants, shared.string());
        if (!got) return Saw::refused;
        // The listing covers all of `shared`, so it may hold several entries. An outside id
        // settles the attempt at once, even after an inside one; a list with neither counts as
        // refused.
        Saw saw = Saw::refused;
        for (const auto& p : *got) {
            if (p.video_id == "video-OUTSIDE") return Saw::outside;
            if (p.video_id == "video-inside") saw = Saw::inside;
        }
        return saw;
    });
}
