// Descriptor-level file and pipe work for the callers that need more than std::filesystem gives:
// reads at an offset, writes that must reach the disk, exact permission bits, the kind of a path
// without following its link, non-blocking pipe ends. Every descriptor opened here is
// close-on-exec; every call retries EINTR. Errors are errno values: word them with
// core::errno_text, compare them with the <cerrno> names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.hpp"

namespace lorvek::core::io {

template <typename T>
using Result = std::expected<T, int>;

enum class Access {
    read,        // read only
    write_new,   // write only, created or truncated
    append,      // write only, created, every write at the end
    directory,   // a directory, read only (to sync it)
};

struct OpenOptions {
    Access access = Access::read;
    unsigned permissions = 0600;  // for a file that is created
    bool nonblocking = false;     // also keeps a FIFO from blocking the open
    bool no_follow = false;       // refuse a symbolic link as the last component (ELOOP)
    bool exclusive = false;       // with write_new: a new file only (EEXIST when anything is there)
    // No symbolic link anywhere on the way, the last component included (ELOOP). For a path already
    // made canonical: what opens is what was checked, even when a folder on the way was swapped for
    // a link since.
    bool no_links = false;
};

Result<UniqueFd> open(const std::filesystem::path& path, OpenOptions options = {});

// Up to buffer.size() bytes; 0 at the end of the file.
Result<std::size_t> read(int fd, std::span<char> buffer);
Result<std::size_t> read_at(int fd, std::span<char> buffer, std::uint64_t offset);
// Every byte, however many writes it takes.
Result<void> write_all(int fd, std::string_view data);
// One write; on a non-blocking descriptor EAGAIN comes back as an error like any other.
Result<std::size_t> write_some(int fd, std::string_view data);
Result<std::uint64_t> seek(int fd, std::uint64_t offset);
// The file's bytes (fsync), or a directory's entries after a rename into it.
Result<void> sync(int fd);
Result<void> sync_directory(const std::filesystem::path& dir);

enum class Kind { regular, directory, symlink, other };

struct FileInfo {
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    unsigned permissions = 0;  // the low twelve mode bits
    std::uint32_t owner = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::chrono::system_clock::time_point modified;
};

Result<FileInfo> info(int fd);
// With follow_links false a symbolic link is described itself (lstat).
Result<FileInfo> info(const std::filesystem::path& path, bool follow_links = true);

Result<void> set_permissions(int fd, unsigned permissions);
Result<void> set_permissions(const std::filesystem::path& path, unsigned permissions);
// One directory, with exactly `permissions` (as the umask allows); EEXIST when anything is there.
Result<void> make_directory(const std::filesystem::path& path, unsigned permissions);
Result<void> remove_file(const std::filesystem::path& path);
// Removes the entry `path` names without following a link on the way to its folder (ELOOP): a link
// itself goes, never what it points to. A folder is EISDIR; a FIFO, socket or device EINVAL. For a
// canonical path, like OpenOptions::no_links.
Result<void> remove_file_no_links(const std::filesystem::path& path);
// Makes `path` and every missing folder above it (0777 as the umask allows), following no link on
// the way (ELOOP): each folder is made inside the one before it, held open, so a folder swapped for a
// link meanwhile makes nothing elsewhere. For an absolute canonical path; an existing folder is fine.
Result<void> make_directories_no_links(const std::filesystem::path& path, unsigned permissions = 0777);
// One folder, made inside its parent opened without following a link on the way (ELOOP); EEXIST
// when anything holds the name. For a canonical path.
Result<void> make_directory_no_links(const std::filesystem::path& path, unsigned permissions);
// Moves `from` onto `to`, both folders opened without following a link on the way (ELOOP), so a
// folder swapped for a link cannot carry the file elsewhere. The entry itself moves, a link too.
Result<void> rename_no_links(const std::filesystem::path& from, const std::filesystem::path& to);
// What a folder holds, the folder opened without following a link on the way (ELOOP). Kinds are
// the entries' own: a link is Kind::symlink, never what it points to.
struct DirEntry {
    std::string name;
    Kind kind = Kind::other;
};
Result<std::vector<DirEntry>> list_directory_no_links(const std::filesystem::path& dir);
// The entry `path` names, described itself (a link is Kind::symlink), with no link followed on the way.
Result<FileInfo> info_no_links(const std::filesystem::path& path);
// `bytes` random bytes from the system as hexadecimal text, for names nobody can guess.
Result<std::string> random_hex(std::size_t bytes);
Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Work on the entries of one folder held open, by their names in it: what is made, described,
// renamed or removed is in that folder whatever is put at its path meanwhile, and no link at an
// entry's name is followed. A name is one component ("", ".", ".." and any '/' are EINVAL).
// The folder itself, opened with no link on the way when `no_links` (a canonical path).
Result<UniqueFd> open_folder(const std::filesystem::path& dir, bool no_links);
// As open(), for the entry `name` of `folder`; a link at the name is ELOOP.
Result<UniqueFd> open_in(int folder, std::string_view name, OpenOptions options = {});
// The entry itself (a link is Kind::symlink).
Result<FileInfo> info_in(int folder, std::string_view name);
// Moves the entry `from` onto `to`, both in `folder`.
Result<void> rename_in(int folder, std::string_view from, std::string_view to);
// Removes the entry `name` (a file or a link, never what it points to; a folder is EISDIR).
Result<void> remove_in(int folder, std::string_view name);
// Whether the calling user may run `path` (access X_OK).
bool is_executable(const std::filesystem::path& path);

Result<void> set_nonblocking(int fd, bool on);

// Waits until `fd` can be read (or written), at most `timeout`; false when the time ran out.
// A hang-up or error on the descriptor counts as ready: the next read or write tells which.
enum class Ready { read, write };
Result<bool> wait_ready(int fd, Ready what, std::chrono::milliseconds timeout);

// An advisory lock on the whole file or folder `fd` holds (flock): held until `unlock`, or until
// every descriptor of that open file is closed, and it keeps out a conflicting lock taken through
// any other open of the same file, in this process or another. Without `wait`, false when a
// conflicting lock is held.
enum class Lock { shared, exclusive };
Result<bool> lock(int fd, Lock kind, bool wait);
Result<void> unlock(int fd);

// Cuts (or extends) the file to `size` bytes.
Result<void> truncate(int fd, std::uint64_t size);
// A second descriptor of the same open file, close-on-exec.
Result<UniqueFd> duplicate(int fd);
// A name under which this process, or a child it starts, opens again the very file `fd` holds,
// wherever it has been renamed to or even after it was removed (/proc/<pid>/fd/<n>).
std::string descriptor_path(int fd);

// New files and folders are the user's alone: the process's creation mask becomes 077, once, at
// start-up before anything is made, so what the web engine's processes and ffmpeg make is private too
// (they inherit it). Folders that already exist keep their modes. The mask the process started with
// is kept for the programs started on the user's behalf (the browser for a link) and for a restart.
void keep_new_files_private();
// Gives back the creation mask the process started with, when keep_new_files_private changed it.
// Async-signal-safe: for a child between fork and exec.
void restore_starting_creation_mask();

// This process and its user.
std::uint32_t process_id();
std::uint32_t user_id();

// Closes `fd` and says whether the close itself failed (some file systems report a delayed write
// error only here). The descriptor is gone either way.
Result<void> close(UniqueFd fd);

// Pipes fed by page reference (the recorder's frame pipe). A pipe's size may be set (F_SETPIPE_SZ:
// the system rounds it up; EBADF for a descriptor that is no pipe, EPERM above the system's limit for
// unprivileged users, EINVAL for a size the call cannot carry) and read back.
Result<void> set_pipe_size(int fd, std::size_t bytes);
Result<std::size_t> pipe_size(int fd);

// Page-aligned memory of its own (an anonymous mapping of whole pages, at least one), for data handed
// to a pipe by reference: pages the pipe still holds when the buffer is unmapped stay with the pipe
// and are never handed out again, as heap memory would be. data() is null when the mapping failed.
class PageBuffer {
public:
    explicit PageBuffer(std::size_t bytes);
    ~PageBuffer();
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }  // as asked, not rounded

private:
    std::size_t size_ = 0, mapped_ = 0;
    std::uint8_t* data_ = nullptr;
};

// One hand-over of `data` to the write end of a pipe. While `splice` is true it goes by vmsplice
// without blocking (the pipe takes references to the pages, nothing is copied: the bytes must stay
// untouched until the reader has them); where the system cannot splice (EINVAL, ENOSYS) `splice`
// turns false and it writes instead, as every later call told so does. EINTR is retried; on a
// non-blocking descriptor a full pipe is EAGAIN.
Result<std::size_t> splice_to_pipe(int fd, std::span<const std::uint8_t> data, bool& splice);

}  // namespace lorvek::core::io
