/*
 * Checks file, folder, pipe and lock helpers, whole-file reads and pending outputs against the
 * real file system and kernel. The tests on the FileIo fixture work in a scratch folder made anew
 * before each one and removed after it, while the FileIoPipe tests make their own pipes. Failures
 * are mostly compared as errno values, so the exact reason matters and not just that a call
 * failed. The link tests follow one pattern: plant a symbolic link, make the call, then look at
 * the place the link points to and find it unchanged.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_io.hpp"
#include "core/files.hpp"
#include "core/pending_output.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace io = lorvek::core::io;

namespace {

// The process id in the folder's name keeps test processes running at the same time apart.
class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("lorvek-file-io-" + std::to_string(::getpid()));
        // A folder left by an earlier process that had the same id would spoil the checks that
        // count entries.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

TEST_F(FileIo, WritesReadsAtOffsetsAndKeepsExactPermissions) {
    // Under this umask a file created with 0640 would end up as 0600, since 0640 without the bits
    // of 0077 is 0600. The later set_permissions call is not subject to the umask, so the 0640
    // expected below depends on it.
    const auto umask_was = ::umask(0077);
    const fs::path file = dir_ / "a.bin";
    {
        auto fd = io::open(file, {.access = io::Access::write_new, .permissions = 0640});
        ASSERT_TRUE(fd) << fd.error();
        ASSERT_TRUE(io::write_all(fd->get(), "hello, world"));
        ASSERT_TRUE(io::set_permissions(fd->get(), 0640));
        ASSERT_TRUE(io::sync(fd->get()));
    }
    ::umask(umask_was);
    auto fd = io::open(file);
    ASSERT_TRUE(fd);
    auto st = io::info(fd->get());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, io::Kind::regular);
    EXPECT_EQ(st->size, 12u);
    EXPECT_EQ(st->permissions, 0640u);
    char buf[5];
    // "hello, " takes 7 bytes, so offset 7 is the start of "world", and the 5 bytes left fill the
    // buffer exactly.
    auto n = io::read_at(fd->get(), buf, 7);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "world");
    // The file is 12 bytes long, so this is just past its last byte, where a read succeeds with 0
    // bytes instead of failing.
    ASSERT_TRUE(io::seek(fd->get(), 12));
    EXPECT_EQ(io::read(fd->get(), buf).value(), 0u) << "the end of the file reads as nothing";

    {
        // No seek comes before the write: append access puts the byte at the end, and 12 bytes
        // become 13.
        auto app = io::open(file, {.access = io::Access::append});
        ASSERT_TRUE(app);
        ASSERT_TRUE(io::write_all(app->get(), "!"));
    }
    EXPECT_EQ(io::info(file)->size, 13u);
}

TEST_F(FileIo, TellsKindsWithoutFollowingLinksAndGivesErrnoValues) {
    std::ofstream(dir_ / "target") << "x";
    fs::create_symlink(dir_ / "target", dir_ / "link");
    // With false the link itself is described; by default the call below follows it to the regular
    // file.
    EXPECT_EQ(io::info(dir_ / "link", false)->kind, io::Kind::symlink);
    EXPECT_EQ(io::info(dir_ / "link")->kind, io::Kind::regular);
    EXPECT_EQ(io::info(dir_)->kind, io::Kind::directory);
    EXPECT_EQ(io::open(dir_ / "link", {.no_follow = true}).error(), ELOOP);
    EXPECT_EQ(io::info(dir_ / "missing").error(), ENOENT);
    EXPECT_EQ(io::remove_file(dir_ / "missing").error(), ENOENT);

    ASSERT_TRUE(io::make_directory(dir_ / "sub", 0700));
    // Making a folder that is already there is an error here, not a silent success.
    EXPECT_EQ(io::make_directory(dir_ / "sub", 0700).error(), EEXIST);
    EXPECT_EQ(io::info(dir_ / "sub")->permissions, 0700u);
    ASSERT_TRUE(io::rename(dir_ / "target", dir_ / "sub" / "moved"));
    ASSERT_TRUE(io::sync_directory(dir_ / "sub"));
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "moved"));
    EXPECT_EQ(io::open(dir_ / "sub" / "moved", {.access = io::Access::directory}).error(), ENOTDIR);
}

// A folder on the way swapped for a link: every no-links call refuses (ELOOP) and the folder the link
// points to is left as it was; a link as the last name is the entry itself, never its target.
TEST_F(FileIo, NoLinksCallsNeverReachThroughAFolderLink) {
    const fs::path outside = dir_ / "outside", real = dir_ / "real", link = dir_ / "link";
    fs::create_directories(outside);
    fs::create_directories(real);
    std::ofstream(outside / "theirs") << "theirs";
    std::ofstream(real / "mine") << "mine";
    fs::create_directory_symlink(outside, link);

    // The link stands in for a parent folder in each of these calls, and for the rename once on
    // the source side and once on the target side, as both paths have to be checked.
    EXPECT_EQ(io::make_directories_no_links(link / "a" / "b").error(), ELOOP);
    EXPECT_EQ(io::make_directory_no_links(link / "a", 0700).error(), ELOOP);
    EXPECT_EQ(io::rename_no_links(link / "theirs", real / "taken").error(), ELOOP);
    EXPECT_EQ(io::rename_no_links(real / "mine", link / "mine").error(), ELOOP);
    EXPECT_EQ(io::list_directory_no_links(link).error(), ELOOP);
    EXPECT_EQ(io::info_no_links(link / "theirs").error(), ELOOP);
    // Here the link is the last name, so the answer is about the link itself. One line above it
    // was a folder on the way, and the call refused.
    EXPECT_EQ(io::info_no_links(link)->kind, io::Kind::symlink);
    // This reader reports its error as text rather than as an errno value; the text is the one for
    // ELOOP.
    EXPECT_EQ(lorvek::core::files::read_all(link / "theirs", {.no_links = true}).error(), "Too many levels of symbolic links");
    // Still only "theirs": nothing was made in the outside folder and nothing was moved into or
    // out of it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(real / "mine"));

    // Through real folders they work, made with the bits asked for.
    ASSERT_TRUE(io::make_directories_no_links(real / "a" / "b", 0700));
    EXPECT_EQ(io::info(real / "a" / "b")->permissions, 0700u);
    ASSERT_TRUE(io::rename_no_links(real / "mine", real / "a" / "mine"));
    // Its target is a regular file, so a listing that followed links would show the wrong kind for
    // "pointer".
    fs::create_symlink(outside / "theirs", real / "a" / "pointer");
    auto listed = io::list_directory_no_links(real / "a");
    ASSERT_TRUE(listed);
    std::vector<std::pair<std::string, io::Kind>> got;
    for (const auto& e : *listed) got.emplace_back(e.name, e.kind);
    // A directory gives its entries in no fixed order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, io::Kind>>{
                       {"b", io::Kind::directory}, {"mine", io::Kind::regular}, {"pointer", io::Kind::symlink}}));
    // Each random byte becomes two hex digits, so 12 bytes give 24.
    EXPECT_EQ(io::random_hex(12)->size(), 24u);
    EXPECT_NE(*io::random_hex(12), *io::random_hex(12));
}

// Work inside a held folder stays in it when its path is swapped for a link, and a link at an entry's
// name is never followed: not to create, open, write or remove what it points to.
TEST_F(FileIo, AHeldFolderKeepsItsEntriesWhateverItsPathBecomes) {
    const fs::path outside = dir_ / "outside", real = dir_ / "real";
    fs::create_directories(outside);
    fs::create_directories(real);
    std::ofstream(outside / "theirs") << "theirs";
    EXPECT_EQ(io::open_folder(dir_ / "nowhere", true).error(), ENOENT);
    fs::create_directory_symlink(outside, dir_ / "link");
    // The folder's own path must not be a link at the moment it is opened; from then on the
    // descriptor, and no longer the path, says which folder is meant.
    EXPECT_EQ(io::open_folder(dir_ / "link", true).error(), ELOOP);
    auto folder = io::open_folder(real, true);
    ASSERT_TRUE(folder);
    // A borrowed number: folder owns the descriptor and must outlive every use of fd.
    const int fd = folder->get();
    fs::create_symlink(outside / "theirs", real / "planted");
    // Exclusive creation fails because the name is taken, whatever it is taken by. Without
    // exclusive, as in the next line, the call would open the existing entry and refuses because
    // that is a link.
    EXPECT_EQ(io::open_in(fd, "planted", {.access = io::Access::write_new, .exclusive = true}).error(), EEXIST);
    EXPECT_EQ(io::open_in(fd, "planted", {.access = io::Access::write_new}).error(), ELOOP);
    EXPECT_EQ(io::open_in(fd, "planted").error(), ELOOP);
    EXPECT_EQ(io::info_in(fd, "planted")->kind, io::Kind::symlink);
    // A name must be one plain entry of the folder. An empty name, a dot name or one with a slash
    // could lead to the folder itself or out of it.
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(io::open_in(fd, bad).error(), EINVAL) << bad;

    // The folder moves and a link to the outside takes its path: the held one is still worked in.
    fs::rename(real, dir_ / "moved");
    fs::create_directory_symlink(outside, real);
    // The old path now leads outside, so a call that looked the path up again would create "temp"
    // there.
    auto made = io::open_in(fd, "temp", {.access = io::Access::write_new, .exclusive = true});
    ASSERT_TRUE(made);
    ASSERT_TRUE(io::write_all(made->get(), "mine"));
    // The new name is also that of the outside file, so a rename that went by the path would
    // overwrite it.
    ASSERT_TRUE(io::rename_in(fd, "temp", "theirs"));
    // 4 bytes are "mine"; the outside file's "theirs" would be 6.
    EXPECT_EQ(io::info_in(fd, "theirs")->size, 4u);
    // Removes the link and not its target, so a second removal finds no entry.
    ASSERT_TRUE(io::remove_in(fd, "planted"));
    EXPECT_EQ(io::remove_in(fd, "planted").error(), ENOENT);
    std::ifstream theirs(outside / "theirs");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
    // Neither "temp" nor any other new entry turned up outside.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(dir_ / "moved" / "theirs"));
    // symlink_status looks at the entry itself, so this would also notice a link that was left
    // behind.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir_ / "moved" / "planted")));
}

// What the program reads whole: only a regular file, never waited on, never more than its limit.
TEST_F(FileIo, WholeFileReadsRefuseFifosDevicesAndOversizedFiles) {
    namespace files = lorvek::core::files;
    // Nobody ever writes to this fifo, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    std::ofstream(dir_ / "small") << "0123456789";
    {
        std::ofstream(dir_ / "sparse") << "x";
        fs::resize_file(dir_ / "sparse", 1ull << 40);  // a 1 TiB hole: costs no disk
    }
    // The limit is inclusive: the 10 bytes of "small" pass with a limit of 10 and fail with 9. The
    // sparse file shows that the default limit is below 1 TiB, and /dev/zero would never come to
    // an end if it were read.
    struct Case {
        fs::path path;
        files::ReadOptions options;
        std::string expected;  // the text, or the error
        bool ok;
    } cases[] = {
        {dir_ / "small", {}, "0123456789", true},
        {dir_ / "small", {.limit = 10}, "0123456789", true},
        {dir_ / "small", {.limit = 9}, "the file is too large", false},
        {dir_ / "sparse", {}, "the file is too large", false},
        {dir_ / "fifo", {}, "not a regular file", false},
        {"/dev/zero", {}, "not a regular file", false},
        {dir_, {}, "not a regular file", false},
    };
    for (const auto& c : cases) {
        auto got = files::read_all(c.path, c.options);
        // Stops on a mismatch, because the next line takes the value or the error according to
        // c.ok, and taking the one that is not there is undefined.
        ASSERT_EQ(got.has_value(), c.ok) << c.path;
        EXPECT_EQ(c.ok ? *got : got.error(), c.expected) << c.path;
    }
}

// Someone who may write in the output's folder plants links at the output's name, at the hidden
// name (after moving the file away) and in place of the folder: nothing outside is ever written.
TEST_F(FileIo, PendingOutputsGoNowhereALinkPoints) {
    const fs::path outside = dir_ / "outside.txt";
    // Reads the outside file afresh on each call, so that it can be compared after each attempt.
    auto outside_text = [&] {
        std::ifstream in(outside);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto write_through = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;  // as the writer does: by the path it was given
    };
    const fs::path folder = dir_ / "uploads";
    fs::create_directories(folder);
    const fs::path target = folder / "a.review.mp4";

    // A link at the output's name is replaced, never followed; without replacing, the name is taken.
    std::ofstream(outside) << "outside";
    fs::create_symlink(outside, target);
    {
        auto first = io::PendingOutput::create(target, "t");
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(first->temp_name().starts_with(".a.review.mp4.t-")) << first->temp_name();
        // Two pending outputs for one target can exist together because their hidden names differ.
        // This one is never placed and goes away at the end of the block.
        auto second = io::PendingOutput::create(target, "t");
        ASSERT_TRUE(second);
        EXPECT_NE(first->temp_name(), second->temp_name());
        write_through(first->writer_path(), "new");
        // The link takes up the name, so placing without replace refuses. The pending file
        // survives the refusal and is placed by the next line.
        EXPECT_EQ(first->place(/*replace=*/false).error(), EEXIST);
        ASSERT_TRUE(first->place(/*replace=*/true));
        // The target is now the written file itself; the link was replaced as an entry and its own
        // target left alone.
        EXPECT_FALSE(fs::is_symlink(target));
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    }
    EXPECT_EQ(outside_text(), "outside");

    // The hidden name moved away and a link planted there: the writer still writes the file that was
    // made, and it is not placed (nor is the link removed on the way out).
    fs::remove(target);
    {
        auto pending = io::PendingOutput::create(target, "t");
        ASSERT_TRUE(pending);
        // Moves the made file away and puts a link under its hidden name, as another user of the
        // folder could do between creation and writing.
        fs::rename(folder / pending->temp_name(), folder / "moved");
        fs::create_symlink(outside, folder / pending->temp_name());
        // writer_path() stays tied to the file that was made and not to its hidden name, so the
        // text ends up in "moved".
        write_through(pending->writer_path(), "mine");
        // The hidden name no longer belongs to the file that was made. Renaming it into place
        // would publish the planted link, so the call gives ESTALE even with replace set.
        EXPECT_EQ(pending->place(/*replace=*/true).error(), ESTALE);
        // Asks about the entry itself, so a link placed at the target would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        std::ifstream in(folder / "moved");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    }
    EXPECT_EQ(outside_text(), "outside");

    // Unplaced, the file goes with its holder; a folder that is a link is refused.
    fs::remove_all(folder);
    // Starts again from an empty folder, since the planted link and "moved" are still in the old
    // one and would fail the emptiness check.
    fs::create_directories(folder);
    {
        auto dropped = io::PendingOutput::create(target, "t");
        ASSERT_TRUE(dropped);
    }
    // Dropping an unplaced output removes its hidden file and leaves nothing under the target's
    // name either.
    EXPECT_TRUE(fs::is_empty(folder));
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_EQ(io::PendingOutput::create(target, "t").error(), ELOOP);
    // The refusal comes before anything is created, so the folder behind the link stays empty.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(FileIoPipe, NonBlockingEndsReportAFullPipeAndWaitForRoom) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    lorvek::core::UniqueFd r(fds[0]), w(fds[1]);
    // Only the writing end is made non-blocking; the reading end still waits when the pipe is
    // empty.
    ASSERT_TRUE(io::set_nonblocking(w.get(), true));
    EXPECT_EQ(io::wait_ready(r.get(), io::Ready::read, 0ms).value(), false) << "nothing to read yet";
    const std::string chunk(4096, 'x');
    std::size_t written = 0;
    // Fills the pipe until it refuses. A write may take less than a whole chunk, so the bytes it
    // reports are added up instead of counting chunks.
    for (;;) {
        auto n = io::write_some(w.get(), chunk);
        if (!n) {
            EXPECT_EQ(n.error(), EAGAIN);
            break;
        }
        written += *n;
    }
    EXPECT_EQ(io::wait_ready(w.get(), io::Ready::write, 0ms).value(), false) << "a full pipe has no room";
    EXPECT_EQ(io::wait_ready(r.get(), io::Ready::read, 0ms).value(), true);
    // Reads back exactly what went in. With the writing end still open, one read more would block
    // for ever on the empty pipe.
    std::string drained(written, '\0');
    std::size_t got = 0;
    while (got < written) got += io::read(r.get(), std::span(drained.data() + got, written - got)).value();
    EXPECT_TRUE(io::wait_ready(w.get(), io::Ready::write, 5s).value());
    // Closing the last writing end makes the reader ready without any data; the read that follows
    // gives 0 bytes, the end of the stream.
    w.reset();
    EXPECT_TRUE(io::wait_ready(r.get(), io::Ready::read, 5s).value()) << "a hang-up counts as ready";
    char c;
    EXPECT_EQ(io::read(r.get(), std::span(&c, 1)).value(), 0u);
}

