/*
 * Wraps Linux file calls so that a failure comes back as its errno value in a Result and an opened
 * descriptor comes back owned by a UniqueFd. The functions named for no links resolve folders
 * through openat2 and then work relative to the folder held open, so swapping a folder on the path
 * afterwards changes nothing. Those taking a folder descriptor accept one checked entry name
 * beneath it. The creation mask is process-wide state: it is saved once when narrowed and put back
 * from that saved value.
 */
#include "core/file_io.hpp"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <sys/random.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace lorvek::core {

// Here rather than inline in its header, which then needs no system header.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace lorvek::core

namespace lorvek::core::io {

namespace {

FileInfo from_stat(const struct ::stat& st) {
    FileInfo i;
    i.kind = S_ISREG(st.st_mode) ? Kind::regular
             : S_ISDIR(st.st_mode) ? Kind::directory
             : S_ISLNK(st.st_mode) ? Kind::symlink
                                   : Kind::other;
    i.size = static_cast<std::uint64_t>(st.st_size);
    i.permissions = st.st_mode & 07777;
    i.owner = st.st_uid;
    i.device = st.st_dev;
    i.inode = st.st_ino;
    i.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return i;
}

// errno is read here, so rc must be the direct result of a call that sets it, with nothing run in
// between.
Result<void> done(int rc) {
    if (rc != 0) return std::unexpected(errno);
    return {};
}

// The kernel resolves the whole path refusing every symbolic link (and /proc's magic links).
int open_without_links(int dir, const char* path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    // A mode is given only with a file to create (O_TMPFILE holds O_DIRECTORY's bit too).
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// What the options ask of open(2), beyond the flags every open here takes.
int access_flags(const OpenOptions& options) {
    int flags = 0;
    switch (options.access) {
        case Access::read: flags |= O_RDONLY; break;
        case Access::write_new: flags |= O_WRONLY | O_CREAT | (options.exclusive ? O_EXCL : O_TRUNC); break;
        case Access::append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
        case Access::directory: flags |= O_RDONLY | O_DIRECTORY; break;
    }
    if (options.nonblocking) flags |= O_NONBLOCK;
    return flags;
}

}  // namespace

Result<UniqueFd> open(const std::filesystem::path& path, OpenOptions options) {
    int flags = O_CLOEXEC | O_NOCTTY | access_flags(options);
    // O_NOFOLLOW guards the last component alone; no_links covers the folders before it as well.
    if (options.no_follow) flags |= O_NOFOLLOW;
    int fd;
    do fd = options.no_links ? open_without_links(AT_FDCWD, path.c_str(), flags, static_cast<mode_t>(options.permissions))
                             : ::open(path.c_str(), flags, static_cast<mode_t>(options.permissions));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

Result<std::size_t> read(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

Result<std::size_t> read_at(int fd, std::span<char> buffer, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

Result<std::size_t> write_some(int fd, std::string_view data) {
    for (;;) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// Repeats write_some on what is left. After an error part of the data may already be written, and
// the caller is not told how much; on a non-blocking descriptor that includes EAGAIN.
Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        auto n = write_some(fd, data);
        if (!n) return std::unexpected(n.error());
        // Zero bytes taken from non-empty data would make this loop spin forever, so it counts as
        // an error.
        if (*n == 0) return std::unexpected(EIO);
        data.remove_prefix(*n);
    }
    return {};
}

Result<std::uint64_t> seek(int fd, std::uint64_t offset) {
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(at);
}

Result<void> sync(int fd) { return done(::fsync(fd)); }

// Syncing a file does not promise that its name is on disk; after a create or rename the folder
// needs a sync of its own.
Result<void> sync_directory(const std::filesystem::path& dir) {
    auto fd = open(dir, {.access = Access::directory});
    if (!fd) return std::unexpected(fd.error());
    return sync(fd->get());
}

Result<FileInfo> info(int fd) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return from_stat(st);
}

Result<FileInfo> info(const std::filesystem::path& path, bool follow_links) {
    struct ::stat st {};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(errno);
    return from_stat(st);
}

namespace {
// -1 until keep_new_files_private ran. A plain int: read between fork and exec.
volatile int starting_mask = -1;
}  // namespace

void keep_new_files_private() {
    // A second call would get 077 back from umask and lose the real starting value.
    if (starting_mask >= 0) return;
    // With this mask a file asked for with 0666 is created with 0600.
    starting_mask = static_cast<int>(::umask(077));
}

void restore_starting_creation_mask() {
    if (starting_mask >= 0) ::umask(static_cast<mode_t>(starting_mask));
}

Result<void> set_permissions(int fd, unsigned permissions) { return done(::fchmod(fd, static_cast<mode_t>(permissions))); }

Result<void> set_permissions(const std::filesystem::path& path, unsigned permissions) {
    return done(::chmod(path.c_str(), static_cast<mode_t>(permissions)));
}

Result<void> make_directory(const std::filesystem::path& path, unsigned permissions) {
    return done(::mkdir(path.c_str(), static_cast<mode_t>(permissions)));
}

Result<void> remove_file(const std::filesystem::path& path) { return done(::unlink(path.c_str())); }

// Opens the folder without links, looks at the entry and unlinks it, both relative to that
// descriptor. A link as the last component is removed itself; its target stays.
Result<void> remove_file_no_links(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    int dir;
    do dir = open_without_links(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return std::unexpected(errno);
    UniqueFd held(dir);
    struct ::stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::unexpected(EINVAL);
    return done(::unlinkat(dir, name.c_str(), 0));
}

// Walks down from the root one name at a time, making and then opening each folder relative to the
// one above. For /a/b it makes a under /, opens it, then makes b inside that descriptor. A failure
// midway leaves the folders already made, and existing ones keep their permissions.
Result<void> make_directories_no_links(const std::filesystem::path& path, unsigned permissions) {
    if (!path.is_absolute()) return std::unexpected(EINVAL);
    int dir;
    do dir = open_without_links(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return std::unexpected(errno);
    UniqueFd at(dir);
    for (const auto& part : path.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return std::unexpected(EINVAL);
        // EEXIST does not say what is there; the open below settles it, failing with ELOOP for a
        // link and ENOTDIR for a file.
        if (::mkdirat(at.get(), name.c_str(), static_cast<mode_t>(permissions)) != 0 && errno != EEXIST)
            return std::unexpected(errno);
        do dir = open_without_links(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        while (dir < 0 && errno == EINTR);
        if (dir < 0) return std::unexpected(errno);
        at.reset(dir);
    }
    return {};
}

namespace {

// The folder holding `path`, opened with no link on the way, and the entry's own name.
Result<UniqueFd> parent_without_links(const std::filesystem::path& path, std::string& name, int flags = O_PATH) {
    name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    int dir;
    do dir = open_without_links(AT_FDCWD, folder.c_str(), flags | O_DIRECTORY | O_CLOEXEC, 0);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return std::unexpected(errno);
    return UniqueFd(dir);
}

Kind kind_of_mode(mode_t mode) {
    return S_ISREG(mode) ? Kind::regular : S_ISDIR(mode) ? Kind::directory : S_ISLNK(mode) ? Kind::symlink : Kind::other;
}

}  // namespace

Result<void> make_directory_no_links(const std::filesystem::path& path, unsigned permissions) {
    std::string name;
    auto dir = parent_without_links(path, name);
    if (!dir) return std::unexpected(dir.error());
    return done(::mkdirat(dir->get(), name.c_str(), static_cast<mode_t>(permissions)));
}

// Holds both folders open until the rename. A link as the last component is moved or replaced
// itself, and an existing file at the new name is replaced. Folders on different file systems give
// EXDEV.
Result<void> rename_no_links(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::string from_name, to_name;
    auto from_dir = parent_without_links(from, from_name);
    if (!from_dir) return std::unexpected(from_dir.error());
    auto to_dir = parent_without_links(to, to_name);
    if (!to_dir) return std::unexpected(to_dir.error());
    return done(::renameat(from_dir->get(), from_name.c_str(), to_dir->get(), to_name.c_str()));
}

Result<std::vector<DirEntry>> list_directory_no_links(const std::filesystem::path& dir) {
    int fd;
    do fd = open_without_links(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    // On success the listing owns fd, and closedir closes it; only the failure branch closes it by
    // hand, after saving errno.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    std::vector<DirEntry> out;
    for (;;) {
        // readdir returns null both at the end and on failure, and errno alone tells them apart.
        // It is cleared on every turn because a failed fstatat may have left a value behind.
        errno = 0;
        const dirent* e = ::readdir(listing);
        if (!e) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry{std::string(name), Kind::other};
        struct ::stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = kind_of_mode(st.st_mode);
        else if (errno == ENOENT) continue;  // gone while listed
        out.push_back(std::move(entry));
    }
    const int err = errno;
    ::closedir(listing);
    if (err != 0) return std::unexpected(err);
    return out;
}

Result<FileInfo> info_no_links(const std::filesystem::path& path) {
    std::string name;
    auto dir = parent_without_links(path, name);
    if (!dir) return std::unexpected(dir.error());
    struct ::stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return from_stat(st);
}

// Gives two hex digits for each random byte, so 12 bytes make 24 characters. getrandom may fill
// only part of a request, hence the loop.
Result<std::string> random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
}

Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return done(::rename(from.c_str(), to.c_str()));
}

namespace {

// A slash would let a name lead out of the folder, and an absolute one would ignore the folder
// descriptor. A NUL would cut the name short at c_str(), so that another entry than the one given
// would be used.
bool is_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<UniqueFd> open_folder(const std::filesystem::path& dir, bool no_links) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd;
    do fd = no_links ? open_without_links(AT_FDCWD, dir.c_str(), flags, 0) : ::open(dir.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

// The name is one component, so O_NOFOLLOW covers the whole way from the folder; no_follow and
// no_links in the options are not looked at.
Result<UniqueFd> open_in(int folder, std::string_view name, OpenOptions options) {
    if (!is_entry_name(name)) return std::unexpected(EINVAL);
    int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | access_flags(options);
    const std::string entry(name);
    int fd;
    do fd = ::openat(folder, entry.c_str(), flags, static_cast<mode_t>(options.permissions));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

Result<FileInfo> info_in(int folder, std::string_view name) {
    if (!is_entry_name(name)) return std::unexpected(EINVAL);
    struct ::stat st {};
    if (::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return from_stat(st);
}

Result<void> rename_in(int folder, std::string_view from, std::string_view to) {
    if (!is_entry_name(from) || !is_entry_name(to)) return std::unexpected(EINVAL);
    return done(::renameat(folder, std::string(from).c_str(), folder, std::string(to).c_str()));
}

Result<void> remove_in(int folder, std::string_view name) {
    if (!is_entry_name(name)) return std::unexpected(EINVAL);
    const std::string entry(name);
    struct ::stat st {};
    if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    return done(::unlinkat(folder, entry.c_str(), 0));
}

bool is_executable(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

Result<void> set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(errno);
    // F_SETFL replaces all the status flags, so the current ones are carried over. They belong to
    // the open file, so duplicates of the descriptor change with it.
    return done(::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)));
}

// A hang-up or an error on the descriptor also counts as ready, and the next read or write then
// reports it. False means that the time ran out.
Result<bool> wait_ready(int fd, Ready what, std::chrono::milliseconds timeout) {
    struct ::pollfd p {fd, static_cast<short>(what == Ready::read ? POLLIN : POLLOUT), 0};
    // A fixed end keeps signals from stretching the wait: with 500 ms asked and a signal after
    // 200, the next poll gets about 300.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever, so a passed deadline becomes a last
        // check without waiting.
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// The lock belongs to the open file: duplicates share it, while a second open of the same file
// competes with it, even in this process. False is returned only without wait, when someone else
// holds the lock.
Result<bool> lock(int fd, Lock kind, bool wait) {
    const int op = (kind == Lock::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    for (;;) {
        if (::flock(fd, op) == 0) return true;
        if (errno == EWOULDBLOCK && !wait) return false;
        if (errno != EINTR) return std::unexpected(errno);
    }
}

Result<void> unlock(int fd) {
    if (::flock(fd, LOCK_UN) == 0) return {};
    return std::unexpected(errno);
}

Result<void> truncate(int fd, std::uint64_t size) {
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
        if (errno != EINTR) return std::unexpected(errno);
    }
}

Result<UniqueFd> duplicate(int fd) {
    // Sets close-on-exec in the same step, as plain dup would not. The copy shares offset, status
    // flags and flock lock with the original.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno);
    return UniqueFd(copy);
}

// Uses the process id, not self, so that another process can use the path too, as long as this
// descriptor stays open.
std::string descriptor_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t user_id() { return static_cast<std::uint32_t>(::geteuid()); }

Result<void> close(UniqueFd fd) {
    // Never retried: after EINTR the descriptor is already closed on Linux.
    return done(::close(fd.release()));
}

Result<void> set_pipe_size(int fd, std::size_t bytes) {
    const int size = static_cast<int>(bytes);
    // Catches a size that does not fit the int fcntl takes: 3221225472 turns negative, and
    // 4294971392 turns into 4096, which no longer equals bytes.
    if (size < 0 || static_cast<std::size_t>(size) != bytes) return std::unexpected(EINVAL);
    if (::fcntl(fd, F_SETPIPE_SZ, size) < 0) return std::unexpected(errno);
    return {};
}

Result<std::size_t> pipe_size(int fd) {
    const int n = ::fcntl(fd, F_GETPIPE_SZ);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
}

PageBuffer::PageBuffer(std::size_t bytes) : size_(bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages, one at least, as mmap refuses a length of zero. With pages of
    // 4096 bytes, 5000 becomes 8192 and 0 becomes 4096.
    mapped_ = std::max<std::size_t>(page, (bytes + page - 1) / page * page);
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping does not throw; it leaves data_ null.
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

PageBuffer::~PageBuffer() {
    if (data_) ::munmap(data_, mapped_);
}

// Makes one transfer, which may take fewer bytes than given; the caller passes the rest again.
// With splice the pipe refers to the caller's pages instead of copying them, so the data must stay
// unchanged until the reader has taken it.
Result<std::size_t> splice_to_pipe(int fd, std::span<const std::uint8_t> data, bool& splice) {
    for (;;) {
        ssize_t n;
        if (splice) {
            iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
            // Does not wait on a full pipe but fails with EAGAIN, whatever the descriptor's own
            // mode; the write branch follows that mode.
            n = ::vmsplice(fd, &iov, 1, SPLICE_F_NONBLOCK);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                splice = false;  // not possible here: write from now on
                continue;
            }
        } else {
            n = ::write(fd, data.data(), data.size());
        }
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

}  // namespace lorvek::core::io