TEST_F(FileIo, PageBuffersGoIntoAPipeByPageReferenceOrByWrite) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    io::PageBuffer buf(10000);
    ASSERT_NE(buf.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % page, 0u);
    EXPECT_EQ(buf.size(), 10000u);
    // With 4096-byte pages, 10000 bytes round up to 3 pages, or 12288 bytes, so this writes byte
    // 12287. It would crash if only the requested size were mapped and the last page left out.
    buf.data()[(10000 + page - 1) / page * page - 1] = 1;  // mapped in whole pages
    EXPECT_NE(io::PageBuffer(0).data(), nullptr) << "even an empty buffer is one page";
    // A changing pattern, cut to one byte, so that lost or shifted bytes show in the comparison; a
    // buffer of equal bytes would hide them.
    for (std::size_t i = 0; i < buf.size(); ++i) buf.data()[i] = static_cast<std::uint8_t>(i * 7);
    const std::span<const std::uint8_t> bytes(buf.data(), buf.size());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    lorvek::core::UniqueFd r(fds[0]), w(fds[1]);
    // 131072 bytes leave ample room for the 10000 sent below, so one call can take them all
    // without blocking.
    ASSERT_TRUE(io::set_pipe_size(w.get(), 1 << 17));
    EXPECT_EQ(io::pipe_size(w.get()).value(), std::size_t{1} << 17);
    for (bool by_reference : {true, false}) {
        // The flag goes in as the wanted method and is read again after the call, since the callee
        // can change it. It needs a variable of its own so that by_reference keeps the value to
        // compare with.
        bool splice = by_reference;
        auto n = io::splice_to_pipe(w.get(), bytes, splice);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, bytes.size());
        EXPECT_EQ(splice, by_reference) << "a pipe takes page references; a write stays a write";
        // The pipe is emptied before the next round. Pages handed over by reference are the
        // buffer's own memory, so the buffer must stay unchanged until they have been read.
        std::string got(bytes.size(), '\0');
        std::size_t have = 0;
        while (have < got.size()) have += io::read(r.get(), std::span(got.data() + have, got.size() - have)).value();
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin(),
                               [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    }

    // A full non-blocking pipe says EAGAIN either way.
    ASSERT_TRUE(io::set_nonblocking(w.get(), true));
    for (bool by_reference : {true, false}) {
        bool splice = by_reference;
        io::Result<std::size_t> n;
        // The body is empty on purpose: each call adds more to the pipe, and the loop ends at the
        // first failure, which it leaves in n. The second round starts with the pipe already full.
        while ((n = io::splice_to_pipe(w.get(), bytes, splice))) {
        }
        EXPECT_EQ(n.error(), EAGAIN);
        // A full pipe is no reason to change the method; the flag must survive EAGAIN so that a
        // retry goes the same way.
        EXPECT_EQ(splice, by_reference);
    }
    EXPECT_EQ(io::pipe_size(r.get()).value(), std::size_t{1} << 17) << "either end tells the size";

    auto file = io::open(dir_ / "not-a-pipe", {.access = io::Access::write_new});
    ASSERT_TRUE(file);
    // EBADF here means that the descriptor is not a pipe, although it is open and valid.
    EXPECT_EQ(io::pipe_size(file->get()).error(), EBADF);
}

TEST(FileIoPipe, ABiggerPipeHoldsWhatWasAskedAndOtherDescriptorsRefuse) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    lorvek::core::UniqueFd r(fds[0]), w(fds[1]);
    // 256 * 1024 is 262144 bytes, which takes 64 of the 4096-byte chunks below.
    constexpr std::size_t kWanted = 256 * 1024;  // four times the usual 64 KiB
    ASSERT_TRUE(io::set_pipe_size(w.get(), kWanted));
    ASSERT_TRUE(io::set_nonblocking(w.get(), true));
    const std::string chunk(4096, 'x');
    std::size_t held = 0;
    for (auto n = io::write_some(w.get(), chunk); n; n = io::write_some(w.get(), chunk)) held += *n;
    // Measures the room by filling it. The kernel may round a size up, so more than was asked is
    // accepted, but not less.
    EXPECT_GE(held, kWanted);

    const fs::path plain = fs::temp_directory_path() / ("lorvek-pipe-size-" + std::to_string(::getpid()));
    auto file = io::open(plain, {.access = io::Access::write_new});
    ASSERT_TRUE(file);
    // The open descriptor keeps working without its name, and nothing is left in the temporary
    // folder if a later check fails.
    fs::remove(plain);
    EXPECT_EQ(io::set_pipe_size(file->get(), kWanted), std::unexpected(EBADF)) << "a file is no pipe";
    // 2^40 has only zeros in its low 32 bits, so cutting it to an int would ask for size 0. The
    // call must refuse the value instead.
    EXPECT_EQ(io::set_pipe_size(w.get(), std::size_t{1} << 40), std::unexpected(EINVAL)) << "no wrap to a small size";
}

// A lock taken through one open of a file or folder keeps out a conflicting one taken through
// another open, in this process as in another, until it is let go or its descriptor closes.
TEST_F(FileIo, LocksKeepOutConflictingLocksThroughOtherOpens) {
    const fs::path file = dir_ / "locked";
    std::ofstream(file) << "x";
    for (const fs::path& target : {file, dir_}) {
        SCOPED_TRACE(target.string());
        // A folder needs directory access to be opened, while the file is opened for reading; both
        // locks work on either.
        const auto access = target == dir_ ? io::Access::directory : io::Access::read;
        auto a = io::open(target, {.access = access});
        auto b = io::open(target, {.access = access});
        ASSERT_TRUE(a && b);
        // The result has three outcomes: true for taken, false for held by someone else, and an
        // error. Comparing with true or false keeps a real error from passing as a refusal.
        ASSERT_EQ(io::lock(a->get(), io::Lock::shared, false), true);
        EXPECT_EQ(io::lock(b->get(), io::Lock::shared, false), true) << "shared locks go together";
        // From here on only a holds a lock, so the refusal in the next line is due to a and not to
        // b's own shared lock.
        ASSERT_TRUE(io::unlock(b->get()));
        EXPECT_EQ(io::lock(b->get(), io::Lock::exclusive, false), false);
        ASSERT_TRUE(io::unlock(a->get()));
        // b now has the exclusive lock, which it keeps until its descriptor is closed further
        // down.
        EXPECT_EQ(io::lock(b->get(), io::Lock::exclusive, false), true);
        // Another process is kept out too, until the holder's descriptor is closed.
        const auto child_tries = [&] {
            // The child opens the target anew, because the descriptors it inherits belong to the
            // parent's opens and share their locks. It leaves through _exit so that it runs none
            // of the test's clean-up.
            const pid_t pid = ::fork();
            if (pid == 0) {
                auto c = io::open(target, {.access = access});
                ::_exit(c && io::lock(c->get(), io::Lock::shared, false).value_or(false) ? 0 : 1);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        };
        EXPECT_FALSE(child_tries());
        // Closing b without an unlock lets the lock go. The first child had a copy of this
        // descriptor, but it has ended and been waited for, so this is the last one.
        b->reset();
        EXPECT_TRUE(child_tries());
    }
}
